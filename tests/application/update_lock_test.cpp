// The update lock: its wait policy, its lock files, the wait for another start's update, the
// lock files that cannot be had, and the hand-over of the held locks to the updater.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "application/UpdateLock.h"
#include "application/UpdateLockPolicy.h"
#include "application/platform/FileLock.h"
#include "application/platform/Process.h"
#include "application/utils/Settings.h"
#include "filesystem/posix_filesystem.h"
#include "test_support/bootstrap_sandbox.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace platform = velmora::platform;
using platform::LockAttempt;
using std::chrono::milliseconds;
using velmora::filesystem::path;
using velmora::test_support::held_elsewhere;
using velmora::test_support::log_capture;
using velmora::test_support::temp_dir;

namespace {

const char* stepName(LockStep step) {
    switch (step) {
    case LockStep::Hold: return "Hold";
    case LockStep::TryAgain: return "TryAgain";
    case LockStep::GiveUp: return "GiveUp";
    case LockStep::GoWithout: return "GoWithout";
    }
    return "?";
}

TEST(LockWaitPolicyTest, HoldsWaitsWithGrowingPausesGivesUpAtTheBoundOrGoesWithout) {
    const LockWaitPolicy policy{milliseconds(1000), milliseconds(10), milliseconds(250)};
    const struct {
        LockAttempt attempt;
        long waited;
        int tries;
        LockStep step;
        long pause;
    } cases[] = {
        {LockAttempt::Locked, 0, 1, LockStep::Hold, 0},
        {LockAttempt::Locked, 5000, 90, LockStep::Hold, 0},       // late is still ours
        {LockAttempt::Failed, 0, 1, LockStep::GoWithout, 0},
        {LockAttempt::Busy, 0, 1, LockStep::TryAgain, 10},
        {LockAttempt::Busy, 10, 2, LockStep::TryAgain, 20},
        {LockAttempt::Busy, 30, 3, LockStep::TryAgain, 40},
        {LockAttempt::Busy, 200, 6, LockStep::TryAgain, 250},     // 320 capped
        {LockAttempt::Busy, 500, 60, LockStep::TryAgain, 250},    // no overflow of the doubling
        {LockAttempt::Busy, 900, 9, LockStep::TryAgain, 100},     // never past the deadline
        {LockAttempt::Busy, 999, 9, LockStep::TryAgain, 1},
        {LockAttempt::Busy, 1000, 10, LockStep::GiveUp, 0},
        {LockAttempt::Busy, 7000, 10, LockStep::GiveUp, 0},
    };
    for (const auto& c : cases) {
        const LockNext next = nextLockStep(policy, c.attempt, milliseconds(c.waited), c.tries);
        EXPECT_STREQ(stepName(next.step), stepName(c.step)) << "waited " << c.waited << " ms, try " << c.tries;
        if (c.step == LockStep::TryAgain) {
            EXPECT_EQ(next.pause.count(), c.pause) << "waited " << c.waited << " ms, try " << c.tries;
        }
    }
    EXPECT_EQ(kUpdateLockWait.timeout, std::chrono::minutes(2));
}

TEST(UpdateLockFilesTest, BundleLockLiesBesideTheBundleAndTheSetIsTakenInTheOrderOfItsPaths) {
    EXPECT_EQ(bundleLockFile(path::fromUnixyPath("/home/p/.local/opt/tesselon-launcher")).toUnixyPath(),
              "/home/p/.local/opt/.tesselon-launcher.lock");
    EXPECT_TRUE(bundleLockFile(path::fromUnixyPath("/")).components.empty());
    EXPECT_EQ(workFolderLockFile(path::fromUnixyPath("/home/p/data")).toUnixyPath(), "/home/p/data/.update.lock");
    EXPECT_EQ(stagingLockFile(path::fromUnixyPath("/home/p/.cache/TesselonLauncher")).toUnixyPath(),
              "/home/p/.cache/TesselonLauncher/FerryStaging.lock");
}

class UpdateLockSetTest : public velmora::test_support::bootstrap_sandbox_test {};

TEST_F(UpdateLockSetTest, OneLockPerBundleWorkFolderAndStagingFolderInTheOrderOfTheirPaths) {
    velmora::filesystem::posix_filesystem fs;
    std::vector<std::string> args{"exe", "--workDir=" + tmp.str("w"), "--tmpDir=" + tmp.str("a-tmp")};
    Settings settings(args, fs);
    std::vector<std::string> texts;
    for (const path& file : updateLockFiles(tmp / "opt/tesselon-launcher", settings)) texts.push_back(file.toUnixyPath());
    EXPECT_EQ(texts, (std::vector<std::string>{tmp.str("a-tmp/FerryStaging.lock"), tmp.str("opt/.tesselon-launcher.lock"),
                                               tmp.str("w/.update.lock")}));
    // A bundle at the root has no lock of its own.
    EXPECT_EQ(updateLockFiles(path::fromUnixyPath("/"), settings).size(), 2u);
}

// FileLocks of the system with a clock that only moves when the wait pauses, and a lock
// that another process holds for the first `busyTries` attempts.
class ScriptedLocks : public platform::FileLocks {
public:
    int busyTries = 0;
    std::function<void()> beforeFirstTry;  // e.g. what another process does meanwhile
    mutable int tries = 0;
    mutable milliseconds paused{0};
    mutable std::chrono::steady_clock::time_point clock{};

    LockAttempt tryLock(int fd, bool exclusive, std::error_code& ec) const override {
        if (tries == 0 && beforeFirstTry) beforeFirstTry();
        if (exclusive && ++tries <= busyTries) {
            ec = std::make_error_code(std::errc::resource_unavailable_try_again);
            return LockAttempt::Busy;
        }
        return FileLocks::tryLock(fd, exclusive, ec);
    }
    std::chrono::steady_clock::time_point now() const override { return clock; }
    void pause(milliseconds duration) const override {
        paused += duration;
        clock += duration;
    }
};

class UpdateLocksTest : public ::testing::Test {
protected:
    temp_dir tmp;
    log_capture log;
    ScriptedLocks scripted;
    UpdateLockSeams seams{&scripted, LockWaitPolicy{milliseconds(1000), milliseconds(10), milliseconds(250)}};
    std::vector<path> files{tmp / "a.lock", tmp / "b.lock", tmp / "c.lock"};
};

TEST_F(UpdateLocksTest, FreeLocksAreTakenAtOnceHeldUntilReleasedAndNothingIsLogged) {
    UpdateLocks locks = UpdateLocks::take(seams, files, UpdateLocks::Source::Own);
    EXPECT_TRUE(locks.mayUpdate());
    for (const path& file : files) EXPECT_TRUE(held_elsewhere(file.toUnixyPath())) << file.toUnixyPath();
    EXPECT_EQ(scripted.paused.count(), 0);
    EXPECT_EQ(log.all(), "");
    struct stat info {};
    ASSERT_EQ(::stat(files[0].toUnixyPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "another user must not be able to hold it";

    locks.release();
    for (const path& file : files) EXPECT_FALSE(held_elsewhere(file.toUnixyPath())) << file.toUnixyPath();
}

TEST_F(UpdateLocksTest, ASecondStartWaitsLogsTheWaitAndHoldsTheLocksOnceTheyAreFree) {
    scripted.busyTries = 4;  // another start holds the first lock for a while
    UpdateLocks locks = UpdateLocks::take(seams, files, UpdateLocks::Source::Own);
    EXPECT_TRUE(locks.mayUpdate());
    EXPECT_EQ(scripted.paused.count(), 10 + 20 + 40 + 80);
    for (const path& file : files) EXPECT_TRUE(held_elsewhere(file.toUnixyPath())) << file.toUnixyPath();
    ASSERT_EQ(log.containing("Update lock: another start holds ").size(), 1u) << log.all();
    EXPECT_NE(log.all().find("a.lock; waiting for it, at most 1 s."), std::string::npos) << log.all();
    ASSERT_EQ(log.containing("Update lock: ").size(), 2u) << log.all();
    EXPECT_NE(log.all().find("a.lock is free after a wait of 150 ms; deciding on what is installed now."),
              std::string::npos)
        << log.all();
}

TEST_F(UpdateLocksTest, AWaitThatReachesItsBoundHoldsNothingAndAllowsNoUpdate) {
    scripted.busyTries = 1000;
    UpdateLocks locks = UpdateLocks::take(seams, files, UpdateLocks::Source::Own);
    EXPECT_FALSE(locks.mayUpdate());
    EXPECT_EQ(scripted.paused.count(), 1000);
    EXPECT_TRUE(locks.forUpdater().empty());
    for (const path& file : files) EXPECT_FALSE(held_elsewhere(file.toUnixyPath())) << file.toUnixyPath();
    EXPECT_EQ(log.containing("after 1 s; nothing is updated in this start.").size(), 1u) << log.all();
}

TEST_F(UpdateLocksTest, ALockFileRemovedWhileWaitingIsTakenAgainAtItsName) {
    // The file this start opened is removed and made anew before its lock is had: the lock
    // of the removed one would exclude nobody who opens the name now.
    scripted.beforeFirstTry = [&] {
        ASSERT_EQ(::unlink(files[0].toUnixyPath().c_str()), 0);
        tmp.write("a.lock", "");
    };
    UpdateLocks locks = UpdateLocks::take(seams, {files[0]}, UpdateLocks::Source::Own);
    ASSERT_EQ(locks.forUpdater().size(), 1u);
    EXPECT_EQ(platform::systemFileLocks().identity(locks.forUpdater()[0].from),
              platform::systemFileLocks().identityAt(files[0].toUnixyPath()));
    EXPECT_TRUE(held_elsewhere(files[0].toUnixyPath()));
}

TEST_F(UpdateLocksTest, ALockFileThatCannotBeMadeIsLoggedAndGoneWithout) {
    tmp.write("elsewhere", "not a lock");
    tmp.symlink("a.lock", tmp.str("elsewhere"));  // never followed
    tmp.mkdirs("b.lock");                          // not a regular file
    files[2] = tmp / "missing" / "c.lock";         // a folder that is not there
    UpdateLocks locks = UpdateLocks::take(seams, files, UpdateLocks::Source::Own);
    EXPECT_TRUE(locks.mayUpdate()) << "decided without the lock, as before there were locks";
    EXPECT_TRUE(locks.forUpdater().empty());
    EXPECT_EQ(tmp.read("elsewhere"), "not a lock");
    EXPECT_FALSE(held_elsewhere(tmp.str("elsewhere")));
    EXPECT_EQ(log.containing("Update lock: cannot use the lock file ").size(), 3u) << log.all();
    EXPECT_NE(log.all().find("(Too many levels of symbolic links); deciding without it."), std::string::npos)
        << log.all();
}

TEST_F(UpdateLocksTest, TheUpdaterTakesOverTheHandedLocksOfItsOwnFilesAndTakesTheOthers) {
    // What the bootstrap hands over: the locks of a.lock and b.lock at the known numbers, and
    // at the third number a descriptor of some other file.
    UpdateLocks parent = UpdateLocks::take(seams, {files[0], files[1]}, UpdateLocks::Source::Own);
    std::vector<platform::HandedDescriptor> handed = parent.forUpdater();
    ASSERT_EQ(handed.size(), 2u);
    for (const auto& h : handed) ASSERT_EQ(::dup2(h.from, h.as), h.as);
    const int other = ::open(tmp.write("other.lock", "").toUnixyPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::dup2(other, kFirstHandedLockDescriptor + 2), kFirstHandedLockDescriptor + 2);
    ::close(other);

    UpdateLocks child = UpdateLocks::take(seams, files, UpdateLocks::Source::HandedOver);
    EXPECT_TRUE(child.mayUpdate());
    EXPECT_EQ(scripted.paused.count(), 0) << "the handed locks are not waited for";
    const std::vector<platform::HandedDescriptor> held = child.forUpdater();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].from, kFirstHandedLockDescriptor);
    EXPECT_EQ(held[1].from, kFirstHandedLockDescriptor + 1);
    EXPECT_NE(held[2].from, kFirstHandedLockDescriptor + 2) << "c.lock is taken through a descriptor of its own";
    EXPECT_TRUE(held_elsewhere(files[2].toUnixyPath()));
    child.release();
    parent.release();
    // The handed copies share the bootstrap's lock: it ends only with the bootstrap's release.
    EXPECT_FALSE(held_elsewhere(files[0].toUnixyPath()));
    ::close(kFirstHandedLockDescriptor + 2);
}

TEST_F(UpdateLocksTest, AHandedDescriptorThatDoesNotHoldItsLockIsNotTakenOver) {
    // Another start holds a.lock; the descriptor at the known number is open on the same
    // file but holds nothing: the updater waits like any other start.
    const int holder = ::open(tmp.write("a.lock", "").toUnixyPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const int stray = ::open(tmp.str("a.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::dup2(stray, kFirstHandedLockDescriptor), kFirstHandedLockDescriptor);
    ::close(stray);

    seams.locks = &platform::systemFileLocks();
    seams.wait = LockWaitPolicy{milliseconds(50), milliseconds(5), milliseconds(10)};
    UpdateLocks child = UpdateLocks::take(seams, {files[0]}, UpdateLocks::Source::HandedOver);
    EXPECT_FALSE(child.mayUpdate());
    EXPECT_EQ(log.containing("nothing is updated in this start").size(), 1u) << log.all();
    ::close(holder);
    ::close(kFirstHandedLockDescriptor);
}

// The child sees the handed descriptors at their numbers, whatever numbers they had here,
// and no other descriptor of this process.
TEST(HandedDescriptorsTest, AChildGetsTheHandedDescriptorsAtTheirNumbersAndNothingElse) {
    temp_dir tmp;
    const int a = ::open(tmp.write("a", "").toUnixyPath().c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open(tmp.write("b", "").toUnixyPath().c_str(), O_RDONLY | O_CLOEXEC);
    const int kept = ::open(tmp.write("not handed", "").toUnixyPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    // b is handed at a's number and a at the number after: neither may close the other.
    const std::vector<platform::HandedDescriptor> handed{{b, a}, {a, a + 1}};
    const std::string script = "for fd in /proc/self/fd/*; do readlink \"$fd\"; done | grep '^" + tmp.str() +
                               "' | sort > '" + tmp.str("seen") + "'; readlink /proc/self/fd/" + std::to_string(a) +
                               " > '" + tmp.str("at_a") + "'";
    EXPECT_EQ(platform::runAndWait("/bin/sh", {"-c", script}, {}, handed), 0);
    EXPECT_EQ(tmp.read("at_a"), tmp.str("b") + "\n");
    EXPECT_EQ(tmp.read("seen"), tmp.str("a") + "\n" + tmp.str("b") + "\n");
    // The parent's descriptors are as they were.
    EXPECT_EQ(::fcntl(a, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(platform::systemFileLocks().identity(a), platform::systemFileLocks().identityAt(tmp.str("a")));
    for (int fd : {a, b, kept}) ::close(fd);
}

} // namespace
