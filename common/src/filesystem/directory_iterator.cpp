#include "filesystem/directory_iterator.h"

#include <deque>

namespace velmora::filesystem {

void directory_entry::replace_filename(const path_type& name) {
    path = path.parent_path() / name;
}

namespace {

struct rdi_level {
    std::unique_ptr<base_directory> listing;
    directory_entry entry; // the entry most recently read from `listing`
};

} // namespace

struct recursive_directory_iterator::rdi_todo {
    std::deque<rdi_level> levels; // back: the deepest open directory
};

recursive_directory_iterator::recursive_directory_iterator(const base_filesystem& fs, const path& start, std::error_code& ec)
    : filesystem(&fs), ec(&ec), current(start) {
    enter(start);
}

bool recursive_directory_iterator::at_end() const {
    return !todo || todo->levels.empty();
}

bool operator==(const recursive_directory_iterator& a, const recursive_directory_iterator& b) {
    const bool a_end = a.at_end();
    const bool b_end = b.at_end();
    // Two running iterators compare by the identity of their stack, not by the entry they stand
    // on.
    return a_end || b_end ? a_end == b_end : a.todo == b.todo;
}

// Ends the walk for every copy: the shared stack is emptied, then let go.
void recursive_directory_iterator::finish() {
    if (todo) {
        todo->levels.clear();
        todo.reset();
    }
}

const directory_entry& recursive_directory_iterator::operator*() const {
    return todo->levels.back().entry;
}

recursive_directory_iterator& recursive_directory_iterator::operator++() {
    if (!at_end()) {
        advance();
    } else {
        // Another copy may have ended the walk and left this one holding the emptied stack.
        todo.reset();
    }
    return *this;
}

void recursive_directory_iterator::enter(const path& dir) {
    std::unique_ptr<base_directory> listing = filesystem->open_directory(dir, *ec);
    if (*ec) {
        // Nothing pushed; a failed subdirectory ends the walk like any other error.
        finish();
        return;
    }
    if (!listing) {
        *ec = std::make_error_code(std::errc::io_error);
        finish();
        return;
    }
    current = dir;
    if (!todo) {
        todo = std::make_shared<rdi_todo>();
    }
    // "NULL" is a placeholder name that the first read replaces.
    todo->levels.push_back(rdi_level{std::move(listing), directory_entry{filesystem, dir / path::fromAbstractPath("NULL"), file_status{}}});
    // In an empty directory this pops the new level again and goes on in the parent.
    advance();
}

bool recursive_directory_iterator::advance_within_directory() {
    rdi_level& top = todo->levels.back();
    std::string name;
    const bool read = top.listing->advance(*ec, name);
    if (*ec) {
        finish();
        return false;
    }
    if (!read) {
        return false;
    }
    top.entry.replace_filename(path::fromAbstractPath(name));
    // The status is that of the link itself, so a link to a directory has type symlink and is not
    // marked for entry.
    top.entry.status = filesystem->symlink_status(top.entry.path, *ec);
    if (*ec) {
        finish();
        return false;
    }
    if (top.entry.status.type == file_type::directory) {
        // The descent waits for the next ++, so that the directory is yielded before its contents.
        enter_pending = true;
    }
    return true;
}

void recursive_directory_iterator::advance() {
    if (enter_pending) {
        enter_pending = false;
        const path dir = todo->levels.back().entry.path;
        enter(dir);
        return;
    }
    if (advance_within_directory() || !todo) {
        return;
    }
    while (todo->levels.back().listing->finished()) {
        // With an empty directory b followed by a file c in a: ++ on b pushes b, finds nothing,
        // pops it here and reads c from a's listing.
        todo->levels.pop_back();
        if (todo->levels.empty()) {
            finish();
            return;
        }
        if (advance_within_directory() || !todo) {
            return;
        }
    }
}

} // namespace velmora::filesystem
