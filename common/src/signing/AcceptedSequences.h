// The highest sequence number of a signed release this work folder has accepted, for each
// product-manifest URL, so that a signature document older than one accepted before (a
// rollback to an older, vulnerable release) is refused.
//
// One JSON file maps each product-manifest URL the client checked to the highest sequence it
// accepted there, e.g. {"https://updates.example.com/v1/products/launcher/<hex>/linux.json" : 7}.
// The URL, not the channel name, is the key: a site's channels count their sequences apart,
// and another site (a new default URL) starts its own count. The file lives in the work
// folder, beside the component folders that hold the version files: those folders belong to
// the update engine, which removes whatever a release does not name.
//
// A damaged file (not a regular file, a link, unreadable, not such a map) gives no sequence
// and an error: the caller logs it and goes on as if nothing was accepted before. It holds
// only what this machine saw, whoever can damage it could replace the installed launcher as
// well, and refusing every update for good would be worse; the next record replaces it.
//
// Ownership: plain functions over the filesystem given, which must outlive the call.
// Threads: any thread. Two processes recording at once may lose one of the two records
// (each replaces the file whole); the next accepted document records again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

namespace signing {

// Its name in the work folder.
inline constexpr const char* kAcceptedSequencesFileName = "accepted_sequences.json";
// A larger file is damaged.
inline constexpr std::uint64_t kMaxAcceptedSequencesSize = 1 << 20;

// The highest sequence recorded for `manifestUrl`: empty with `ec` clear when none is (also
// when the file does not exist); empty with `ec` set when the file is damaged (ELOOP: a link
// stands at its name; EBADMSG: its content is not a map of URLs to sequences; otherwise
// the filesystem's error, EINVAL for a folder or another non-file, EFBIG for a file beyond
// kMaxAcceptedSequencesSize).
std::optional<std::uint64_t> readAcceptedSequence(const velmora::filesystem::base_filesystem& fs,
                                                  const velmora::filesystem::path& file,
                                                  const std::string& manifestUrl, std::error_code& ec);

// Records `sequence` for `manifestUrl`, unless the file records as high a one already (then
// nothing is written, and the result is true). The file is replaced as a whole: the new
// content goes to a temporary beside it, renamed over it, so a reader sees the old or the
// new content; a link standing at its name is removed, never written through; a damaged
// file is replaced by one holding this record alone. False with `ec` set when it cannot be
// written; the old file then stays as it was.
bool recordAcceptedSequence(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& file,
                            const std::string& manifestUrl, std::uint64_t sequence, std::error_code& ec);

}  // namespace signing
