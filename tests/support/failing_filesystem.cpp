/*
 * Wraps a real filesystem and makes chosen calls fail on demand. Operations first ask should_fail,
 * which runs the hook, counts the call and looks for a matching rule; a hit sets the error code
 * and the operation returns its failure value, otherwise the call goes on. Rules, counters, the
 * hook and the table of open files share one mutex. open_file records the path of a stream and
 * close_file drops it, which lets rules name a file for reads and writes through a handle too. A
 * close that is told to fail still releases the stream.
 */
#include "test_support/failing_filesystem.h"

#include <cerrno>

namespace velmora::test_support {

using filesystem::base_directory;
using filesystem::file_handle;
using filesystem::file_status;
using filesystem::file_type;

namespace {
// All bits set, the largest value, so a failed size cannot be taken for that of an empty file.
constexpr std::uint64_t no_size = ~std::uint64_t{0};
constexpr file_status failed_status{file_type::unknown, filesystem::unknown_permissions};
} // namespace

// A listing whose reads can be failed (fs_call::directory_advance on its path).
class failing_directory final : public base_directory {
public:
    // Keeps a reference to the filesystem, so a listing must not outlive the failing_filesystem
    // that opened it.
    failing_directory(const failing_filesystem& fs, std::unique_ptr<base_directory> inner, filesystem::path p)
        : fs_(fs), inner_(std::move(inner)), path_(std::move(p)) {}

    bool advance(std::error_code& ec, std::string& name) override {
        // The path checked is the folder listed, not the entry about to be read. A hit does not
        // move the inner listing, so once the rule is used up a later call still returns that
        // entry.
        if (fs_.should_fail(fs_call::directory_advance, path_, nullptr, ec)) {
            name.clear();
            return false;
        }
        return inner_->advance(ec, name);
    }
    bool finished() const override { return inner_->finished(); }

private:
    const failing_filesystem& fs_;
    std::unique_ptr<base_directory> inner_;
    filesystem::path path_;
};

// Rules are tried in the order added. With skip = 2 and times = 1, two matching calls pass, the
// third fails with err and the fourth passes again. A negative times is never counted down, so the
// rule keeps failing. An empty path in on matches whatever the path of the call.
void failing_filesystem::fail(fs_call call, int err, const path& on, int skip, int times) {
    std::lock_guard lock(mutex_);
    rules_.push_back(rule{call, err, on, skip, times});
}

// Drops the rules alone; call counts and the hook stay.
void failing_filesystem::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

int failing_filesystem::calls(fs_call call) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
}

void failing_filesystem::before_each(std::function<void(fs_call, const path&)> hook) {
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
}

// b is the second path of calls such as rename and null for the rest; a rule matches on either. ec
// is written on a hit and left alone otherwise.
bool failing_filesystem::should_fail(fs_call call, const path& a, const path* b, std::error_code& ec) const {
    std::function<void(fs_call, const path&)> hook;
    {
        // Copied under the lock but run without it, so the hook may itself add rules or read
        // counts, both of which take the mutex.
        std::lock_guard lock(mutex_);
        hook = before_;
    }
    if (hook) hook(call, a);
    std::lock_guard lock(mutex_);
    ++calls_[call];
    for (rule& r : rules_) {
        // A times of 0 marks a used-up rule; it stays in the list but no longer matches.
        if (r.call != call || r.times == 0) {
            continue;
        }
        if (!r.on.empty() && !(r.on == a) && !(b != nullptr && r.on == *b)) {
            continue;
        }
        // The search goes on after a skip, so one call can use up a skip in several rules, and a
        // later rule may still fail it.
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        if (r.times > 0) {
            --r.times;
        }
        ec = filesystem::error_from_errno(r.err);
        return true;
    }
    return false;
}

// Empty for a stream that is not in the table, and then only rules without a path can match.
failing_filesystem::path failing_filesystem::handle_path(const file_handle& handle) const {
    std::lock_guard lock(mutex_);
    auto it = open_files_.find(handle.file);
    return it == open_files_.end() ? path() : it->second;
}

bool failing_filesystem::exists(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::exists, p, nullptr, ec) ? false : inner_.exists(p, ec);
}

file_status failing_filesystem::status(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::status, p, nullptr, ec) ? failed_status : inner_.status(p, ec);
}

file_status failing_filesystem::symlink_status(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::symlink_status, p, nullptr, ec) ? failed_status : inner_.symlink_status(p, ec);
}

std::uint64_t failing_filesystem::file_size(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::file_size, p, nullptr, ec) ? no_size : inner_.file_size(p, ec);
}

failing_filesystem::path failing_filesystem::read_symlink(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::read_symlink, p, nullptr, ec) ? path() : inner_.read_symlink(p, ec);
}

bool failing_filesystem::is_writable(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::is_writable, p, nullptr, ec) ? false : inner_.is_writable(p, ec);
}

std::unique_ptr<base_directory> failing_filesystem::open_directory(const path& p, std::error_code& ec) const {
    if (should_fail(fs_call::open_directory, p, nullptr, ec)) {
        // As the POSIX listing that could not be opened: present, finished, error set.
        struct closed final : base_directory {
            bool advance(std::error_code& e, std::string& name) override {
                e = std::make_error_code(std::errc::invalid_argument);
                name.clear();
                return false;
            }
            bool finished() const override { return true; }
        };
        // Returned non-null with ec already holding the rule's error; a caller that advances it
        // anyway gets invalid_argument and no name.
        return std::make_unique<closed>();
    }
    std::unique_ptr<base_directory> listing = inner_.open_directory(p, ec);
    if (!listing) {
        return listing;
    }
    return std::make_unique<failing_directory>(*this, std::move(listing), p);
}

filesystem::space_info failing_filesystem::space(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::space, p, nullptr, ec) ? filesystem::space_info{} : inner_.space(p, ec);
}

bool failing_filesystem::resize(const path& p, std::uint64_t size, std::error_code& ec) const {
    return should_fail(fs_call::resize, p, nullptr, ec) ? false : inner_.resize(p, size, ec);
}

// No path is involved, so only a rule with an empty path matches; getcwd works the same way.
failing_filesystem::path failing_filesystem::temp_directory_path(std::error_code& ec) const {
    return should_fail(fs_call::temp_directory_path, path(), nullptr, ec) ? path() : inner_.temp_directory_path(ec);
}

failing_filesystem::path failing_filesystem::getcwd(std::error_code& ec) const {
    return should_fail(fs_call::getcwd, path(), nullptr, ec) ? path() : inner_.getcwd(ec);
}

bool failing_filesystem::chdir(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::chdir, p, nullptr, ec) ? false : inner_.chdir(p, ec);
}

failing_filesystem::path failing_filesystem::absolute_path(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::absolute_path, p, nullptr, ec) ? path() : inner_.absolute_path(p, ec);
}

bool failing_filesystem::mkdir(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::mkdir, p, nullptr, ec) ? false : inner_.mkdir(p, ec);
}

bool failing_filesystem::rmdir(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::rmdir, p, nullptr, ec) ? false : inner_.rmdir(p, ec);
}

bool failing_filesystem::rename(const path& from, const path& to, std::error_code& ec) const {
    return should_fail(fs_call::rename, from, &to, ec) ? false : inner_.rename(from, to, ec);
}

// The target is compared as passed in, not resolved against the folder of the link.
bool failing_filesystem::symlink(const path& link, const path& target, std::error_code& ec) const {
    return should_fail(fs_call::symlink, link, &target, ec) ? false : inner_.symlink(link, target, ec);
}

// The qualified call matters: it picks the base class version, while a plain copy_file would come
// back here without end.
bool failing_filesystem::copy_file(const path& from, const path& to, bool executable, std::error_code& ec) const {
    // Not forwarded: the copy runs here, on this wrapper's primitives.
    return should_fail(fs_call::copy_file, from, &to, ec) ? false : base_filesystem::copy_file(from, to, executable, ec);
}

bool failing_filesystem::set_executable(const path& p, bool executable, std::error_code& ec) const {
    return should_fail(fs_call::set_executable, p, nullptr, ec) ? false : inner_.set_executable(p, executable, ec);
}

filesystem::file_time_type failing_filesystem::last_write_time(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::last_write_time, p, nullptr, ec) ? filesystem::file_time_type{}
                                                                  : inner_.last_write_time(p, ec);
}

filesystem::file_stamp failing_filesystem::stamp(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::stamp, p, nullptr, ec) ? filesystem::file_stamp{} : inner_.stamp(p, ec);
}

file_handle failing_filesystem::open_file(const path& p, const char* mode, std::error_code& ec) const {
    if (should_fail(fs_call::open_file, p, nullptr, ec)) {
        return {};
    }
    file_handle handle = inner_.open_file(p, mode, ec);
    if (handle.file != nullptr) {
        std::lock_guard lock(mutex_);
        open_files_[handle.file] = p;
    }
    return handle;
}

std::uint64_t failing_filesystem::file_size(file_handle& handle, std::error_code& ec) const {
    return should_fail(fs_call::handle_file_size, handle_path(handle), nullptr, ec) ? no_size
                                                                                     : inner_.file_size(handle, ec);
}

bool failing_filesystem::close_file(file_handle& handle, std::error_code& ec) const {
    // A handle without a stream is neither counted nor matched against rules.
    if (handle.file == nullptr) {
        return inner_.close_file(handle, ec);
    }
    // Kept because the handle may have lost its stream after the close, while the table entry
    // still has to be found by it.
    std::FILE* file = handle.file;
    if (should_fail(fs_call::close_file, handle_path(handle), nullptr, ec)) {
        // A failed fclose still releases the stream; so does this one, quietly.
        file_handle real = handle;
        // The real close reports into a separate code, so ec keeps the rule's error for the
        // caller. Clearing the stream afterwards stops the caller from closing it a second time.
        std::error_code ignored;
        inner_.close_file(real, ignored);
        handle.file = nullptr;
    } else {
        inner_.close_file(handle, ec);
    }
    std::lock_guard lock(mutex_);
    // An entry lasts as long as its stream: the C library may reuse the address for a stream
    // opened elsewhere, which would then inherit this path.
    open_files_.erase(file);
    return !ec;
}

bool failing_filesystem::read_file(file_handle& handle, std::string& out, std::size_t size, std::error_code& ec) const {
    return should_fail(fs_call::read_file, handle_path(handle), nullptr, ec) ? false
                                                                             : inner_.read_file(handle, out, size, ec);
}

// A hit writes nothing at all; a short write is not imitated.
bool failing_filesystem::write_file(file_handle& handle, const char* data, std::size_t size, std::error_code& ec) const {
    return should_fail(fs_call::write_file, handle_path(handle), nullptr, ec) ? false
                                                                              : inner_.write_file(handle, data, size, ec);
}

bool failing_filesystem::set_file_pointer(file_handle& handle, std::int64_t offset, std::error_code& ec) const {
    return should_fail(fs_call::set_file_pointer, handle_path(handle), nullptr, ec)
               ? false
               : inner_.set_file_pointer(handle, offset, ec);
}

bool failing_filesystem::remove_impl(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::remove_impl, p, nullptr, ec) ? false : inner_.remove_impl(p, ec);
}

bool failing_filesystem::exchange(const path& a, const path& b, std::error_code& ec) const {
    return should_fail(fs_call::exchange, a, &b, ec) ? false : inner_.exchange(a, b, ec);
}

bool failing_filesystem::sync(const path& p, std::error_code& ec) const {
    return should_fail(fs_call::sync, p, nullptr, ec) ? false : inner_.sync(p, ec);
}

} // namespace velmora::test_support
