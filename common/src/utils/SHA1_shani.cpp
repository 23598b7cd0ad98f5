// SHA-1 block routine on the x86 SHA extensions (SHA1_shani.h). Compiled with -msha
// -msse4.1 -mssse3 and called only after CPUID has reported all three (leaf 7 EBX bit 29
// for SHA).
#include "utils/SHA1_shani.h"

void velmora_sha1_compress_shani(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    if (count == 0) return;
    __m128i abcd;
    __m128i e;
    sha1_shani::loadState(state, abcd, e);
    for (std::size_t i = 0; i < count; ++i) {
        sha1_shani::block(abcd, e, data + 64 * i, std::make_index_sequence<20>{});
    }
    sha1_shani::storeState(state, abcd, e);
}
