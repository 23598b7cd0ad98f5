// The index and lookups of the embedded resource store; the file bytes themselves come
// from the sources that cmake/EmbedResources.cmake generates.
#include "application/localization/ResourceStore.h"

#include <cerrno>
#include <system_error>

namespace cmrc {
namespace detail {

resource_index::resource_index(const embedded_blob* blobs, std::size_t count) {
    index_.emplace("", &root_entry_);
    for (std::size_t i = 0; i < count; ++i) {
        const embedded_blob& blob = blobs[i];
        if (blob.name == nullptr) continue;
        const char* begin = reinterpret_cast<const char*>(blob.data);
        const file_or_directory& entry = files_.emplace_back(file(begin, begin + blob.size));
        const std::string name = normalize_path(blob.name);
        if (name.empty()) continue;  // a nameless file could never be opened
        root_.add_child(name, entry);
        index_.emplace(name, &entry);
    }
}

std::string normalize_path(std::string path) {
    std::size_t first = 0;
    while (first < path.size() && path[first] == '/') ++first;
    std::size_t last = path.size();
    while (last > first && path[last - 1] == '/') --last;
    std::string result;
    result.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
        // Inside the stripped range a run of "/" keeps only its last character.
        if (path[i] == '/' && path[i + 1] == '/') continue;
        result.push_back(path[i]);
    }
    return result;
}

}  // namespace detail

const detail::file_or_directory* embedded_filesystem::_get(std::string path) const {
    const auto found = index_->find(detail::normalize_path(std::move(path)));
    return found == index_->end() ? nullptr : found->second;
}

bool embedded_filesystem::is_file(const std::string& path) const {
    const detail::file_or_directory* entry = _get(path);
    return entry != nullptr && entry->is_file();
}

bool embedded_filesystem::is_directory(const std::string& path) const {
    const detail::file_or_directory* entry = _get(path);
    return entry != nullptr && entry->is_directory();
}

file embedded_filesystem::open(const std::string& path) const {
    const detail::file_or_directory* entry = _get(path);
    if (entry == nullptr || !entry->is_file()) {
        throw std::system_error(std::error_code(ENOENT, std::generic_category()), path);
    }
    return entry->as_file();
}

}  // namespace cmrc
