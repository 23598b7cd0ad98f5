// flock, fstat and the steady clock for the update lock and the log history.
#include "application/platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "filesystem/filesystem.h"
#include "filesystem/retry.h"

namespace velmora::platform {

namespace {

using filesystem::error_from_errno;
using filesystem::retry_interrupted;

// open(2) retried on EINTR; only a regular file is kept.
int openRegular(const std::string& file, int flags, unsigned mode, std::error_code& ec) {
    // O_NONBLOCK keeps the open from hanging on a FIFO before its type can be checked, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. Read access is enough, as flock
    // does not need a writable descriptor.
    const int fd = retry_interrupted([&] {
        return ::open(file.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                      static_cast<mode_t>(mode));
    });
    if (fd < 0) {
        ec = error_from_errno(errno);
        return -1;
    }
    struct stat info {};
    // The type is checked on the open descriptor, not the name, so the file tested is the one
    // returned even if the name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        ec = error_from_errno(EINVAL);
        return -1;
    }
    ec.clear();
    return fd;
}

// Inode numbers are unique only within one filesystem, hence the device beside them.
std::optional<FileIdentity> identityOf(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino)};
}

} // namespace

int FileLocks::open(const std::string& file, std::error_code& ec, unsigned mode) const {
    return openRegular(file, O_CREAT, mode, ec);
}

// The mode of 0 has no effect, because without O_CREAT no file is made.
int FileLocks::openExisting(const std::string& file, std::error_code& ec) const { return openRegular(file, 0, 0, ec); }

// `ec` is filled for Busy as well as Failed, so the returned value, not the error code, tells a
// held lock from a real failure.
LockAttempt FileLocks::tryLock(int fd, bool exclusive, std::error_code& ec) const {
    const int rc = retry_interrupted([&] { return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); });
    if (rc == 0) {
        ec.clear();
        return LockAttempt::Locked;
    }
    ec = error_from_errno(errno);
    return errno == EWOULDBLOCK ? LockAttempt::Busy : LockAttempt::Failed;
}

void FileLocks::close(int fd) const {
    if (fd >= 0) ::close(fd);  // never retried: the descriptor is gone after EINTR on Linux
}

std::optional<FileIdentity> FileLocks::identity(int fd) const {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return std::nullopt;
    return identityOf(info);
}

// lstat describes a link itself, so a link at this name gives nullopt. A result equal to that of
// identity() means the name and the descriptor stand for the same file.
std::optional<FileIdentity> FileLocks::identityAt(const std::string& file) const {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    return identityOf(info);
}

bool FileLocks::keepFromChildren(int fd) const {
    // The existing flags are read first so that setting FD_CLOEXEC preserves them; a closed
    // descriptor fails here and the second call is skipped.
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The steady clock never goes back, so a wait measured with it is unaffected by changes to the
// system time.
std::chrono::steady_clock::time_point FileLocks::now() const { return std::chrono::steady_clock::now(); }

void FileLocks::pause(std::chrono::milliseconds duration) const { std::this_thread::sleep_for(duration); }

const FileLocks& systemFileLocks() {
    static const FileLocks system;
    return system;
}

} // namespace velmora::platform
