// The log history under concurrent chains: live logs are never dropped, a chain's logs stay
// alive through its relaunches, and the updater appends to the log its bootstrap began.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "application/LogHistory.h"
#include "application/platform/FileLock.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"
#include "test_support/temp_dir.h"

namespace platform = velmora::platform;
using velmora::filesystem::path;
using velmora::filesystem::posix_filesystem;
using velmora::test_support::temp_dir;

namespace {

// Generation 0 is the current log and higher numbers are older, so 3 gives "launcher_log.3.txt".
// The names must match those that keepPreviousLogs() gives the files it moves.
std::string generationName(int generation) {
    return generation == 0 ? "launcher_log.txt" : "launcher_log." + std::to_string(generation) + ".txt";
}

// One row of the rotation table. The content of a file identifies a log, since its name changes
// when it moves.
struct RotationCase {
    const char* name;
    std::map<int, std::string> before;  // generation -> content
    std::set<std::string> live;         // contents a process still keeps alive
    std::map<int, std::string> after;
};

// Found by GoogleTest through the type's namespace, so a failure prints the name of the case
// instead of a dump of its bytes.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, MovesTheLogsUpWithoutDroppingALiveOne) {
    const RotationCase& c = GetParam();
    temp_dir tmp;
    posix_filesystem fs;
    for (const auto& [generation, content] : c.before) tmp.write(generationName(generation), content);
    // Stands in for the lock probe: a log counts as live when its content is listed in the case.
    // Going by content keeps the answer right after a file has been renamed.
    const LogIsLive isLive = [&](const path& file) {
        return c.live.count(velmora::test_support::read_file(file.toUnixyPath())) > 0;
    };
    EXPECT_TRUE(keepPreviousLogs(fs, tmp / "launcher_log.txt", kPreviousLogsKept, isLive));
    std::map<int, std::string> after;
    // Looks one generation past the longest history, so a log moved too far shows up as an extra
    // entry and fails the comparison.
    for (int generation = 0; generation <= kLongestLogHistory + 1; ++generation)
        if (tmp.exists(generationName(generation))) after[generation] = tmp.read(generationName(generation));
    EXPECT_EQ(after, c.after);
}

// Builds logs whose content names their original generation, placed `shift` places higher.
// generations(0, 2, 1) gives g0 at 1, g1 at 2 and g2 at 3.
std::map<int, std::string> generations(int from, int to, int shift = 0) {
    std::map<int, std::string> out;
    for (int g = from; g <= to; ++g) out[g + shift] = "g" + std::to_string(g);
    return out;
}

// Generation 0 is free after each rotation, ready for the new log. With three earlier logs kept,
// g3 would move to 4 and is dropped unless it is live. With g3 and g4 live out of 0 to 5, they
// move to 4 and 5 and only g5 goes. A live log at 7 with a gap below it keeps its number.
INSTANTIATE_TEST_SUITE_P(
    Table, Rotation,
    ::testing::Values(
        RotationCase{"nothing_live", generations(0, 3), {}, generations(0, 2, 1)},
        RotationCase{"live_oldest_moves_past_the_kept_ones", generations(0, 3), {"g3"}, generations(0, 3, 1)},
        RotationCase{"live_newer_one_just_moves_up", generations(0, 3), {"g1"}, generations(0, 2, 1)},
        RotationCase{"two_live_past_the_kept_ones",
                     generations(0, 5), {"g3", "g4"},
                     {{1, "g0"}, {2, "g1"}, {3, "g2"}, {4, "g3"}, {5, "g4"}}},
        RotationCase{"a_leftover_past_the_kept_ones_goes_once_not_live",
                     {{0, "g0"}, {1, "g1"}, {7, "old"}}, {}, {{1, "g0"}, {2, "g1"}}},
        RotationCase{"a_live_leftover_past_the_kept_ones_stays",
                     {{0, "g0"}, {1, "g1"}, {7, "old"}}, {"old"}, {{1, "g0"}, {2, "g1"}, {7, "old"}}},
        RotationCase{"never_past_the_longest_history", generations(0, kLongestLogHistory),
                     [] {
                         // With all logs live, the limit on the history wins: the oldest is
                         // dropped although it is live, and the rest move up by one.
                         std::set<std::string> all;
                         for (int g = 0; g <= kLongestLogHistory; ++g) all.insert("g" + std::to_string(g));
                         return all;
                     }(),
                     generations(0, kLongestLogHistory - 1, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a lock on `file` through a description of its own, as another process would.
class Holder {
public:
    // A flock lock belongs to the open file description, not to the process, so this separate
    // open() conflicts with other descriptions even within one process. LOCK_NB makes a conflict
    // fail the test instead of blocking it.
    Holder(const std::string& file, int operation) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd, 0) << file;
        EXPECT_EQ(::flock(fd, operation | LOCK_NB), 0) << file;
    }
    // Closing the only descriptor of the description also releases the lock.
    ~Holder() { ::close(fd); }
    int fd;
};

TEST(LogLivenessTest, ALogIsLiveWhileAnotherDescriptionHoldsALockOnIt) {
    temp_dir tmp;
    const platform::FileLocks& locks = platform::systemFileLocks();
    tmp.write("log.txt", "x");
    EXPECT_FALSE(isLogLive(locks, tmp / "log.txt"));
    EXPECT_FALSE(isLogLive(locks, tmp / "missing.txt"));
    {
        Holder holder(tmp.str("log.txt"), LOCK_SH);
        // A shared lock is enough to make the log live, so several holders can keep the same log
        // alive together.
        EXPECT_TRUE(isLogLive(locks, tmp / "log.txt"));
    }
    EXPECT_FALSE(isLogLive(locks, tmp / "log.txt")) << "the probe itself leaves no lock behind";
}

// ChainLogs open the real log: each test starts and ends with a fresh log system, and puts
// its descriptors at the known numbers as a parent process would have.
class ChainLogsTest : public ::testing::Test {
protected:
    temp_dir tmp;
    posix_filesystem fs;
    const platform::FileLocks& locks = platform::systemFileLocks();

    void SetUp() override { logging::testhooks::restart(); }
    // Frees the fixed descriptor numbers, which would otherwise stay open for a later test in the
    // same process and be taken for handed logs. Closing a number that is not open merely returns
    // an error.
    void TearDown() override {
        logging::testhooks::restart();
        ::close(kHandedUpdaterLogDescriptor);
        for (int i = 0; i < kHandedChainLogDescriptors; ++i) ::close(kFirstHandedChainLogDescriptor + i);
    }
    // Places `handed` at their numbers, as the spawn of a child does.
    static void handOver(const std::vector<platform::HandedDescriptor>& handed) {
        // The duplicate shares the open file description, so a lock taken through `from` lasts
        // until the duplicate is closed too. It also lacks the close-on-exec flag, as a descriptor
        // meant for a child must.
        for (const auto& h : handed) ASSERT_EQ(::dup2(h.from, h.as), h.as);
    }
    std::string contentOf(int generation) const { return tmp.read(generationName(generation)); }
};

TEST_F(ChainLogsTest, ARelaunchedStartKeepsItsChainsLogsAliveAndOtherStartsCannotDropThem) {
    tmp.write("launcher_log.txt", "earlier start\n");
    tmp.write("stranger.txt", "");
    std::vector<platform::HandedDescriptor> chain;
    {
        // The first start of the chain: its own log, kept alive.
        ChainLogs first(locks, tmp.path());
        // Moves "earlier start" to generation 1 and begins a new log. The last argument asks for a
        // log of its own; the updater test passes false for a start without one.
        first.open(fs, kLauncherLogName, ChainLogs::Continue::No, true);
        LOG(Info) << "first start";
        chain = first.forRelaunch();
        ASSERT_EQ(chain.size(), 1u);
        // The relaunched instance gets it at the first chain number; a descriptor of some
        // other file stands at the next one.
        handOver(chain);
        const int stranger = ::open(tmp.str("stranger.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::dup2(stranger, kFirstHandedChainLogDescriptor + 1), kFirstHandedChainLogDescriptor + 1);
        ::close(stranger);
        // Ends logging for the first start. From here on its log is held by the duplicate at the
        // first chain number.
        logging::testhooks::restart();
    }  // the first start has ended

    ChainLogs relaunched(locks, tmp.path());
    // Rotates again: the first start's log goes to generation 1 and "earlier start" to 2. Renaming
    // does not disturb the handed descriptor, which stays with the file rather than its name.
    relaunched.open(fs, kLauncherLogName, ChainLogs::Continue::No, true);
    LOG(Info) << "relaunched start";
    const std::vector<platform::HandedDescriptor> next = relaunched.forRelaunch();
    ASSERT_EQ(next.size(), 2u) << "the first start's log and its own; not the stranger";
    // The inherited log is already at its number and is passed on from there, while the start's
    // own log takes the next number, where the stranger stood.
    EXPECT_EQ(next[0].from, kFirstHandedChainLogDescriptor);
    EXPECT_EQ(next[0].as, kFirstHandedChainLogDescriptor);
    EXPECT_EQ(next[1].as, kFirstHandedChainLogDescriptor + 1);
    EXPECT_NE(contentOf(1).find("first start"), std::string::npos) << contentOf(1);
    EXPECT_NE(contentOf(2), "") << "the earlier start's log is kept";
    EXPECT_TRUE(isLogLive(locks, tmp / "launcher_log.1.txt"));
    EXPECT_TRUE(isLogLive(locks, tmp / "launcher_log.txt"));

    // Five starts of other chains later (processes of their own, without this chain's
    // descriptors), both logs of this chain are still there.
    const pid_t others = ::fork();
    if (others == 0) {
        // Closes only the child's copies. The parent still has the same descriptions open, so the
        // locks on the chain's logs remain.
        for (int i = 0; i < kHandedChainLogDescriptors; ++i) ::close(kFirstHandedChainLogDescriptor + i);
        for (int i = 0; i < 5; ++i) {
            // Each round is a complete start: fresh logging, a rotation, one line, and then the
            // end of `other`, after which nothing keeps that log alive.
            logging::testhooks::restart();
            ChainLogs other(locks, tmp.path());
            other.open(fs, kLauncherLogName, ChainLogs::Continue::No, true);
            LOG(Info) << "other start " << i;
        }
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(others, &status, 0), others);
    // Zero means that the child ended normally with exit code 0; a crash inside one of the rounds
    // would give another value.
    ASSERT_EQ(status, 0);
    // The texts of all generations are joined, because what matters is that the chain's logs still
    // exist, not which numbers they have reached.
    std::string all;
    for (int generation = 0; generation <= kLongestLogHistory; ++generation)
        if (tmp.exists(generationName(generation))) all += contentOf(generation);
    // The "] " closes the header the logger puts before a message, so this matches a logged line
    // that begins with the text.
    EXPECT_NE(all.find("] first start"), std::string::npos) << all;
    EXPECT_NE(all.find("] relaunched start"), std::string::npos) << all;
    EXPECT_EQ(all.find("earlier start"), std::string::npos) << "a log of no live chain goes as before";
    EXPECT_NE(contentOf(0).find("other start 4"), std::string::npos);
    // Other starts 4 to 1 now fill generations 0 to 3. Other start 0 was no longer live and was
    // dropped when it would have moved to 4.
    EXPECT_NE(contentOf(3).find("other start 1"), std::string::npos) << "three earlier logs are kept, as before";
}

TEST_F(ChainLogsTest, TheUpdaterAppendsToTheLogItsBootstrapBeganAndTheBootstrapKeepsItAlive) {
    tmp.write("updater_log.txt", "the previous updater\n");
    ChainLogs bootstrap(locks, tmp.path());
    bootstrap.open(fs, kLauncherLogName, ChainLogs::Continue::No, false);  // "--launcherui": no log of its own
    EXPECT_FALSE(tmp.exists("launcher_log.txt"));
    // The bootstrap does the rotation on behalf of the updater: the old log moves to generation 1
    // and an empty new one takes its place before the updater runs.
    ASSERT_TRUE(bootstrap.beginChildLog(fs, kUpdaterLogName));
    EXPECT_EQ(tmp.read("updater_log.1.txt"), "the previous updater\n");
    EXPECT_EQ(tmp.read("updater_log.txt"), "");
    const std::vector<platform::HandedDescriptor> toUpdater = bootstrap.forUpdater();
    ASSERT_EQ(toUpdater.size(), 1u);
    EXPECT_EQ(toUpdater[0].as, kHandedUpdaterLogDescriptor);
    // The bootstrap has no log of its own here, so the updater's log is the single entry.
    EXPECT_EQ(bootstrap.forRelaunch().size(), 1u) << "the updater's log stays alive through the chain";

    handOver(toUpdater);
    {
        ChainLogs updater(locks, tmp.path());
        // With Continue::HandedLog the updater looks at the descriptor handed to it and, if that
        // is its own log, goes on writing there instead of rotating.
        updater.open(fs, kUpdaterLogName, ChainLogs::Continue::HandedLog, true);
        LOG(Info) << "updater line";
        logging::testhooks::restart();
    }
    EXPECT_NE(tmp.read("updater_log.txt").find("] updater line"), std::string::npos) << tmp.read("updater_log.txt");
    EXPECT_EQ(tmp.read("updater_log.1.txt"), "the previous updater\n") << "not moved again";
    EXPECT_TRUE(isLogLive(locks, tmp / "updater_log.txt"));

    // A handed descriptor that is not one of the updater's logs is not appended to.
    ::close(kHandedUpdaterLogDescriptor);
    const int launcherLog = ::open(tmp.write("launcher_log.txt", "bootstrap\n").toUnixyPath().c_str(), O_RDONLY);
    // Puts a valid descriptor of the wrong log at the updater's number, so the updater has to
    // check which file it refers to, not only that it is open.
    ASSERT_EQ(::dup2(launcherLog, kHandedUpdaterLogDescriptor), kHandedUpdaterLogDescriptor);
    ::close(launcherLog);
    ChainLogs standalone(locks, tmp.path());
    // Having refused the handed log, this start rotates as usual: the log with "updater line"
    // moves to generation 1, and "standalone line" goes into a new file.
    standalone.open(fs, kUpdaterLogName, ChainLogs::Continue::HandedLog, true);
    LOG(Info) << "standalone line";
    logging::testhooks::restart();
    EXPECT_EQ(tmp.read("launcher_log.txt"), "bootstrap\n");
    EXPECT_NE(tmp.read("updater_log.txt").find("] standalone line"), std::string::npos);
    EXPECT_NE(tmp.read("updater_log.1.txt").find("] updater line"), std::string::npos);
}

} // namespace
