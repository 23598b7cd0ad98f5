/*
 * Decides how long an attempt may take, when a server counts as unreachable, and how many requests
 * and connections may run at once. It does no I/O and reads no clock: callers pass in times,
 * counts and the protocol learnt so far, and only ConnectionBudget remembers anything between
 * calls. The lane and warm-up functions divide one total, kHttp1Transfers, between bulk and small
 * connections, so a change to one of them has to keep that sum intact.
 */
#include "net/TransferPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace velmora::net {

// Adds the time the bytes need at the slowest accepted rate to the floor: 2500 bytes at 1000 per
// second with a floor of 10000 give 12500. Without a positive rate only the floor counts. The cap
// at half the range leaves room to add a clock reading.
std::int64_t attemptDeadlineMs(std::uint64_t bytes, const TransferLimits& limits) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 2;
    const std::int64_t floor = limits.attemptFloorMs > 0 ? limits.attemptFloorMs : 0;
    if (limits.slowestBytesPerSecond <= 0) return floor;
    const auto rate = static_cast<std::uint64_t>(limits.slowestBytesPerSecond);
    const std::uint64_t seconds = bytes / rate;
    if (seconds > static_cast<std::uint64_t>(most / 1000)) return most;
    // The remainder can be almost as large as the rate, so multiplying it by 1000 may exceed 64
    // bits.
    const auto rest = static_cast<std::uint64_t>(static_cast<unsigned __int128>(bytes % rate) * 1000 / rate);
    const auto scaled = static_cast<std::int64_t>(seconds * 1000 + rest);
    // Compared by subtraction because floor + scaled could overflow; a floor above the cap makes
    // the right side negative and also yields the cap.
    return scaled > most - floor ? most : floor + scaled;
}

// Failed alone is ambiguous, so the transfer code decides there: an HTTP 404 leaves it at CURLE_OK
// and gives false, because the server did answer.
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

// Small amounts add up: with movingBytes at 1000, two chunks of 600 count as movement on the
// second. Until then earlier failures stay on record.
void ConnectionBudget::received(std::uint64_t bytes, std::int64_t nowMs) {
    bytesSinceMove += bytes;
    if (bytesSinceMove >= movingBytes) moved(nowMs);
}

void ConnectionBudget::succeeded(std::int64_t nowMs) { moved(nowMs); }

// The time of last movement is left alone, so repeated failures cannot prolong the wait. The
// counter stops at its maximum, since wrapping to 0 would make exhausted forget them.
void ConnectionBudget::connectionFailed(std::int64_t) {
    if (failuresSinceMove < std::numeric_limits<std::uint32_t>::max()) ++failuresSinceMove;
}

// Silence alone is not enough; at least one failure since the last movement is needed. With a
// limit of 60000 and movement at 5000, it turns true at 65000.
bool ConnectionBudget::exhausted(std::int64_t nowMs) const {
    return failuresSinceMove > 0 && nowMs - lastMoveMs >= unreachableAfterMs;
}

// --- requests in flight ------------------------------------------------------------------

bool offersHttp2(const StreamLimits& limits) { return limits.maxStreams > kHttp1Transfers; }

// An unknown protocol gets the HTTP/1.1 limit until the server has shown that it multiplexes.
int inFlightLimit(ServerProtocol protocol, const StreamLimits& limits) {
    if (protocol == ServerProtocol::Multiplexed && offersHttp2(limits)) return limits.maxStreams;
    return kHttp1Transfers;
}

int bulkInFlightLimit() { return kHttp1Transfers; }

// An unknown size is treated as large; a size of exactly kSmallTransferBytes is still small.
bool isBulk(std::uint64_t expectedBytes) { return expectedBytes == 0 || expectedBytes > kSmallTransferBytes; }

// Bulk requests must pass both limits, so when their own is reached, small ones can still use the
// remaining places.
bool mayStart(ServerProtocol protocol, InFlight inFlight, bool bulk, const StreamLimits& limits) {
    if (inFlight.all >= inFlightLimit(protocol, limits)) return false;
    return !bulk || inFlight.bulk < bulkInFlightLimit();
}

// The clamp leaves each lane at least one connection, whatever the setting says.
int bulkLaneConnections(const StreamLimits& limits) { return std::clamp(limits.connections, 1, kHttp1Transfers - 1); }

int smallLaneConnections(const StreamLimits& limits) { return kHttp1Transfers - bulkLaneConnections(limits); }

bool wantsSmallLane(std::int64_t connectUs, const StreamLimits& limits) {
    return offersHttp2(limits) && connectUs >= limits.smallLaneFromUs;
}

bool ridesSmallLane(ServerProtocol protocol, bool hasLane, bool bulk, const StreamLimits& limits) {
    return hasLane && !bulk && protocol == ServerProtocol::Multiplexed && offersHttp2(limits);
}

// Division rounded up: 10 streams over 4 connections give 3 each. Zero or negative inputs still
// give at least 1.
long streamsPerConnection(int n, int connections) {
    connections = std::max(1, connections);
    return std::max(1, (n + connections - 1) / connections);
}

long cachedConnections(const StreamLimits&) {
    // The download server's connections, and as many again for the manifest server and the
    // error reports.
    return 2L * kHttp1Transfers + 4;
}

WarmUps warmUpConnections(ServerProtocol known, bool hasLane, const StreamLimits& limits) {
    if (!offersHttp2(limits) || known == ServerProtocol::Http1) return {kHttp1Transfers - 1, 0};
    // The request beside them has a bulk-lane connection (or, of unknown protocol, one that
    // becomes one).
    const int shared = bulkLaneConnections(limits) - 1;
    if (known == ServerProtocol::Multiplexed) return {shared, hasLane ? smallLaneConnections(limits) : 0};
    return {shared, 0};
}

// Tops up what was opened while the protocol was unknown. If kHttp1Transfers were 6 with 2 bulk
// connections, 1 was opened first, so learning HTTP/1.1 asks for 4 more; with 3 busy, room cuts
// that to 3. The small lane takes its share of the room first.
WarmUps laterWarmUps(ServerProtocol learnt, bool hasLane, int busy, const StreamLimits& limits) {
    if (!offersHttp2(limits)) return {};
    const int first = warmUpConnections(ServerProtocol::Unknown, false, limits).shared;
    WarmUps later;
    if (learnt == ServerProtocol::Http1) later.shared = kHttp1Transfers - 1 - first;
    if (learnt == ServerProtocol::Multiplexed && hasLane) later.smallLane = smallLaneConnections(limits);
    const int room = std::max(0, kHttp1Transfers - std::max(0, busy));
    later.smallLane = std::min(later.smallLane, room);
    later.shared = std::min(later.shared, room - later.smallLane);
    return later;
}

// libcurl reports NONE while no response has settled the version, so that must not be taken for
// HTTP/1.1.
ServerProtocol protocolOf(long httpVersion) {
    switch (httpVersion) {
    case CURL_HTTP_VERSION_NONE: return ServerProtocol::Unknown;
    case CURL_HTTP_VERSION_2_0:
    case CURL_HTTP_VERSION_3: return ServerProtocol::Multiplexed;
    default: return ServerProtocol::Http1;
    }
}

std::string originOf(const std::string& url) {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos) return {};
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return {};
    const std::size_t start = colon + 3;
    // The authority is cut off before '@' is searched, so an '@' in a path or query is not
    // mistaken for user information.
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority;
    std::string port;
    // An IPv6 address contains colons itself, so its port is looked for only after the bracket:
    // "[::1]:8080" splits into "[::1]" and "8080".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return {};
        host = authority.substr(0, close + 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {};
            port = rest.substr(1);
        }
    } else if (const std::size_t separator = authority.find(':'); separator != std::string::npos) {
        host = authority.substr(0, separator);
        port = authority.substr(separator + 1);
    }
    if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    return scheme + "://" + lower(host) + ":" + port;
}

} // namespace velmora::net
