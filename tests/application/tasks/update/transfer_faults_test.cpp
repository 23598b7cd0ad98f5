// Transfers that go wrong while an update runs: every transfer stalling, a trickling
// manifest, broken bytes, a cancel during a stall, a connection cut at 90%, and an install
// interrupted at 90% that the next run takes up where it stopped.
#include "application/tasks/FerryUpdate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <set>

#include "application/tasks/UpdateTasks.h"
#include "recording_window.h"
#include "update_fixture.h"
#include "utils/SHA1.h"

namespace {

using namespace std::chrono_literals;
using update_test::differences;
using update_test::PublishedRelease;
using update_test::UpdateFixture;
using velmora::test_support::range_mode;
using velmora::test_support::received_request;
using velmora::test_support::reply;

// Bytes that do not compress, so that the publishing tool serves them raw, as large as they are.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

class TransferFaults : public UpdateFixture {
protected:
    FerryOutcome outcome;
    std::string manifestPath;
    std::size_t contentBytes = 0;  // of the release last published

    // `count` files of `size` bytes each.
    PublishedRelease publishNoise(const std::string& name, int count, std::size_t size) {
        for (int i = 0; i < count; ++i) file(name, "f" + std::to_string(i), noise(size, static_cast<std::uint32_t>(i + 1)));
        const PublishedRelease published = publish(name);
        manifestPath = urlPath(published.manifestUrl);
        contentBytes = static_cast<std::size_t>(count) * size;
        return published;
    }
    bool run(const PublishedRelease& r, ProgressCallback progress = nullptr, CancelledCallback cancelled = nullptr,
             const FerryTransferOptions& options = {}) {
        ::testing::internal::CaptureStdout();
        const bool ok = ferryUpdate(fs, *queue,
                                    {.entries = {entryFor(r)}, .targetDir = tmp.path() / "target",
                                     .stagingDir = tmp.path() / "staging", .progress = std::move(progress),
                                     .cancelled = std::move(cancelled), .options = options, .outcome = &outcome});
        stdoutText = ::testing::internal::GetCapturedStdout();
        return ok;
    }
    bool isContent(const received_request& r) const { return r.path != manifestPath; }
    // Content requests from the `from`-th request on, and the body bytes sent for them.
    std::size_t contentRequestsSince(std::size_t from) const {
        std::size_t n = 0;
        const auto all = server->requests();
        for (std::size_t i = from; i < all.size(); ++i) n += isContent(all[i]);
        return n;
    }
    std::size_t contentBytesSince(std::size_t from) const {
        std::size_t bytes = 0;
        const auto all = server->requests();
        for (std::size_t i = from; i < all.size(); ++i)
            if (isContent(all[i])) bytes += all[i].bytes_sent;
        return bytes;
    }
    // Every content reply sends its headers and then nothing (until the server stops).
    void stallContents() {
        server->set_folder_fault([path = manifestPath](const received_request& r, reply& answer) {
            if (r.path == path) return;
            answer.piece_size = 1000;
            answer.piece_delay = 60s;
        });
    }
};

TEST_F(TransferFaults, ACancelWhileEveryTransferStallsEndsTheUpdateAtOnceWithNothingApplied) {
    const PublishedRelease r1 = publishNoise("r1", 8, 64 << 10);
    stallContents();
    UpdateEntry entry = entryFor(r1, "2");
    entry.versionFile = tmp.path() / "target" / ".version";
    update_test::RecordingWindow window;
    ::testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, [&] {
        return UpdateFerryComponent(fs, *queue, {entry}, "Java runtime", tmp.path() / "target",
                                    tmp.path() / "staging", window, {}, &outcome);
    });
    ASSERT_TRUE(server->wait_for_requests(7, 10s)) << "the manifest and six downloads";
    window.onCancel();
    // The stalled replies last a minute, and a stalled transfer would end after 30 s: only
    // aborting them ends the update this soon.
    const bool returned = done.wait_for(10s) == std::future_status::ready;
    if (!returned) server->stop();
    const bool ok = done.get();
    stdoutText = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(returned) << "the update went on after the cancel";
    EXPECT_FALSE(ok);
    EXPECT_EQ(outcome.failure, FerryFailure::Cancelled);
    EXPECT_TRUE(logged("User requested to abort ferry update during downloads"));
    EXPECT_FALSE(tmp.exists("target/.version")) << "no version file after a cancel";
    EXPECT_FALSE(tmp.exists("target/f0"));
    EXPECT_EQ(stdoutText, "");
    EXPECT_EQ(contentRequestsSince(0), 6u) << "the downloads still waiting were never started";
}

TEST_F(TransferFaults, TransfersThatAllStallEndTheUpdateAsUnreachableBeforeTheirRetriesRunOut) {
    const PublishedRelease r1 = publishNoise("r1", 8, 64 << 10);
    stallContents();
    FerryTransferOptions options;
    options.limits.attemptFloorMs = 400;
    options.limits.slowestBytesPerSecond = 1 << 30;
    options.limits.unreachableAfterMs = 1000;
    EXPECT_FALSE(run(r1, nullptr, nullptr, options));
    EXPECT_EQ(outcome.failure, FerryFailure::Unreachable);
    EXPECT_EQ(outcome.detail, "127.0.0.1");
    EXPECT_TRUE(logged("The server could not be reached, update will not proceed."));
    // Each download could make four attempts of 400 ms: the budget ends it after about two
    // rounds of six.
    EXPECT_LT(contentRequestsSince(0), 32u);
    EXPECT_FALSE(tmp.exists("target/f0"));
}

TEST_F(TransferFaults, FailureKindsOfTheUpdate) {
    struct Case {
        const char* name;
        bool manifest;  // the fault hits the release manifest, else every content
        std::function<void(reply&)> fault;
        FerryFailure failure;
    };
    const std::vector<Case> cases{
        {"a_trickling_manifest", true,
         [](reply& a) {
             a.piece_size = 10;
             a.piece_delay = 200ms;
         },
         FerryFailure::Unreachable},
        {"contents_cut_short", false, [](reply& a) { a.cut_after = a.body.size() / 2; }, FerryFailure::Unreachable},
        {"broken_contents", false, [](reply& a) { a.body[0] = static_cast<char>(a.body[0] ^ 1); },
         FerryFailure::Verification},
        {"contents_not_found", false, [](reply& a) { a.status = 404; }, FerryFailure::Other},
    };
    const PublishedRelease r1 = publishNoise("r1", 2, 1000);
    FerryTransferOptions options;
    options.limits.attemptFloorMs = 300;
    options.limits.slowestBytesPerSecond = 1 << 30;
    for (const Case& c : cases) {
        server->set_folder_fault([&c, path = manifestPath](const received_request& r, reply& answer) {
            if ((r.path == path) == c.manifest) c.fault(answer);
        });
        EXPECT_FALSE(run(r1, nullptr, nullptr, options)) << c.name;
        EXPECT_EQ(static_cast<int>(outcome.failure), static_cast<int>(c.failure)) << c.name;
    }
}

// A cancel at 90% of the bytes (as a kill would leave it: partial staged files), then a
// second run against a server that answers ranges as the mode says.
class Interrupted : public TransferFaults, public ::testing::WithParamInterface<range_mode> {};

TEST_P(Interrupted, AnInstallStoppedAtNinetyPercentIsTakenUpAndEndsAsIfUninterrupted) {
    const PublishedRelease r1 = publishNoise("r1", 6, 1 << 20);
    server->set_folder_fault([path = manifestPath](const received_request& r, reply& answer) {
        if (r.path == path) return;
        answer.piece_size = 32 << 10;  // 1 MiB in about 1.3 s: the cancel comes well before the end
        answer.piece_delay = 40ms;
    });
    std::atomic<bool> ninety{false};
    EXPECT_FALSE(run(r1, [&](double p) { ninety = ninety || p >= 5 + 80 * 0.9; }, [&] { return ninety.load(); }));
    ASSERT_EQ(outcome.failure, FerryFailure::Cancelled);
    const std::size_t first = contentBytesSince(0);
    EXPECT_GE(first, contentBytes * 85 / 100) << "the first run stopped too early to tell";

    server->set_folder_fault(nullptr);
    server->set_range_mode(GetParam());
    const std::size_t seen = server->requests().size();
    EXPECT_TRUE(run(r1));
    EXPECT_EQ(differences(release("r1"), target()), "");
    const std::size_t again = contentBytesSince(seen);
    std::cout << "the second run transferred " << again << " of " << contentBytes << " content bytes ("
              << 100.0 * static_cast<double>(again) / static_cast<double>(contentBytes) << "%)\n";
    if (GetParam() == range_mode::honour) {
        EXPECT_LE(again, contentBytes * 15 / 100) << "the verified parts were downloaded again";
        EXPECT_TRUE(logged("Continuing the download of ")) << "the partial downloads were continued";
    } else {
        // The partial downloads start afresh, once each.
        EXPECT_LE(contentRequestsSince(seen), 12u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, Interrupted,
                         ::testing::Values(range_mode::honour, range_mode::ignore, range_mode::misplace),
                         [](const auto& info) {
                             switch (info.param) {
                             case range_mode::honour: return std::string("ranges_honoured");
                             case range_mode::ignore: return std::string("ranges_ignored");
                             case range_mode::misplace: return std::string("ranges_misplaced");
                             }
                             return std::string("unknown");
                         });

// The first reply of every content is cut at 90%: the retry continues after what arrived.
class CutAtNinety : public TransferFaults, public ::testing::WithParamInterface<range_mode> {};

TEST_P(CutAtNinety, TheRetryContinuesAfterWhatArrived) {
    const PublishedRelease r1 = publishNoise("r1", 4, 1 << 20);
    auto cut = std::make_shared<std::set<std::string>>();  // touched under the server's lock
    server->set_folder_fault([cut, path = manifestPath](const received_request& r, reply& answer) {
        if (r.path == path || !cut->insert(r.path).second) return;
        answer.cut_after = answer.body.size() * 9 / 10;
    });
    server->set_range_mode(GetParam());
    EXPECT_TRUE(run(r1));
    EXPECT_EQ(differences(release("r1"), target()), "");
    // For each content the cut attempt and the continuation; where ranges are ignored, the
    // refused continuation and an attempt from the first byte.
    EXPECT_EQ(contentRequestsSince(0), GetParam() == range_mode::honour ? 8u : 12u);
    if (GetParam() == range_mode::honour) {
        EXPECT_LE(contentBytesSince(0), contentBytes * 115 / 100);
        for (const auto& r : server->requests()) {
            if (isContent(r) && r.has_header("Range")) {
                EXPECT_NE(r.header("Range"), "bytes=0-");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, CutAtNinety, ::testing::Values(range_mode::honour, range_mode::ignore),
                         [](const auto& info) {
                             return std::string(info.param == range_mode::honour ? "ranges_honoured" : "ranges_ignored");
                         });

TEST_F(TransferFaults, AStagedDownloadIsUsedOnlyOnceVerifiedAndNeverThroughALink) {
    const PublishedRelease r1 = publishNoise("r1", 3, 5000);
    const std::string a = noise(5000, 1), b = noise(5000, 2), c = noise(5000, 3);
    tmp.write("staging/" + SHA1::from_string(a), a);
    std::string wrong = b;
    wrong[10] ^= 1;
    tmp.write("staging/" + SHA1::from_string(b), wrong);
    tmp.write("elsewhere", c);
    tmp.symlink("staging/" + SHA1::from_string(c), tmp.str("elsewhere"));
    EXPECT_TRUE(run(r1));
    EXPECT_EQ(differences(release("r1"), target()), "");
    std::set<std::string> fetched;
    for (const auto& r : server->requests())
        if (isContent(r)) fetched.insert(r.path);
    EXPECT_EQ(fetched, (std::set<std::string>{contentPath("r1", "f1"), contentPath("r1", "f2")}))
        << "only the verified one was used without a transfer";
    EXPECT_EQ(tmp.read("elsewhere"), c);
}

} // namespace
