// LZMA-alone bytes made by the LZMA SDK's encoder (from the same Debian package as the
// decoder), for tests of whatever reads them: the 13-byte header (properties, then the
// uncompressed size or all ones for "unknown"), then the stream.
//
//   const std::string packed = velmora::test_support::lzma_alone(text, {.end_marker = false});
//
// An encoder failure fails the calling test. Threads: any; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::test_support {

struct lzma_alone_options {
    int level = 5;                          // the encoder's level, 0 to 9
    std::uint32_t dict_size = 1u << 20;     // the dictionary size in bytes
    bool size_in_header = true;             // the header says the size (else all ones)
    bool end_marker = true;                 // the stream ends with an end marker
};

std::string lzma_alone(std::string_view data, const lzma_alone_options& options = {});

} // namespace velmora::test_support
