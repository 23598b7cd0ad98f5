// What the update engine reports beside its percentage: the step it is in and how much of
// that step is done, so that a window can show bytes, speed and time left.
//
// The engine calls the amount callback just before the percentage that goes with it, from
// the same thread (the network worker while a transfer runs, the caller's thread
// otherwise). The percentages themselves are unchanged by it.
//
// Ownership: plain values. Threads: see above; a receiver must accept calls from both.
#pragma once

#include <cstdint>
#include <functional>

enum class ProgressPhase : std::int32_t {
    Manifests,  // a release manifest arrives: bytes of that manifest
    Downloads,  // the contents arrive: bytes of all downloads of the update together
    Applying,   // the operations are applied: operations done of all of them
};

struct ProgressAmount {
    ProgressPhase phase = ProgressPhase::Manifests;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: not known (a manifest served without its length)
};

using AmountCallback = std::function<void(const ProgressAmount&)>;
