// The filesystem interface: every access to the disk goes through base_filesystem.
//
// The virtual operations are the platform primitives (stat, open, read, rename, ...); the
// non-virtual ones are composite algorithms written once on top of them (canonical paths,
// recursive creation and removal, subtree tests), and copy_file, which is virtual only so
// that a test wrapper can fail it but is implemented here, on the primitives.
//
// Errors: nothing throws for an operating-system error. Every operation takes a
// std::error_code& last; a failure stores the errno value in the generic category (see
// error_from_errno, the one place errno becomes an error code). Unless a comment says the
// code is "untouched on success", success clears it. Failed operations that return a path
// return the empty path. The base class answers every primitive with not_supported.
//
// Ownership: file_handle is a plain value; whoever opened it closes it with close_file.
// open_directory hands out an owning pointer; destroying it closes the listing.
// Threads: base_filesystem and its implementations hold no state; one instance is shared
// by every thread (the update engine hashes and reads files from worker threads). chdir
// changes the process-wide working directory and belongs to start-up only.
//
// Implementations that override some overloads of a name (file_size, absolute_path)
// should add `using base_filesystem::<name>;` so the others stay visible.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "filesystem/path.h"

namespace velmora::filesystem {

// The numeric values are relied on by callers (stored as the entry type of file records).
enum class file_type : std::uint8_t {
    none = 0,       // never produced by the POSIX implementation
    regular = 1,
    directory = 2,
    symlink = 3,
    block = 4,
    character = 5,
    fifo = 6,
    socket = 7,
    // 8 is not used.
    unknown = 9,    // other type bits, or the query itself failed
    not_found = 255 // the entry does not exist (ENOENT or ENOTDIR)
};

// permissions value when nothing is known (not found, failed query).
inline constexpr std::uint32_t unknown_permissions = 0xFFFF;

struct file_status {
    file_type type = file_type::none;
    // POSIX: 1 when the owner-execute bit is set, else 0; unknown_permissions when unknown.
    // The update engine stores it as a file's executable flag.
    std::uint32_t permissions = unknown_permissions;
};

// The step of read_whole_file that failed.
enum class whole_file_step : std::uint8_t { size, open, read, close };

struct space_info {
    bool valid = false;
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;   // what this process may still use
    std::uint64_t block_size = 0;  // the unit space is handed out in; 0 when unknown
    // The filesystem measured (the device of the path or its nearest existing ancestor):
    // two paths with equal, non-zero values share their space. 0 when unknown.
    std::uint64_t device = 0;
};

// An open file: the native C stream, null when not open. Closed only by close_file.
struct file_handle {
    std::FILE* file = nullptr;
};

// Modification times, microseconds since the Unix epoch.
using file_time_type = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// What the system records of one state of an entry: a write changes the modification time
// and the change time, and the change time cannot be set back by anyone (utimes and chmod
// move it forward too), so an entry whose stamp is unchanged has not been written since,
// unless within the timestamps' own granularity (the hash cache allows for that).
struct file_stamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // last modification, nanoseconds since the Unix epoch
    std::int64_t ctime_ns = 0;  // last change of content or status, nanoseconds since the epoch
    std::uint64_t inode = 0;
    friend bool operator==(const file_stamp&, const file_stamp&) = default;
};

// The one mapping of an errno value to the error codes of this layer (generic category).
inline std::error_code error_from_errno(int err) {
    return std::error_code(err, std::generic_category());
}

// An open directory listing, from base_filesystem::open_directory. Never yields "." or "..".
class base_directory {
public:
    virtual ~base_directory() = default;
    // True and the next entry's name; false at the end (ec untouched) or on a read error
    // (ec set). After the end it keeps returning false.
    virtual bool advance(std::error_code& ec, std::string& name) = 0;
    // True once the listing is exhausted or could not be opened.
    virtual bool finished() const = 0;
};

class base_filesystem {
public:
    virtual ~base_filesystem() = default;

    // --- primitives -----------------------------------------------------------------
    // false with ec cleared when p (or one of its parents) is missing; false with ec set
    // when the query failed.
    virtual bool exists(const path& p, std::error_code& ec) const;
    // Follows symbolic links. Missing: {not_found, unknown_permissions}, ec cleared;
    // failed query: {unknown, unknown_permissions}, ec set.
    virtual file_status status(const path& p, std::error_code& ec) const;
    // As status, but a final symbolic link is reported as symlink.
    virtual file_status symlink_status(const path& p, std::error_code& ec) const;
    // Size of a regular file; anything else gives UINT64_MAX with ec cleared; a failed
    // query gives UINT64_MAX with ec set.
    virtual std::uint64_t file_size(const path& p, std::error_code& ec) const;
    // The target text of a symbolic link, parsed as unixy text.
    virtual path read_symlink(const path& p, std::error_code& ec) const;
    // Readable and writable by this process; "not writable" (EROFS, EACCES) is false with
    // ec cleared.
    virtual bool is_writable(const path& p, std::error_code& ec) const;
    // Never null in the POSIX implementation: a listing that could not be opened is
    // already finished and ec holds the error.
    virtual std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) const;
    // Space of the filesystem holding p, or of its nearest existing ancestor.
    virtual space_info space(const path& p, std::error_code& ec) const;
    // Truncates p and makes it size bytes of zeros (size 0 gives an empty file).
    virtual bool resize(const path& p, std::uint64_t size, std::error_code& ec) const;
    // The first of TMPDIR, TMP, TEMP, TEMPDIR that is set (even empty), else /tmp.
    virtual path temp_directory_path(std::error_code& ec) const;
    virtual path getcwd(std::error_code& ec) const;
    virtual bool chdir(const path& p, std::error_code& ec) const;
    // The absolute form of an existing p, symbolic links resolved (POSIX realpath).
    virtual path absolute_path(const path& p, std::error_code& ec) const;
    // Succeeds when p already is a directory (a final link is not followed).
    virtual bool mkdir(const path& p, std::error_code& ec) const;
    virtual bool rmdir(const path& p, std::error_code& ec) const;
    virtual bool rename(const path& from, const path& to, std::error_code& ec) const;
    // Creates the link `link` pointing at `target`.
    virtual bool symlink(const path& link, const path& target, std::error_code& ec) const;
    // Copies through `to` + ".tmp" and renames it over `to`; `to` is never half-written and
    // the temporary is removed on failure. A symbolic link standing at the temporary's name
    // is never written through: it is removed and a fresh file made. The execute bits 0111
    // are set or cleared as `executable` says.
    virtual bool copy_file(const path& from, const path& to, bool executable, std::error_code& ec) const;
    // Adds or removes the execute bits 0111 of a regular file; any other type (a symbolic
    // link included) fails with EINVAL.
    virtual bool set_executable(const path& p, bool executable, std::error_code& ec) const;
    // Of the entry itself (a link is not followed). ec untouched on success; 0 on failure.
    virtual file_time_type last_write_time(const path& p, std::error_code& ec) const;
    // file_size and last_write_time of p together; false with ec set when either fails.
    // The base class asks the two primitives; an implementation may answer with one query
    // (the hash cache asks this of every installed file).
    virtual bool file_size_and_time(const path& p, std::uint64_t& size, file_time_type& time,
                                    std::error_code& ec) const;
    // The stamp of the entry itself (a link is not followed), in one query; a zero stamp
    // with ec set on failure.
    virtual file_stamp stamp(const path& p, std::error_code& ec) const;
    // Opens a C stream. `mode` is a C fopen mode ("rb", "wb", "w", "r+b", "ab", ...),
    // with two additions after the first letter: 'x' creates exclusively (fails with
    // EEXIST when anything, a link included, stands at p) and 'n' refuses to follow a
    // symbolic link standing at p (fails with ELOOP). Failure gives a null handle.
    virtual file_handle open_file(const path& p, const char* mode, std::error_code& ec) const;
    // Size of an open file; UINT64_MAX on failure (EINVAL for a null handle). ec untouched
    // on success.
    virtual std::uint64_t file_size(file_handle& handle, std::error_code& ec) const;
    // A null handle is already closed: true, ec untouched. On success handle.file is null.
    virtual bool close_file(file_handle& handle, std::error_code& ec) const;
    // Reads up to `size` bytes into `out` (resized to what was read; empty at the end of
    // the file). A stream error gives EIO. ec untouched on success.
    virtual bool read_file(file_handle& handle, std::string& out, std::size_t size, std::error_code& ec) const;
    // The same into the caller's buffer of `size` bytes, `got` receiving the count (0 at the
    // end of the file), so that a reader of many files reuses one buffer. The base class
    // reads through read_file; an implementation may read straight into `data`.
    virtual bool read_into(file_handle& handle, char* data, std::size_t size, std::size_t& got,
                           std::error_code& ec) const;
    // Writes all `size` bytes. ec untouched on success.
    virtual bool write_file(file_handle& handle, const char* data, std::size_t size, std::error_code& ec) const;
    // Moves to `offset` bytes from the start. ec untouched on success.
    virtual bool set_file_pointer(file_handle& handle, std::int64_t offset, std::error_code& ec) const;
    // Removes a file, a symbolic link or an empty directory (C remove()).
    virtual bool remove_impl(const path& p, std::error_code& ec) const;
    // Swaps what the names `a` and `b` hold (files or folders, both existing, on one
    // filesystem) in one atomic step. A filesystem that cannot swap fails with EINVAL, a
    // kernel without the call with ENOSYS; nothing has changed then.
    virtual bool exchange(const path& a, const path& b, std::error_code& ec) const;
    // Makes the file or folder p durable (fsync): a file's content, a folder's names.
    virtual bool sync(const path& p, std::error_code& ec) const;

    // --- composite operations, written once on the primitives ------------------------
    // Every link, "." and ".." of an existing path resolved. A cycle of links fails with
    // ELOOP once more than max_links_followed links have been followed.
    path canonical(const path& p, std::error_code& ec) const;
    // canonical of the longest existing leading part, the rest appended lexically.
    path weakly_canonical(const path& p, std::error_code& ec) const;
    // p relative to base (both weakly canonical); p unchanged when either cannot be made
    // canonical; different roots give p with ENOENT; equal paths give the empty path.
    path relative(const path& p, const path& base, std::error_code& ec) const;
    // True when weakly_canonical(base) is p's weakly canonical form or a leading part of it.
    bool is_in_subtree(const path& base, const path& p, std::error_code& ec) const;
    // p when it has a root, else absolute_path(base) joined with p.
    path absolute_path(const path& p, const path& base, std::error_code& ec) const;
    // Creates p and every missing parent (relative p: below the working directory). A
    // non-directory in the way fails with ENOTDIR.
    bool recursive_mkdir(const path& p, std::error_code& ec) const;
    // Removes a file, link or empty directory; a missing p succeeds.
    bool remove(const path& p, std::error_code& ec) const;
    // Removes p and everything below it (links are removed, not followed). Goes on past a
    // child that cannot be removed; the result is then false with the first error.
    bool recursive_remove(const path& p, std::error_code& ec) const;
    // Whether p could be written or created: the nearest existing ancestor decides.
    bool recursive_is_writable(const path& p, std::error_code& ec) const;
    // The whole content of the regular file p: its size, then open, read and close. Empty
    // with ec set on failure, and `failed` (when given) names the step: anything but a
    // regular file (a folder, a FIFO) has no size and fails at `size` with EINVAL, never
    // being opened; a file above `limit` bytes fails at `read` with EFBIG, not read; memory
    // that cannot be had fails at `read` with ENOMEM. A close error after a whole read fails
    // at `close` with ec set but still returns the text (it was read whole): a caller for
    // which that is a failure tests ec as well.
    std::optional<std::string> read_whole_file(const path& p, std::uint64_t limit, std::error_code& ec,
                                               whole_file_step* failed = nullptr) const;

    // canonical's bound on symbolic links followed in one call (the kernel's own limit).
    static constexpr int max_links_followed = 40;
    // read_whole_file's limit meaning "any size".
    static constexpr std::uint64_t no_size_limit = std::numeric_limits<std::uint64_t>::max();
};

} // namespace velmora::filesystem
