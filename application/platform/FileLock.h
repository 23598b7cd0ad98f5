// Advisory file locks (flock) and the descriptors a process hands to its children.
//
// The mechanics under the update lock and the log history: opening a lock file without
// following a link at its name, one lock attempt that never waits, the identity of an open
// file, and the clock and pause that a bounded wait is made of. The policy (how long to
// wait, how often to try) lives above this layer (application/UpdateLockPolicy.h); tests
// put a scripted FileLocks in place of the system one.
//
// An flock belongs to an open file description: a child that inherits the descriptor shares
// the lock, one that opens the file again does not. Every descriptor made here is
// close-on-exec; only a descriptor handed to a child on purpose (Process.h, HandedDescriptor)
// reaches it, at a known number.
//
// Ownership: a descriptor returned by open/openExisting belongs to the caller, who closes it
// with close(); closing it releases its lock. Threads: any thread; no state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

namespace velmora::platform {

enum class LockAttempt {
    Locked,  // the lock is held through the descriptor now
    Busy,    // another open file description holds a conflicting lock
    Failed,  // locking is not possible here (the reason in the error code)
};

// Which file an open descriptor or a name stands for.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class FileLocks {
public:
    virtual ~FileLocks() = default;

    // Opens the lock file `file` for locking, creating it with `mode` (less the umask) when
    // missing. A link at its name is not followed and anything but a regular file is
    // refused (ELOOP, EINVAL). The descriptor (close-on-exec), or -1 with `ec` set.
    virtual int open(const std::string& file, std::error_code& ec, unsigned mode = 0600) const;
    // The same for a file that must exist already (a log file): never creates one.
    virtual int openExisting(const std::string& file, std::error_code& ec) const;
    // One attempt at an exclusive (or shared) lock through `fd`; never waits.
    virtual LockAttempt tryLock(int fd, bool exclusive, std::error_code& ec) const;
    virtual void close(int fd) const;

    // The identity of the regular file open at `fd`; nullopt for anything else.
    virtual std::optional<FileIdentity> identity(int fd) const;
    // The identity of the regular file at `file`, the name not followed; nullopt otherwise.
    virtual std::optional<FileIdentity> identityAt(const std::string& file) const;

    // Marks `fd` close-on-exec, so that no child inherits it by accident; false when `fd`
    // is not open.
    virtual bool keepFromChildren(int fd) const;

    virtual std::chrono::steady_clock::time_point now() const;
    virtual void pause(std::chrono::milliseconds duration) const;
};

// The system's flock, fstat and clock.
const FileLocks& systemFileLocks();

} // namespace velmora::platform
