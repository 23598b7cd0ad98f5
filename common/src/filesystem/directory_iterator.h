// Depth-first walk of a directory tree on the base_filesystem primitives.
//
// Yields every entry below the start directory exactly once, each directory before its
// contents, in the order of the system's listing. Symbolic links are yielded as links and
// never entered. Every error (opening a subdirectory, reading a listing, querying an
// entry) ends the walk: the iterator becomes the end and the error is in the error code
// given at construction, which the caller tests after construction and after each ++.
//
//   std::error_code ec;
//   for (recursive_directory_iterator it(fs, dir, ec), end; it != end; ++it) { ... }
//   if (ec) ... the walk stopped early
//
// Ownership: the open listings live in a stack shared by all copies of an iterator
// (single-pass input iterator: advancing one copy advances them all); they are closed
// when their level is left or the last copy is destroyed. The filesystem and the error
// code must outlive the iterator.
// Threads: an iterator and its copies belong to one thread; separate iterators over one
// filesystem may run in parallel.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <system_error>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

namespace velmora::filesystem {

struct directory_entry {
    using path_type = velmora::filesystem::path;

    // The filesystem that produced the entry.
    const base_filesystem* filesystem = nullptr;
    // Full path: the walked directory's path joined with the entry's name.
    path_type path;
    // The entry's own status (symlink_status), as the walk read it to decide whether to
    // enter it.
    file_status status;

    // Replaces the last component by `name` (parent_path() / name, so a rooted name
    // replaces the whole path).
    void replace_filename(const path_type& name);
};

class recursive_directory_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = directory_entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const directory_entry*;
    using reference = const directory_entry&;

    struct rdi_todo; // the stack of open levels (defined in directory_iterator.cpp)

    // The end iterator.
    recursive_directory_iterator() = default;
    // Opens `start` and moves to its first entry; at the end right away when `start` is
    // empty or cannot be opened (then ec holds the error). ec is written by every step.
    recursive_directory_iterator(const base_filesystem& fs, const path& start, std::error_code& ec);

    recursive_directory_iterator& operator++();

    // The entry the walk stands on; only valid when not at the end.
    const directory_entry& operator*() const;
    const directory_entry* operator->() const { return &**this; }

    // Iterators are equal when they share the walk; all end iterators are equal (a copy
    // whose walk was ended through another copy is at the end as well).
    friend bool operator==(const recursive_directory_iterator& a, const recursive_directory_iterator& b);

private:
    bool at_end() const;
    void finish();
    void enter(const path& dir);
    bool advance_within_directory();
    void advance();

    // A pointer rather than a reference so that iterators can be default-constructed
    // (the end) and assigned.
    const base_filesystem* filesystem = nullptr;
    std::error_code* ec = nullptr;
    std::shared_ptr<rdi_todo> todo; // null: at the end
    path current;                   // the directory most recently entered
    bool enter_pending = false;     // the entry last returned is a directory to descend into
};

// Range support: for (const directory_entry& e : recursive_directory_iterator(fs, d, ec)).
inline recursive_directory_iterator begin(recursive_directory_iterator it) { return it; }
inline recursive_directory_iterator end(const recursive_directory_iterator&) { return {}; }

} // namespace velmora::filesystem
