/*
 * Compresses a buffer in one LzmaEncode call and returns it in the .lzma "alone" layout: five
 * property bytes, an eight-byte size, then the stream. The encoder writes straight behind the 13
 * reserved bytes, and the header is filled in afterwards because the properties come out of that
 * same call.
 */
#include "test_support/lzma_alone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include "LzmaEnc.h"
}

namespace velmora::test_support {

namespace {

void* allocate(void*, size_t size) { return std::malloc(size); }
void release(void*, void* address) { std::free(address); }

} // namespace

std::string lzma_alone(std::string_view data, const lzma_alone_options& options) {
    ISzAlloc alloc = {allocate, release};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = options.level;
    props.dictSize = options.dict_size;
    // 1000 input bytes reserve 13 + 1000 + 500 + 1024 = 2537.
    std::string out(13 + data.size() + data.size() / 2 + 1024, '\0');
    SizeT streamSize = out.size() - 13;
    unsigned char properties[LZMA_PROPS_SIZE];
    SizeT propertiesSize = LZMA_PROPS_SIZE;
    const SRes result = LzmaEncode(reinterpret_cast<unsigned char*>(out.data()) + 13, &streamSize,
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), &props,
                                   properties, &propertiesSize, options.end_marker ? 1 : 0, nullptr, &alloc, &alloc);
    EXPECT_EQ(result, SZ_OK);
    std::memcpy(out.data(), properties, LZMA_PROPS_SIZE);
    // All ones means the size is unknown.
    const std::uint64_t size = options.size_in_header ? data.size() : ~std::uint64_t{0};
    // Little-endian: size 300 puts 0x2C at offset 5 and 0x01 at 6.
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<char>(size >> (8 * i));
    out.resize(13 + streamSize);
    return out;
}

} // namespace velmora::test_support
