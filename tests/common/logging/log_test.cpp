// The log system: statements, the prefix, the process-wide sink and the log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <date/date.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogSealing.h"
#include "logging/LogTesting.h"

using velmora::filesystem::path;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

namespace {

using Clock = std::chrono::system_clock;
using Micros = std::chrono::time_point<Clock, std::chrono::microseconds>;

// Inserted into larger patterns as it stands, so its dots and brackets must already be in regex
// form.
const std::string kTime = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6})";

// The UTC time written in a line's prefix.
Micros timeOf(const std::string& line) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    long us = 0;
    // The first ": " ends the severity, so the time starts two characters later. Its 26 characters
    // are 10 for the date, 1 space, 8 for the clock, 1 dot and 6 digits of microseconds.
    const std::string text = line.substr(line.find(": ") + 2, 26);
    EXPECT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6ld", &y, &mo, &d, &h, &mi, &sec, &us), 7)
        << "no time in " << line;
    // sys_days counts from the UTC epoch, so the result does not depend on the TZ that a test has
    // set.
    const date::sys_days day = date::year(y) / mo / d;
    return Micros(day) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec) +
           std::chrono::microseconds(us);
}

// Cut to microseconds like the time in a prefix. With finer digits kept, a moment taken just
// before a statement could compare as later than that statement's own time.
Micros now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test starts from the state of a fresh process and a folder of its own.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::testhooks::restart();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/velmora-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // capture() leaves a handler that points into this fixture, so the log is restarted before
        // the fixture goes away.
        logging::testhooks::restart();
        std::filesystem::remove_all(dir);
    }

    // Sends every line to `lines` from now on.
    void capture() {
        // The text is copied into a string because the view does not own it.
        logging::setLogHandler([this](std::string_view line) { lines.emplace_back(line); });
    }

    path file(const std::string& relative) const { return path::fromUnixyPath((dir / relative).string()); }

    velmora::filesystem::posix_filesystem fs;
    std::filesystem::path dir;
    std::vector<std::string> lines;
};

struct PrefixCase {
    logging::Severity severity;
    const char* file;
    unsigned line;
    const char* expected;  // the prefix with the time left out
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; otherwise
// it would dump the raw bytes of the struct.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.expected; }

class LogPrefix : public LogTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(LogPrefix, NamesSeverityUtcTimeAndSourceFileName) {
    // A zone far from UTC shows a prefix written in local time.
    const char* oldZone = std::getenv("TZ");
    // Copied before setenv runs, as changing the variable may invalidate the text getenv points
    // to.
    const std::string savedZone = oldZone ? oldZone : "";
    ::setenv("TZ", "NPT-5:45", 1);
    ::tzset();
    capture();
    const Micros before = now();
    // The statement is a temporary that emits at the end of this full expression, so before and
    // after enclose the time it writes.
    logging::log(GetParam().severity, GetParam().file, GetParam().line) << "message " << 7;
    const Micros after = now();
    // An unset variable is unset again and not left as an empty one, so later tests see the
    // environment they would have had.
    oldZone ? ::setenv("TZ", savedZone.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();

    ASSERT_THAT(lines, SizeIs(1));
    // Puts a backslash before each bracket, parenthesis and dot: "Widget.cpp(42)" becomes
    // "Widget\.cpp\(42\)". TIME is replaced afterwards, because escaping would break the time
    // pattern.
    std::string expected = std::regex_replace(GetParam().expected, std::regex(R"([().\[\]])"), R"(\$&)");
    expected.replace(expected.find("TIME"), 4, kTime);
    EXPECT_THAT(lines[0], MatchesRegex(expected + "message 7"));
    EXPECT_GE(timeOf(lines[0]), before) << lines[0];
    // Local time in this zone runs 5 hours 45 minutes ahead of UTC, so a prefix written in it
    // would fail this bound.
    EXPECT_LE(timeOf(lines[0]), after) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogPrefix,
    ::testing::Values(PrefixCase{logging::Error, "/src/app/Widget.cpp", 136, "[Error: TIME: Widget.cpp(136)] "},
                      PrefixCase{logging::Info, "/build/src/net/Widget.cpp", 42, "[Info: TIME: Widget.cpp(42)] "},
                      PrefixCase{logging::Warning, "Local.cpp", 0, "[Warning: TIME: Local.cpp(0)] "},
                      PrefixCase{logging::Fatal, "a/b/", 4294967295u, "[Fatal: TIME: b(4294967295)] "},
                      PrefixCase{static_cast<logging::Severity>(7), "x.cpp", 1, "[INVALID: TIME: x.cpp(1)] "},
                      PrefixCase{static_cast<logging::Severity>(-1), "y.cpp", 2, "[INVALID: TIME: y.cpp(2)] "}));

TEST_F(LogTest, MacroPassesThisFileAndLine) {
    capture();
    // The + 1 names the LOG line directly below, so the two lines must stay adjacent.
    const unsigned line = __LINE__ + 1;
    LOG(Warning) << "here";
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], EndsWith("log_test.cpp(" + std::to_string(line) + ")] here"));
}

TEST_F(LogTest, DebugAndMutedStatementsProduceNothing) {
    capture();
    LOG(Debug) << "x" << 42 << path::fromUnixyPath("/a/b");
    // Hiding a muted statement must not bring it back to life: neither a sealed text nor a failure
    // mark may appear.
    logging::log(logging::Debug, "f.cpp", 1).hide() << "y";
    { logging::LogStream muted; muted << "z"; }
    EXPECT_THAT(lines, IsEmpty());
}

TEST_F(LogTest, AFailedInsertionDropsTheWholeLine) {
    capture();
    {
        // Kept in a variable so that the stream can be broken between two insertions; it would
        // emit at the closing brace.
        auto statement = LOG(Error);
        statement << "half";
        statement.setstate(std::ios_base::failbit);
        statement << " rest";
    }
    EXPECT_THAT(lines, IsEmpty());
}

// Inserting a value may return a plain std::ostream&, after which the static type no longer says
// that this is a log statement. The cases place the path first, after text, after numbers and
// after manipulators, to show that the folders are replaced in each position.
TEST_F(LogTest, PathsAreWrittenSanitisedWhereverTheyStandInTheStatement) {
    capture();
    const path p = path::fromUnixyPath("/home/someone/.local/share/tesselon/launcher_log.txt");
    LOG(Info) << p;
    LOG(Info) << "opened " << p;
    LOG(Info) << 42 << ' ' << p;
    // std::hex applies to the integer that follows, so 255 prints as ff and the text before the
    // path reads "s1.5ff".
    LOG(Info) << std::string("s") << 1.5 << std::hex << 255 << " " << p;
    {
        auto statement = LOG(Info);  // a named statement: the ostream members return std::ostream&
        statement << 42 << ' ' << std::flush << p;
    }
    ASSERT_THAT(lines, SizeIs(5));
    EXPECT_THAT(lines[0], EndsWith("] /.../launcher_log.txt"));
    EXPECT_THAT(lines[1], EndsWith("] opened /.../launcher_log.txt"));
    EXPECT_THAT(lines[2], EndsWith("] 42 /.../launcher_log.txt"));
    EXPECT_THAT(lines[3], EndsWith("] s1.5ff /.../launcher_log.txt"));
    EXPECT_THAT(lines[4], EndsWith("] 42 /.../launcher_log.txt"));
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("someone")));
}

TEST_F(LogTest, LinesLoggedBeforeOpenReachTheFileFirstWithTheirOwnTime) {
    LOG(Info) << "early one";
    LOG(Error) << "early two";
    // Leaves a clear gap between the early lines and openedAt. If buffered lines were stamped when
    // they are flushed, their time would not lie before openedAt and the EXPECT_LT below would
    // fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Micros openedAt = now();
    EXPECT_FALSE(logging::isOpen());
    // Neither new nor new/dir exists yet, so open() has to create the folders as well as flush the
    // buffer.
    logging::open(fs, file("new/dir/launcher_log.txt"), false);
    EXPECT_TRUE(logging::isOpen());
    LOG(Info) << "after";

    const auto written = readLines(dir / "new/dir/launcher_log.txt");
    ASSERT_THAT(written, SizeIs(3));
    EXPECT_THAT(written[0], EndsWith("] early one"));
    EXPECT_THAT(written[1], EndsWith("] early two"));
    EXPECT_THAT(written[2], EndsWith("] after"));
    EXPECT_LT(timeOf(written[1]), openedAt) << written[1];
    EXPECT_GE(timeOf(written[2]), openedAt) << written[2];
    EXPECT_THAT(logging::logBuffer, IsEmpty());
}

class LogOpenMode : public LogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogOpenMode, TruncatesOrAppendsAsAsked) {
    const bool append = GetParam();
    std::filesystem::create_directories(dir / "logs");
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the log opens the file.
    std::ofstream(dir / "logs/launcher_log.txt") << "from the last run\n";
    logging::open(fs, file("logs/launcher_log.txt"), append);
    LOG(Info) << "this run";

    const auto written = readLines(dir / "logs/launcher_log.txt");
    ASSERT_THAT(written, SizeIs(append ? 2 : 1));
    if (append) {
        EXPECT_EQ(written[0], "from the last run");
    }
    EXPECT_THAT(written.back(), EndsWith("] this run"));
}

INSTANTIATE_TEST_SUITE_P(AppendOrNot, LogOpenMode, ::testing::Bool());

TEST_F(LogTest, AStatementIsOneLineWhateverItHolds) {
    capture();
    // If the newline went out as it is, the rest of the message would look like a log line with a
    // prefix of its own.
    LOG(Info) << "locale en-US\n[Error: forged] x";
    // The zero byte is inserted as a single char because a string literal would end there.
    LOG(Info) << "tab\there, bell\a, escape\x1b, delete\x7f, nul" << '\0' << ", back\\slash, \xc3\xa9";
    // A line ending at the very end of a message is dropped, not escaped as one in the middle is.
    LOG(Info) << "ends its own line\r\n";
    ASSERT_THAT(lines, SizeIs(3));
    EXPECT_THAT(lines[0], EndsWith("] locale en-US\\n[Error: forged] x"));
    // Tab gets its short form, other control bytes become \x and two upper-case digits. A
    // backslash and UTF-8 bytes pass unchanged, so the escaped form cannot be turned back without
    // ambiguity.
    EXPECT_THAT(lines[1], EndsWith("] tab\\there, bell\\x07, escape\\x1B, delete\\x7F, nul\\x00, back\\slash, \xc3\xa9"));
    EXPECT_THAT(lines[2], EndsWith("] ends its own line"));
}

// Something other than a regular file at the log's name: the run goes on without a log,
// nothing is written through a link, and a FIFO without a reader does not block the open.
TEST_F(LogTest, OpenLeavesAnythingButARegularFileAlone) {
    std::ofstream(dir / "target") << "keep";
    std::filesystem::create_symlink(dir / "target", dir / "link.txt");
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.txt");
    for (const char* name : {"link.txt", "fifo.txt", "folder.txt"}) {
        for (bool append : {false, true}) {
            // Returns to the unopened state, so each name and mode goes through a first open().
            logging::testhooks::restart();
            ::testing::internal::CaptureStderr();
            logging::open(fs, file(name), append);
            LOG(Info) << "not written";
            const std::string errors = ::testing::internal::GetCapturedStderr();
            EXPECT_THAT(errors, HasSubstr(std::string(name) + " is not written: ")) << name;
            // One newline means one complaint from open() and nothing from the LOG statement, so
            // dropped lines do not spill onto stderr.
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
            EXPECT_THAT(logging::logBuffer, IsEmpty()) << "lines are dropped, not kept in memory";
        }
    }
    // Still "keep" after both modes: the link was neither followed for truncation nor for
    // appending.
    EXPECT_THAT(readLines(dir / "target"), ElementsAre("keep"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
    logging::open(fs, file("launcher_log.txt"), false);
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Thread t repeats one letter, 'a' for 0 up to 'h' for 7, which makes a mixture of two
            // threads' text visible.
            const std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) LOG(Info) << body << ' ' << i;
        });
    for (auto& thread : threads) thread.join();

    const auto written = readLines(dir / "launcher_log.txt");
    EXPECT_THAT(written, SizeIs(kThreads * kLines));
    // The back-reference asks for 299 more copies of the first letter, 300 in total, so a line
    // holding pieces of two bodies does not match. The count above, 8 * 300 = 2400, catches lost
    // or split lines.
    const std::regex whole(R"(\[Info: [^\]]*\] ([a-h])\1{299} [0-9]+)");
    for (const auto& line : written) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LogTest, ResetBeforeAnyOpenDropsLinesInsteadOfFailing) {
    LOG(Info) << "buffered";
    // With no file to go back to, reset installs a sink that discards. The line already buffered
    // stays in the buffer and is still written by the open() below.
    logging::resetLogHandler();
    LOG(Info) << "dropped";
    EXPECT_FALSE(logging::isOpen());
    logging::open(fs, file("launcher_log.txt"), false);
    const auto written = readLines(dir / "launcher_log.txt");
    ASSERT_THAT(written, SizeIs(1));
    EXPECT_THAT(written[0], EndsWith("] buffered"));
}

TEST_F(LogTest, ResetReinstallsTheFileAfterACustomHandler) {
    logging::open(fs, file("launcher_log.txt"), false);
    LOG(Info) << "to file";
    capture();
    LOG(Info) << "to handler";
    logging::resetLogHandler();
    LOG(Info) << "to file again";

    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], EndsWith("] to handler"));
    const auto written = readLines(dir / "launcher_log.txt");
    // Two lines also show that the reset went on with the same file and did not truncate it.
    ASSERT_THAT(written, SizeIs(2));
    EXPECT_THAT(written[1], EndsWith("] to file again"));
}

TEST_F(LogTest, ASharedHandleWritesIntoTheOtherModulesLog) {
    // The other module: its own LogSystem, already writing somewhere.
    logging::LogHandle other;
    std::vector<std::string> received;
    other->setHandler([&](std::string_view line) { received.emplace_back(line); });
    // This module (the launcher core, say) logs before it is handed the handle.
    logging::logBuffer.clear();
    LOG(Info) << "before the handle";
    // Flushes this module's buffer into the other system's handler and makes that system the
    // shared one, which the pointer comparison below confirms.
    logging::open(other);
    EXPECT_TRUE(logging::isOpen());
    LOG(Info) << "after the handle";
    EXPECT_EQ(logging::share().operator->(), other.operator->());

    ASSERT_THAT(received, SizeIs(2));
    EXPECT_THAT(received[0], EndsWith("] before the handle"));
    EXPECT_THAT(received[1], EndsWith("] after the handle"));
}

// Handles come and go, copies and unrelated ones alike, without touching isAlive. Once that flag
// is false, a statement is discarded even though a handler is still installed.
TEST_F(LogTest, OnlyTheEndOfTheGlobalHandleStopsOutput) {
    capture();
    { logging::LogHandle copy = logging::share(); }
    { logging::LogHandle unrelated; }
    LOG(Info) << "still written";
    logging::isAlive = false;  // what destroying the global handle at exit does
    LOG(Info) << "after exit began";
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], EndsWith("] still written"));
}

TEST_F(LogTest, MoveAssignmentLeavesTheTemporaryMutedAndTheTargetEmitsOnce) {
    capture();
    {
        logging::LogStream attached;  // as the error-report client holds one
        {
            logging::LogStream statement = logging::log(logging::Error, "/src/Foo.cpp", 12);
            statement << "it broke";
            // Takes over the text, the prefix and the duty to emit. The source dies at the next
            // brace and must stay silent there, or the line would appear twice.
            attached = std::move(statement);
        }
        EXPECT_THAT(lines, IsEmpty());
        EXPECT_THAT(attached.prefix, MatchesRegex(R"(\[Error: .*: Foo\.cpp\(12\)\] )"));
        attached << ", twice";
    }
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], EndsWith("Foo.cpp(12)] it broke, twice"));
}

// The shape of an error-report statement: a statement attached from the right, then values.
class AttachingStatement {
public:
    // Takes an rvalue, so the statement returned by log() can be moved in; its line then waits for
    // the member to be destroyed.
    AttachingStatement& operator<<(logging::LogStream&& statement) {
        attached = std::move(statement);
        return *this;
    }
    // Limits the template to values that an ostream can print.
    template <class T>
        requires requires(std::ostream& os, const T& value) { os << value; }
    AttachingStatement& operator<<(const T& value) {
        attached << value;
        return *this;
    }

private:
    logging::LogStream attached;
};

TEST_F(LogTest, AStatementCanBeAttachedAsTheRightOperandOfAnotherStream) {
    capture();
    // Since << groups from the left, the text and the path go to AttachingStatement and not to the
    // log() result. They reach the moved statement through the member, and the path must still
    // come out shortened.
    AttachingStatement() << logging::log(logging::Error, "/src/Foo.cpp", 12) << "it broke at "
                         << path::fromUnixyPath("/home/someone/x.txt");
    // Muting has to survive the move: a debug statement stays silent in its new place.
    AttachingStatement() << logging::log(logging::Debug, "/src/Foo.cpp", 13) << "muted";
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], EndsWith("Foo.cpp(12)] it broke at /.../x.txt"));
}

TEST_F(LogTest, MoveConstructionEmitsOnceAndKeepsTheSeal) {
    const auto reader = logging::sealing::generateReaderKeys().value();
    logging::testhooks::setSealingPublicKey(logging::sealing::toHex(reader.publicKey.data(), 32));
    capture();
    {
        logging::LogStream statement = LOG(Info);
        statement.hide() << "secret";
        { logging::LogStream moved(std::move(statement)); }
        ASSERT_THAT(lines, SizeIs(1));
    }
    // Checked again after the moved-from statement has been destroyed, which must not add a second
    // line.
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], Not(HasSubstr("secret")));
    std::string opened;
    EXPECT_EQ(logging::sealing::unsealLine(lines[0], reader, opened), logging::sealing::LineKind::Opened);
    EXPECT_THAT(opened, EndsWith("] secret"));
}

class LogHidden : public LogTest {
protected:
    void SetUp() override {
        // The base restarts the log first, so the key below is set on the fresh state.
        LogTest::SetUp();
        reader = logging::sealing::generateReaderKeys().value();
        logging::testhooks::setSealingPublicKey(logging::sealing::toHex(reader.publicKey.data(), 32));
        capture();
    }
    logging::sealing::ReaderKeys reader;
};

TEST_F(LogHidden, AnEmptyMessageStillGetsTheHeaderAndTheBox) {
    LOG(Info).hide();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], MatchesRegex(R"(\[Info: .*\(.*\)\] \[DATA\][0-9a-f]{144})"));
}

TEST_F(LogHidden, StatementsOfOneProcessShareTheHeaderAndDifferInTheBox) {
    const path p = path::fromUnixyPath("/home/someone/x.txt");
    for (int i = 0; i < 2; ++i) LOG(Warning).hide() << "the same " << p;
    ASSERT_THAT(lines, SizeIs(2));
    // Skips the 6 characters of "[DATA]"; the next 64 hex digits are the 32-byte header, and the
    // rest is the nonce and box.
    const auto sealedPart = [](const std::string& line) { return line.substr(line.find("[DATA]") + 6); };
    EXPECT_EQ(sealedPart(lines[0]).substr(0, 64), sealedPart(lines[1]).substr(0, 64));
    EXPECT_NE(sealedPart(lines[0]).substr(64), sealedPart(lines[1]).substr(64));
    for (const auto& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("the same")));
        std::string opened;
        ASSERT_EQ(logging::sealing::unsealLine(line, reader, opened), logging::sealing::LineKind::Opened);
        // Opening gives back the prefix and the shortened path: sanitising happens before sealing,
        // so even the key holder does not see the folders.
        EXPECT_EQ(opened, line.substr(0, line.find("[DATA]")) + "the same /.../x.txt");
    }
}

TEST_F(LogHidden, AMissingKeyWritesTheFailureMarkNeverThePlainText) {
    logging::testhooks::setSealingPublicKey("");
    LOG(Error).hide() << "password=hunter2";
    ASSERT_THAT(lines, SizeIs(1));
    // The prefix stays readable; just the message gives way to the mark.
    EXPECT_THAT(lines[0], MatchesRegex(R"(\[Error: .*\] \[DATA SAVE FAILED\])"));
}

}  // namespace
