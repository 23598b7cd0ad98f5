#include "net/TransferPolicy.h"

#include <curl/curl.h>

#include <limits>

namespace velmora::net {

std::int64_t attemptDeadlineMs(std::uint64_t bytes, const TransferLimits& limits) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 2;
    const std::int64_t floor = limits.attemptFloorMs > 0 ? limits.attemptFloorMs : 0;
    if (limits.slowestBytesPerSecond <= 0) return floor;
    const auto rate = static_cast<std::uint64_t>(limits.slowestBytesPerSecond);
    const std::uint64_t seconds = bytes / rate;
    if (seconds > static_cast<std::uint64_t>(most / 1000)) return most;
    const auto rest = static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes % rate) * 1000 / rate);
    const auto scaled = static_cast<std::int64_t>(seconds * 1000 + rest);
    return scaled > most - floor ? most : floor + scaled;
}

bool isConnectionFailure(const NetResponse& response) {
    switch (response.result) {
    case NetResult::TimedOut:
    case NetResult::DnsFailure:
    case NetResult::NoNetwork:
        return true;
    case NetResult::Failed:
        break;
    default:
        return false;
    }
    switch (response.transferCode) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

ConnectionBudget::ConnectionBudget(const TransferLimits& limits, std::int64_t startMs)
    : unreachableAfterMs(limits.unreachableAfterMs), movingBytes(limits.movingBytes), lastMoveMs(startMs) {}

void ConnectionBudget::moved(std::int64_t nowMs) {
    lastMoveMs = nowMs;
    bytesSinceMove = 0;
    failuresSinceMove = 0;
}

void ConnectionBudget::received(std::uint64_t bytes, std::int64_t nowMs) {
    bytesSinceMove += bytes;
    if (bytesSinceMove >= movingBytes) moved(nowMs);
}

void ConnectionBudget::succeeded(std::int64_t nowMs) { moved(nowMs); }

void ConnectionBudget::connectionFailed(std::int64_t) {
    if (failuresSinceMove < std::numeric_limits<std::uint32_t>::max()) ++failuresSinceMove;
}

bool ConnectionBudget::exhausted(std::int64_t nowMs) const {
    return failuresSinceMove > 0 && nowMs - lastMoveMs >= unreachableAfterMs;
}

} // namespace velmora::net
