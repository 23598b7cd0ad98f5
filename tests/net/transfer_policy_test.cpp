// The deadline rules and the connection budget of an update, as tables.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "net/TransferPolicy.h"

namespace {

using namespace velmora::net;

// Checks three rules of an update's transfers: how long an attempt may take for its size, which
// failures count as lost connections, and when the whole update gives up. Rows of plain values go
// straight into the functions and no transfer is made. Times are passed in as milliseconds, so
// nothing waits. Only the budget keeps state between calls, which is why its rows are sequences of
// events and not single inputs.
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
    // The size part is bytes * 1000 / rate: 4096 bytes at 8192 per second add 500 ms to 30000. A
    // rate of 0 adds nothing and a negative floor counts as 0. The last row would overflow, so the
    // deadline is capped at half the 64-bit range.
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

// A status of 200 does not settle the matter: a timeout or a body cut short after it still counts.
// An error status on a completed transfer does not, since a server answered, nor do local causes
// such as a write error or an abort. The row with NoNetwork has code 0, so there the result alone
// decides.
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
    // The first three kinds feed the budget; Check asks it. Rows are filled by position, so a
    // Check gives 0 for bytes to reach its expected answer.
    enum Kind { Bytes, Success, Failure, Check } kind;
    std::int64_t atMs;
    std::uint64_t bytes = 0;  // Bytes
    bool exhausted = false;   // Check: the expected answer
};

// The events run in list order on one budget, and a time may step back: in a_trickle_adds_up a
// failure at 900 follows a check at 1700.
struct BudgetCase {
    const char* name;
    std::vector<Event> events;
};

TEST(TransferPolicy, TheBudgetRunsOutOnlyAfterAConnectionFailureAndTimeWithoutMovement) {
    TransferLimits limits;
    // Small numbers keep the rows readable: 1000 ms of silence, and 100 bytes to count as
    // movement.
    limits.unreachableAfterMs = 1000;
    limits.movingBytes = 100;
    // Silence is measured from the last movement or the start, not from the failure. In
    // a_trickle_is_no_movement, 30 + 30 + 30 stays below 100, so the budget ends at 1000. In
    // a_trickle_adds_up, 60 + 60 passes 100 at 800, which clears the earlier failure; after a new
    // failure it ends at 800 + 1000 = 1800.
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
        // Begins at time 0, and anew for each case, so no failure carries over.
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

} // namespace
