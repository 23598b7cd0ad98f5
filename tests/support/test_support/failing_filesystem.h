// A filesystem for tests that forwards every primitive to another one and fails the calls
// a test chooses, with the errno it chooses: disk full on a write, a rename refused, a
// directory that cannot be listed, a close that fails, all without a broken disk and also
// when the tests run as root (where permission bits stop nothing).
//
//   velmora::filesystem::posix_filesystem disk;
//   velmora::test_support::failing_filesystem fs(disk);
//   fs.fail(fs_call::rename, EACCES);                       // every rename
//   fs.fail(fs_call::write_file, ENOSPC, dir / "cache.txt.savefile0"); // writes to that file
//   fs.fail(fs_call::open_directory, EACCES, dir / "sub", 0, 1); // only the first time
//   fs.before_each([](fs_call call, const path& p) { ... });  // sees every call first
//
// A rule matches a call of its kind whose path argument (either one for rename, symlink and
// copy_file) equals the rule's path, or any call when the rule's path is empty. Calls on a
// file_handle match the path the handle was opened with; directory_advance matches the
// path the listing was opened with. `skip` matching calls go through before the rule
// starts failing; it then fails `times` calls (-1: all). A failed call does not reach the
// wrapped filesystem and returns what the POSIX implementation returns on failure.
//
// The composite operations of base_filesystem (canonical, recursive_remove, copy_file, ...)
// run on the forwarded primitives, so their error paths can be reached the same way.
//
// Ownership: the wrapped filesystem must outlive the wrapper. Threads: rules and counters
// are guarded by a mutex, so the wrapper can be shared by worker threads like the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"

namespace velmora::test_support {

enum class fs_call {
    exists,
    status,
    symlink_status,
    file_size,        // of a path
    read_symlink,
    is_writable,
    open_directory,
    directory_advance, // reading an entry of a listing from open_directory
    space,
    resize,
    temp_directory_path,
    getcwd,
    chdir,
    absolute_path,
    mkdir,
    rmdir,
    rename,
    symlink,
    copy_file,        // the whole copy; its steps can be failed one by one as well
    set_executable,
    last_write_time,
    open_file,
    handle_file_size, // file_size of an open file_handle
    close_file,
    read_file,
    write_file,
    set_file_pointer,
    remove_impl,
    exchange,
    sync,
    stamp,
};

class failing_filesystem : public filesystem::base_filesystem {
public:
    using path = filesystem::path;

    explicit failing_filesystem(const filesystem::base_filesystem& inner) : inner_(inner) {}

    // Fails calls of `call` on `on` (empty: on any path) with `err`, after `skip` matching
    // calls went through, `times` times (-1: for good).
    void fail(fs_call call, int err, const path& on = {}, int skip = 0, int times = -1);
    // Removes every rule.
    void clear();
    // Calls of that kind seen so far (failed or forwarded), on any path.
    int calls(fs_call call) const;
    // `hook` is called with every call's kind and (first) path before the call is judged or
    // forwarded, on the calling thread, with no lock held: it may sleep, change the disk
    // through another filesystem, or end the process. An empty hook removes it.
    void before_each(std::function<void(fs_call, const path&)> hook);

    using base_filesystem::absolute_path;
    using base_filesystem::file_size;

    bool exists(const path& p, std::error_code& ec) const override;
    filesystem::file_status status(const path& p, std::error_code& ec) const override;
    filesystem::file_status symlink_status(const path& p, std::error_code& ec) const override;
    std::uint64_t file_size(const path& p, std::error_code& ec) const override;
    path read_symlink(const path& p, std::error_code& ec) const override;
    bool is_writable(const path& p, std::error_code& ec) const override;
    std::unique_ptr<filesystem::base_directory> open_directory(const path& p, std::error_code& ec) const override;
    filesystem::space_info space(const path& p, std::error_code& ec) const override;
    bool resize(const path& p, std::uint64_t size, std::error_code& ec) const override;
    path temp_directory_path(std::error_code& ec) const override;
    path getcwd(std::error_code& ec) const override;
    bool chdir(const path& p, std::error_code& ec) const override;
    path absolute_path(const path& p, std::error_code& ec) const override;
    bool mkdir(const path& p, std::error_code& ec) const override;
    bool rmdir(const path& p, std::error_code& ec) const override;
    bool rename(const path& from, const path& to, std::error_code& ec) const override;
    bool symlink(const path& link, const path& target, std::error_code& ec) const override;
    bool copy_file(const path& from, const path& to, bool executable, std::error_code& ec) const override;
    bool set_executable(const path& p, bool executable, std::error_code& ec) const override;
    filesystem::file_time_type last_write_time(const path& p, std::error_code& ec) const override;
    filesystem::file_stamp stamp(const path& p, std::error_code& ec) const override;
    filesystem::file_handle open_file(const path& p, const char* mode, std::error_code& ec) const override;
    std::uint64_t file_size(filesystem::file_handle& handle, std::error_code& ec) const override;
    bool close_file(filesystem::file_handle& handle, std::error_code& ec) const override;
    bool read_file(filesystem::file_handle& handle, std::string& out, std::size_t size, std::error_code& ec) const override;
    bool write_file(filesystem::file_handle& handle, const char* data, std::size_t size, std::error_code& ec) const override;
    bool set_file_pointer(filesystem::file_handle& handle, std::int64_t offset, std::error_code& ec) const override;
    bool remove_impl(const path& p, std::error_code& ec) const override;
    bool exchange(const path& a, const path& b, std::error_code& ec) const override;
    bool sync(const path& p, std::error_code& ec) const override;

private:
    friend class failing_directory;

    struct rule {
        fs_call call;
        int err;
        path on;
        int skip;
        int times;
    };

    // True (and ec set) when a rule fails this call; counts the call either way.
    bool should_fail(fs_call call, const path& a, const path* b, std::error_code& ec) const;
    path handle_path(const filesystem::file_handle& handle) const;

    const filesystem::base_filesystem& inner_;
    mutable std::mutex mutex_;
    mutable std::vector<rule> rules_;
    mutable std::map<fs_call, int> calls_;
    mutable std::map<std::FILE*, path> open_files_;
    std::function<void(fs_call, const path&)> before_;
};

} // namespace velmora::test_support
