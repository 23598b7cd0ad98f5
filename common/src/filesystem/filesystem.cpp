// The base class: not_supported answers for every primitive, and the composite operations
// written once on top of the primitives.
#include "filesystem/filesystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace velmora::filesystem {
namespace {

std::error_code not_supported() { return std::make_error_code(std::errc::not_supported); }

// Unknown rather than not_found: weakly_canonical takes not_found as a missing name and moves on
// to the parent, while unknown makes it fail.
constexpr file_status unknown_status{file_type::unknown, unknown_permissions};
// All bits set, so it cannot be mistaken for the size of an empty file; read_whole_file tests for
// it even when no error was reported.
constexpr std::uint64_t no_size = ~std::uint64_t{0};

// Keeps the first error of a sequence of steps.
void keep_first(std::error_code& ec, const std::error_code& step) {
    if (!ec && step) {
        ec = step;
    }
}

// Appends the name as a single component exactly as the listing gave it, without parsing it as a
// path.
path with_child(const path& parent, const std::string& name) {
    path child = parent;
    child.components.push_back(name);
    return child;
}

} // namespace

// --- primitives: the base class has none ---------------------------------------------

bool base_filesystem::exists(const path&, std::error_code& ec) const { ec = not_supported(); return false; }
file_status base_filesystem::status(const path&, std::error_code& ec) const { ec = not_supported(); return unknown_status; }
file_status base_filesystem::symlink_status(const path&, std::error_code& ec) const { ec = not_supported(); return unknown_status; }
std::uint64_t base_filesystem::file_size(const path&, std::error_code& ec) const { ec = not_supported(); return no_size; }
path base_filesystem::read_symlink(const path&, std::error_code& ec) const { ec = not_supported(); return {}; }
bool base_filesystem::is_writable(const path&, std::error_code& ec) const { ec = not_supported(); return false; }
// Callers in the composite operations also handle a null listing that comes without an error,
// which they report as io_error.
std::unique_ptr<base_directory> base_filesystem::open_directory(const path&, std::error_code& ec) const { ec = not_supported(); return nullptr; }
space_info base_filesystem::space(const path&, std::error_code& ec) const { ec = not_supported(); return {}; }
bool base_filesystem::resize(const path&, std::uint64_t, std::error_code& ec) const { ec = not_supported(); return false; }
path base_filesystem::temp_directory_path(std::error_code& ec) const { ec = not_supported(); return {}; }
path base_filesystem::getcwd(std::error_code& ec) const { ec = not_supported(); return {}; }
bool base_filesystem::chdir(const path&, std::error_code& ec) const { ec = not_supported(); return false; }
path base_filesystem::absolute_path(const path&, std::error_code& ec) const { ec = not_supported(); return {}; }
bool base_filesystem::mkdir(const path&, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::rmdir(const path&, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::rename(const path&, const path&, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::symlink(const path&, const path&, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::set_executable(const path&, bool, std::error_code& ec) const { ec = not_supported(); return false; }
file_time_type base_filesystem::last_write_time(const path&, std::error_code& ec) const { ec = not_supported(); return file_time_type{}; }
file_stamp base_filesystem::stamp(const path&, std::error_code& ec) const { ec = not_supported(); return {}; }
file_handle base_filesystem::open_file(const path&, const char*, std::error_code& ec) const { ec = not_supported(); return {}; }
std::uint64_t base_filesystem::file_size(file_handle&, std::error_code& ec) const { ec = not_supported(); return no_size; }
bool base_filesystem::close_file(file_handle&, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::read_file(file_handle&, std::string&, std::size_t, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::write_file(file_handle&, const char*, std::size_t, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::set_file_pointer(file_handle&, std::int64_t, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::remove_impl(const path&, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::exchange(const path&, const path&, std::error_code& ec) const { ec = not_supported(); return false; }
bool base_filesystem::sync(const path&, std::error_code& ec) const { ec = not_supported(); return false; }

// --- composite operations -------------------------------------------------------------

path base_filesystem::canonical(const path& p, std::error_code& ec) const {
    // Without a working directory relative links cannot be trusted either.
    (void)getcwd(ec);
    if (ec) {
        return {};
    }
    path work = p.root.empty() ? absolute_path(p, ec) : p;
    if (ec) {
        return {};
    }
    std::error_code scratch;
    // Existence is settled once here, before the loop below resolves the path name by name.
    file_status st = status(work, scratch);
    if (scratch) {
        ec = scratch;
        return {};
    }
    if (st.type == file_type::not_found) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }

    // Counted across restarts, since each followed link starts the scan again from the root.
    int links_followed = 0;
    for (;;) { // restarted after every symbolic link
        // Starts with the root of `work` and an empty component range; the names are then added
        // one at a time, so `result` is a prefix whose links are already resolved.
        path result(work.components.end(), work.components.end(), work.root);
        bool restart = false;
        for (std::size_t i = 0; i < work.components.size() && !restart; ++i) {
            const std::string& c = work.components[i];
            if (c == ".") {
                continue;
            }
            if (c == "..") {
                // Because the prefix is already resolved, dropping its last name gives the real
                // parent, even where the path went through a link. At the root there is nothing to
                // drop and ".." stays there.
                if (!result.components.empty()) {
                    result.components.pop_back();
                }
                continue;
            }
            result.components.push_back(c);
            file_status link_st = symlink_status(result, scratch);
            if (scratch) {
                ec = scratch;
                return {};
            }
            if (link_st.type != file_type::symlink) {
                continue;
            }
            // A cycle of links would restart forever; give up as the kernel does.
            if (++links_followed > max_links_followed) {
                ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
                return {};
            }
            path target = read_symlink(result, ec);
            if (ec) {
                return {};
            }
            // The link's own name goes, leaving the directory that holds it, against which a
            // relative target is resolved. Example: in /a/link/x with link -> ../b, `result`
            // becomes /a and `next` becomes /a/../b, then /a/../b/x with the rest appended; the
            // next pass yields /b/x.
            result.components.pop_back();
            path next = target.root.empty() ? result / target : target;
            next.components.insert(next.components.end(),
                                   work.components.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                   work.components.end());
            // `c` refers into the old components and must not be used after this assignment;
            // `restart` ends the scan before the index is applied to the new ones.
            work = std::move(next);
            restart = true;
        }
        if (!restart) {
            ec.clear();
            return result;
        }
    }
}

// Resolves the longest existing leading part with canonical() and appends the missing names to it.
// Example: for /r/new/f where only /r exists and links to /s, the names f and new are set aside,
// /r becomes /s, and the result is /s/new/f.
path base_filesystem::weakly_canonical(const path& p, std::error_code& ec) const {
    if (p.components.empty()) {
        ec.clear();
        return p.lexically_normal();
    }
    path head = p;
    std::vector<std::string> tail_names; // in reverse order
    for (;;) {
        std::error_code scratch;
        file_status st = status(head, scratch);
        // Tested before the error code, so a missing entry counts as missing whether or not
        // status() also reports an error for it.
        if (st.type == file_type::not_found) {
            tail_names.push_back(head.components.back());
            head.components.pop_back();
            if (head.components.empty()) {
                // No component exists, so there are no links to resolve and the path is only
                // normalized as text; a relative path is not made absolute here.
                ec.clear();
                return p.lexically_normal();
            }
            continue;
        }
        if (st.type == file_type::unknown || scratch) {
            // An unknown type without an error would be a failure that looks like success.
            ec = scratch ? scratch : std::make_error_code(std::errc::io_error);
            return {};
        }
        if (head.components.empty()) {
            ec.clear();
            return p.lexically_normal();
        }
        path tail;
        bool has_dots = false;
        // The names were collected from the end of the path, so reading them backwards restores
        // their order.
        for (auto it = tail_names.rbegin(); it != tail_names.rend(); ++it) {
            has_dots = has_dots || *it == "." || *it == "..";
            tail.components.push_back(*it);
        }
        head = canonical(head, scratch);
        if (scratch) {
            ec = scratch;
            return {};
        }
        ec.clear();
        if (tail.components.empty()) {
            return head;
        }
        // canonical() has removed the dots from `head`; only the missing names can still hold "."
        // or "..", so normalizing is needed just for them.
        return has_dots ? (head / tail).lexically_normal() : head / tail;
    }
}

// Both paths are resolved first, so the result is computed between real locations rather than
// spellings. On failure `p` comes back unchanged with `ec` set, so the returned path alone does
// not tell success.
path base_filesystem::relative(const path& p, const path& base, std::error_code& ec) const {
    ec.clear();
    path a = weakly_canonical(p, ec);
    if (ec) {
        return p;
    }
    path b = weakly_canonical(base, ec);
    if (ec) {
        return p;
    }
    // No number of ".." steps leads from one root to another.
    if (a.root != b.root) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return p;
    }
    std::size_t common = 0;
    while (common < a.components.size() && common < b.components.size() &&
           a.components[common] == b.components[common]) {
        ++common;
    }
    std::string ups;
    // One step up for each component of the base beyond the common part. Example: from /r/z/w to
    // /r/x/y the common part is r, two steps up are written, and x/y is appended: ../../x/y.
    for (std::size_t i = common; i < b.components.size(); ++i) {
        ups += "../";
    }
    path result = path::fromUnixyPath(ups);
    result.components.insert(result.components.end(), a.components.begin() + static_cast<std::ptrdiff_t>(common),
                             a.components.end());
    return result;
}

// Compares resolved paths component by component, so /a/bc is not inside /a/b, and a link inside
// the base that leads elsewhere does not count as inside. The base is in its own subtree. False
// with `ec` set means that the question could not be answered.
bool base_filesystem::is_in_subtree(const path& base, const path& p, std::error_code& ec) const {
    path a = weakly_canonical(base, ec);
    if (ec) {
        return false;
    }
    path b = weakly_canonical(p, ec);
    if (ec) {
        return false;
    }
    if (a.root != b.root || a.components.size() > b.components.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.components.size(); ++i) {
        if (a.components[i] != b.components[i]) {
            return false;
        }
    }
    return true;
}

path base_filesystem::absolute_path(const path& p, const path& base, std::error_code& ec) const {
    if (!p.root.empty()) {
        ec.clear();
        return p;
    }
    // The base may itself be relative; the one-path overload makes it absolute before `p` is
    // joined to it.
    path abs = absolute_path(base, ec);
    if (ec) {
        return {};
    }
    return abs / p;
}

namespace {

// Goes up until it meets an existing directory, then creates the missing ones as the calls return.
// Example: with only /r present, /r/a/b leads to calls for /r/a and /r, then mkdir of /r/a and of
// /r/a/b. Directories already created stay when a later mkdir fails.
bool make_directories(const base_filesystem& fs, const path& target, std::error_code& ec) {
    file_status st = fs.status(target, ec);
    // A missing entry may be reported as this error or as a file type without an error; both lead
    // to creation.
    const bool missing_error = ec == std::errc::no_such_file_or_directory;
    if (ec && !missing_error) {
        return false;
    }
    if (st.type == file_type::directory) {
        ec.clear();
        return true;
    }
    if (missing_error || st.type == file_type::none || st.type == file_type::not_found) {
        // Even the root is missing, so there is no parent left to try and the recursion must stop.
        if (target.components.empty()) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return false;
        }
        if (!make_directories(fs, target.parent_path(), ec)) {
            return false;
        }
        return fs.mkdir(target, ec);
    }
    // Something other than a directory stands at this path, and it is left untouched.
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
}

// The status of the entry at `p` itself (a link is not followed); none when nothing stands
// there (`ec` clear: nothing to remove) or when its status could not be read (`ec` set).
std::optional<file_status> entry_to_remove(const base_filesystem& fs, const path& p, std::error_code& ec) {
    file_status st = fs.symlink_status(p, ec);
    if (ec) {
        return std::nullopt;
    }
    if (st.type == file_type::not_found || st.type == file_type::none) {
        ec.clear();
        return std::nullopt;
    }
    return st;
}

} // namespace

bool base_filesystem::recursive_mkdir(const path& p, std::error_code& ec) const {
    path target;
    if (!p.root.empty()) {
        // Normalizing first keeps make_directories from creating names that a later ".." cancels:
        // a/../b creates b alone.
        target = p.lexically_normal();
    } else {
        path cwd = getcwd(ec);
        if (ec) {
            return false;
        }
        target = (cwd / p).lexically_normal();
    }
    return make_directories(*this, target, ec);
}

bool base_filesystem::remove(const path& p, std::error_code& ec) const {
    if (!entry_to_remove(*this, p, ec)) {
        // Nothing to remove counts as success; only a status that could not be read gives false
        // here.
        return !ec;
    }
    return remove_impl(p, ec);
}

bool base_filesystem::recursive_remove(const path& p, std::error_code& ec) const {
    const std::optional<file_status> st = entry_to_remove(*this, p, ec);
    if (!st) {
        return !ec;
    }
    // A link to a directory has type symlink here, so the link is removed and the directory it
    // points to keeps its contents.
    if (st->type != file_type::directory) {
        return remove_impl(p, ec);
    }
    std::unique_ptr<base_directory> listing = open_directory(p, ec);
    if (ec) {
        return false;
    }
    if (!listing) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
    }
    bool all_removed = true;
    std::string name;
    while (!listing->finished()) {
        // False without an error is the end of the listing; with an error the removal stops and
        // the directory itself stays.
        if (!listing->advance(ec, name)) {
            if (ec) {
                return false;
            }
            break;
        }
        std::error_code child_ec;
        // A child that cannot be removed does not stop the loop: its siblings are still tried, and
        // the failure is remembered for the result.
        if (!recursive_remove(with_child(p, name), child_ec)) {
            all_removed = false;
            keep_first(ec, child_ec);
        }
    }
    // Closes the listing before the removal, as some systems do not remove a directory that is
    // still open.
    listing.reset();
    std::error_code dir_ec;
    // Tried even after a child failed; keep_first does not let the error from here replace one
    // already held in `ec`.
    if (!rmdir(p, dir_ec)) {
        all_removed = false;
        keep_first(ec, dir_ec);
    }
    if (all_removed) {
        ec.clear();
    }
    return all_removed;
}

// Copies into a temporary beside the destination and renames it into place at the end, so `to`
// does not show a partly written file. On failure the temporary is removed and `ec` tells what
// went wrong.
bool base_filesystem::copy_file(const path& from, const path& to, bool executable, std::error_code& ec) const {
    file_handle in = open_file(from, "rb", ec);
    if (ec) {
        return false;
    }
    std::error_code scratch;
    const path temp = path::fromAbstractPath(to.toAbstractPath() + ".tmp");
    // Names in an install folder come from release manifests: a symbolic link standing at
    // the temporary's name (left by an earlier release) must not redirect the write. It is
    // stale, like a leftover regular file would be, so it is replaced.
    file_handle out = open_file(temp, "wbn", ec);
    // The retry happens once, and only when the entry is confirmed to be a link and could be
    // removed; otherwise the error of the first open stands.
    if (ec == std::errc::too_many_symbolic_link_levels &&
        symlink_status(temp, scratch).type == file_type::symlink && !scratch &&
        remove_impl(temp, scratch)) {
        out = open_file(temp, "wbn", ec);
    }
    if (ec) {
        close_file(in, scratch);
        return false;
    }

    std::string buffer;
    for (;;) {
        // A successful read that leaves the buffer empty marks the end of the file.
        if (!read_file(in, buffer, 32768, ec) || buffer.empty()) {
            break;
        }
        write_file(out, buffer.data(), buffer.size(), ec);
        if (ec) {
            break;
        }
    }
    close_file(in, scratch);
    // A failing close can mean that data was not stored, so it counts as a copy error; if an
    // earlier step failed already, its error is kept and this one goes to `scratch`.
    close_file(out, ec ? scratch : ec);

    if (!ec) {
        // Set before the rename, so that the file has its final permissions from the moment it
        // appears under its real name.
        set_executable(temp, executable, ec);
    }
    if (!ec) {
        rename(temp, to, ec);
    }
    if (!ec) {
        return true;
    }
    // The cleanup reports into `scratch`, so that `ec` keeps the cause of the failure.
    file_status st = symlink_status(temp, scratch);
    if (!scratch && st.type != file_type::not_found) {
        remove_impl(temp, scratch);
    }
    return false;
}

// Answers for the nearest existing ancestor when `p` is missing: with only /r present, /r/a/b
// gives the answer for /r. This tells whether the path could be created there.
bool base_filesystem::recursive_is_writable(const path& p, std::error_code& ec) const {
    if (exists(p, ec)) {
        return is_writable(p, ec);
    }
    if (ec) {
        // Not knowing whether p exists is not an answer about its ancestors.
        return false;
    }
    // There is no ancestor left to ask, so the answer is false without an error.
    if (p.components.empty()) {
        return false;
    }
    return recursive_is_writable(p.parent_path(), ec);
}

// Built on read_file through a temporary string, at the cost of one extra copy. True with `got` at
// 0 means that no bytes were read, as at the end of the file.
bool base_filesystem::read_into(file_handle& handle, char* data, std::size_t size, std::size_t& got,
                                std::error_code& ec) const {
    got = 0;
    std::string piece;
    if (!read_file(handle, piece, size, ec)) {
        return false;
    }
    // Bounds the copy by the caller's buffer, even if the string came back longer than asked.
    got = std::min(piece.size(), size);
    std::memcpy(data, piece.data(), got);
    return true;
}

bool base_filesystem::file_size_and_time(const path& p, std::uint64_t& size, file_time_type& time,
                                         std::error_code& ec) const {
    ec.clear();
    size = file_size(p, ec);
    if (ec) {
        // `time` is not written when the size could not be read.
        return false;
    }
    time = last_write_time(p, ec);
    return !ec;
}

// Reads at most `limit` bytes and names the failing step through `failed`, which may be null and
// is left unwritten on success.
std::optional<std::string> base_filesystem::read_whole_file(const path& p, std::uint64_t limit, std::error_code& ec,
                                                            whole_file_step* failed) const {
    auto fail_at = [&](whole_file_step step, std::error_code error) -> std::optional<std::string> {
        ec = error;
        if (failed != nullptr) {
            *failed = step;
        }
        return std::nullopt;
    };
    ec.clear();
    const std::uint64_t size = file_size(p, ec);
    if (ec) {
        return fail_at(whole_file_step::size, ec);
    }
    if (size == no_size) {
        return fail_at(whole_file_step::size, std::make_error_code(std::errc::invalid_argument));
    }
    // Checked before the file is opened and any buffer is made. A size equal to the limit passes:
    // with a limit of 100, 100 bytes are read and 101 are refused, reported under the read step.
    if (size > limit) {
        return fail_at(whole_file_step::read, std::make_error_code(std::errc::file_too_large));
    }
    file_handle handle = open_file(p, "rb", ec);
    if (ec || handle.file == nullptr) {
        return fail_at(whole_file_step::open, ec ? ec : std::make_error_code(std::errc::io_error));
    }
    std::string text;
    bool read = false;
    // The size comes from the file system and can exceed what a string can hold or memory
    // provides; both exceptions become error codes, and `read` stays false so that the handle is
    // still closed below.
    try {
        read = read_file(handle, text, static_cast<std::size_t>(size), ec);
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    } catch (const std::length_error&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    }
    if (!read) {
        const std::error_code read_error = ec ? ec : std::make_error_code(std::errc::io_error);
        // An error from this close must not replace the read error, which is the one worth
        // reporting.
        std::error_code ignored;
        close_file(handle, ignored);
        return fail_at(whole_file_step::read, read_error);
    }
    if (!close_file(handle, ec)) {
        // The bytes were read in full, so they are returned although the close failed. A caller
        // must therefore test `ec` as well as the optional.
        fail_at(whole_file_step::close, ec ? ec : std::make_error_code(std::errc::io_error));
        return text;
    }
    ec.clear();
    return text;
}

} // namespace velmora::filesystem
