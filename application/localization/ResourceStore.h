// Read-only store of files compiled into the executable (the locale files of the message
// catalogue). A build step (cmake/EmbedResources.cmake) turns each file of a resource set
// into constant data and generates cmrc::<set>::get_filesystem(); this header is the
// interface to all sets.
//
// Ownership: the file bytes live in the executable's constant data and are never copied.
// The index of a set (its root directory and one entry per file) is built on the first
// get_filesystem() call and lives until the process exits; embedded_filesystem is a cheap
// handle that refers to it.
// Threads: building the index is a thread-safe one-time initialisation; afterwards the
// index is only read, so every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>

namespace cmrc {

// The bytes of one embedded file: [begin, end), exactly the file's contents.
class file {
public:
    using iterator = const char*;
    using const_iterator = const char*;

    file() = default;
    file(iterator begin, iterator end) : begin_(begin), end_(end) {}

    iterator begin() const { return begin_; }
    iterator end() const { return end_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

private:
    iterator begin_ = nullptr;
    iterator end_ = nullptr;
};

namespace detail {

class directory;

// One entry of a set: a file (its byte range) or a directory.
class file_or_directory {
public:
    explicit file_or_directory(file data) : file_(data) {}
    explicit file_or_directory(const directory& dir) : directory_(&dir) {}

    bool is_file() const { return directory_ == nullptr; }
    bool is_directory() const { return directory_ != nullptr; }
    // Only valid for the matching kind.
    const file& as_file() const { return file_; }
    const directory& as_directory() const { return *directory_; }

private:
    file file_;
    const directory* directory_ = nullptr;
};

// The children of a directory, by name.
class directory {
public:
    using children_map = std::map<std::string, const file_or_directory*>;

    // Adds a child; a name that is already present keeps its first entry.
    void add_child(const std::string& name, const file_or_directory& entry) { children_.emplace(name, &entry); }
    const children_map& children() const { return children_; }

private:
    children_map children_;
};

// Normalised path -> entry. The root directory is held under "".
using index_type = std::map<std::string, const file_or_directory*>;

// One file of a set as the generated source lists it: its name and bytes.
struct embedded_blob {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

// The index of one set: the root directory holding every file, and the lookup map.
// Built once from the generated table; all entries keep stable addresses.
class resource_index {
public:
    resource_index(const embedded_blob* blobs, std::size_t count);
    resource_index(const resource_index&) = delete;
    resource_index& operator=(const resource_index&) = delete;

    const index_type& entries() const { return index_; }

private:
    directory root_;
    file_or_directory root_entry_{root_};
    std::deque<file_or_directory> files_;
    index_type index_;
};

// Strips every leading and trailing "/" and collapses each run of "/" into one. Nothing
// else is rewritten: no "." or ".." handling, no case folding.
std::string normalize_path(std::string path);

}  // namespace detail

// A handle on the index of one set; copying it copies the reference.
class embedded_filesystem {
public:
    explicit embedded_filesystem(const detail::resource_index& index) : index_(&index.entries()) {}

    // The entry that `path` names after normalisation, or null when there is none.
    const detail::file_or_directory* _get(std::string path) const;

    bool exists(const std::string& path) const { return _get(path) != nullptr; }
    bool is_file(const std::string& path) const;
    bool is_directory(const std::string& path) const;

    // The bytes of the file `path` names. Throws std::system_error (generic category,
    // ENOENT, with `path` as given as its text) when the path is absent or names a directory.
    file open(const std::string& path) const;

private:
    const detail::index_type* index_;
};

// The set of locale files of the message catalogue ("<locale>.json" in the root).
namespace locale {
embedded_filesystem get_filesystem();
}

}  // namespace cmrc
