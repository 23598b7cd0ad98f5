// LZMA-alone bytes for the update tests' compressed downloads: a small dictionary and a
// fast level, as a site's copies of small files would be made.
#pragma once

#include <string>

#include "test_support/lzma_alone.h"

namespace update_test {

// With the end marker the header's size is "unknown"; without it the header says the size.
inline std::string lzmaCompress(const std::string& data, bool endMarker = true) {
    return velmora::test_support::lzma_alone(
        data, {.level = 1, .dict_size = 1u << 16, .size_in_header = !endMarker, .end_marker = endMarker});
}

} // namespace update_test
