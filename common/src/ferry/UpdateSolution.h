// The ordered plan that turns an installed release into a wanted one.
//
// computeUpdateSolution is pure computation: it touches no file and no network. Files whose
// path and SHA-1 are unchanged stay where they are (only their permissions may be adjusted);
// every other wanted file is downloaded once per distinct content into the download folder,
// under its SHA-1 as file name, and copied or decompressed from there to each path that
// needs it. A file whose content changed is not deleted: its copy or decompression replaces
// it (the executor renames the new file over the old one), so a path that holds a file in
// both releases holds one of the two at every instant. The operations come in the order the
// executor applies them: file and link deletions, directory removals (deepest first),
// directory creations (shallowest first), copies and decompressions, links, permission
// changes.
//
// Ownership: plain values. Threads: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ferry/Release.h"
#include "filesystem/path.h"

namespace ferry {

enum class operation_kind : std::int32_t {
    CopyFile = 0,
    DeleteFile = 1,
    Mklink = 2,
    Mkdir = 3,
    Rmdir = 4,
    SetPermissions = 5,
    Decompress = 6,
};

// One file operation. Paths other than a download-folder source are relative to the install
// folder. By kind:
//   CopyFile, Decompress: first_path = download folder / content SHA-1, second_path = the
//     destination; sha1, permissions and size of the produced file.
//   DeleteFile: second_path = file or link; size = the old file's size (0 for a link).
//   Mklink: first_path = the link, second_path = its target as it is to be stored; size 4096.
//   Mkdir, Rmdir: second_path = the directory.
//   SetPermissions: second_path = the file; permissions = the wanted ones.
// sha1 and size are informational; the executor does not read them.
struct update_operation {
    operation_kind kind = operation_kind::CopyFile;
    velmora::filesystem::path first_path;
    velmora::filesystem::path second_path;
    std::string sha1;
    ferry::permissions permissions = ferry::permissions::not_executable;
    std::uint64_t size = 0;

    static update_operation CopyFile(const velmora::filesystem::path& from, const velmora::filesystem::path& to,
                                     ferry::permissions p, const std::string& sha1, std::uint64_t size);
    static update_operation Decompress(const velmora::filesystem::path& from, const velmora::filesystem::path& to,
                                       ferry::permissions p, const std::string& sha1, std::uint64_t size);
};

// One download into the download folder.
struct download_operation {
    CompressionType compression = CompressionType::Raw;
    std::string sha1;         // of the content once stored (the file's SHA-1)
    std::string source_sha1;  // of the served bytes (equal to sha1 for a raw download)
    std::string url;
    std::uint64_t size = 0;   // bytes served
    velmora::filesystem::path target;  // download folder / content SHA-1
    // SHA-256 of the served bytes, when a signed release pins them (the caller fills it in
    // from the release's content digests); empty: only the SHA-1 is checked.
    std::string source_sha256;

    download_operation() = default;
    download_operation(const file_entry& file, const source_entry& source, const velmora::filesystem::path& target);
};

struct update_solution {
    bool valid = false;
    std::vector<update_operation> operations;  // in execution order
    std::vector<download_operation> downloads;  // in creation order
};

// The plan from `from` (installed) to `to` (wanted). An invalid release on either side gives
// an invalid, empty solution; so does a wanted file whose content has no download source or
// no usable content id (a release built from a manifest never has one; it is logged).
update_solution computeUpdateSolution(const velmora::filesystem::path& downloadFolder, const release& from,
                                      const release& to);

}  // namespace ferry
