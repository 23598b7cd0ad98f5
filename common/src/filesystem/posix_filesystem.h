// base_filesystem on POSIX system calls.
//
// Each path is turned into its unixy text just before the call; errno goes through
// error_from_errno. Interrupted calls (EINTR) are retried through the one helper of every
// layer, retry_interrupted (filesystem/retry.h).
//
// Ownership: no data members; start-up creates one instance and passes it by reference.
// Threads: stateless, safe to share between threads (chdir aside: it changes the
// process-wide working directory).
#pragma once

#include "filesystem/filesystem.h"

namespace velmora::filesystem {

class posix_filesystem : public base_filesystem {
public:
    using base_filesystem::absolute_path;
    using base_filesystem::file_size;

    bool exists(const path& p, std::error_code& ec) const override;
    file_status status(const path& p, std::error_code& ec) const override;
    file_status symlink_status(const path& p, std::error_code& ec) const override;
    std::uint64_t file_size(const path& p, std::error_code& ec) const override;
    path read_symlink(const path& p, std::error_code& ec) const override;
    bool is_writable(const path& p, std::error_code& ec) const override;
    std::unique_ptr<base_directory> open_directory(const path& p, std::error_code& ec) const override;
    space_info space(const path& p, std::error_code& ec) const override;
    bool resize(const path& p, std::uint64_t size, std::error_code& ec) const override;
    path temp_directory_path(std::error_code& ec) const override;
    path getcwd(std::error_code& ec) const override;
    bool chdir(const path& p, std::error_code& ec) const override;
    path absolute_path(const path& p, std::error_code& ec) const override;
    bool mkdir(const path& p, std::error_code& ec) const override;
    bool rmdir(const path& p, std::error_code& ec) const override;
    bool rename(const path& from, const path& to, std::error_code& ec) const override;
    // Also writes "Symlink <target> : <link>" to standard error.
    bool symlink(const path& link, const path& target, std::error_code& ec) const override;
    bool set_executable(const path& p, bool executable, std::error_code& ec) const override;
    file_time_type last_write_time(const path& p, std::error_code& ec) const override;
    bool file_size_and_time(const path& p, std::uint64_t& size, file_time_type& time,
                            std::error_code& ec) const override;
    file_stamp stamp(const path& p, std::error_code& ec) const override;
    file_handle open_file(const path& p, const char* mode, std::error_code& ec) const override;
    std::uint64_t file_size(file_handle& handle, std::error_code& ec) const override;
    bool close_file(file_handle& handle, std::error_code& ec) const override;
    bool read_file(file_handle& handle, std::string& out, std::size_t size, std::error_code& ec) const override;
    bool read_into(file_handle& handle, char* data, std::size_t size, std::size_t& got,
                   std::error_code& ec) const override;
    bool write_file(file_handle& handle, const char* data, std::size_t size, std::error_code& ec) const override;
    bool set_file_pointer(file_handle& handle, std::int64_t offset, std::error_code& ec) const override;
    bool remove_impl(const path& p, std::error_code& ec) const override;
    // renameat2 with RENAME_EXCHANGE.
    bool exchange(const path& a, const path& b, std::error_code& ec) const override;
    bool sync(const path& p, std::error_code& ec) const override;
};

} // namespace velmora::filesystem
