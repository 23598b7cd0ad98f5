// SHA-1 and SHA-256 of the same blocks at once, on the x86 SHA extensions: each block's
// SHA-1 rounds and SHA-256 rounds are two chains that do not depend on each other, so with
// both in one loop the processor runs one chain's instructions while the other waits for
// its last result, and the two digests take about two thirds of the time they take one after
// the other. Compiled with -msha -msse4.1 -mssse3 and called only after CPUID has reported
// all three.
#include "utils/SHA1_shani.h"
#include "utils/SHA256_shani.h"

void velmora_sha1_sha256_compress_shani(std::uint32_t* sha1State, std::uint32_t* sha256State,
                                        const unsigned char* data, std::size_t count) {
    if (count == 0) return;
    __m128i abcd;
    __m128i e;
    __m128i abef;
    __m128i cdgh;
    sha1_shani::loadState(sha1State, abcd, e);
    sha256_shani::loadState(sha256State, abef, cdgh);
    for (std::size_t i = 0; i < count; ++i) {
        sha1_shani::block(abcd, e, data + 64 * i, std::make_index_sequence<20>{});
        sha256_shani::block(abef, cdgh, data + 64 * i, std::make_index_sequence<16>{});
    }
    sha1_shani::storeState(sha1State, abcd, e);
    sha256_shani::storeState(sha256State, abef, cdgh);
}
