/*
 * Saves into a numbered sibling of the target and renames it into place once everything has been
 * written and closed. The constructor checks the parent and the target, then claims a name,
 * leaving the outcome in state and error. The later calls test handle.file first, so a savefile
 * that never got a stream makes write and commit return false. When a step fails, write, commit,
 * cancelWriting and fail report the first failure, not one from the cleanup after it.
 */
#include "filesystem/savefile.h"

#include <string>

namespace velmora::filesystem {

savefile::savefile(const base_filesystem& fs, const path& target_path, bool binary)
    : filesystem(fs), target(target_path) {
    if (target.components.empty()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        state = no_file_name;
        return;
    }
    const path parent = target.parent_path();
    file_status st = filesystem.status(parent, error);
    if (error) {
        state = query_failed;
        return;
    }
    if (st.type != file_type::directory) {
        error = std::make_error_code(std::errc::not_a_directory);
        state = parent_not_directory;
        return;
    }
    // A target that does not exist yet is accepted, provided status reports that as a type with
    // error clear; a set error ends as query_failed.
    st = filesystem.status(target, error);
    if (error) {
        state = query_failed;
        return;
    }
    if (st.type != file_type::not_found && st.type != file_type::none && st.type != file_type::regular) {
        error = std::make_error_code(std::errc::is_a_directory);
        state = target_not_file;
        return;
    }

    // Exclusive creation: a name that is taken (by anything, a link included) is never
    // opened, and two writers of one target cannot end up sharing a temporary.
    const char* mode = binary ? "wbx" : "wx";
    const std::string prefix = target.components.back() + ".savefile";
    // For a target b.txt with b.txt.savefile0 already taken, the second pass claims
    // b.txt.savefile1.
    for (int i = 0; i < max_candidates; ++i) {
        path candidate = parent;
        candidate.components.push_back(prefix + std::to_string(i));
        // Set before the open, so after a failed construction it still names the last candidate
        // tried. Cleanup therefore goes by handle.file, not by this name.
        temporary = candidate;
        handle = filesystem.open_file(candidate, mode, error);
        if (!error) {
            state = opened;
            return;
        }
        // Only a taken name is worth another number; a failure such as a denied permission ends
        // the search at once.
        if (error != std::errc::file_exists) {
            state = no_temporary;
            return;
        }
    }
    // Every name is taken.
    error.clear();
    state = no_temporary;
}

savefile::~savefile() {
    if (handle.file != nullptr) {
        // A temporary whose close failed is incomplete as well: it goes either way.
        std::error_code ec;
        filesystem.close_file(handle, ec);
        handle = {};
        filesystem.remove(temporary, ec);
    }
}

bool savefile::write(const void* data, std::size_t size) {
    if (handle.file == nullptr) {
        return false;
    }
    if (filesystem.write_file(handle, static_cast<const char*>(data), size, error)) {
        return true;
    }
    // Cleanup reports into scratch so that error keeps the reason of the failed write.
    std::error_code scratch;
    filesystem.close_file(handle, scratch);
    handle = {};
    filesystem.remove(temporary, scratch);
    state = write_failed;
    return false;
}

bool savefile::commit() {
    if (handle.file == nullptr) {
        return false;
    }
    std::error_code scratch;
    // Closing comes before the rename because buffered data may reach the file only now; a full
    // disk can show up here and must keep the temporary from replacing the target.
    if (!filesystem.close_file(handle, error)) {
        // The stream is gone either way; what it held may be incomplete, so it goes too.
        handle = {};
        filesystem.remove(temporary, scratch);
        state = commit_failed;
        return false;
    }
    if (!filesystem.rename(temporary, target, error)) {
        filesystem.remove(temporary, scratch);
        state = commit_failed;
        return false;
    }
    error.clear();
    state = committed;
    return true;
}

void savefile::cancelWriting() {
    if (handle.file == nullptr) {
        return;
    }
    error.clear();
    std::error_code step;
    if (!filesystem.close_file(handle, step)) {
        error = step;
    }
    handle = {};
    // A removal error is recorded only if the close worked, so the earlier failure wins.
    if (!filesystem.remove(temporary, step) && !error) {
        error = step;
    }
    state = cancelled;
}

bool savefile::fail(std::error_code& ec) {
    if (handle.file == nullptr) {
        return true;
    }
    // The result goes to ec alone; the error member keeps what it held before.
    std::error_code step;
    bool ok = filesystem.close_file(handle, step);
    if (!ok) {
        ec = step;
    }
    handle = {};
    if (!filesystem.remove(temporary, step)) {
        if (ok) {
            ec = step;
        }
        ok = false;
    }
    if (ok) {
        ec.clear();
    }
    return ok;
}

} // namespace velmora::filesystem
