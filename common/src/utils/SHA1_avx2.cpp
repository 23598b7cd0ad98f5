// SHA-1 block routine with an AVX2 message schedule for two blocks at once (one per 128-bit
// lane). Compiled with -mavx2 -mbmi -mbmi2 and called only after the CPU (and the system,
// for the 256-bit registers) has been found to support all three.
#include <immintrin.h>

#include "utils/SHA1_simd.h"

namespace {

struct Avx2 {
    using T = __m256i;
    static constexpr int lanes = 2;

    static VELMORA_SHA1_INLINE T load(const unsigned char* pa, const unsigned char* pb, int offset) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + offset));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + offset));
        const T bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
        const T swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                       12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
        return _mm256_shuffle_epi8(bytes, swap);
    }
    static VELMORA_SHA1_INLINE T alignr8(T hi, T lo) { return _mm256_alignr_epi8(hi, lo, 8); }
    static VELMORA_SHA1_INLINE T shiftRight4(T x) { return _mm256_srli_si256(x, 4); }
    static VELMORA_SHA1_INLINE T shiftLeft12(T x) { return _mm256_slli_si256(x, 12); }
    template <int N>
    static VELMORA_SHA1_INLINE T rotl(T x) {
        return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
    }
    static VELMORA_SHA1_INLINE T xor2(T a, T b) { return _mm256_xor_si256(a, b); }
    static VELMORA_SHA1_INLINE T xor4(T a, T b, T c, T d) {
        return _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
    }
    static VELMORA_SHA1_INLINE T addK(T x, std::uint32_t k) {
        return _mm256_add_epi32(x, _mm256_set1_epi32(static_cast<int>(k)));
    }
    static VELMORA_SHA1_INLINE void store(std::uint32_t* out, T x) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), x);
    }
};

}  // namespace

void velmora_sha1_compress_avx2(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    sha1_simd::compress<Avx2>(state, data, count);
}
