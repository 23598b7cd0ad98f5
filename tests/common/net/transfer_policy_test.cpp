// The deadline rules and the connection budget of an update, as tables.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "net/TransferPolicy.h"

namespace {

using namespace velmora::net;

TEST(TransferPolicy, ProductionLimits) {
    const TransferLimits limits;
    EXPECT_EQ(limits.productManifestMs, 20000);
    EXPECT_EQ(limits.attemptFloorMs, 30000);
    EXPECT_EQ(limits.slowestBytesPerSecond, 8192);
    EXPECT_EQ(limits.unreachableAfterMs, 90000);
    // A stalled transfer ends after 30 s without data; two rounds of them and the wait for
    // movement keep a hopeless update well within two minutes.
    EXPECT_LE(limits.unreachableAfterMs + 30000, 120000);
}

TEST(TransferPolicy, AttemptDeadlineIsTheFloorPlusTheSizeAtTheSlowestRate) {
    struct Case {
        std::uint64_t bytes;
        std::int64_t floorMs, rate;
        std::int64_t deadlineMs;
    } cases[] = {
        {0, 30000, 8192, 30000},
        {8192, 30000, 8192, 31000},
        {4096, 30000, 8192, 30500},
        {100u << 20, 30000, 8192, 30000 + 12800000},
        {1000, 250, 1000, 1250},
        {1000, 250, 0, 250},
        {1000, -5, 1000, 1000},
        {999, 0, std::numeric_limits<std::int64_t>::max(), 0},
        {std::numeric_limits<std::uint64_t>::max(), 30000, 1, std::numeric_limits<std::int64_t>::max() / 2},
    };
    for (const Case& c : cases) {
        TransferLimits limits;
        limits.attemptFloorMs = c.floorMs;
        limits.slowestBytesPerSecond = c.rate;
        EXPECT_EQ(attemptDeadlineMs(c.bytes, limits), c.deadlineMs) << c.bytes << " bytes, floor " << c.floorMs
                                                                    << ", rate " << c.rate;
    }
}

TEST(TransferPolicy, ConnectionFailuresAreThoseWhereNoServerAnswered) {
    struct Case {
        NetResult result;
        int code;
        int status;
        bool connection;
    } cases[] = {
        {NetResult::TimedOut, CURLE_OPERATION_TIMEDOUT, 200, true},
        {NetResult::DnsFailure, CURLE_COULDNT_RESOLVE_HOST, 0, true},
        {NetResult::NoNetwork, 0, -100, true},
        {NetResult::Failed, CURLE_COULDNT_CONNECT, 0, true},
        {NetResult::Failed, CURLE_PARTIAL_FILE, 200, true},
        {NetResult::Failed, CURLE_RECV_ERROR, 200, true},
        {NetResult::Failed, CURLE_GOT_NOTHING, 0, true},
        {NetResult::Failed, CURLE_SSL_CONNECT_ERROR, 0, true},
        {NetResult::Failed, CURLE_PEER_FAILED_VERIFICATION, 0, true},
        {NetResult::Failed, CURLE_OK, 404, false},
        {NetResult::Failed, CURLE_OK, 500, false},
        {NetResult::Failed, CURLE_WRITE_ERROR, 200, false},
        {NetResult::Failed, CURLE_TOO_MANY_REDIRECTS, 302, false},
        {NetResult::Failed, CURLE_RANGE_ERROR, 200, false},
        {NetResult::Aborted, CURLE_ABORTED_BY_CALLBACK, 200, false},
        {NetResult::Success, CURLE_OK, 200, false},
    };
    for (const Case& c : cases) {
        NetResponse response;
        response.result = c.result;
        response.transferCode = c.code;
        response.httpStatus = c.status;
        EXPECT_EQ(isConnectionFailure(response), c.connection)
            << "result " << static_cast<int>(c.result) << ", code " << c.code << ", status " << c.status;
    }
}

// One event of an update's transfers at a time in milliseconds.
struct Event {
    enum Kind { Bytes, Success, Failure, Check } kind;
    std::int64_t atMs;
    std::uint64_t bytes = 0;  // Bytes
    bool exhausted = false;   // Check: the expected answer
};

struct BudgetCase {
    const char* name;
    std::vector<Event> events;
};

TEST(TransferPolicy, TheBudgetRunsOutOnlyAfterAConnectionFailureAndTimeWithoutMovement) {
    TransferLimits limits;
    limits.unreachableAfterMs = 1000;
    limits.movingBytes = 100;
    const BudgetCase cases[] = {
        {"nothing_happens", {{Event::Check, 5000, 0, false}}},
        {"a_failure_then_silence", {{Event::Failure, 10}, {Event::Check, 999, 0, false}, {Event::Check, 1000, 0, true}}},
        {"silence_counts_from_the_start", {{Event::Failure, 900}, {Event::Check, 1000, 0, true}}},
        {"movement_clears_the_failures",
         {{Event::Failure, 10}, {Event::Bytes, 500, 100}, {Event::Check, 1400, 0, false}, {Event::Check, 5000, 0, false},
          {Event::Failure, 5000}, {Event::Check, 5000, 0, true}}},
        {"a_trickle_is_no_movement",
         {{Event::Bytes, 100, 30}, {Event::Failure, 200}, {Event::Bytes, 600, 30}, {Event::Bytes, 900, 30},
          {Event::Check, 1000, 0, true}}},
        {"a_trickle_adds_up",
         {{Event::Bytes, 100, 60}, {Event::Failure, 200}, {Event::Bytes, 800, 60}, {Event::Check, 1700, 0, false},
          {Event::Failure, 900}, {Event::Check, 1799, 0, false}, {Event::Check, 1800, 0, true}}},
        {"a_verified_transfer_is_movement",
         {{Event::Failure, 10}, {Event::Success, 900}, {Event::Check, 1500, 0, false}, {Event::Failure, 1600},
          {Event::Check, 1899, 0, false}, {Event::Check, 1900, 0, true}}},
    };
    for (const BudgetCase& c : cases) {
        ConnectionBudget budget(limits, 0);
        for (const Event& e : c.events) {
            switch (e.kind) {
            case Event::Bytes: budget.received(e.bytes, e.atMs); break;
            case Event::Success: budget.succeeded(e.atMs); break;
            case Event::Failure: budget.connectionFailed(e.atMs); break;
            case Event::Check: EXPECT_EQ(budget.exhausted(e.atMs), e.exhausted) << c.name << " at " << e.atMs; break;
            }
        }
    }
}

// --- requests in flight ------------------------------------------------------------------

const char* nameOf(ServerProtocol protocol) {
    switch (protocol) {
    case ServerProtocol::Unknown: return "unknown";
    case ServerProtocol::Http1: return "HTTP/1.1";
    case ServerProtocol::Multiplexed: return "HTTP/2";
    }
    return "?";
}

TEST(TransferPolicy, SixInFlightUnlessTheServerSpeaksHttp2AndTheRequestsAreSmall) {
    struct Case {
        int maxStreams;
        ServerProtocol protocol;
        InFlight inFlight;
        bool bulk;
        bool mayStart;
    } cases[] = {
        {48, ServerProtocol::Unknown, {5, 0}, false, true},
        {48, ServerProtocol::Unknown, {6, 0}, false, false},
        {48, ServerProtocol::Http1, {5, 5}, true, true},
        {48, ServerProtocol::Http1, {6, 0}, false, false},
        {48, ServerProtocol::Multiplexed, {6, 0}, false, true},
        {48, ServerProtocol::Multiplexed, {47, 6}, false, true},
        {48, ServerProtocol::Multiplexed, {48, 0}, false, false},
        {48, ServerProtocol::Multiplexed, {5, 5}, true, true},
        {48, ServerProtocol::Multiplexed, {6, 6}, true, false},
        {48, ServerProtocol::Multiplexed, {7, 6}, false, true},
        // Six streams: the queue of HTTP/1.1 only, whatever the server would speak.
        {6, ServerProtocol::Multiplexed, {5, 0}, false, true},
        {6, ServerProtocol::Multiplexed, {6, 0}, false, false},
        {1, ServerProtocol::Multiplexed, {5, 5}, true, true},
        {1, ServerProtocol::Multiplexed, {6, 0}, false, false},
        {100, ServerProtocol::Multiplexed, {99, 0}, false, true},
        {100, ServerProtocol::Multiplexed, {100, 0}, false, false},
    };
    for (const Case& c : cases) {
        StreamLimits limits;
        limits.maxStreams = c.maxStreams;
        EXPECT_EQ(mayStart(c.protocol, c.inFlight, c.bulk, limits), c.mayStart)
            << c.maxStreams << " streams, " << nameOf(c.protocol) << ", " << c.inFlight.all << " in flight ("
            << c.inFlight.bulk << " bulk), " << (c.bulk ? "bulk" : "small");
    }
    EXPECT_TRUE(offersHttp2(StreamLimits{}));
    EXPECT_EQ(StreamLimits{}.maxStreams, 48);
    EXPECT_FALSE(offersHttp2(StreamLimits{6, 4}));
    EXPECT_EQ(inFlightLimit(ServerProtocol::Multiplexed, StreamLimits{}), 48);
    EXPECT_EQ(inFlightLimit(ServerProtocol::Http1, StreamLimits{}), 6);
}

TEST(TransferPolicy, SmallRequestsAreThoseOfAKnownSizeUpTo64KiB) {
    const std::pair<std::uint64_t, bool> cases[] = {{0, true}, {1, false}, {65536, false}, {65537, true}, {1u << 30, true}};
    for (const auto& [bytes, bulk] : cases) EXPECT_EQ(isBulk(bytes), bulk) << bytes;
}

TEST(TransferPolicy, SmallRequestsToAnHttp2ServerRideALaneOfTheirOwn) {
    struct Case {
        int maxStreams;
        ServerProtocol protocol;
        bool hasLane;
        bool bulk;
        bool smallLane;
    } cases[] = {
        {48, ServerProtocol::Multiplexed, true, false, true},   {48, ServerProtocol::Multiplexed, true, true, false},
        {48, ServerProtocol::Multiplexed, false, false, false}, {48, ServerProtocol::Unknown, true, false, false},
        {48, ServerProtocol::Http1, true, false, false},        {6, ServerProtocol::Multiplexed, true, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ridesSmallLane(c.protocol, c.hasLane, c.bulk, StreamLimits{c.maxStreams, 4}), c.smallLane)
            << c.maxStreams << " streams, " << nameOf(c.protocol) << (c.hasLane ? " with" : " without")
            << " a lane, " << (c.bulk ? "bulk" : "small");

    // A server about a round trip of 5 ms or more away gets a lane; the loopback does not.
    const std::pair<std::int64_t, bool> connects[] = {{0, false}, {300, false}, {4'999, false}, {5'000, true}, {80'000, true}};
    for (const auto& [connectUs, lane] : connects) EXPECT_EQ(wantsSmallLane(connectUs, StreamLimits{}), lane) << connectUs << " us";
    EXPECT_TRUE(wantsSmallLane(0, StreamLimits{48, 4, 0}));
    EXPECT_FALSE(wantsSmallLane(80'000, StreamLimits{6, 4, 0})) << "HTTP/1.1 only";

    // The lanes of a server share its six connections; each has one at least.
    const std::pair<int, std::pair<int, int>> lanes[] = {
        {4, {4, 2}}, {1, {1, 5}}, {5, {5, 1}}, {6, {5, 1}}, {10, {5, 1}}, {0, {1, 5}},
    };
    for (const auto& [connections, split] : lanes) {
        EXPECT_EQ(bulkLaneConnections(StreamLimits{48, connections}), split.first) << connections << " connections";
        EXPECT_EQ(smallLaneConnections(StreamLimits{48, connections}), split.second) << connections << " connections";
    }
}

TEST(TransferPolicy, StreamsGoRoundTheConnectionsAndWarmUpsLeaveRoomForTheRequestBeside) {
    struct Streams {
        int n, connections;
        long perConnection;
    } streams[] = {
        {1, 4, 1}, {4, 4, 1}, {5, 4, 2}, {8, 4, 2}, {9, 4, 3}, {48, 4, 12}, {47, 4, 12}, {48, 3, 16},
        {7, 1, 7}, {3, 0, 3}, {48, 10, 5}, {0, 4, 1}, {42, 2, 21},
    };
    for (const Streams& c : streams)
        EXPECT_EQ(streamsPerConnection(c.n, c.connections), c.perConnection)
            << "stream " << c.n << " over " << c.connections << " connections";

    struct WarmUp {
        int maxStreams;
        ServerProtocol known;
        WarmUps first;  // when asked for
        WarmUps later;  // once the protocol is learnt (as `known`) after a warm-up of an unknown one,
                        // beside the request that went with the warm-up
    } warmUps[] = {
        {48, ServerProtocol::Unknown, {3, 0}, {0, 0}},
        {48, ServerProtocol::Multiplexed, {3, 2}, {0, 2}},  // with a lane (without: below)
        {48, ServerProtocol::Http1, {5, 0}, {2, 0}},
        {6, ServerProtocol::Unknown, {5, 0}, {0, 0}},
        {6, ServerProtocol::Multiplexed, {5, 0}, {0, 0}},
        {6, ServerProtocol::Http1, {5, 0}, {0, 0}},
    };
    for (const WarmUp& c : warmUps) {
        const StreamLimits limits{c.maxStreams, 4};
        const WarmUps first = warmUpConnections(c.known, true, limits);
        const WarmUps later = laterWarmUps(c.known, true, 1, limits);
        EXPECT_EQ(std::make_pair(first.shared, first.smallLane), std::make_pair(c.first.shared, c.first.smallLane))
            << c.maxStreams << " streams, " << nameOf(c.known) << ": warm-up (shared, small lane)";
        EXPECT_EQ(std::make_pair(later.shared, later.smallLane), std::make_pair(c.later.shared, c.later.smallLane))
            << c.maxStreams << " streams, learnt " << nameOf(c.known) << ": later warm-up (shared, small lane)";
    }
    // Later warm-ups fill what requests and warm-ups leave of a server's six, no more.
    struct Later {
        ServerProtocol learnt;
        int busy;
        WarmUps later;
    } laters[] = {
        {ServerProtocol::Http1, 3, {2, 0}},       {ServerProtocol::Http1, 5, {1, 0}},
        {ServerProtocol::Http1, 6, {0, 0}},       {ServerProtocol::Http1, 40, {0, 0}},
        {ServerProtocol::Multiplexed, 3, {0, 2}}, {ServerProtocol::Multiplexed, 5, {0, 1}},
        {ServerProtocol::Multiplexed, 9, {0, 0}}, {ServerProtocol::Http1, -1, {2, 0}},
    };
    for (const Later& c : laters) {
        const WarmUps later = laterWarmUps(c.learnt, true, c.busy, StreamLimits{});
        EXPECT_EQ(std::make_pair(later.shared, later.smallLane), std::make_pair(c.later.shared, c.later.smallLane))
            << nameOf(c.learnt) << ", " << c.busy << " busy: later warm-up (shared, small lane)";
    }
    // Without a lane an HTTP/2 server gets no more than its bulk connections.
    const WarmUps noLane = warmUpConnections(ServerProtocol::Multiplexed, false, StreamLimits{});
    EXPECT_EQ(std::make_pair(noLane.shared, noLane.smallLane), std::make_pair(3, 0));
    const WarmUps noLaneLater = laterWarmUps(ServerProtocol::Multiplexed, false, 3, StreamLimits{});
    EXPECT_EQ(std::make_pair(noLaneLater.shared, noLaneLater.smallLane), std::make_pair(0, 0));
    // A warm-up, the request beside it and what follows once the protocol is known fit
    // libcurl's limit per server, whatever the server speaks.
    for (ServerProtocol learnt : {ServerProtocol::Http1, ServerProtocol::Multiplexed}) {
        const WarmUps first = warmUpConnections(ServerProtocol::Unknown, false, StreamLimits{});
        const WarmUps later = laterWarmUps(learnt, true, 1 + first.shared, StreamLimits{});
        EXPECT_EQ(1 + first.shared + first.smallLane + later.shared + later.smallLane, kHttp1Transfers) << nameOf(learnt);
        const WarmUps known = warmUpConnections(learnt, true, StreamLimits{});
        EXPECT_EQ(1 + known.shared + known.smallLane, kHttp1Transfers) << nameOf(learnt);
    }
    EXPECT_GE(cachedConnections(StreamLimits{}), 2L * kHttp1Transfers);
}

TEST(TransferPolicy, TheProtocolOfATransferAndTheOriginOfAUrl) {
    EXPECT_EQ(protocolOf(CURL_HTTP_VERSION_NONE), ServerProtocol::Unknown);
    EXPECT_EQ(protocolOf(CURL_HTTP_VERSION_1_0), ServerProtocol::Http1);
    EXPECT_EQ(protocolOf(CURL_HTTP_VERSION_1_1), ServerProtocol::Http1);
    EXPECT_EQ(protocolOf(CURL_HTTP_VERSION_2_0), ServerProtocol::Multiplexed);
    EXPECT_EQ(protocolOf(CURL_HTTP_VERSION_3), ServerProtocol::Multiplexed);

    const std::pair<std::string, std::string> origins[] = {
        {"https://updates.example.com/objects/ab", "https://updates.example.com:443"},
        {"HTTPS://Updates.Example.COM/x", "https://updates.example.com:443"},
        {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080"},
        {"http://host", "http://host:80"},
        {"https://user:secret@host:8443/p", "https://host:8443"},
        {"https://[::1]:8443/p", "https://[::1]:8443"},
        {"https://[::1]/p", "https://[::1]:443"},
        {"https://host?q=1", "https://host:443"},
        {"ftp://host/file", ""},
        {"https://:443/", ""},
        {"https://host:44x/", ""},
        {"https://[::1/", ""},
        {"not a url", ""},
    };
    for (const auto& [url, origin] : origins) EXPECT_EQ(originOf(url), origin) << url;
}

} // namespace
