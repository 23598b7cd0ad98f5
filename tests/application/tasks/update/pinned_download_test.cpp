// Downloads a signed release pins by SHA-256 as well as SHA-1: the handlers driven attempt
// by attempt, the staged files an earlier run left, and the resume points of both.
#include "application/tasks/FerryDownload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"
#include "test_support/temp_dir.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace {

using velmora::net::FinishResult;
using velmora::net::NetRequest;
using velmora::net::NetResult;

// Large enough to be stored on the helper thread and to be resumed.
std::string content() {
    std::string text;
    // The 32-bit product wraps around, which gives the same varied digits in each run, so the
    // pieces of the body differ from one another. A round adds at most eleven characters, ten
    // digits and a semicolon, so the text ends between 614400 and 614410 bytes.
    for (std::uint32_t i = 0; text.size() < (600u << 10); ++i) text += std::to_string(i * 2246822519u) + ";";
    return text;
}

// Drives the handlers directly, without a server or a queue: attempt() plays the transfer's part
// and hands over the bytes, then the outcome. The SHA-1 given is the right one throughout, so a
// refusal here comes from the pinned SHA-256.
class PinnedDownload : public velmora::test_support::temp_dir_test {
protected:
    velmora::filesystem::posix_filesystem fs;
    NetRequest request{"https://127.0.0.1/x"};
    // Must stay above the digests: members are initialised in the order they are declared, and the
    // three below are computed from it.
    const std::string body = content();
    const std::string sha1 = SHA1::from_string(body);
    const std::string sha256 = SHA256::from_string(body);
    // A well-formed digest of other bytes, so it is refused by comparison and not for its form.
    const std::string otherSha256 = SHA256::from_string(body + "x");
    std::mutex mutex;
    std::vector<std::string> warnings;

    void SetUp() override {
        // The handler captures the fixture, so it must not be called once the fixture is gone. It
        // copies the line because the view belongs to the caller.
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex);
            if (line.rfind("[Warning: ", 0) == 0) warnings.emplace_back(line);
        });
    }
    void TearDown() override { logging::testhooks::restart(); }

    // One attempt: `text` in 64 KiB pieces from `from` on, then the transfer's outcome.
    FinishResult attempt(velmora::net::NetHandler& handler, const std::string& text, std::size_t from = 0,
                         NetResult result = NetResult::Success, int code = 0) {
        // The same request serves attempt after attempt; clearing it keeps an earlier range header
        // or result out of this one.
        request.response = {};
        // The range's last byte is inclusive, hence the size less one: 600000 bytes continued from
        // 400000 give "bytes 400000-599999/600000".
        if (from > 0)
            request.response.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                              std::to_string(text.size() - 1) + "/" +
                                                              std::to_string(text.size())}};
        for (std::size_t at = from; at < text.size(); at += 65536) {
            const std::string piece = text.substr(at, 65536);
            // A refused write ends the transfer and replaces the result the caller asked for, but
            // finish() still runs, since it is the handler that chooses between a retry and
            // failure.
            if (handler.write(&request, piece.data(), piece.size()) != 0) {
                result = NetResult::Failed;
                break;
            }
        }
        request.response.result = result;
        request.response.transferCode = code;
        return handler.finish(&request);
    }
    // Raw bytes are stored as they arrive, so one SHA-1 serves for both the download and the
    // staged file.
    ferry::download_operation operation(const std::string& pinned) const {
        ferry::download_operation op;
        op.compression = ferry::CompressionType::Raw;
        op.sha1 = op.source_sha1 = sha1;
        op.size = body.size();
        op.url = "https://127.0.0.1/x";
        op.target = tmp / "staged";
        op.source_sha256 = pinned;
        return op;
    }
    std::size_t refusals() {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        // Each match adds one. The count covers all warnings gathered so far, so a test with two
        // rounds clears them or expects the earlier ones too.
        for (const std::string& line : warnings) n += line.find("is not the signed one (SHA-256 ") != std::string::npos;
        return n;
    }
};

TEST_F(PinnedDownload, BytesWithTheSha1ButAnotherSha256FailLikeASha1MismatchOnEveryAttempt) {
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "stored on the helper thread" : "stored on the worker");
        // Lets the second storage mode count its own four refusals instead of reaching eight.
        warnings.clear();
        FerryDownloadHandler handler(fs, sha1, tmp / "staged", 0, nullptr, false, body.size());
        handler.setBackgroundStorage(background);
        handler.pinSha256(otherSha256);
        std::vector<AttemptEnd> ends;
        handler.setAttemptObserver([&](int, AttemptEnd end) { ends.push_back(end); });
        // kMaxRetries is 3 here: three attempts ask for a retry and the fourth fails for good,
        // which makes the four ends and four warnings below.
        for (int i = 0; i < FerryDownloadHandler::kMaxRetries; ++i) EXPECT_EQ(attempt(handler, body), FinishResult::Retry);
        EXPECT_EQ(attempt(handler, body), FinishResult::Failed);
        EXPECT_EQ(ends, std::vector<AttemptEnd>(4, AttemptEnd::Broken));
        EXPECT_EQ(refusals(), 4u) << ::testing::PrintToString(warnings);

        // The same target and bytes under the right pin: the refused attempts leave nothing behind
        // that stops a later download.
        FerryDownloadHandler right(fs, sha1, tmp / "staged", 0, nullptr, false, body.size());
        right.setBackgroundStorage(background);
        right.pinSha256(sha256);
        EXPECT_EQ(attempt(right, body), FinishResult::Done);
        EXPECT_TRUE(tmp.read("staged") == body);
    }
}

TEST_F(PinnedDownload, AReleaseManifestWithAnotherSha256IsRefusedAfterFourAttempts) {
    std::string output;
    CheckedManifestHandler handler(sha1, output, nullptr);
    handler.pinSha256(otherSha256);
    for (int i = 0; i < CheckedManifestHandler::kMaxRetries; ++i) EXPECT_EQ(attempt(handler, body), FinishResult::Retry);
    EXPECT_EQ(attempt(handler, body), FinishResult::Failed);
    // The refused text must not reach the caller, not even after the last attempt.
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(refusals(), 4u);

    CheckedManifestHandler right(sha1, output, nullptr);
    right.pinSha256(sha256);
    EXPECT_EQ(attempt(right, body), FinishResult::Done);
    EXPECT_TRUE(output == body);
    // Still the four from the first handler, as the warnings were not cleared: the right pin adds
    // none.
    EXPECT_EQ(refusals(), 4u);
}

TEST_F(PinnedDownload, AResumedDownloadIsVerifiedBySha256OverTheWhole) {
    // Cut after most of it: the retry continues, both digests seeded with the kept bytes.
    const std::size_t cut = body.size() * 9 / 10 / 65536 * 65536;
    // The cut falls at 524288: nine tenths of the body are about 552960 bytes, which hold eight
    // whole 64 KiB pieces.
    for (const std::string& pinned : {sha256, otherSha256}) {
        // This local request only supplies the handler; attempt() passes the fixture's own request
        // to it.
        auto request = make_download_operation(fs, operation(pinned), 0, nullptr, false);
        ASSERT_TRUE(request);
        auto& handler = *request->getHandler();
        EXPECT_EQ(attempt(handler, body.substr(0, cut), 0, NetResult::Failed, 18 /* CURLE_PARTIAL_FILE */),
                  FinishResult::Retry);
        // The wrong pin shows only at the end of the whole, and gives a retry rather than a
        // failure because this is just the second attempt.
        EXPECT_EQ(attempt(handler, body, cut), pinned == sha256 ? FinishResult::Done : FinishResult::Retry)
            << (pinned == sha256 ? "right" : "other");
    }
}

TEST_F(PinnedDownload, AStagedFileCountsOnlyWithItsPinnedSha256AndResumesWithBothDigests) {
    tmp.write("staged", body);
    EXPECT_TRUE(inspectStaged(fs, operation(sha256)).complete);
    EXPECT_FALSE(inspectStaged(fs, operation(otherSha256)).complete) << "the SHA-1 alone does not vouch for it";
    EXPECT_TRUE(inspectStaged(fs, operation("")).complete);

    // Not a multiple of 65536, so the resume point is shown to work at a byte inside a piece.
    const std::size_t kept = 400000;
    tmp.write("staged", body.substr(0, kept));
    const StagedDownload found = inspectStaged(fs, operation(sha256));
    ASSERT_TRUE(found.resume);
    ASSERT_TRUE(found.resume->sha256) << "a pinned prefix carries its SHA-256";
    // Works on a copy, because final() ends a digest and the resume point is used again below.
    // Reaching the whole body's SHA-256 proves that the state covers exactly the kept bytes.
    SHA256 rest = *found.resume->sha256;
    rest.update(body.data() + kept, body.size() - kept);
    EXPECT_EQ(rest.final(), sha256);
    EXPECT_FALSE(inspectStaged(fs, operation("")).resume->sha256);

    // The resume point is taken up, and the whole checked by both digests.
    auto resumed = make_download_operation(fs, operation(sha256), 0, nullptr, false, std::nullopt, found.resume);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->resumeFrom, static_cast<std::int64_t>(kept));
    EXPECT_EQ(attempt(*resumed->getHandler(), body, kept), FinishResult::Done);
    EXPECT_TRUE(tmp.read("staged") == body);
    // A point without the SHA-256 of its bytes is not continued under a pin.
    ResumePoint sha1Only{kept, found.resume->digest};
    auto afresh = make_download_operation(fs, operation(sha256), 0, nullptr, false, std::nullopt, sha1Only);
    // Zero means the download starts at the first byte, although the point offered 400000.
    EXPECT_EQ(afresh->resumeFrom, 0);
}

}  // namespace
