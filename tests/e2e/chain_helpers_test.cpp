// The pieces that keep a chain of relaunches readable and finite: the previous logs kept
// beside the new one, and the relaunch count handed from one instance to the next.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "application/LogHistory.h"
#include "application/RelaunchChain.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

using velmora::filesystem::posix_filesystem;
using velmora::test_support::fs_call;
using velmora::test_support::temp_dir;

namespace {

// Gives each test its own temporary folder, a real filesystem on it, and the log lines written
// meanwhile, so that a test can check both the files and what was reported.
class LogHistoryTest : public ::testing::Test {
protected:
    temp_dir tmp;
    posix_filesystem disk;
    std::mutex mutex;
    std::vector<std::string> lines;

    void SetUp() override {
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(mutex);
            // Stores a copy of the text, since the view need not stay valid after the handler
            // returns.
            lines.emplace_back(line);
        });
    }
    // The handler set above captures this fixture. It is replaced before the fixture is destroyed,
    // or a later log line would write into a dead object.
    void TearDown() override { logging::setLogHandler([](std::string_view) {}); }
};

TEST_F(LogHistoryTest, MovesEachGenerationUpAndDropsTheOldest) {
    tmp.write("launcher_log.txt", "newest");
    tmp.write("launcher_log.1.txt", "one");
    tmp.write("launcher_log.2.txt", "two");
    tmp.write("launcher_log.3.txt", "three");

    // The moves must begin with the highest number: renaming the log to .1 first would overwrite
    // "one" before it had moved to .2. With a limit of 3, "three" is overwritten and no .4
    // appears.
    EXPECT_TRUE(keepPreviousLogs(disk, tmp / "launcher_log.txt", 3));

    EXPECT_FALSE(tmp.exists("launcher_log.txt"));
    EXPECT_EQ(tmp.read("launcher_log.1.txt"), "newest");
    EXPECT_EQ(tmp.read("launcher_log.2.txt"), "one");
    EXPECT_EQ(tmp.read("launcher_log.3.txt"), "two");
    EXPECT_FALSE(tmp.exists("launcher_log.4.txt"));
}

TEST_F(LogHistoryTest, FirstStartAndGapsAreNoFailure) {
    EXPECT_TRUE(keepPreviousLogs(disk, tmp / "launcher_log.txt"));  // nothing there yet
    EXPECT_TRUE(keepPreviousLogs(disk, tmp / "missing" / "launcher_log.txt"));

    tmp.write("updater_log.txt", "last");
    tmp.write("updater_log.2.txt", "older");
    // The missing .1 does not stop the shift: .2 still becomes .3 and the log becomes .1. The
    // default limit therefore has to be at least 3.
    EXPECT_TRUE(keepPreviousLogs(disk, tmp / "updater_log.txt"));
    EXPECT_EQ(tmp.read("updater_log.1.txt"), "last");
    EXPECT_EQ(tmp.read("updater_log.3.txt"), "older");
    EXPECT_TRUE(lines.empty());
}

TEST_F(LogHistoryTest, LeavesALinkAtTheLogNameToTheLogSystem) {
    tmp.write("elsewhere.txt", "not a log");
    tmp.symlink("launcher_log.txt", tmp.str("elsewhere.txt"));
    // A link is skipped and counts as success: it is not renamed to .1 and its target keeps its
    // content.
    EXPECT_TRUE(keepPreviousLogs(disk, tmp / "launcher_log.txt"));
    EXPECT_TRUE(tmp.exists("launcher_log.txt"));
    EXPECT_FALSE(tmp.exists("launcher_log.1.txt"));
    EXPECT_EQ(tmp.read("elsewhere.txt"), "not a log");
}

TEST_F(LogHistoryTest, AFailedRenameIsLoggedAndTheRestStillMoves) {
    velmora::test_support::failing_filesystem fs(disk);
    fs.fail(fs_call::rename, EACCES, tmp / "launcher_log.1.txt");  // .1 -> .2 and log -> .1
    tmp.write("launcher_log.txt", "newest");
    tmp.write("launcher_log.1.txt", "one");
    tmp.write("launcher_log.2.txt", "two");

    // Only .2 -> .3 succeeds. As .1 cannot move, the log must stay too, or it would replace "one";
    // each of the two failed renames adds a log line.
    EXPECT_FALSE(keepPreviousLogs(fs, tmp / "launcher_log.txt", 3));
    EXPECT_EQ(tmp.read("launcher_log.3.txt"), "two");
    EXPECT_EQ(tmp.read("launcher_log.1.txt"), "one");
    EXPECT_EQ(tmp.read("launcher_log.txt"), "newest");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Could not keep the previous log"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Permission denied"), std::string::npos) << lines[0];
}

TEST(RelaunchChainTest, ReadsOnlyPlainCountsAndCapsThem) {
    const struct {
        std::optional<std::string> value;
        // Text that is not digits throughout counts as 0, including signs, spaces and hex. Larger
        // numbers are capped at 3, even 99999999999999, which does not fit a 32-bit int.
        int count;
    } cases[] = {
        {std::nullopt, 0}, {"", 0},   {"0", 0},   {"2", 2},   {"3", 3},      {"17", 3},
        {"99999999999999", 3}, {"-1", 0}, {"2x", 0}, {" 2", 0}, {"+2", 0}, {"0x2", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseRelaunchCount(c.value), c.count) << (c.value ? "\"" + *c.value + "\"" : "unset");
}

TEST(RelaunchChainTest, TakesTheCountOutOfTheEnvironmentAndHandsOnOneMore) {
    ASSERT_EQ(::setenv(kRelaunchCountVariable, "2", 1), 0);
    // Reading also removes the variable, so the process has to remember the count: the call to
    // prepareRelaunchEnvironment below still arrives at 2 + 1 = 3.
    EXPECT_EQ(relaunchCount(), 2);
    EXPECT_EQ(std::getenv(kRelaunchCountVariable), nullptr);  // not passed to the core or the updater
    EXPECT_TRUE(shouldUpdateInThisChain(true));
    EXPECT_FALSE(shouldUpdateInThisChain(false));

    prepareRelaunchEnvironment();
    // Must be an ASSERT, because the last check builds a std::string from this pointer, which must
    // not be null.
    ASSERT_NE(std::getenv(kRelaunchCountVariable), nullptr);
    EXPECT_STREQ(std::getenv(kRelaunchCountVariable), "3");
    EXPECT_EQ(parseRelaunchCount(std::string(std::getenv(kRelaunchCountVariable))), kMaxRelaunches);
    ::unsetenv(kRelaunchCountVariable);
}

} // namespace
