// base_filesystem on POSIX calls. errno becomes an error code only through
// error_from_errno (filesystem.h) and interrupted calls are retried only through
// retry_interrupted (retry.h).
#include "filesystem/posix_filesystem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "filesystem/retry.h"

namespace velmora::filesystem {
namespace {

// All bits set, 18446744073709551615, so it can't be mistaken for a real length. It comes back
// both on failure and for something that isn't a regular file, and only ec tells the two apart.
constexpr std::uint64_t no_size = ~std::uint64_t{0};

// Reads errno at the moment of the call, so it must run before anything else that may change
// errno, such as close. Calls made through retry_interrupted rely on that helper leaving errno as
// the last attempt set it.
std::error_code last_error() { return error_from_errno(errno); }

// ENOTDIR counts as missing too: for "a/b" where "a" is a regular file, nothing can exist under
// that name.
bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

file_type type_of(mode_t mode) {
    // The type is a number held in the S_IFMT bits, not a set of flags. S_IFSOCK and S_IFREG share
    // a bit, so the whole masked value has to be compared.
    switch (mode & S_IFMT) {
    case S_IFREG: return file_type::regular;
    case S_IFDIR: return file_type::directory;
    case S_IFLNK: return file_type::symlink;
    case S_IFBLK: return file_type::block;
    case S_IFCHR: return file_type::character;
    case S_IFIFO: return file_type::fifo;
    case S_IFSOCK: return file_type::socket;
    default: return file_type::unknown;
    }
}

// Shared by status (follow is true, describes what a link leads to) and symlink_status (false,
// describes the link itself). A missing name is an answer, not an error: not_found with ec
// cleared. Other failures give unknown with ec set.
file_status query(const path& p, bool follow, std::error_code& ec) {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    int r = retry_interrupted([&] { return follow ? ::stat(text.c_str(), &st) : ::lstat(text.c_str(), &st); });
    if (r != 0) {
        if (missing(errno)) {
            ec.clear();
            return {file_type::not_found, unknown_permissions};
        }
        ec = last_error();
        return {file_type::unknown, unknown_permissions};
    }
    ec.clear();
    // The permissions are reduced to one bit, the owner's execute permission: 0755 gives 1 and
    // 0644 gives 0. Group and other bits play no part.
    return {type_of(st.st_mode), (st.st_mode & S_IXUSR) ? 1u : 0u};
}

// Turns a C mode ("rb", "w+", plus our 'x' and 'n') into open() flags and the mode fdopen
// needs; false for a mode that is not one.
bool parse_mode(const char* mode, int& flags, std::string& stream_mode) {
    if (mode == nullptr) {
        return false;
    }
    bool plus = false;
    int extra = 0;
    // The first letter is skipped here and judged by the switch below. An empty mode has no letter
    // to skip, so the pointer stays on the terminator, the loop doesn't run and the switch rejects
    // it.
    for (const char* m = mode + (*mode ? 1 : 0); *m; ++m) {
        switch (*m) {
        case '+': plus = true; break;
        case 'b': case 't': break;
        case 'x': extra |= O_EXCL; break;
        case 'n': extra |= O_NOFOLLOW; break;
        case 'e': extra |= O_CLOEXEC; break;
        default: return false;
        }
    }
    const int access = plus ? O_RDWR : 0;
    switch (*mode) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? access : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? access : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return false;
    }
    // POSIX leaves O_EXCL without O_CREAT undefined, so 'x' is accepted with "w" and "a" but "rx"
    // is refused.
    if ((extra & O_EXCL) && !(flags & O_CREAT)) {
        return false;
    }
    flags |= extra;
    // Only the access letter and '+' go on to fdopen, as the rest takes effect in open(). For
    // example "wbx" gives O_WRONLY, O_CREAT, O_TRUNC and O_EXCL as flags and plain "w" as stream
    // mode.
    stream_mode.assign(1, *mode);
    if (plus) {
        stream_mode += '+';
    }
    return true;
}

// Opens in two steps, open() and then fdopen(), because the flags from parse_mode include ones
// such as O_NOFOLLOW that a standard stream mode can't express. A new file gets 0666 less the
// process umask.
file_handle open_stream(const std::string& text, const char* mode, std::error_code& ec) {
    int flags = 0;
    std::string stream_mode;
    if (!parse_mode(mode, flags, stream_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    int fd = retry_interrupted([&] { return ::open(text.c_str(), flags, 0666); },
                               [](int r) { return r == -1; }, true);
    if (fd == -1) {
        ec = last_error();
        return {};
    }
    // On success the stream owns the descriptor, and closing the stream closes both. fdopen
    // doesn't truncate for "w"; open() has already done that.
    std::FILE* file = ::fdopen(fd, stream_mode.c_str());
    if (file == nullptr) {
        // The error is taken before close, which could overwrite errno. The descriptor still
        // belongs to this function here and would leak if it weren't closed.
        ec = last_error();
        ::close(fd);
        return {};
    }
    ec.clear();
    return {file};
}

// Owns one DIR stream and hands out its entry names one at a time. A null stream, left by a failed
// opendir, makes an object that is finished from the start.
class posix_directory final : public base_directory {
public:
    explicit posix_directory(DIR* dir) : dir_(dir), finished_(dir == nullptr) {}
    ~posix_directory() override {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    // A copy would hold the same DIR pointer, and both destructors would close it.
    posix_directory(const posix_directory&) = delete;
    posix_directory& operator=(const posix_directory&) = delete;

    // Gives the next name and true, or false with an empty name at the end, on a read error or
    // without a stream. Reaching the end leaves ec as it was, so an error can be told from the end
    // only if the caller passes in a cleared ec.
    bool advance(std::error_code& ec, std::string& name) override {
        if (dir_ == nullptr) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        // Once the end or an error has been met, readdir isn't called again and later calls simply
        // return false.
        if (!finished_) {
            for (;;) {
                // readdir returns null both at the end and on failure, and touches errno only on
                // failure. Without this reset, a value left by an earlier call would turn a normal
                // end into an error.
                errno = 0;
                const dirent* entry = ::readdir(dir_);
                if (entry == nullptr) {
                    if (errno != 0) {
                        ec = last_error();
                    }
                    break;
                }
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                    continue;
                }
                // The name is copied because the entry's memory may be reused by the next readdir
                // or freed by closedir.
                name = entry->d_name;
                return true;
            }
        }
        name.clear();
        finished_ = true;
        return false;
    }

    bool finished() const override { return finished_; }

private:
    DIR* dir_;
    bool finished_;
};

} // namespace

// Follows links, so a link whose target is gone doesn't exist by this test. False with ec cleared
// means missing; false with ec set means it could not be determined, for example for lack of
// search permission.
bool posix_filesystem::exists(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (retry_interrupted([&] { return ::stat(text.c_str(), &st); }) == 0) {
        ec.clear();
        return true;
    }
    if (missing(errno)) {
        ec.clear();
    } else {
        ec = last_error();
    }
    return false;
}

file_status posix_filesystem::status(const path& p, std::error_code& ec) const { return query(p, true, ec); }

file_status posix_filesystem::symlink_status(const path& p, std::error_code& ec) const { return query(p, false, ec); }

// Follows links. A directory or device gives no_size with ec cleared, since the question was
// answered but there is no length to report; a missing file is an error here, unlike in exists.
std::uint64_t posix_filesystem::file_size(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (retry_interrupted([&] { return ::stat(text.c_str(), &st); }) != 0) {
        ec = last_error();
        return no_size;
    }
    ec.clear();
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : no_size;
}

// Returns the text stored in the link, parsed but not resolved: a relative target stays relative
// to the link's own directory.
path posix_filesystem::read_symlink(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (retry_interrupted([&] { return ::lstat(text.c_str(), &st); }) != 0) {
        ec = last_error();
        return {};
    }
    // One byte more than the reported length, so that a full read still leaves room to spare. Some
    // links, such as many under /proc, report a size of 0 and start with 1024 bytes.
    std::vector<char> buffer(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1024);
    for (;;) {
        ssize_t n = retry_interrupted([&] { return ::readlink(text.c_str(), buffer.data(), buffer.size()); });
        if (n == -1) {
            ec = last_error();
            return {};
        }
        // readlink cuts long text without saying so, and a full buffer is the only hint. A 10-byte
        // target in 11 bytes gives n = 10 and is complete; had the link been replaced by a longer
        // one meanwhile, n would be 11 and the buffer would double to 22.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            ec.clear();
            // readlink writes no terminating zero, so the length has to be passed along.
            return path::fromUnixyPath(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Asks for read and write permission together, so a file that can be written but not read gives
// false. access() checks with the real user id, not the effective one.
bool posix_filesystem::is_writable(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    if (retry_interrupted([&] { return ::access(text.c_str(), R_OK | W_OK); }) == 0) {
        ec.clear();
        return true;
    }
    // A read-only file system or a refused permission is a plain "no" with ec cleared. Anything
    // else, a missing file included, is reported as an error.
    if (errno == EROFS || errno == EACCES) {
        ec.clear();
    } else {
        ec = last_error();
    }
    return false;
}

// Never returns null: when opendir fails, ec holds the reason and the object returned is already
// finished.
std::unique_ptr<base_directory> posix_filesystem::open_directory(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    DIR* dir = retry_interrupted([&] { return ::opendir(text.c_str()); }, [](DIR* d) { return d == nullptr; });
    if (dir == nullptr) {
        ec = last_error();
    } else {
        ec.clear();
    }
    return std::make_unique<posix_directory>(dir);
}

// Works for a path that is yet to be created by climbing to the nearest existing ancestor. With
// only /data present, /data/x/y is tried, then /data/x, then /data, whose file system is measured.
space_info posix_filesystem::space(const path& p, std::error_code& ec) const {
    path current = p;
    // Stops at the latest when no names are left; the text is then "/" for an absolute path or "."
    // for a relative one, and both can be queried.
    while (!current.components.empty()) {
        file_status st = status(current, ec);
        if (ec) {
            return {};
        }
        if (st.type != file_type::not_found) {
            break;
        }
        current = current.parent_path();
    }
    const std::string text = current.toUnixyPath();
    struct statvfs fs {};
    struct stat st {};
    // statvfs supplies the block counts, and stat the device number that ends the result. Paths
    // with the same st_dev lie on the same file system.
    if (retry_interrupted([&] { return ::statvfs(text.c_str(), &fs); }) != 0 ||
        retry_interrupted([&] { return ::stat(text.c_str(), &st); }) != 0) {
        ec = last_error();
        return {};
    }
    ec.clear();
    // Block counts are in fragments (f_frsize); f_bsize is the preferred I/O size.
    const auto unit = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
    return {true, unit * fs.f_blocks, unit * fs.f_bfree, unit * fs.f_bavail, unit, static_cast<std::uint64_t>(st.st_dev)};
}

bool posix_filesystem::resize(const path& p, std::uint64_t size, std::error_code& ec) const {
    // "w" also creates the file when it is missing. The old contents are dropped even when the new
    // size is larger.
    file_handle handle = open_stream(p.toUnixyPath(), "w", ec);
    if (ec) {
        return false;
    }
    if (handle.file == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Opening with "w" has truncated the file; a size of 0 is done. Otherwise one zero byte
    // at the last position gives the length (the rest reads as zeros).
    bool ok = true;
    if (size > 0) {
        // Cleared so that a failure which sets no errno is reported as io_error and not as some
        // older error.
        errno = 0;
        // For a size of 5 the seek goes to offset 4 and the one byte written there makes the
        // length 5.
        if (::fseeko(handle.file, static_cast<off_t>(size - 1), SEEK_SET) != 0 || std::fputc(0, handle.file) == EOF) {
            ec = errno != 0 ? last_error() : std::make_error_code(std::errc::io_error);
            ok = false;
        }
    }
    // A separate code is needed because close_file clears its ec on success, which would wipe out
    // an error from the write above. The zero byte may still sit in the stream's buffer, so a full
    // disk can show up only at the close, and that failure counts too.
    std::error_code close_ec;
    if (!close_file(handle, close_ec) && ok) {
        ec = close_ec;
        ok = false;
    }
    return ok;
}

path posix_filesystem::temp_directory_path(std::error_code& ec) const {
    ec.clear();
    // The first variable that is set wins, in this order. Its value is taken as it is, with no
    // check that the directory exists.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(name)) {
            return path::fromUnixyPath(value);
        }
    }
    return path::fromUnixyPath("/tmp");
}

path posix_filesystem::getcwd(std::error_code& ec) const {
    long limit = ::pathconf(".", _PC_PATH_MAX);
    // The first guess is the system's path limit, held to at most 10240 bytes, or 1024 when there
    // is no limit to report. It needn't be enough, since the loop doubles the size for as long as
    // getcwd answers ERANGE.
    std::size_t size = limit == -1 ? 1024 : static_cast<std::size_t>(std::min(limit, 10240L));
    std::string buffer;
    for (;;) {
        try {
            buffer.resize(size);
        } catch (const std::bad_alloc&) {
            ec = std::make_error_code(std::errc::not_enough_memory);
            return {};
        }
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            break;
        }
        if (errno != ERANGE) {
            ec = last_error();
            return {};
        }
        size *= 2;
    }
    ec.clear();
    // c_str() makes the text end at the zero written by getcwd; passing the string itself would
    // take in the unused rest of the buffer.
    return path::fromUnixyPath(buffer.c_str());
}

bool posix_filesystem::chdir(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    if (retry_interrupted([&] { return ::chdir(text.c_str()); }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

// realpath resolves links, "." and ".." on disk, so the path must exist, unlike for
// lexically_normal, which works on the text alone.
path posix_filesystem::absolute_path(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    char* resolved = ::realpath(text.c_str(), nullptr);
    if (resolved == nullptr) {
        ec = last_error();
        return {};
    }
    path result = path::fromUnixyPath(resolved);
    // With a null buffer argument realpath allocates the result with malloc, and the caller has to
    // free it.
    std::free(resolved);
    ec.clear();
    return result;
}

// An existing directory counts as success. The check doesn't follow links, so a link to a
// directory goes on to ::mkdir, which fails with EEXIST. Parents aren't created: if one is
// missing, symlink_status gives not_found and ::mkdir then reports the error.
bool posix_filesystem::mkdir(const path& p, std::error_code& ec) const {
    file_status st = symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return false;
    }
    if (st.type == file_type::directory) {
        ec.clear();
        return true;
    }
    const std::string text = p.toUnixyPath();
    if (retry_interrupted([&] { return ::mkdir(text.c_str(), 0775); }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::rmdir(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    if (retry_interrupted([&] { return ::rmdir(text.c_str()); }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

// An existing file at the new name is replaced in one step. Both names must be on the same file
// system, otherwise the call fails with EXDEV.
bool posix_filesystem::rename(const path& from, const path& to, std::error_code& ec) const {
    const std::string a = from.toUnixyPath();
    const std::string b = to.toUnixyPath();
    if (retry_interrupted([&] { return ::rename(a.c_str(), b.c_str()); }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::symlink(const path& link, const path& target, std::error_code& ec) const {
    const std::string link_text = link.toUnixyPath();
    const std::string target_text = target.toUnixyPath();
    std::cerr << "Symlink " << target_text << " : " << link_text << "\n" << std::flush;
    // The order is reversed against this method's own parameters: the system call takes the target
    // first. The target needn't exist, and a relative one is resolved from the link's directory,
    // not from the working directory.
    if (retry_interrupted([&] { return ::symlink(target_text.c_str(), link_text.c_str()); }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

// Changes regular files only; a link is refused with invalid_argument because lstat looks at the
// link itself.
bool posix_filesystem::set_executable(const path& p, bool executable, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (retry_interrupted([&] { return ::lstat(text.c_str(), &st); }) != 0) {
        ec = last_error();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // Keeps the permission bits along with set-user-id, set-group-id and sticky, and drops the
    // file type. All three execute bits then change together: 0644 becomes 0755, and 0755 becomes
    // 0644.
    mode_t mode = st.st_mode & 07777;
    mode = executable ? (mode | 0111) : (mode & ~mode_t{0111});
    if (retry_interrupted([&] { return ::chmod(text.c_str(), mode); }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

// The time of a link is its own, not its target's. A failure returns the zero time, which is also
// a valid time, so ec has to be checked.
file_time_type posix_filesystem::last_write_time(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (retry_interrupted([&] { return ::lstat(text.c_str(), &st); }) != 0) {
        ec = last_error();
        return file_time_type{};
    }
    // Whole seconds and nanoseconds are joined into microseconds, dropping the remainder: 5 s and
    // 1234567 ns give 5001234. The widening comes before the multiplication so that a 32-bit
    // time_t can't overflow.
    const std::int64_t micros =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000;
    return file_time_type{std::chrono::microseconds{micros}};
}

// Gets both values from a single lstat, which saves a second call and makes them describe the same
// moment. Only links take the slower way through the base class.
bool posix_filesystem::file_size_and_time(const path& p, std::uint64_t& size, file_time_type& time,
                                          std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (retry_interrupted([&] { return ::lstat(text.c_str(), &st); }) != 0) {
        ec = last_error();
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // The size is that of what the link names, the time that of the link itself.
        return base_filesystem::file_size_and_time(p, size, time, ec);
    }
    ec.clear();
    size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : no_size;
    const std::int64_t micros =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000;
    time = file_time_type{std::chrono::microseconds{micros}};
    return true;
}

// Describes the name itself without following a link. Times keep full nanoseconds, unlike in
// last_write_time, and the change time and inode number can reveal a replaced file even when its
// size and modification time are the same.
file_stamp posix_filesystem::stamp(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    struct stat st {};
    if (retry_interrupted([&] { return ::lstat(text.c_str(), &st); }) != 0) {
        ec = last_error();
        return {};
    }
    ec.clear();
    auto nanos = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    return {static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim),
            static_cast<std::uint64_t>(st.st_ino)};
}

file_handle posix_filesystem::open_file(const path& p, const char* mode, std::error_code& ec) const {
    return open_stream(p.toUnixyPath(), mode, ec);
}

// Measures by seeking to the end and back, so the caller's position is kept on success. Data still
// in the stream's buffer is counted, as the seek flushes it. A stream that can't seek, such as a
// pipe, gives no_size.
std::uint64_t posix_filesystem::file_size(file_handle& handle, std::error_code& ec) const {
    if (handle.file == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return no_size;
    }
    const off_t position = ::ftello(handle.file);
    if (position == -1 || ::fseeko(handle.file, 0, SEEK_END) != 0) {
        ec = last_error();
        return no_size;
    }
    const off_t size = ::ftello(handle.file);
    if (size == -1 || ::fseeko(handle.file, position, SEEK_SET) != 0) {
        ec = last_error();
        return no_size;
    }
    return static_cast<std::uint64_t>(size);
}

// An empty handle is a success, so closing twice does no harm. fclose writes out what is still
// buffered, which makes this the last place where a failed write can be noticed.
bool posix_filesystem::close_file(file_handle& handle, std::error_code& ec) const {
    if (handle.file == nullptr) {
        return true;
    }
    // fclose releases the stream even when it fails: the handle must not be closed twice.
    std::FILE* file = handle.file;
    handle.file = nullptr;
    if (std::fclose(file) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

// Reads up to size bytes and replaces out. Meeting the end early is still success: asking for 100
// bytes of a 30-byte file returns true with 30 in out. ec is written only on failure.
bool posix_filesystem::read_file(file_handle& handle, std::string& out, std::size_t size, std::error_code& ec) const {
    if (handle.file == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        got += std::fread(out.data() + got, 1, size - got, handle.file);
        if (std::ferror(handle.file)) {
            // Clearing the flag keeps this error from being reported again by the next read on the
            // handle. out keeps the bytes that arrived before the failure.
            std::clearerr(handle.file);
            out.resize(got);
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        if (std::feof(handle.file)) {
            break;
        }
    }
    out.resize(got);
    return true;
}

// The same loop as read_file, but into memory of the caller, which must hold at least size bytes.
// True with got below size means the end of the file was met; after an error got still counts the
// bytes delivered.
bool posix_filesystem::read_into(file_handle& handle, char* data, std::size_t size, std::size_t& got,
                                 std::error_code& ec) const {
    got = 0;
    if (handle.file == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // A request of at least the stream's buffer goes from the system straight into `data`.
    while (got < size) {
        got += std::fread(data + got, 1, size - got, handle.file);
        if (std::ferror(handle.file)) {
            std::clearerr(handle.file);
            ec = std::make_error_code(std::errc::io_error);
            return false;
        }
        if (std::feof(handle.file)) {
            break;
        }
    }
    return true;
}

// True means the stream has accepted all the bytes; some may reach the file only at a later flush,
// seek or close. A size of 0 succeeds even on an empty handle.
bool posix_filesystem::write_file(file_handle& handle, const char* data, std::size_t size, std::error_code& ec) const {
    if (size == 0) {
        return true;
    }
    if (handle.file == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // fwrite stops short when a signal cuts its write (or a non-blocking pipe is full): the
    // stream's error flag is cleared and the next attempt goes on where the last one stopped.
    std::size_t done = 0;
    bool again = false;
    // done lives outside the lambda so that attempts add up: if the first takes 60 of 100 bytes,
    // the second starts at data + 60 and asks for 40. The second lambda tells the helper that a
    // total below size is a failed attempt.
    retry_interrupted(
        [&] {
            if (again) std::clearerr(handle.file);
            again = true;
            // Reset before each attempt so that the value examined afterwards belongs to the last
            // one; if it is still 0, io_error is reported.
            errno = 0;
            done += std::fwrite(data + done, 1, size - done, handle.file);
            return done;
        },
        [size](std::size_t written) { return written < size; }, true);
    if (done < size) {
        const int err = errno;
        ec = err != 0 ? error_from_errno(err) : std::make_error_code(std::errc::io_error);
        return false;
    }
    return true;
}

// The offset counts from the start of the file. The seek also flushes pending output and clears
// the end-of-file flag, so reading can go on after the end was met.
bool posix_filesystem::set_file_pointer(file_handle& handle, std::int64_t offset, std::error_code& ec) const {
    if (handle.file == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (::fseeko(handle.file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        ec = last_error();
        return false;
    }
    return true;
}

// std::remove deletes a file or an empty directory, and a link itself rather than its target. A
// missing name is an error here, and so is a directory that still has entries.
bool posix_filesystem::remove_impl(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    if (retry_interrupted([&] { return std::remove(text.c_str()); }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

// Swaps the two names in one atomic step, so no moment exists at which either is absent. Both must
// already exist on the same file system, or nothing changes.
bool posix_filesystem::exchange(const path& a, const path& b, std::error_code& ec) const {
    const std::string first = a.toUnixyPath();
    const std::string second = b.toUnixyPath();
    if (retry_interrupted([&] {
            return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
        }) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool posix_filesystem::sync(const path& p, std::error_code& ec) const {
    const std::string text = p.toUnixyPath();
    // Read-only access is enough for fsync and lets directories be opened as well, which is how a
    // new or renamed entry is made durable. O_NOFOLLOW makes a link as the last name fail.
    const int fd = retry_interrupted([&] { return ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); });
    if (fd == -1) {
        ec = last_error();
        return false;
    }
    const int r = retry_interrupted([&] { return ::fsync(fd); });
    // Captured before close, which may change errno. The descriptor is closed on both outcomes.
    const std::error_code sync_error = r != 0 ? last_error() : std::error_code();
    ::close(fd);
    if (sync_error) {
        ec = sync_error;
        return false;
    }
    ec.clear();
    return true;
}

} // namespace velmora::filesystem
