// SHA-256 block routine on the x86 SHA extensions: SHA256RNDS2 runs two rounds at a time,
// SHA256MSG1/SHA256MSG2 compute four message words at a time. Compiled with -msha
// -msse4.1 -mssse3 and called only after CPUID has reported all three.
//
// SHA256RNDS2 keeps the working variables in two registers, ABEF and CDGH (A and C in the
// top 32 bits), and takes the two rounds' message words plus constants in the low 64 bits
// of its third operand: each group of four rounds is two calls, the second on the upper
// half of the group's words moved down.
//
// Inline code, so that SHA_both_shani.cpp can interleave it with SHA-1's. Internal to the
// utilities; included only by sources compiled with -msha -msse4.1 -mssse3.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "utils/SHA256_rounds.h"

#define VELMORA_SHA256_INLINE __attribute__((always_inline)) inline

namespace {
namespace sha256_shani {

// Sixteen big-endian bytes to four words, W[t] in the lowest 32 bits: each word byte-swapped.
VELMORA_SHA256_INLINE __m128i loadWords(const unsigned char* p) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// Rounds 4G..4G+3 on m[G % 4] = W[4G..4G+3]. In their shadow the schedule moves on:
//   W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]
// SHA256MSG1 adds s0 of the next words to a group (done for G = 1..12 on the group three
// ahead, m[(G-1) % 4]), the alignr picks W[t-7..t-4] across two groups, and SHA256MSG2 adds
// s1 of the two words before each (done for G = 3..14, finishing group G+1).
template <int G>
VELMORA_SHA256_INLINE void group(__m128i& abef, __m128i& cdgh, __m128i (&m)[4], const unsigned char* data) {
    if constexpr (G < 4) m[G] = loadWords(data + 16 * G);
    __m128i words = _mm_add_epi32(m[G & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_rounds::K + 4 * G)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    if constexpr (G >= 3 && G <= 14) {
        const __m128i w7 = _mm_alignr_epi8(m[G & 3], m[(G + 3) & 3], 4);
        m[(G + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(G + 1) & 3], w7), m[G & 3]);
    }
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if constexpr (G >= 1 && G <= 12) m[(G + 3) & 3] = _mm_sha256msg1_epu32(m[(G + 3) & 3], m[G & 3]);
}

template <std::size_t... G>
VELMORA_SHA256_INLINE void block(__m128i& abef, __m128i& cdgh, const unsigned char* data, std::index_sequence<G...>) {
    const __m128i abef0 = abef;
    const __m128i cdgh0 = cdgh;
    __m128i m[4];
    (group<static_cast<int>(G)>(abef, cdgh, m, data), ...);
    abef = _mm_add_epi32(abef, abef0);
    cdgh = _mm_add_epi32(cdgh, cdgh0);
}

// The state words as the instructions keep them, and back. state[0..3] = A B C D and
// state[4..7] = E F G H, lowest word first in memory.
VELMORA_SHA256_INLINE void loadState(const std::uint32_t* state, __m128i& abef, __m128i& cdgh) {
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}
VELMORA_SHA256_INLINE void storeState(std::uint32_t* state, __m128i abef, __m128i cdgh) {
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace sha256_shani
}  // namespace
