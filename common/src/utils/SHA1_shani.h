// SHA-1 block routine on the x86 SHA extensions: SHA1RNDS4 runs four rounds at a time,
// SHA1NEXTE derives the next four rounds' e from the a of four rounds before, and
// SHA1MSG1/SHA1MSG2 compute four message words at a time. Compiled with -msha -msse4.1
// -mssse3 and called only after CPUID has reported all three (leaf 7 EBX bit 29 for SHA).
//
// The instructions keep words in the opposite order to memory: a..d sit in one register
// with a in the top 32 bits, e alone in the top 32 bits of another, and the message
// vector of words W[t..t+3] holds W[t] in the top 32 bits.
//
// Inline code, so that SHA_both_shani.cpp can interleave it with SHA-256's. Internal to the
// utilities; included only by sources compiled with -msha -msse4.1 -mssse3.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "utils/SHA1_rounds.h"

namespace {
namespace sha1_shani {

// Sixteen big-endian bytes to four words, the first in the top 32 bits: a full byte reversal.
VELMORA_SHA1_INLINE __m128i loadWords(const unsigned char* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// Rounds 4G..4G+3 on m[G % 4] = W[4G..4G+3]. `previous` is a..d before the group of the
// round before; its a, rotated, is this group's e (SHA1NEXTE adds it to the top word).
// Then, in the shadow of those rounds, the next group's words from the four groups before:
//   W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16])
// with SHA1MSG1 giving W[t-16] ^ W[t-14], the xor adding W[t-8], and SHA1MSG2 adding
// W[t-3] (which for the fourth word is the first word just computed) and rotating.
template <int G>
VELMORA_SHA1_INLINE void group(__m128i& abcd, __m128i& previous, __m128i e0, __m128i (&m)[4]) {
    __m128i wE;
    if constexpr (G == 0) {
        wE = _mm_add_epi32(e0, m[0]);  // the block's starting e; the other words of e0 are 0
    } else {
        wE = _mm_sha1nexte_epu32(previous, m[G & 3]);
    }
    previous = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, wE, G / 5);  // the function and constant of rounds 20(G/5)..
    if constexpr (G >= 3 && G < 19) {
        constexpr int n = G + 1;
        const __m128i partial = _mm_xor_si128(_mm_sha1msg1_epu32(m[n & 3], m[(n + 1) & 3]), m[(n + 2) & 3]);
        m[n & 3] = _mm_sha1msg2_epu32(partial, m[(n + 3) & 3]);
    }
}

template <std::size_t... G>
VELMORA_SHA1_INLINE void block(__m128i& abcd, __m128i& e, const unsigned char* data, std::index_sequence<G...>) {
    const __m128i abcd0 = abcd;
    const __m128i e0 = e;
    __m128i previous = abcd;
    __m128i m[4] = {loadWords(data), loadWords(data + 16), loadWords(data + 32), loadWords(data + 48)};
    (group<static_cast<int>(G)>(abcd, previous, e0, m), ...);
    // e after 80 rounds is a of four rounds before, rotated: added to the starting e.
    e = _mm_sha1nexte_epu32(previous, e0);
    abcd = _mm_add_epi32(abcd, abcd0);
}

// The state words as the instructions keep them, and back. state[0..3] as loaded has a in
// the lowest word: reversed to put it on top.
VELMORA_SHA1_INLINE void loadState(const std::uint32_t* state, __m128i& abcd, __m128i& e) {
    abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
}
VELMORA_SHA1_INLINE void storeState(std::uint32_t* state, __m128i abcd, __m128i e) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

}  // namespace sha1_shani
}  // namespace
