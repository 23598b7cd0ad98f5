// One update at a time per bundle, per work folder and per staging folder, across processes.
//
// A start takes an exclusive flock on three lock files before it decides about updates and
// holds them until the update has ended:
//   <bundle parent>/.<bundle name>.lock   the bundle (outside it: a bootstrap update
//                                         replaces the bundle folder as a whole)
//   <work folder>/.update.lock            the launcher core, the Java runtime, their versions
//   <temporary folder>/FerryStaging.lock  the staging folder, which every work folder of
//                                         the user shares
// always in the order of their paths' text, so two starts never wait on each other in a
// circle. A second start waits (bounded: kUpdateLockWait, two minutes; logged when the wait
// begins and ends) and then decides on what is installed by then, which is usually current.
// A wait that reaches its bound gives up: that start updates nothing (the bootstrap starts
// the installed core, the updater fails). A lock file that cannot be made or locked (a
// read-only place) is logged and gone without, as before there were locks.
//
// The bootstrap takes the locks, and with nothing to update releases them before it starts
// the core (a running game never holds them). With an update it hands the locked
// descriptors to the updater at kFirstHandedLockDescriptor and up (Process.h); the updater
// takes a handed descriptor over when it is open on the very lock file it would open itself
// and holds its lock, and otherwise takes the lock itself, as an updater started on its own
// does. The bootstrap releases the locks after the updater ended, before it relaunches. The
// descriptors are close-on-exec everywhere else, so neither the core's children, the
// updater's dialogs nor the relaunched instance inherit a lock.
//
// Ownership: UpdateLocks owns its descriptors (move-only); the FileLocks it was given
// outlives it. Threads: main thread.
#pragma once

#include <vector>

#include "application/UpdateLockPolicy.h"
#include "application/platform/FileLock.h"
#include "application/platform/Process.h"
#include "application/utils/Settings.h"
#include "filesystem/path.h"

// The descriptors at which the updater finds the locks its bootstrap holds.
inline constexpr int kFirstHandedLockDescriptor = 200;
inline constexpr int kHandedLockDescriptors = 3;

// <parent>/.<name>.lock; the empty path for a bundle without a name.
velmora::filesystem::path bundleLockFile(const velmora::filesystem::path& bundle);
// <work folder>/.update.lock.
velmora::filesystem::path workFolderLockFile(const velmora::filesystem::path& workDir);
// <temporary folder>/FerryStaging.lock.
velmora::filesystem::path stagingLockFile(const velmora::filesystem::path& tmpDir);
// The lock files of a start of `bundle` with `settings`, in the order they are taken.
std::vector<velmora::filesystem::path> updateLockFiles(const velmora::filesystem::path& bundle,
                                                       const Settings& settings);

// The lock mechanics and the wait of a run sequence; tests pass scripted ones.
struct UpdateLockSeams {
    const velmora::platform::FileLocks* locks = &velmora::platform::systemFileLocks();
    LockWaitPolicy wait = kUpdateLockWait;
};

class UpdateLocks {
public:
    enum class Source { Own, HandedOver };

    UpdateLocks() = default;
    ~UpdateLocks() { release(); }
    UpdateLocks(UpdateLocks&& other) noexcept;
    UpdateLocks& operator=(UpdateLocks&& other) noexcept;
    UpdateLocks(const UpdateLocks&) = delete;
    UpdateLocks& operator=(const UpdateLocks&) = delete;

    // Start-up, before anything starts a child: no handed lock reaches one by accident.
    static void keepHandedFromChildren(const velmora::platform::FileLocks& locks);

    // Takes the locks of `files` in their order, waiting as `seams.wait` says for one that
    // another process holds (the wait's bound covers all of them). With Source::HandedOver a
    // handed descriptor is taken over where it stands for the same file and holds its lock.
    // After a wait that reached its bound nothing is held and mayUpdate() is false.
    static UpdateLocks take(const UpdateLockSeams& seams, const std::vector<velmora::filesystem::path>& files,
                            Source source);

    // False when the wait for another start's update was given up: update nothing.
    bool mayUpdate() const { return !timedOut_; }
    // The held descriptors at the numbers the updater looks for them.
    std::vector<velmora::platform::HandedDescriptor> forUpdater() const;
    // Lets go of every lock (idempotent).
    void release();

private:
    bool takeOne(const UpdateLockSeams& seams, const velmora::filesystem::path& file, Source source,
                 std::chrono::steady_clock::time_point start);

    const velmora::platform::FileLocks* locks_ = nullptr;
    std::vector<int> held_;
    bool timedOut_ = false;
};
