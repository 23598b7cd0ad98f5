// Internal to the SHA-1 sources: block compression with a vectorised message schedule.
//
// The scalar rounds cannot be vectorised (each depends on the one before), but the message
// schedule can: four words W[t..t+3] at a time in one vector, with W + K stored for the
// rounds to read. A routine with L lanes (1 for SSSE3, 2 for AVX2, one block per 128-bit
// lane) schedules L blocks together. The schedule of the next group of blocks is computed
// while the rounds of the current group run, interleaved one vector step per 4 x L
// rounds, so the vector units work in the shadow of the round chain.
//
// A routine source includes this header after defining its vector traits V:
//   using T; lanes; load(pa, pb, offset) (16 big-endian bytes from each lane's block);
//   alignr8(hi, lo); shiftRight4(x); shiftLeft12(x) (bytes, within each 128-bit lane);
//   rotl<N>(x) (each 32-bit word); xor3/xor4; addK(x, k); store(out, x).
// Same rules as SHA1_rounds.h: anonymous namespace only, no code from other headers.
#pragma once

#include <utility>

#include "utils/SHA1_rounds.h"

namespace {
namespace sha1_simd {

using sha1_rounds::K;

// The words of one group: 80 rounds x lanes.
template <class V>
struct Schedule {
    alignas(32) std::uint32_t wk[80 * V::lanes];
};

// Vector step G (0..19) of the schedule: W[4G..4G+3] of every lane into window w, and
// W + K into out.
template <class V, int G>
VELMORA_SHA1_INLINE void scheduleStep(typename V::T (&w)[8], const unsigned char* pa, const unsigned char* pb,
                                      Schedule<V>& out) {
    using T = typename V::T;
    if constexpr (G < 4) {
        w[G] = V::load(pa, pb, 16 * G);
    } else if constexpr (G < 8) {
        // W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). W[t-3] of the fourth word is W[t]
        // itself, not known yet: it is taken as 0 and its share, rotl2 of the first word's
        // input, added afterwards.
        const T m16 = w[(G - 4) & 7];
        const T m12 = w[(G - 3) & 7];
        const T m8 = w[(G - 2) & 7];
        const T m4 = w[(G - 1) & 7];
        const T x = V::xor4(V::alignr8(m12, m16), m16, m8, V::shiftRight4(m4));
        w[G & 7] = V::xor2(V::template rotl<1>(x), V::template rotl<2>(V::shiftLeft12(x)));
    } else {
        // From t = 32 on, W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), whose nearest
        // term is six words back: four words at a time with no fix-up.
        const T x = V::xor4(V::alignr8(w[(G - 1) & 7], w[(G - 2) & 7]), w[(G - 4) & 7], w[(G - 7) & 7],
                            w[(G - 8) & 7]);
        w[G & 7] = V::template rotl<2>(x);
    }
    V::store(out.wk + G * 4 * V::lanes, V::addK(w[G & 7], K[G / 5]));
}

template <class V, std::size_t... G>
VELMORA_SHA1_INLINE void scheduleAll(const unsigned char* pa, const unsigned char* pb, Schedule<V>& out,
                                     std::index_sequence<G...>) {
    typename V::T w[8];
    (scheduleStep<V, static_cast<int>(G)>(w, pa, pb, out), ...);
}

// Round U of a group (lane U / 80, round U % 80); after every 4 x lanes rounds one step of
// the next group's schedule when there is a next group.
template <class V, bool Next, int U>
VELMORA_SHA1_INLINE void groupStep(std::uint32_t (&v)[5], std::uint32_t (&h)[5], const Schedule<V>& current,
                                   typename V::T (&w)[8], const unsigned char* pa, const unsigned char* pb,
                                   Schedule<V>& next) {
    constexpr int t = U % 80;
    constexpr int lane = U / 80;
    sha1_rounds::round<t>(v, current.wk[(t / 4) * 4 * V::lanes + lane * 4 + t % 4]);
    if constexpr (t == 79) {
        for (int i = 0; i < 5; ++i) {
            h[i] += v[i];
            v[i] = h[i];
        }
    }
    if constexpr (Next && U % (4 * V::lanes) == 4 * V::lanes - 1) {
        scheduleStep<V, U / (4 * V::lanes)>(w, pa, pb, next);
    }
}

template <class V, bool Next, std::size_t... U>
VELMORA_SHA1_INLINE void groupRounds(std::uint32_t (&v)[5], std::uint32_t (&h)[5], const Schedule<V>& current,
                                     const unsigned char* pa, const unsigned char* pb, Schedule<V>& next,
                                     std::index_sequence<U...>) {
    typename V::T w[8];
    (groupStep<V, Next, static_cast<int>(U)>(v, h, current, w, pa, pb, next), ...);
}

// Compresses `count` blocks at `data` into `state`.
template <class V>
VELMORA_SHA1_INLINE void compress(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    if (count == 0) return;
    constexpr std::size_t lanes = V::lanes;
    Schedule<V> schedules[2];
    std::uint32_t h[5] = {state[0], state[1], state[2], state[3], state[4]};
    std::uint32_t v[5] = {h[0], h[1], h[2], h[3], h[4]};

    // Lane b of a group reads block min(b, remaining - 1): a short last group repeats its
    // last block in the spare lanes and runs the rounds of the real ones only.
    auto lanePointer = [&](std::size_t first, std::size_t lane) {
        const std::size_t index = first + lane < count ? first + lane : count - 1;
        return data + 64 * index;
    };

    scheduleAll<V>(lanePointer(0, 0), lanePointer(0, lanes - 1), schedules[0], std::make_index_sequence<20>{});
    std::size_t first = 0;
    int current = 0;
    while (count - first > lanes) {
        const std::size_t next = first + lanes;
        groupRounds<V, true>(v, h, schedules[current], lanePointer(next, 0), lanePointer(next, lanes - 1),
                             schedules[current ^ 1], std::make_index_sequence<80 * V::lanes>{});
        first = next;
        current ^= 1;
    }
    // The last group: all lanes when it is full, else only the real blocks (lanes is 1 or 2,
    // so a short group has exactly one block).
    if (count - first == lanes) {
        groupRounds<V, false>(v, h, schedules[current], nullptr, nullptr, schedules[current ^ 1],
                              std::make_index_sequence<80 * V::lanes>{});
    } else {
        groupRounds<V, false>(v, h, schedules[current], nullptr, nullptr, schedules[current ^ 1],
                              std::make_index_sequence<80>{});
    }
    for (int i = 0; i < 5; ++i) state[i] = h[i];
}

}  // namespace sha1_simd
}  // namespace
