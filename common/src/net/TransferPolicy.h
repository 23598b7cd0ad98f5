// How long transfers may take, when an update's servers count as unreachable, and how many
// requests the queue keeps in flight to one server.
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
// Requests in flight (StreamLimits): six to a server that speaks HTTP/1.1 or whose protocol
// is not known yet, one connection each; up to maxStreams to a server that answered over
// HTTP/2, of which at most six are bulk (large or of unknown size), so that the large
// downloads share the link as they did over six connections and keep their deadlines. Over
// HTTP/2 the bulk requests are spread over a few connections and the small ones ride
// connections of their own (the small lane): on a connection that carries a large
// download, a small reply waits behind the megabytes the server has already written to its
// send buffer, several round trips on a slow link (a server near by gets no lane). maxStreams
// 6 (or less) is the queue of HTTP/1.1 only.
//
// Ownership: plain values. Threads: anywhere; a ConnectionBudget is not synchronised (its
// owner locks).
#pragma once

#include <cstdint>
#include <string>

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

// --- requests in flight ------------------------------------------------------------------

// Transfers to one HTTP/1.1 server at a time, each on its own connection: what a server
// sees of one queue, and the most connections the queue opens to any server.
constexpr int kHttp1Transfers = 6;
// A request that expects at most this many bytes is small: many of them fit in flight beside
// the bulk ones (the small downloads of a runtime tree are below it).
constexpr std::uint64_t kSmallTransferBytes = 64 * 1024;

// What the queue has learnt of a server (an origin: scheme, host and port).
enum class ServerProtocol { Unknown, Http1, Multiplexed };

struct StreamLimits {
    // Requests in flight to an HTTP/2 server (the build setting TESSELON_MAX_STREAMS); 6 or
    // less keeps every transfer on HTTP/1.1, six at a time, as before.
    int maxStreams = 48;
    // The HTTP/2 connections the bulk streams are spread over (the release manifest's among
    // them); the small lane has the rest of the six a server sees. More than one: a lost
    // packet stalls every stream of its connection, and a loss-based congestion control
    // halves the whole connection's rate for it.
    int connections = 4;
    // The small lane is opened to a server whose TCP connect (about one round trip) took
    // this long at least (microseconds; 0: always): nearer, a small reply waits little
    // behind a large one, and the lane's own connections would cost more than they save.
    std::int64_t smallLaneFromUs = 5'000;
};

// Whether transfers offer HTTP/2 (ALPN over TLS; plain HTTP stays HTTP/1.1).
bool offersHttp2(const StreamLimits& limits);
// The requests in flight to a server allowed in all, and of them the bulk ones.
int inFlightLimit(ServerProtocol protocol, const StreamLimits& limits);
int bulkInFlightLimit();
// A request of unknown size (0) or larger than kSmallTransferBytes.
bool isBulk(std::uint64_t expectedBytes);

// Requests of one server in flight: all of them and the bulk ones among them.
struct InFlight {
    int all = 0;
    int bulk = 0;
};
// Whether one more request (bulk or not) may start to a server with `inFlight` running.
bool mayStart(ServerProtocol protocol, InFlight inFlight, bool bulk, const StreamLimits& limits);

// The connections of each lane of an HTTP/2 server: the bulk one (connections, at most
// five) and the small one (the rest of six, at least one).
int bulkLaneConnections(const StreamLimits& limits);
int smallLaneConnections(const StreamLimits& limits);
// Whether a server that speaks HTTP/2 gets a small lane, by the connect time of its first
// connection (microseconds; libcurl's CURLINFO_CONNECT_TIME_T).
bool wantsSmallLane(std::int64_t connectUs, const StreamLimits& limits);
// Whether a request rides the small lane: a small one to a server known to speak HTTP/2
// that has one.
bool ridesSmallLane(ServerProtocol protocol, bool hasLane, bool bulk, const StreamLimits& limits);

// The streams one HTTP/2 connection may carry when the `n`-th request of its lane starts
// (n / connections, rounded up). Raised with the requests in flight, it sends each new
// stream to a connection of the lane with the fewest (libcurl takes the first connection
// below the limit), so that the first, largest downloads do not all share one connection.
long streamsPerConnection(int n, int connections);
// Connections the queue keeps open for later requests, over all servers (libcurl would keep
// only four per transfer running, and close and reopen connections when few run).
long cachedConnections(const StreamLimits& limits);

// The connections a warm-up opens to a server ahead of its requests: shared ones (any
// request may use them; over HTTP/2 the bulk lane) and ones of the small lane. A request
// is usually under way beside them (the release manifest) on a connection of its own.
struct WarmUps {
    int shared = 0;
    int smallLane = 0;
};
// When the warm-up is asked for: what the server is known to speak then (and whether it
// has a small lane).
WarmUps warmUpConnections(ServerProtocol known, bool hasLane, const StreamLimits& limits);
// Once a server warmed up while its protocol was unknown is found to speak `learnt`: the
// rest of its six (shared over HTTP/1.1, the small lane over HTTP/2), as far as `busy`
// (its requests in flight and warm-ups still running) leaves room; requests that already
// fill its connections open what they need themselves.
WarmUps laterWarmUps(ServerProtocol learnt, bool hasLane, int busy, const StreamLimits& limits);
// Limit of a warm-up transfer (a HEAD request); the connection stays when it ends.
constexpr std::int64_t kWarmUpTimeoutMs = 30'000;

// The protocol of a transfer from libcurl's CURLINFO_HTTP_VERSION (0: no answer: Unknown).
ServerProtocol protocolOf(long httpVersion);
// "scheme://host:port" of an http(s) URL, scheme and host in lower case, the port written
// out (80, 443 by default); empty for anything else. The key of what is learnt of a server.
std::string originOf(const std::string& url);

} // namespace velmora::net
