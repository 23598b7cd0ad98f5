// LZMA-alone bytes made by the LZMA SDK's encoder (from the same Debian package as the
// decoder), for the update tests' compressed downloads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include "LzmaEnc.h"
}

namespace update_test {

inline void* lzmaAllocate(void*, size_t size) { return std::malloc(size); }
inline void lzmaRelease(void*, void* address) { std::free(address); }

// Header (properties, the size) then the stream, with or without its end marker.
inline std::string lzmaCompress(const std::string& data, bool endMarker = true) {
    ISzAlloc alloc = {lzmaAllocate, lzmaRelease};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 1;
    props.dictSize = 1 << 16;
    std::string out(13 + data.size() + data.size() / 2 + 1024, '\0');
    SizeT streamSize = out.size() - 13;
    unsigned char properties[LZMA_PROPS_SIZE];
    SizeT propertiesSize = LZMA_PROPS_SIZE;
    const SRes result = LzmaEncode(reinterpret_cast<unsigned char*>(out.data()) + 13, &streamSize,
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), &props,
                                   properties, &propertiesSize, endMarker ? 1 : 0, nullptr, &alloc, &alloc);
    EXPECT_EQ(result, SZ_OK);
    std::memcpy(out.data(), properties, LZMA_PROPS_SIZE);
    const std::uint64_t size = endMarker ? ~std::uint64_t{0} : data.size();
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<char>(size >> (8 * i));
    out.resize(13 + streamSize);
    return out;
}

} // namespace update_test
