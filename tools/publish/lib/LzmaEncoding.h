// LZMA-alone copies of a site's contents, made with the LZMA SDK's encoder (LzmaEnc.c).
//
// A copy has the 13-byte header (coder properties, then the uncompressed size) and always
// ends with the end marker, which the client's decoder requires even when the size is known.
//
// Settings: lc 3, lp 0, pb 2, the normal (optimising) parser with the binary-tree match
// finder (as xz -6), and a dictionary of at most 8 MiB, cut down to the content's size for
// smaller contents. The dictionary is what every client allocates to decode a copy, and a
// client decodes several downloads at once: 8 MiB is xz -6's dictionary, far below the
// 64 MiB a client accepts at most, and a larger one gained nothing on the runtime tree (its
// repeats lie close together). Contents up to 16 MiB use nice length 32 and the SDK's usual
// search depth; larger ones nice length 64 with a search depth of 10, which keeps the
// largest contents (they bound the time of a whole publish) about as long as the slowest
// other content while their copies come within some 20% of xz -6's (the hash chain used
// before was 60% larger; xz's own search took ten times as long).
//
// A copy is kept only when it is clearly smaller: at most 90% of the content's size. Encoding
// stops early once that cannot be reached, and also once the first eighth (at least 1 MiB)
// of a content has not shrunk to 97%: such content (compressed archives, media, random data)
// gains nothing, and the client then downloads it raw.
//
// Memory: encoderMemory() estimates what one encoding takes (about 100 MiB for the full
// dictionary), for callers that bound how many run at once.
//
// Threads: one encoding per call; calls on different contents may run in parallel (the
// encoder keeps no shared state).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

namespace publish::detail {

inline constexpr std::uint32_t kMaxDictionarySize = 8u << 20;

enum class LzmaOutcome {
    stored,      // `target` holds the copy; sha1 and size describe it
    notSmaller,  // no copy: it would not be clearly smaller; nothing written
    failed,      // error says why; nothing written
};

struct LzmaCopy {
    std::string sha1;
    std::uint64_t size = 0;
};

// Encodes the file `source`, which must hold `rawSize` bytes whose SHA-1 is `rawSha1`, into
// `target` (through a temporary renamed into place; its folder must exist). `progress` (optional) receives input
// bytes consumed since its last call; unless the call fails they add up to rawSize.
LzmaOutcome encodeLzmaCopy(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& source,
                           std::uint64_t rawSize, const std::string& rawSha1,
                           const velmora::filesystem::path& target, LzmaCopy& copy, std::string& error,
                           const std::function<void(std::uint64_t)>& progress = {});

// Memory one encodeLzmaCopy of a content of `rawSize` bytes takes, about and not less.
std::uint64_t encoderMemory(std::uint64_t rawSize);

// Whether a copy of `copySize` bytes is worth offering for a content of `rawSize` bytes.
bool clearlySmaller(std::uint64_t copySize, std::uint64_t rawSize);

}  // namespace publish::detail
