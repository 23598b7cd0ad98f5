// SHA-1 block routine with a 4-word SSSE3 message schedule, one block at a time. Compiled
// with -mssse3 and called only after the CPU has been found to support SSSE3.
#include <immintrin.h>

#include "utils/SHA1_simd.h"

namespace {

struct Ssse3 {
    using T = __m128i;
    static constexpr int lanes = 1;

    static VELMORA_SHA1_INLINE T load(const unsigned char* pa, const unsigned char*, int offset) {
        const T bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + offset));
        return _mm_shuffle_epi8(bytes, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    }
    static VELMORA_SHA1_INLINE T alignr8(T hi, T lo) { return _mm_alignr_epi8(hi, lo, 8); }
    static VELMORA_SHA1_INLINE T shiftRight4(T x) { return _mm_srli_si128(x, 4); }
    static VELMORA_SHA1_INLINE T shiftLeft12(T x) { return _mm_slli_si128(x, 12); }
    template <int N>
    static VELMORA_SHA1_INLINE T rotl(T x) {
        return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
    }
    static VELMORA_SHA1_INLINE T xor2(T a, T b) { return _mm_xor_si128(a, b); }
    static VELMORA_SHA1_INLINE T xor4(T a, T b, T c, T d) {
        return _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    }
    static VELMORA_SHA1_INLINE T addK(T x, std::uint32_t k) {
        return _mm_add_epi32(x, _mm_set1_epi32(static_cast<int>(k)));
    }
    static VELMORA_SHA1_INLINE void store(std::uint32_t* out, T x) {
        _mm_store_si128(reinterpret_cast<__m128i*>(out), x);
    }
};

}  // namespace

void velmora_sha1_compress_ssse3(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    sha1_simd::compress<Ssse3>(state, data, count);
}
