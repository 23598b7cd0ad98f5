/*
 * Keeps the accounts of an update's transfers and supplies the waits around them. Transfer
 * callbacks feed byte counts to Downloads::report, which adjusts running sums, passes growth on to
 * TransferWatch and turns the sums into progress. TransferWatch combines a connection budget with
 * a tally per transfer id under one mutex, so a waiting caller can give up early and later learn
 * why transfers failed. The waits poll for a cancel and that budget. Staged files are inspected
 * before anything is queued, and Downloads::abortAndWait ends whatever is still outstanding.
 */
#include "application/tasks/FerryTransfers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "utils/AvailableCores.h"

namespace fs_ns = velmora::filesystem;
using velmora::net::NetQueue;
using velmora::net::NetRequest;

namespace {

// The budget's start and its later events must all use this one clock. It is monotonic, so a
// change of the system time cannot lengthen or shorten the budget.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// --- TransferWatch ------------------------------------------------------------------------

TransferWatch::TransferWatch(const velmora::net::TransferLimits& limits) : budget(limits, steadyMs()) {}

void TransferWatch::received(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    budget.received(bytes, steadyMs());
}

void TransferWatch::resume() {
    std::lock_guard<std::mutex> lock(mutex);
    budget.succeeded(steadyMs());
}

void TransferWatch::ended(int id, AttemptEnd end) {
    std::lock_guard<std::mutex> lock(mutex);
    // Creates an all-zero tally on first use, even for a verified attempt; failureOf therefore has
    // to look at the counts and not just at whether an entry exists.
    Tally& tally = tallies[id];
    switch (end) {
    case AttemptEnd::Verified: budget.succeeded(steadyMs()); break;
    case AttemptEnd::Unreachable:
        budget.connectionFailed(steadyMs());
        ++tally.unreachable;
        break;
    // A broken or refused attempt leaves the budget alone: it is neither a connection failure nor
    // a success.
    case AttemptEnd::Broken: ++tally.broken; break;
    case AttemptEnd::Refused:
    case AttemptEnd::Aborted: ++tally.other; break;
    }
}

bool TransferWatch::unreachable() const {
    std::lock_guard<std::mutex> lock(mutex);
    return budget.exhausted(steadyMs());
}

// Each flag starts true and is cleared by the first count of another kind. With tallies of 2
// unreachable for one id and 1 broken for another, both flags end false and the answer is Other.
FerryFailure TransferWatch::failureOf(const std::vector<int>& ids) const {
    std::lock_guard<std::mutex> lock(mutex);
    bool unreachableOnly = true;
    bool brokenOnly = true;
    bool any = false;
    for (int id : ids) {
        auto found = tallies.find(id);
        if (found == tallies.end()) continue;
        const Tally& t = found->second;
        any = any || t.unreachable + t.broken + t.other > 0;
        unreachableOnly = unreachableOnly && t.broken == 0 && t.other == 0;
        brokenOnly = brokenOnly && t.unreachable == 0 && t.other == 0;
    }
    // Without a counted failure both flags are still true, and the next line would wrongly answer
    // Unreachable.
    if (!any) return FerryFailure::Other;
    if (unreachableOnly) return FerryFailure::Unreachable;
    if (brokenOnly) return FerryFailure::Verification;
    return FerryFailure::Other;
}

// --- waits and deadlines ------------------------------------------------------------------

WaitEnd waitFor(const std::shared_future<void>& done, const CancelledCallback& cancelled, const TransferWatch* watch) {
    for (;;) {
        // Asked before the future is looked at, so a cancel wins even over a transfer that has
        // already completed.
        if (cancelled()) return WaitEnd::Cancelled;
        if (watch && watch->unreachable()) return WaitEnd::Unreachable;
        if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return WaitEnd::Completed;
    }
}

WaitEnd queueAndWait(NetQueue& queue, const std::shared_ptr<NetRequest>& request, const CancelledCallback& cancelled,
                     const TransferWatch* watch) {
    // The future is taken before queueing, and a promise gives its future only once, so the same
    // request cannot be passed here twice.
    const std::shared_future<void> done = request->completion.get_future().share();
    queue.queue_action(request);
    const WaitEnd end = waitFor(done, cancelled, watch);
    if (end != WaitEnd::Completed) {
        queue.abort(*request);
        // The handler may refer to the caller's locals, such as the manifest body, so returning
        // before completion would leave it with dangling references.
        done.wait();
    }
    return end;
}

void warmUpDownloadServers(NetQueue& queue, const ferry::release& wanted) {
    std::set<std::string> origins;
    for (const auto& [sha1, sources] : wanted.sources) {
        for (const ferry::source_entry& source : sources) {
            if (source.kind != ferry::source_kind::Download) continue;
            // insert().second is true only for the first URL of an origin, so many files on one
            // server cause a single warm-up.
            if (origins.insert(velmora::net::originOf(source.url)).second) queue.warmUp(source.url);
        }
    }
}

std::int64_t attemptTimeout(std::uint64_t bytes, const FerryTransferOptions& options) {
    return options.timeoutMs != 0 ? options.timeoutMs : velmora::net::attemptDeadlineMs(bytes, options.limits);
}

// --- Downloads ----------------------------------------------------------------------------

void Downloads::report(int id, long long current, long long total) {
    if (id < 0 || static_cast<std::size_t>(id) >= records.size()) return;
    Record& record = records[static_cast<std::size_t>(id)];
    // A transfer that does not know its size yet (0: libcurl before the headers are in)
    // keeps the size the solution expects; counting it as 0 would run the bar ahead while
    // the others arrive and hold it there once that transfer begins.
    if (total <= 0) total = record.expected;
    current = std::clamp(current, 0LL, total);
    // Only the difference goes into the sum, which avoids adding up all records on each callback.
    // If a retry drops a record from 300 bytes to 0, receivedSum falls by 300 and the watch hears
    // nothing, as it is told of growth only.
    if (current != record.received) {
        if (watch && current > record.received) watch->received(static_cast<std::uint64_t>(current - record.received));
        receivedSum += current - record.received;
        record.received = current;
    }
    if (total != record.expected) {
        expectedSum += total - record.expected;
        record.expected = total;
    }
    if (expectedSum <= 0) return;
    if (amount)
        amount({ProgressPhase::Downloads, static_cast<std::uint64_t>(receivedSum), static_cast<std::uint64_t>(expectedSum)});
    // Downloads fill the bar from 5 to 85: 50 of 200 bytes gives q = 0.25 and progress 25.
    // Applying continues from 85.
    const double q = static_cast<double>(receivedSum) / static_cast<double>(expectedSum);
    progress(q > 0 ? 80 * q + 5 : 5);
}

void Downloads::abortAndWait() {
    // Makes repeated calls harmless: PreDecoder's destructor calls this first, then the destructor
    // of Downloads does.
    if (!queued) return;
    // Every request is marked before the queue hears of the first abort: a place that an
    // aborted transfer frees is not given to a request that is about to be aborted too.
    std::vector<NetRequest*> outstanding;
    for (Record& record : records) {
        if (record.done.valid() && record.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            record.request->abortRequested = 1;
            outstanding.push_back(record.request.get());
        }
    }
    for (NetRequest* request : outstanding) queue->abort(*request);
    for (Record& record : records)
        if (record.done.valid()) record.done.wait();
    queued = false;
}

// --- the staging folder -------------------------------------------------------------------

// A fresh staging folder costs one failed stat per download.
std::vector<StagedDownload> inspectStagedDownloads(const fs_ns::base_filesystem& fs,
                                                   const std::vector<ferry::download_operation>& operations) {
    std::vector<StagedDownload> found(operations.size());
    std::vector<std::size_t> present;
    for (std::size_t k = 0; k < operations.size(); ++k) {
        std::error_code ec;
        // The link itself is examined, not what it points to, so a symbolic link at the target is
        // not taken for a staged download.
        if (fs.symlink_status(operations[k].target, ec).type == fs_ns::file_type::regular && !ec) present.push_back(k);
    }
    if (present.empty()) return found;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // fetch_add hands each index to one thread, and found already has its full size, so the
        // threads write to separate elements and need no lock.
        for (std::size_t i; (i = next.fetch_add(1)) < present.size();)
            found[present[i]] = inspectStaged(fs, operations[present[i]]);
    };
    std::vector<std::thread> workers;
    const std::size_t threads = std::min<std::size_t>(present.size(), util::threadsWithinCores(4));
    // Counts from 1 because the calling thread is one of the workers: for a limit of 3, two
    // threads are started.
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads; the calling thread works too
        }
    }
    work();
    for (std::thread& worker : workers) worker.join();
    return found;
}
