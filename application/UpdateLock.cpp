/*
 * Serialises updates between processes with lock files. take() walks the files in the order given;
 * for each, takeOne() either adopts a descriptor handed over by the parent process or opens the
 * file and repeats tryLock() as nextLockStep() directs. Descriptors that hold a lock collect in
 * held_, which release() closes and forUpdater() maps to the fixed numbers that
 * handedDescriptorFor() searches in the child. A file that cannot be locked is passed over, so
 * held_ can be shorter than the list of files.
 */
#include "application/UpdateLock.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "logging/Log.h"
#include "sentry/SentryAPI.h"

using velmora::filesystem::path;
using velmora::platform::FileIdentity;
using velmora::platform::FileLocks;
using velmora::platform::HandedDescriptor;
using velmora::platform::LockAttempt;
using std::chrono::milliseconds;

path bundleLockFile(const path& bundle) {
    // back() on an empty list is undefined behaviour; updateLockFiles() drops the empty path
    // returned here instead.
    if (bundle.components.empty()) return path();
    return bundle.parent_path() / ("." + bundle.components.back() + ".lock");
}

path workFolderLockFile(const path& workDir) { return workDir / ".update.lock"; }

path stagingLockFile(const path& tmpDir) { return tmpDir / "FerryStaging.lock"; }

std::vector<path> updateLockFiles(const path& bundle, const Settings& settings) {
    std::vector<path> files;
    for (path file : {bundleLockFile(bundle), workFolderLockFile(settings.workDir), stagingLockFile(settings.tmpDir)})
        if (!file.components.empty()) files.push_back(std::move(file));
    auto text = [](const path& file) { return file.toUnixyPath(); };
    std::sort(files.begin(), files.end(), [&](const path& a, const path& b) { return text(a) < text(b); });
    // Equal paths must go: a bundle named "update" inside the work folder yields `.update.lock`
    // twice, and the second open of it would wait for the lock this very process holds. unique()
    // compares neighbours only, hence the sort before it.
    files.erase(std::unique(files.begin(), files.end(), [&](const path& a, const path& b) { return text(a) == text(b); }),
                files.end());
    return files;
}

UpdateLocks::UpdateLocks(UpdateLocks&& other) noexcept
    : locks_(other.locks_), held_(std::move(other.held_)), timedOut_(other.timedOut_) {
    other.held_.clear();
}

UpdateLocks& UpdateLocks::operator=(UpdateLocks&& other) noexcept {
    if (this != &other) {
        // The locks held so far go first, through the old locks_; overwriting held_ would leave
        // their descriptors open and locked.
        release();
        locks_ = other.locks_;
        held_ = std::move(other.held_);
        other.held_.clear();
        timedOut_ = other.timedOut_;
    }
    return *this;
}

void UpdateLocks::keepHandedFromChildren(const FileLocks& locks) {
    for (int i = 0; i < kHandedLockDescriptors; ++i) locks.keepFromChildren(kFirstHandedLockDescriptor + i);
}

// With held_ emptied a second call does nothing, and a default-made object never reaches its null
// locks_.
void UpdateLocks::release() {
    for (int fd : held_) locks_->close(fd);
    held_.clear();
}

std::vector<HandedDescriptor> UpdateLocks::forUpdater() const {
    std::vector<HandedDescriptor> handed;
    // Numbers are given out without gaps: if the first of three files could not be locked, the
    // other two go to 200 and 201. A number therefore does not tell which file it belongs to, and
    // the receiver has to compare identities.
    for (std::size_t i = 0; i < held_.size() && i < kHandedLockDescriptors; ++i)
        handed.push_back({held_[i], kFirstHandedLockDescriptor + static_cast<int>(i)});
    return handed;
}

namespace {

// The handed descriptor that is open on `file` and holds its lock; -1 when there is none.
int handedDescriptorFor(const FileLocks& locks, const path& file) {
    const std::optional<FileIdentity> wanted = locks.identityAt(file.toUnixyPath());
    if (!wanted) return -1;
    for (int i = 0; i < kHandedLockDescriptors; ++i) {
        const int fd = kFirstHandedLockDescriptor + i;
        if (locks.identity(fd) != wanted) continue;
        // The description that holds the lock locks again at once; any other one is busy.
        std::error_code ec;
        if (locks.tryLock(fd, true, ec) == LockAttempt::Locked) return fd;
    }
    return -1;
}

long long secondsOf(milliseconds duration) { return std::chrono::duration_cast<std::chrono::seconds>(duration).count(); }

} // namespace

// Returns false only when the wait was given up. Going without a lock also returns true, but adds
// nothing to held_.
bool UpdateLocks::takeOne(const UpdateLockSeams& seams, const path& file, Source source,
                          std::chrono::steady_clock::time_point start) {
    const FileLocks& locks = *seams.locks;
    if (source == Source::HandedOver) {
        if (const int fd = handedDescriptorFor(locks, file); fd >= 0) {
            held_.push_back(fd);
            return true;
        }
    }
    std::error_code ec;
    int fd = locks.open(file.toUnixyPath(), ec);
    if (fd < 0) {
        LOG(Warning) << "Update lock: cannot use the lock file " << file << " (" << ec.message()
                     << "); deciding without it.";
        return true;
    }
    bool waiting = false;
    for (int tries = 1;; ++tries) {
        LockAttempt attempt = locks.tryLock(fd, true, ec);
        // A lock file removed (and perhaps made anew) while another start held it locks
        // nothing that a third start would see: take the one at the name now.
        if (attempt == LockAttempt::Locked && locks.identity(fd) != locks.identityAt(file.toUnixyPath())) {
            locks.close(fd);
            fd = locks.open(file.toUnixyPath(), ec);
            if (fd < 0) {
                LOG(Warning) << "Update lock: cannot use the lock file " << file << " (" << ec.message()
                             << "); deciding without it.";
                return true;
            }
            // The new descriptor is open but not locked yet, so the result for the old one must
            // not count as Locked; Busy sends the loop round to try the new one.
            attempt = LockAttempt::Busy;
        }
        const milliseconds waited = std::chrono::duration_cast<milliseconds>(locks.now() - start);
        const LockNext next = nextLockStep(seams.wait, attempt, waited, tries);
        switch (next.step) {
        case LockStep::Hold:
            held_.push_back(fd);
            if (waiting)
                CRUMB(Info, update) << "Update lock: " << file << " is free after a wait of " << waited.count()
                                    << " ms; deciding on what is installed now.";
            return true;
        case LockStep::TryAgain:
            if (!waiting)
                CRUMB(Info, update) << "Update lock: another start holds " << file << "; waiting for it, at most "
                                    << secondsOf(seams.wait.timeout) << " s.";
            waiting = true;
            locks.pause(next.pause);
            break;
        case LockStep::GiveUp:
            locks.close(fd);
            REPORT(Error) << "Update lock: another start still holds " << file << " after "
                          << secondsOf(waited) << " s; nothing is updated in this start.";
            return false;
        case LockStep::GoWithout:
            locks.close(fd);
            LOG(Warning) << "Update lock: cannot lock " << file << " (" << ec.message() << "); deciding without it.";
            return true;
        }
    }
}

UpdateLocks UpdateLocks::take(const UpdateLockSeams& seams, const std::vector<path>& files, Source source) {
    UpdateLocks taken;
    taken.locks_ = seams.locks;
    // Read once for all files: after 90 s spent on the first, a timeout of two minutes leaves 30 s
    // for the others.
    const auto start = seams.locks->now();
    for (const path& file : files) {
        if (!taken.takeOne(seams, file, source, start)) {
            // Locks already taken are let go, so that a start which will not update holds up
            // nobody.
            taken.release();
            taken.timedOut_ = true;
            break;
        }
    }
    return taken;
}
