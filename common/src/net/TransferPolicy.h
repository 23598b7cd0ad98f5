// How long transfers may take, and when an update's servers count as unreachable.
//
// Pure rules on numbers, apart from the mechanics that apply them: the start's product-
// manifest request and the update engine (application/tasks/FerryUpdate.cpp) put the
// deadlines into NetRequest::timeoutMs and feed a ConnectionBudget with what their
// transfers do; the queue only carries the values.
//
//   product manifest   one attempt of productManifestMs at most; after it the start goes on
//                      with what is installed
//   one attempt        attemptFloorMs + its size at slowestBytesPerSecond (a release
//                      manifest whose size is not known counts as kUnknownManifestSize)
//   an update          gives up once its transfers have failed at the connection level and
//                      it has moved less than movingBytes for unreachableAfterMs
//
// The production values are the defaults of TransferLimits; nothing a player sets changes
// them. Tests hand in their own.
//
// Ownership: plain values. Threads: anywhere; a ConnectionBudget is not synchronised (its
// owner locks).
#pragma once

#include <cstdint>

#include "net/NetRequest.h"

namespace velmora::net {

struct TransferLimits {
    std::int64_t productManifestMs = 20'000;
    std::int64_t attemptFloorMs = 30'000;
    // The slowest rate a download is waited for: far below any usable connection, so that
    // only a server that trickles is cut off.
    std::int64_t slowestBytesPerSecond = 8 * 1024;
    std::int64_t unreachableAfterMs = 90'000;
    std::uint64_t movingBytes = 64 * 1024;
};

// A release manifest of a large tree is well below this.
constexpr std::uint64_t kUnknownManifestSize = 1u << 20;

// The deadline of one attempt at `bytes`: the floor plus the bytes at the slowest rate
// (saturating; a rate of 0 or less gives the floor alone).
std::int64_t attemptDeadlineMs(std::uint64_t bytes, const TransferLimits& limits);

// Whether an attempt ended because the server could not be reached or the connection gave
// out (no answer, refused, reset, cut short, timed out, no name, no network, a TLS
// handshake or certificate that failed), rather than because the server answered.
bool isConnectionFailure(const NetResponse& response);

// The connection budget of one update. Times are milliseconds of one steady clock.
class ConnectionBudget {
public:
    ConnectionBudget(const TransferLimits& limits, std::int64_t startMs);

    // Body bytes arrived; every movingBytes of them count as movement.
    void received(std::uint64_t bytes, std::int64_t nowMs);
    // A transfer completed and was verified: movement.
    void succeeded(std::int64_t nowMs);
    void connectionFailed(std::int64_t nowMs);
    // A connection failure since the last movement, and no movement for unreachableAfterMs.
    bool exhausted(std::int64_t nowMs) const;

private:
    void moved(std::int64_t nowMs);

    std::int64_t unreachableAfterMs;
    std::uint64_t movingBytes;
    std::int64_t lastMoveMs;
    std::uint64_t bytesSinceMove = 0;
    std::uint32_t failuresSinceMove = 0;
};

} // namespace velmora::net
