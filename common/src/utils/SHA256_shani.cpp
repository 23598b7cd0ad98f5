// SHA-256 block routine on the x86 SHA extensions (SHA256_shani.h). Compiled with -msha
// -msse4.1 -mssse3 and called only after CPUID has reported all three.
#include "utils/SHA256_shani.h"

void velmora_sha256_compress_shani(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    if (count == 0) return;
    __m128i abef;
    __m128i cdgh;
    sha256_shani::loadState(state, abef, cdgh);
    for (std::size_t i = 0; i < count; ++i) {
        sha256_shani::block(abef, cdgh, data + 64 * i, std::make_index_sequence<16>{});
    }
    sha256_shani::storeState(state, abef, cdgh);
}
