// Internal to the SHA-1 sources: the 80 rounds of one block, written once and compiled
// into each block routine (portable, SSSE3, AVX2) with that routine's instruction set. The
// SHA-extensions routine runs its rounds in hardware and takes only the inline macro.
//
// Everything sits in an anonymous namespace and this header includes nothing with code in
// it, so no inline function compiled for AVX2 can be merged by the linker into a routine
// that runs on a CPU without it.
#pragma once

#include <cstddef>
#include <cstdint>

#define VELMORA_SHA1_INLINE __attribute__((always_inline)) inline

namespace {
namespace sha1_rounds {

constexpr std::uint32_t K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
constexpr std::uint32_t H0[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

template <int N>
VELMORA_SHA1_INLINE std::uint32_t rotl(std::uint32_t x) {
    return (x << N) | (x >> (32 - N));
}

// Round T on the working variables v. Instead of shifting a..e after every round, the
// names rotate over the five slots: round T reads a from slot (5 - T % 5) % 5, and so on.
// `wk` is the message word of the round with its constant already added.
template <int T>
VELMORA_SHA1_INLINE void round(std::uint32_t (&v)[5], std::uint32_t wk) {
    constexpr int r = T % 5;
    std::uint32_t& a = v[(5 - r) % 5];
    std::uint32_t& b = v[(6 - r) % 5];
    std::uint32_t& c = v[(7 - r) % 5];
    std::uint32_t& d = v[(8 - r) % 5];
    std::uint32_t& e = v[(9 - r) % 5];
    // Each function is written so that b, the value of the round before, enters late:
    // the chain from one round to the next stays short.
    std::uint32_t f;
    if constexpr (T < 20) {
        f = (b & c) + (~b & d);  // choose; the two parts never share a set bit
    } else if constexpr (T < 40 || T >= 60) {
        f = b ^ (c ^ d);  // parity
    } else {
        f = (b & c) + (d & (b ^ c));  // majority; again disjoint parts
    }
    e = (e + wk) + f + rotl<5>(a);
    b = rotl<30>(b);
}

VELMORA_SHA1_INLINE std::uint32_t loadBigEndian(const unsigned char* p) {
    std::uint32_t x;
    __builtin_memcpy(&x, p, 4);
    return __builtin_bswap32(x);
}

}  // namespace sha1_rounds
}  // namespace
