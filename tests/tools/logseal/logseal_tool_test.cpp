// The operator tool: a key pair from `logseal keygen`, a log written with its public key,
// `logseal unseal` giving back the plain text, and its command-line manners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogSealing.h"
#include "logging/LogTesting.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Runs the built logseal program through the shell and checks its exit status, both output streams
// and the files it leaves behind. The fixture gives each test a fresh folder; the helper sends
// standard output to a file there and standard error to the same name plus ".err", and slurp reads
// them back (an unopenable file reads as ""). The unsealing tests make keys with the tool, give
// the public one to the logging library in this process, write a log and restart logging to close
// it before the tool reads it.
std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the tool with `arguments` (already quoted where needed); returns its exit status.
int logseal(const std::string& arguments, const std::filesystem::path& out) {
    // The paths stand between plain single quotes, so they must not contain one; `arguments` goes
    // in as it is, which lets one string carry several words.
    const std::string command = std::string("'") + LOGSEAL_PATH + "' " + arguments + " >'" + out.string() + "' 2>'" +
                                out.string() + ".err'";
    // The result is a wait status rather than an exit code, so it has to be unpacked; -1 matches
    // no status a test expects.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogsealTool : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger belongs to the process, not to the fixture, so a log file left open by an
        // earlier test is closed first.
        logging::testhooks::restart();
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // `dir` can be set only after the call.
        char pattern[] = "/tmp/velmora-logseal-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Logging lets go of its file before the folder that holds it is deleted.
        logging::testhooks::restart();
        std::filesystem::remove_all(dir);
    }

    // Makes a key pair with the tool; returns the public key it printed.
    std::string keygen(const std::string& name) {
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that
        // returns void.
        EXPECT_EQ(logseal("keygen '" + (dir / name).string() + "'", dir / "pub.txt"), 0) << slurp(dir / "pub.txt.err");
        std::string key = slurp(dir / "pub.txt");
        // regex_match has to cover the whole text: 64 hex digits and one newline, which the substr
        // below then drops.
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}\n"))) << key;
        return key.substr(0, 64);
    }

    std::filesystem::path dir;
};

// Runs keygen twice on one name: the second run must fail with status 1 and leave the first key's
// bytes as they were.
TEST_F(LogsealTool, KeygenWritesAPrivateKeyFileAndNeverOverwritesOne) {
    keygen("secret.key");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "secret.key").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string secret = slurp(dir / "secret.key");
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}\n"))) << secret;

    EXPECT_EQ(logseal("keygen '" + (dir / "secret.key").string() + "'", dir / "again.txt"), 1);
    EXPECT_EQ(slurp(dir / "secret.key"), secret);
    // No public key may be printed for a secret that was not saved.
    EXPECT_EQ(slurp(dir / "again.txt"), "");
}

// Writes five lines, three of them hidden, derives the expected plain text from the sealed file
// itself, and compares it with what the tool gives, first on standard output and then in place.
TEST_F(LogsealTool, UnsealGivesBackEveryHiddenMessageAndKeepsOtherLines) {
    logging::testhooks::setSealingPublicKey(keygen("secret.key"));
    velmora::filesystem::posix_filesystem fs;
    logging::open(fs, velmora::filesystem::path::fromUnixyPath((dir / "launcher_log.txt").string()), false);
    LOG(Info) << "Launcher started";
    LOG(Warning).hide() << "session=" << 1234 << " for \"Ann\"";
    // A hidden message with no text still takes a line of its own, and must open to an empty
    // message.
    LOG(Info).hide();
    // An ordinary line that contains the marker text; the tool must pass it through unchanged.
    LOG(Error) << "not hidden [DATA] here";
    LOG(Info).hide() << "second secret";
    logging::testhooks::restart();  // closes the file

    const std::string sealed = slurp(dir / "launcher_log.txt");
    EXPECT_THAT(sealed, Not(HasSubstr("session=")));
    ASSERT_EQ(logseal("unseal '" + (dir / "secret.key").string() + "' '" + (dir / "launcher_log.txt").string() + "'",
                      dir / "plain.txt"),
              0)
        << slurp(dir / "plain.txt.err");

    // The same lines with each sealed form replaced by its message.
    const char* messages[] = {nullptr, "session=1234 for \"Ann\"", "", nullptr, "second secret"};
    std::istringstream in(sealed);
    std::string rebuilt;
    int index = 0;
    for (std::string line; std::getline(in, line); ++index) {
        // `messages` has five entries, so a sixth line would read past its end; the check after
        // the loop catches a log with too few lines.
        ASSERT_LT(index, 5) << sealed;
        rebuilt += messages[index] ? line.substr(0, line.rfind("[DATA]")) + messages[index] : line;
        rebuilt += "\n";
    }
    ASSERT_EQ(index, 5) << sealed;
    EXPECT_EQ(slurp(dir / "plain.txt"), rebuilt);
    EXPECT_THAT(slurp(dir / "plain.txt"), HasSubstr("] not hidden [DATA] here\n"));

    // In place, through a complete temporary: same text, the file replaced.
    ASSERT_EQ(logseal("unseal '" + (dir / "secret.key").string() + "' '" + (dir / "launcher_log.txt").string() +
                          "' '" + (dir / "launcher_log.txt").string() + "'",
                      dir / "none.txt"),
              0);
    // The sealed original is gone from the disk by now, so the comparison uses the text rebuilt
    // before this run.
    EXPECT_EQ(slurp(dir / "launcher_log.txt"), rebuilt);
}

// Seals with one key and unseals with another: the output must still be complete, with the
// unopened line marked.
TEST_F(LogsealTool, UnsealMarksLinesTheKeyCannotOpen) {
    logging::testhooks::setSealingPublicKey(keygen("right.key"));
    keygen("wrong.key");
    velmora::filesystem::posix_filesystem fs;
    logging::open(fs, velmora::filesystem::path::fromUnixyPath((dir / "launcher_log.txt").string()), false);
    LOG(Info) << "plain";
    LOG(Info).hide() << "secret";
    logging::testhooks::restart();

    const std::string sealed = slurp(dir / "launcher_log.txt");
    // Status 3 differs from the 1 of a refusal: output was written, but not every line could be
    // opened.
    EXPECT_EQ(logseal("unseal '" + (dir / "wrong.key").string() + "' '" + (dir / "launcher_log.txt").string() + "'",
                      dir / "out.txt"),
              3);
    // Starts after the first newline and keeps its own, so the expected output is line one
    // unchanged, then the mark, then the sealed line as it was.
    const std::string secondLine = sealed.substr(sealed.find('\n') + 1);
    EXPECT_EQ(slurp(dir / "out.txt"), sealed.substr(0, sealed.find('\n') + 1) + "[NOT OPENED] " + secondLine);
    EXPECT_THAT(slurp(dir / "out.txt.err"), HasSubstr("1 could not be opened"));
}

TEST_F(LogsealTool, UnsealRefusesWhatItCannotReadAndWritesNothing) {
    std::ofstream(dir / "bad.key") << "not a key\n";
    // Has the form of a secret key, so the cases that use it get past the key and fail on the log.
    std::ofstream(dir / "good.key") << std::string(64, 'a') << "\n";
    std::ofstream(dir / "launcher_log.txt") << "line\n";
    // A folder exists but cannot be read as a file, which is a different failure from a missing
    // name.
    std::filesystem::create_directory(dir / "folder");
    const struct {
        const char* key;
        const char* log;
        std::string message;
    } cases[] = {
        {"bad.key", "launcher_log.txt", "does not hold a secret key"},
        {"folder", "launcher_log.txt", "cannot read " + (dir / "folder").string()},
        {"missing.key", "launcher_log.txt", "cannot read " + (dir / "missing.key").string()},
        {"good.key", "folder", "cannot read " + (dir / "folder").string()},
        {"good.key", "missing.txt", "cannot read " + (dir / "missing.txt").string()},
    };
    for (const auto& c : cases) {
        // Both ways of giving output must refuse alike: status 1, the reason on standard error and
        // nothing on standard output.
        for (const bool toFile : {false, true}) {
            std::string arguments = "unseal '" + (dir / c.key).string() + "' '" + (dir / c.log).string() + "'";
            if (toFile) arguments += " '" + (dir / "out.txt").string() + "'";
            EXPECT_EQ(logseal(arguments, dir / "stdout.txt"), 1) << arguments;
            EXPECT_THAT(slurp(dir / "stdout.txt.err"), HasSubstr(c.message)) << arguments;
            EXPECT_EQ(slurp(dir / "stdout.txt"), "") << arguments;
        }
    }
    // Arguments in the wrong order never replace the secret key.
    const std::string key = slurp(dir / "good.key");
    EXPECT_EQ(logseal("unseal '" + (dir / "good.key").string() + "' '" + (dir / "launcher_log.txt").string() + "' '" +
                          (dir / "good.key").string() + "'",
                      dir / "stdout.txt"),
              1);
    EXPECT_THAT(slurp(dir / "stdout.txt.err"), HasSubstr("is the secret key file"));
    EXPECT_EQ(slurp(dir / "good.key"), key);
    // Neither the output nor a temporary next to it is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_THAT(entry.path().filename().string(), Not(StartsWith("out.txt")));
}

TEST_F(LogsealTool, HelpAndVersionPrintToStandardOutputAndDoNothingElse) {
    // Quoted here because the helper passes arguments to the shell as they are.
    const std::string key = "'" + (dir / "made.key").string() + "'";
    const struct {
        std::string arguments;
        const char* output;  // a regular expression for the whole standard output
    } cases[] = {
        {"--help", "usage: logseal keygen SECRET_KEY_FILE\n[^]*Exit status: [^]*"},
        {"-h", "usage: logseal keygen SECRET_KEY_FILE\n[^]*"},
        {"--version", "logseal build [0-9]+ \\(revision [0-9a-f]{40}, built [0-9T:Z-]+\\)\n"},
        {"keygen " + key + " --help", "usage: [^]*"},
        {"keygen " + key + " --version", "logseal build [^]*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logseal(c.arguments, dir / "out.txt"), 0) << c.arguments;
        // In this regex grammar `[^]*` also matches newlines, where `.` would stop at a line end.
        EXPECT_TRUE(std::regex_match(slurp(dir / "out.txt"), std::regex(c.output)))
            << c.arguments << ": " << slurp(dir / "out.txt");
        EXPECT_EQ(slurp(dir / "out.txt.err"), "") << c.arguments;
        // Help and version win even after a complete keygen command, so no key file may appear.
        EXPECT_FALSE(std::filesystem::exists(dir / "made.key")) << c.arguments;
    }
}

TEST_F(LogsealTool, BadUsageIsAShortErrorWithStatus2) {
    const struct {
        std::string arguments;
        const char* error;  // the first line on standard error
    } cases[] = {
        {"", "logseal: no command given"},
        {"--bogus", "logseal: unknown option --bogus"},
        {"keygen -k", "logseal: unknown option -k"},
        {"frobnicate", "logseal: unknown command frobnicate"},
        {"keygen", "logseal: keygen takes one file name"},
        {"keygen a b", "logseal: keygen takes one file name"},
        {"unseal a", "logseal: unseal takes two or three file names"},
        {"unseal a b c d", "logseal: unseal takes two or three file names"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logseal(c.arguments, dir / "out.txt"), 2) << c.arguments;
        // Compares the whole text, so the error must be exactly these two lines.
        EXPECT_EQ(slurp(dir / "out.txt.err"), std::string(c.error) + "\nTry 'logseal --help'.\n") << c.arguments;
        EXPECT_EQ(slurp(dir / "out.txt"), "") << c.arguments;
    }
}

TEST_F(LogsealTool, DoubleDashEndsTheOptions) {
    // The shell changes folder first so that the name can be given bare; with the folder in front
    // it would begin with "/" and not look like an option.
    const std::string command =
        "cd '" + dir.string() + "' && '" + LOGSEAL_PATH + "' keygen -- -dash.key >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::regex_match(slurp(dir / "-dash.key"), std::regex("[0-9a-f]{64}\n")));
}

}  // namespace
