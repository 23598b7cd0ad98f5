#include "ferry/UpdateSolution.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "logging/Log.h"

namespace ferry {

using velmora::filesystem::path;

update_operation update_operation::CopyFile(const path& from, const path& to, ferry::permissions p,
                                            const std::string& sha1, std::uint64_t size) {
    update_operation op;
    op.kind = operation_kind::CopyFile;
    op.first_path = from;
    op.second_path = to;
    op.sha1 = sha1;
    op.permissions = p;
    op.size = size;
    return op;
}

update_operation update_operation::Decompress(const path& from, const path& to, ferry::permissions p,
                                              const std::string& sha1, std::uint64_t size) {
    update_operation op = CopyFile(from, to, p, sha1, size);
    op.kind = operation_kind::Decompress;
    return op;
}

download_operation::download_operation(const file_entry& file, const source_entry& source, const path& target_)
    : compression(source.compression),
      sha1(file.sha1),
      source_sha1(source.sha1),
      url(source.url),
      size(source.size),
      target(target_) {}

namespace {

// Walks two containers that are both ordered by fast_path_compare (the releases' own maps and
// sets) side by side, once: onlyA / onlyB get what only one side holds, both() what both hold.
// Linear in their sizes; nothing is looked up or sorted.
template <class A, class B, class OnlyA, class OnlyB, class Both>
void walkTogether(const A& a, const B& b, OnlyA onlyA, OnlyB onlyB, Both both) {
    const velmora::filesystem::fast_path_compare less;
    auto key = [](const auto& entry) -> const path& {
        if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, path>)
            return entry;
        else
            return entry.first;
    };
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (less(key(*i), key(*j))) {
            onlyA(*i++);
        } else if (less(key(*j), key(*i))) {
            onlyB(*j++);
        } else {
            both(*i++, *j++);
        }
    }
    for (; i != a.end(); ++i) onlyA(*i);
    for (; j != b.end(); ++j) onlyB(*j);
}

// Puts a list of entries into path's own order (operator<), the order operations come in.
template <class Ptr>
void sortByPath(std::vector<Ptr>& entries) {
    std::sort(entries.begin(), entries.end(), [](Ptr x, Ptr y) { return x->first.compare(y->first) < 0; });
}

update_solution invalidSolution() { return update_solution{}; }

}  // namespace

// Cost: one walk over both releases side by side (their maps share one order), plus sorting
// the entries that change; so a small update of a large release is about linear in its size.
update_solution computeUpdateSolution(const path& downloadFolder, const release& from, const release& to) {
    if (!from.valid || !to.valid) return invalidSolution();

    using file_ptr = std::map<path, file_entry, velmora::filesystem::fast_path_compare>::const_pointer;
    using link_ptr = std::map<path, path, velmora::filesystem::fast_path_compare>::const_pointer;

    // Files: a changed SHA-1 (an empty one included) means fetch again; the new file is
    // renamed over the old one, which is never deleted first, so the path always holds one of
    // the two. Equal content with other permissions only gets its permissions set.
    std::vector<file_ptr> filesOnlyFrom, filesOnlyTo, permissionChanges;
    walkTogether(
        from.files, to.files, [&](const auto& installed) { filesOnlyFrom.push_back(&installed); },
        [&](const auto& wanted) { filesOnlyTo.push_back(&wanted); },
        [&](const auto& installed, const auto& wanted) {
            if (installed.second.sha1 != wanted.second.sha1) {
                filesOnlyTo.push_back(&wanted);
            } else if (installed.second.permissions != wanted.second.permissions) {
                permissionChanges.push_back(&wanted);
            }
        });
    sortByPath(filesOnlyFrom);
    sortByPath(filesOnlyTo);
    sortByPath(permissionChanges);

    // Links: a changed target means delete and create again.
    std::vector<link_ptr> linksOnlyFrom, linksOnlyTo;
    walkTogether(
        from.links, to.links, [&](const auto& installed) { linksOnlyFrom.push_back(&installed); },
        [&](const auto& wanted) { linksOnlyTo.push_back(&wanted); },
        [&](const auto& installed, const auto& wanted) {
            if (installed.second.compare(wanted.second) != 0) {
                linksOnlyFrom.push_back(&installed);
                linksOnlyTo.push_back(&wanted);
            }
        });
    sortByPath(linksOnlyFrom);
    sortByPath(linksOnlyTo);

    // Directories: removed deepest first, created shallowest first.
    std::vector<const path*> removeDirs, createDirs;
    walkTogether(
        from.directories, to.directories, [&](const path& dir) { removeDirs.push_back(&dir); },
        [&](const path& dir) { createDirs.push_back(&dir); }, [](const path&, const path&) {});
    std::sort(removeDirs.begin(), removeDirs.end(),
              [](const path* a, const path* b) { return velmora::filesystem::longest_path_first{}(*a, *b); });
    std::sort(createDirs.begin(), createDirs.end(),
              [](const path* a, const path* b) { return velmora::filesystem::shortest_path_first{}(*a, *b); });

    update_solution solution;
    auto& ops = solution.operations;
    ops.reserve(filesOnlyFrom.size() + linksOnlyFrom.size() + removeDirs.size() + createDirs.size() +
                filesOnlyTo.size() + linksOnlyTo.size() + permissionChanges.size());

    for (file_ptr file : filesOnlyFrom)
        ops.push_back({.kind = operation_kind::DeleteFile, .second_path = file->first, .size = file->second.size});
    for (link_ptr link : linksOnlyFrom) ops.push_back({.kind = operation_kind::DeleteFile, .second_path = link->first});
    for (const path* dir : removeDirs) ops.push_back({.kind = operation_kind::Rmdir, .second_path = *dir});
    for (const path* dir : createDirs) ops.push_back({.kind = operation_kind::Mkdir, .second_path = *dir});

    // One download per distinct content; every path with that content reads the same
    // downloaded file, decompressing it when the chosen download is an LZMA stream.
    std::unordered_map<std::string, CompressionType> chosen;
    for (file_ptr file : filesOnlyTo) {
        const file_entry& e = file->second;
        if (!isContentId(e.sha1)) {
            LOG(Error) << "File " << file->first << " has no usable content SHA-1, no update is possible";
            return invalidSolution();
        }
        auto known = chosen.find(e.sha1);
        if (known == chosen.end()) {
            const source_entry* download = nullptr;
            if (auto sources = to.sources.find(e.sha1); sources != to.sources.end()) {
                for (const source_entry& source : sources->second) {
                    if (source.kind == source_kind::Download) {
                        download = &source;
                        break;
                    }
                }
            }
            if (!download) {
                LOG(Error) << "File " << file->first << " has no download source, no update is possible";
                return invalidSolution();
            }
            solution.downloads.emplace_back(e, *download, downloadFolder / e.sha1);
            known = chosen.emplace(e.sha1, download->compression).first;
        }
        if (known->second == CompressionType::Lzma)
            ops.push_back(update_operation::Decompress(downloadFolder / e.sha1, file->first, e.permissions, e.sha1, e.size));
        else
            ops.push_back(update_operation::CopyFile(downloadFolder / e.sha1, file->first, e.permissions, e.sha1, e.size));
    }

    for (link_ptr link : linksOnlyTo)
        ops.push_back(
            {.kind = operation_kind::Mklink, .first_path = link->first, .second_path = link->second, .size = 4096});
    for (file_ptr file : permissionChanges)
        ops.push_back({.kind = operation_kind::SetPermissions,
                       .second_path = file->first,
                       .permissions = file->second.permissions});

    solution.valid = true;
    return solution;
}

}  // namespace ferry
