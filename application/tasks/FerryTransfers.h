// The update engine's side of its transfers: the download bookkeeping of one update, the
// watch over what its transfers do (the connection budget of net/TransferPolicy.h and how
// each transfer's attempts ended), waits that wake up for a cancel, the deadline of an
// attempt, and what an earlier run left in the staging folder. Private to
// application/tasks/FerryUpdate.cpp.
//
// Ownership: plain values and objects local to one ferryUpdate or ferryGetSingleFile call;
// the queue, callbacks and filesystem belong to the caller.
// Threads: TransferWatch is fed on the network worker and read by the waiting caller (it
// locks); Downloads is written by the worker through report() while the caller waits;
// waitFor and queueAndWait run on the caller's thread, which alone calls `cancelled`.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "application/tasks/FerryDownload.h"
#include "application/tasks/FerryUpdate.h"
#include "net/NetQueue.h"
#include "net/TransferPolicy.h"

// What the transfers of one update did: its connection budget, and how each transfer's
// attempts ended (by transfer id: downloads 0 to n-1, release manifests negative), to say
// why the update failed.
class TransferWatch {
public:
    explicit TransferWatch(const velmora::net::TransferLimits& limits);

    void received(std::uint64_t bytes);
    // Transfers start again after a pause of this side's own (the inspection of the
    // installed folder): the time without movement counts from now.
    void resume();
    void ended(int id, AttemptEnd end);
    // The transfers keep failing at the connection level and nothing moves.
    bool unreachable() const;
    // Why the transfers `ids` failed: Unreachable when every failed attempt of theirs failed
    // at the connection level, Verification when every one failed its checks, else Other.
    FerryFailure failureOf(const std::vector<int>& ids) const;

private:
    struct Tally {
        int unreachable = 0;
        int broken = 0;
        int other = 0;
    };
    mutable std::mutex mutex;
    velmora::net::ConnectionBudget budget;
    std::map<int, Tally> tallies;
};

// How a wait for a transfer ended.
enum class WaitEnd { Completed, Cancelled, Unreachable };

// Waits for `done`, asking `cancelled` (and the watch, when given) first and then every
// 50 ms.
WaitEnd waitFor(const std::shared_future<void>& done, const CancelledCallback& cancelled, const TransferWatch* watch);

// Queues the request and waits until it has completed; a cancel or an exhausted budget
// aborts it first (it has completed when this returns, whatever the answer).
WaitEnd queueAndWait(velmora::net::NetQueue& queue, const std::shared_ptr<velmora::net::NetRequest>& request,
                     const CancelledCallback& cancelled, const TransferWatch* watch);

// Asks the queue to connect to the servers that `wanted`'s contents are downloaded from
// (NetQueue::warmUp), while the installed folder is inspected.
void warmUpDownloadServers(velmora::net::NetQueue& queue, const ferry::release& wanted);

// The deadline of each attempt at `bytes`: the options' fixed limit, else the scaled one.
std::int64_t attemptTimeout(std::uint64_t bytes, const FerryTransferOptions& options);

// The download bookkeeping of one ferryUpdate call: for each download of the solution, in
// its order, the request, the bytes received and expected; their sums. Every request has
// completed before it is destroyed (abortAndWait).
struct Downloads {
    struct Record {
        std::shared_ptr<velmora::net::NetRequest> request;
        std::shared_future<void> done;
        std::int64_t received = 0;
        std::int64_t expected = 0;
        bool reused = false;  // verified in the staging folder: never queued
    };
    std::vector<Record> records;
    std::int64_t receivedSum = 0;
    std::int64_t expectedSum = 0;
    ProgressCallback progress;
    AmountCallback amount;  // told the bytes before each percentage, when set
    velmora::net::NetQueue* queue = nullptr;
    TransferWatch* watch = nullptr;  // told of the bytes received, when set
    bool queued = false;

    Downloads() = default;
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;
    ~Downloads() { abortAndWait(); }

    // The aggregate progress callback of every download handler: progress(80 q + 5) with q
    // the received share of the expected bytes (progress(5) while nothing arrived), after
    // amount with both sums. A total of 0 (not known yet) keeps the record's expected size.
    void report(int id, long long current, long long total);
    // Aborts every request that has not completed and waits for all completions, so that no
    // handler or progress callback runs once the call has returned.
    void abortAndWait();
};

// What the staging folder holds for each download (inspectStaged), the files that exist
// hashed on a few threads.
std::vector<StagedDownload> inspectStagedDownloads(const velmora::filesystem::base_filesystem& fs,
                                                   const std::vector<ferry::download_operation>& operations);
