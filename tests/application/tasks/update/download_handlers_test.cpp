// The download handlers driven directly, attempt by attempt, as the network worker would.
#include "application/tasks/FerryDownload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "filesystem/posix_filesystem.h"
#include "lzma_fixture.h"
#include "test_support/failing_filesystem.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "utils/SHA1.h"

namespace {

using velmora::net::FinishResult;
using velmora::net::NetRequest;
using velmora::net::NetResult;
using velmora::filesystem::path;

// One attempt: the body in pieces, then the transfer's classified result. Returns the
// verdict, or nullopt when the handler refused a piece (the transfer then fails).
struct Attempt {
    std::string body;
    // Describes the transfer alone; the handler may still reject the bytes, so a successful
    // transfer can end in Retry.
    NetResult result = NetResult::Success;
};

class Handlers : public velmora::test_support::temp_dir_test {
protected:
    velmora::filesystem::posix_filesystem fs;
    NetRequest request{"https://127.0.0.1/x"};

    // Feeds `attempt` in 7-byte pieces; a refused piece fails the transfer as the queue does.
    FinishResult run(velmora::net::NetHandler& handler, const Attempt& attempt) {
        // Only the response is reset. What the handler keeps from earlier attempts, such as its
        // retry count, has to carry over, as it does between real attempts.
        request.response = {};
        NetResult result = attempt.result;
        // The 54 bytes of kContent arrive as seven pieces of 7 and one of 5. An empty body causes
        // no write at all, so the handler sees finish alone.
        for (std::size_t at = 0; at < attempt.body.size(); at += 7) {
            const std::string piece = attempt.body.substr(at, 7);
            if (handler.write(&request, piece.data(), piece.size()) != 0) {
                result = NetResult::Failed;
                break;
            }
        }
        // Set before finish, which reads the outcome of the transfer from the response to reach
        // its verdict.
        request.response.result = result;
        return handler.finish(&request);
    }
};

struct DownloadCase {
    const char* name;
    std::string expectedSha1;
    bool decompress;
    std::vector<Attempt> attempts;
    // One verdict for each attempt, in order.
    std::vector<FinishResult> verdicts;
    std::string fileAfter;  // "-" for no file
    // Bounds the bytes as they arrive, before decompression.
    std::optional<std::uint64_t> wireLimit;
    // Bounds the bytes after decompression, so a small stream cannot grow past the size expected
    // of the file.
    std::optional<std::uint64_t> decodedLimit;
};

void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

// Constants in one source file are initialized from top to bottom, so kContent has to stay above
// the values computed from it.
const std::string kContent = "the content of one file, long enough for a few pieces\n";
const std::string kSha1 = SHA1::from_string(kContent);
const std::string kLzma = update_test::lzmaCompress(kContent);
const std::string kLzmaSha1 = SHA1::from_string(kLzma);
// Holds the same content but lacks the marker that ends the stream, so its own SHA-1 matches and
// only the decoder can tell that it is incomplete.
const std::string kLzmaNoEnd = update_test::lzmaCompress(kContent, false);

std::vector<DownloadCase> downloadCases() {
    const Attempt good{kContent};
    // As long as kContent, 54 bytes, and different only in the last one, so the length gives
    // nothing away and the digest has to catch it.
    const Attempt corrupt{"the content of one file, long enough for a few pieces!"};
    // In the case with "more", 58 bytes meet a limit of 54. The eighth piece covers offsets 49 to
    // 55, crosses the limit and is refused, which turns the transfer into a failure. After four
    // mismatches the last wrong file stays on disk, so a staged file proves nothing by being
    // there.
    return {
        {"verified_download_is_done", kSha1, false, {good}, {FinishResult::Done}, kContent, {}, {}},
        {"right_bytes_but_a_failed_transfer_are_retried", kSha1, false,
         {{kContent, NetResult::Failed}, good}, {FinishResult::Retry, FinishResult::Done}, kContent, {}, {}},
        {"sha1_mismatch_on_every_attempt_fails_after_four", kSha1, false, {corrupt, corrupt, corrupt, corrupt},
         {FinishResult::Retry, FinishResult::Retry, FinishResult::Retry, FinishResult::Failed}, corrupt.body, {}, {}},
        {"empty_download_creates_an_empty_file", SHA1::from_string(""), false, {{""}}, {FinishResult::Done}, "", {},
         {}},
        {"lzma_decoded_on_the_fly", kLzmaSha1, true, {{kLzma}}, {FinishResult::Done}, kContent, {}, {}},
        {"lzma_without_end_marker_is_retried", SHA1::from_string(kLzmaNoEnd), true, {{kLzmaNoEnd}},
         {FinishResult::Retry}, "-", {}, {}},
        {"body_longer_than_declared_ends_the_attempt", kSha1, false, {{kContent + "more"}, good},
         {FinishResult::Retry, FinishResult::Done}, kContent, kContent.size(), {}},
        {"lzma_decoding_past_the_file_size_ends_the_attempt", kLzmaSha1, true, {{kLzma}}, {FinishResult::Retry},
         "-", {}, kContent.size() - 1},
        {"aborted_download_is_not_retried", kSha1, false, {{"the con", NetResult::Aborted}}, {FinishResult::Failed},
         "-", {}, {}},
    };
}

// Every case also with the bytes stored on the helper thread that large downloads use.
class Download : public Handlers, public ::testing::WithParamInterface<std::tuple<DownloadCase, bool>> {};

TEST_P(Download, VerdictsAndFile) {
    const DownloadCase& c = std::get<0>(GetParam());
    const path target = tmp / "staged";
    // The 3 is the number that identifies this download to its observers, not a retry count. The
    // limit of four attempts belongs to the handler itself.
    FerryDownloadHandler handler(fs, c.expectedSha1, target, 3, nullptr, c.decompress, c.wireLimit, c.decodedLimit);
    handler.setBackgroundStorage(std::get<1>(GetParam()));
    ::testing::internal::CaptureStderr();  // the decoder reports its failures there
    std::vector<FinishResult> verdicts;
    // One handler serves all attempts of a case, since it counts them: the same mismatch gives
    // Retry three times and then Failed.
    for (const Attempt& attempt : c.attempts) verdicts.push_back(run(handler, attempt));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(verdicts, c.verdicts);
    if (std::string(c.fileAfter) == "-") {
        // A file an attempt started may stay, but nothing past the content was written.
        if (tmp.exists("staged")) {
            EXPECT_LE(tmp.read("staged").size(), kContent.size());
        }
    } else {
        EXPECT_EQ(tmp.read("staged"), c.fileAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Download, ::testing::Combine(::testing::ValuesIn(downloadCases()), ::testing::Bool()),
                         [](const auto& info) {
                             // Each case runs twice, and GoogleTest requires unique names, so the
                             // background run gets a suffix.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_in_background" : "");
                         });

// A disk that refuses the last write of an attempt (which the helper thread meets after
// the transfer has handed out its last piece): the attempt is retried, and the next one
// starts the file afresh.
class WriteFailure : public Handlers, public ::testing::WithParamInterface<bool> {};

TEST_P(WriteFailure, EndsTheAttemptAndTheNextOneStartsAfresh) {
    velmora::test_support::failing_filesystem failing(fs);
    const path target = tmp / "staged";
    constexpr std::size_t kPiece = 16384;  // as the transfer library hands them out
    // Sized from the sink's own limit, so that the test keeps exceeding it when that constant
    // changes.
    const std::string big(3 * BackgroundSink::kMaxPending, 'b');
    // The last two numbers are the writes let through first and the writes that then fail. If big
    // were 48 pieces long, 47 would succeed, the 48th would report a full disk, and the whole
    // second attempt would go through.
    failing.fail(velmora::test_support::fs_call::write_file, ENOSPC, target, big.size() / kPiece - 1, 1);
    FerryDownloadHandler handler(failing, SHA1::from_string(big), target, 0, nullptr, false, big.size());
    handler.setBackgroundStorage(GetParam());
    // Does the work of run, but with pieces of 16384 bytes taken straight from big.
    auto attempt = [&] {
        request.response = {};
        NetResult result = NetResult::Success;
        for (std::size_t at = 0; at < big.size(); at += kPiece) {
            if (handler.write(&request, big.data() + at, std::min(kPiece, big.size() - at)) != 0) {
                result = NetResult::Failed;
                break;
            }
        }
        request.response.result = result;
        return handler.finish(&request);
    };
    EXPECT_EQ(attempt(), FinishResult::Retry);
    EXPECT_EQ(attempt(), FinishResult::Done);
    // Compared inside EXPECT_TRUE so that a failure does not print the whole content.
    EXPECT_TRUE(tmp.read("staged") == big);
}

INSTANTIATE_TEST_SUITE_P(BothWays, WriteFailure, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "in_background" : "inline"); });

// The byte after the declared size: the write that carries it is refused, so it never
// reaches the staged file (the SHA-1 check would also fail, but only after it was stored).
class OneByteTooMany : public Handlers, public ::testing::WithParamInterface<bool> {};

TEST_P(OneByteTooMany, IsRefusedByWriteAndNeverStored) {
    const path target = tmp / "staged";
    FerryDownloadHandler handler(fs, kSha1, target, 0, nullptr, false, kContent.size());
    handler.setBackgroundStorage(GetParam());
    request.response = {};
    // Exactly the declared 54 bytes, which must still be accepted: the limit is inclusive.
    EXPECT_EQ(handler.write(&request, kContent.data(), kContent.size()), 0);
    EXPECT_NE(handler.write(&request, "!", 1), 0) << "the byte beyond the declared size was accepted";
    // Nothing drives the handler here, so the failure that follows a refused write is entered by
    // hand.
    request.response.result = NetResult::Failed;
    EXPECT_EQ(handler.finish(&request), FinishResult::Retry);
    EXPECT_EQ(tmp.read("staged"), kContent) << "nothing past the declared size was stored";
}

INSTANTIATE_TEST_SUITE_P(BothWays, OneByteTooMany, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "in_background" : "inline"); });

// A large content, for the resuming that only large downloads do.
std::string largeContent() {
    std::string content;
    content.reserve(400u << 10);
    // The product wraps at 32 bits, giving "0,", "2654435761,", "1013904226," and so on, so bytes
    // stored at the wrong offset change the digest. The loop stops once 409600 bytes are reached,
    // and the last number may overshoot that by a few bytes.
    for (std::uint32_t i = 0; content.size() < (400u << 10); ++i) content += std::to_string(i * 2654435761u) + ",";
    return content;
}

// The length must not exceed the content, because the digest reads that many bytes from a plain
// pointer.
ResumePoint prefixOf(const std::string& content, std::size_t length) {
    ResumePoint point;
    point.offset = length;
    // The digest is left unfinished, so the handler can add the remaining bytes and compare the
    // result with the SHA-1 of the whole.
    point.digest.update(content.data(), length);
    return point;
}

class Resume : public Handlers {
protected:
    const std::string content = largeContent();
    // Members are initialized in the order they are declared, so content must come before this
    // line.
    const std::string sha1 = SHA1::from_string(content);
    std::vector<AttemptEnd> ends;

    std::unique_ptr<FerryDownloadHandler> handler() {
        auto made = std::make_unique<FerryDownloadHandler>(fs, sha1, tmp / "staged", 0, nullptr, false, content.size());
        // The callback holds this, so the handler must not be used after the fixture is gone. It
        // adds one entry for each finished attempt.
        made->setAttemptObserver([this](int, AttemptEnd end) { ends.push_back(end); });
        return made;
    }
    // One attempt with the reply's headers, its body in 16 KiB pieces, then the transfer's
    // outcome; a refused piece fails the transfer as the queue would.
    FinishResult attempt(FerryDownloadHandler& h, const std::string& body, std::map<std::string, std::string> headers,
                         NetResult result = NetResult::Success, int code = 0) {
        // request.resumeFrom lies outside the response and is not cleared: the handler leaves
        // there the offset at which the next attempt should begin.
        request.response = {};
        request.response.headers = std::move(headers);
        for (std::size_t at = 0; at < body.size(); at += 16384) {
            const std::string piece = body.substr(at, 16384);
            // A refusal overrides the result and the code the caller passed in, and the rest of
            // the body is not sent.
            if (h.write(&request, piece.data(), piece.size()) != 0) {
                result = NetResult::Failed;
                code = 23;
                break;
            }
        }
        request.response.result = result;
        request.response.transferCode = code;
        return h.finish(&request);
    }
    static std::map<std::string, std::string> range(std::size_t from, std::size_t total) {
        // The last position in the header is inclusive, hence total - 1: from 100 with a total of
        // 400 gives "bytes 100-399/400".
        return {{"content-range", "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
                                      std::to_string(total)}};
    }
};

TEST_F(Resume, AKeptPrefixIsContinuedAndTheWholeVerified) {
    const std::size_t kept = content.size() * 9 / 10;
    // The file on disk and the resume point must describe the same bytes, since the new ones are
    // appended to this file while the digest goes on from the point.
    tmp.write("staged", content.substr(0, kept));
    auto h = handler();
    h->resumeFrom(prefixOf(content, kept));
    // The body begins at the first missing byte and the header says so; the verdict still depends
    // on the digest of kept and new bytes together.
    EXPECT_EQ(attempt(*h, content.substr(kept), range(kept, content.size())), FinishResult::Done);
    EXPECT_TRUE(tmp.read("staged") == content);
    EXPECT_EQ(ends, std::vector<AttemptEnd>{AttemptEnd::Verified});
}

TEST_F(Resume, AReplyThatDoesNotContinueAtTheKeptByteIsNotAppended) {
    const std::size_t kept = content.size() / 2;
    tmp.write("staged", content.substr(0, kept));
    auto h = handler();
    h->resumeFrom(prefixOf(content, kept));
    // The reply begins one byte too early. Appending it would store the byte at kept - 1 twice and
    // shift all that follows.
    EXPECT_EQ(attempt(*h, content.substr(kept - 1), range(kept - 1, content.size())), FinishResult::Retry);
    EXPECT_EQ(tmp.read("staged").size(), kept) << "nothing was appended";
    EXPECT_EQ(request.resumeFrom, 0) << "the next attempt starts afresh";
    // Without a range header the body counts as the whole file, so the kept half is overwritten
    // and not extended.
    EXPECT_EQ(attempt(*h, content, {}), FinishResult::Done);
    EXPECT_TRUE(tmp.read("staged") == content);
    EXPECT_EQ(ends, (std::vector<AttemptEnd>{AttemptEnd::Broken, AttemptEnd::Verified}));
}

TEST_F(Resume, AServerThatIgnoresTheRangeGetsTheNextAttemptFromTheStartWithoutSpendingARetry) {
    const std::size_t kept = content.size() / 2;
    tmp.write("staged", content.substr(0, kept));
    auto h = handler();
    h->resumeFrom(prefixOf(content, kept));
    // The transfer fails before a single body byte arrives, so the handler learns only from the
    // transfer code that the range was the problem.
    EXPECT_EQ(attempt(*h, "", {}, NetResult::Failed, 33 /* CURLE_RANGE_ERROR */), FinishResult::Retry);
    EXPECT_EQ(request.resumeFrom, 0);
    // Falling back to a full download is not charged as a retry, so the usual number of attempts
    // is still available for real failures.
    EXPECT_EQ(h->retries(), 0);
    EXPECT_EQ(attempt(*h, content, {}), FinishResult::Done);
    EXPECT_TRUE(tmp.read("staged") == content);
}

TEST_F(Resume, KeptBytesThatAreWrongFailTheWholeCheckAndTheRetryStartsAfresh) {
    const std::size_t kept = content.size() / 2;
    std::string damaged = content.substr(0, kept);
    // Flips one bit and leaves the length as it was, so nothing looks wrong until the digest of
    // the whole is compared.
    damaged[100] ^= 1;
    tmp.write("staged", damaged);
    auto h = handler();
    // As inspectStaged finds them: the digest of the bytes the file holds (a power cut can
    // leave bytes that were never received).
    h->resumeFrom(prefixOf(damaged, kept));
    EXPECT_EQ(attempt(*h, content.substr(kept), range(kept, content.size())), FinishResult::Retry);
    // Resuming again would build on the same damaged bytes and fail each time, so the offset has
    // to return to 0.
    EXPECT_EQ(request.resumeFrom, 0);
    EXPECT_EQ(attempt(*h, content, {}), FinishResult::Done);
    EXPECT_TRUE(tmp.read("staged") == content);
}

TEST_F(Resume, AConnectionCutAfterMostOfALargeDownloadIsContinuedByTheRetry) {
    auto h = handler();
    // Nine tenths, rounded down to whole pieces: 409600 * 9 / 10 is 368640, which holds 22 pieces
    // of 16384, so the cut falls at 360448.
    const std::size_t cut = content.size() * 9 / 10 / 16384 * 16384;
    EXPECT_EQ(attempt(*h, content.substr(0, cut), {}, NetResult::Failed, 18 /* CURLE_PARTIAL_FILE */),
              FinishResult::Retry);
    // The bytes received before the cut are kept, and the next request asks for the rest from
    // exactly that offset.
    EXPECT_EQ(request.resumeFrom, static_cast<std::int64_t>(cut));
    EXPECT_EQ(attempt(*h, content.substr(cut), range(cut, content.size())), FinishResult::Done);
    EXPECT_TRUE(tmp.read("staged") == content);
    // A cut connection counts as Unreachable and not as Broken, since no received byte was found
    // to be wrong.
    EXPECT_EQ(ends, (std::vector<AttemptEnd>{AttemptEnd::Unreachable, AttemptEnd::Verified}));

    // A small download starts again instead.
    auto small = std::make_unique<FerryDownloadHandler>(fs, kSha1, tmp / "small", 0, nullptr, false, kContent.size());
    // 20 of 54 bytes arrived, far too few to be worth resuming, so they are given up.
    EXPECT_EQ(attempt(*small, kContent.substr(0, 20), {}, NetResult::Failed, 18), FinishResult::Retry);
    EXPECT_EQ(request.resumeFrom, 0);
}

TEST_F(Handlers, AttemptEndsTellWhatHappened) {
    // The same failed transfer can have several ends: a body one byte too long is Broken, a 404 is
    // Refused, and no usable answer is Unreachable. Transfer code and HTTP status are therefore
    // given separately for each case.
    struct Case {
        std::string body;
        NetResult result;
        int code;
        int status;
        AttemptEnd end;
    } cases[] = {
        {kContent, NetResult::Success, 0, 200, AttemptEnd::Verified},
        {kContent + "x", NetResult::Success, 0, 200, AttemptEnd::Broken},
        {"wrong", NetResult::Success, 0, 200, AttemptEnd::Broken},
        {"", NetResult::TimedOut, 28, 200, AttemptEnd::Unreachable},
        {"", NetResult::Failed, 7, 0, AttemptEnd::Unreachable},
        {"not found", NetResult::Failed, 0, 404, AttemptEnd::Refused},
        {"", NetResult::Aborted, 42, 200, AttemptEnd::Aborted},
    };
    for (const Case& c : cases) {
        std::vector<AttemptEnd> ends;
        FerryDownloadHandler handler(fs, kSha1, tmp / "f", 5, nullptr, false, kContent.size());
        handler.setAttemptObserver([&](int id, AttemptEnd end) {
            EXPECT_EQ(id, 5);
            ends.push_back(end);
        });
        request.response = {};
        NetResult result = c.result;
        // The body goes in as a single write, and an empty one causes none. For kContent + "x" the
        // 55 bytes exceed the limit of 54, so the write is refused and the case's Success becomes
        // Failed.
        if (!c.body.empty() && handler.write(&request, c.body.data(), c.body.size()) != 0) result = NetResult::Failed;
        request.response.result = result;
        request.response.transferCode = c.code;
        // Result, code and status must all be in place before finish, which is where the observer
        // gets its answer.
        request.response.httpStatus = c.status;
        handler.finish(&request);
        EXPECT_EQ(ends, std::vector<AttemptEnd>{c.end}) << c.body << " / " << c.code << " / " << c.status;
    }
}

// Support reads why an attempt failed in the log: the digests, the errno text.
TEST_F(Handlers, EveryFailedAttemptSaysWhy) {
    using velmora::test_support::fs_call;
    const std::string corrupt = "the content of one file, long enough for a few pieces!";
    const struct {
        const char* name;
        // Empty when the fault lies in the bytes themselves and the filesystem works normally.
        std::function<void(velmora::test_support::failing_filesystem&)> fault;
        std::string expectedSha1;
        bool decompress;
        std::string body;
        std::string said;
    } cases[] = {
        {"a SHA-1 mismatch", {}, kSha1, false, corrupt,
         "Download of https://127.0.0.1/x failed its check: SHA-1 expected " + kSha1 + ", got " +
             SHA1::from_string(corrupt) + " (54 bytes, attempt 1 of 4)."},
        {"a full disk", [](auto& f) { f.fail(fs_call::write_file, ENOSPC); }, kSha1, false, kContent,
         "staged: No space left on device"},
        {"a file that cannot be made", [](auto& f) { f.fail(fs_call::open_file, EACCES); }, kSha1, false, kContent,
         "Failed to open file "},
        {"a file that cannot be closed", [](auto& f) { f.fail(fs_call::close_file, EIO); }, kSha1, false, kContent,
         "staged: Input/output error"},
        {"bytes that are not LZMA", {}, SHA1::from_string("not an lzma stream at all"), true,
         "not an lzma stream at all", "staged is not an LZMA stream this launcher can decode."},
        {"an LZMA stream cut short", {}, SHA1::from_string(kLzmaNoEnd), true, kLzmaNoEnd,
         "Download of https://127.0.0.1/x ends before its LZMA stream does (attempt 1 of 4)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test_support::failing_filesystem failing(fs);
        // Calling an empty std::function throws, so cases without a fault skip this.
        if (c.fault) c.fault(failing);
        // A new capture for each case, so that the count below covers the messages of this attempt
        // alone.
        velmora::test_support::log_capture log;
        FerryDownloadHandler handler(failing, c.expectedSha1, tmp / "staged", 0, nullptr, c.decompress);
        ::testing::internal::CaptureStderr();  // the decoder reports its failures there
        EXPECT_EQ(run(handler, {c.body}), FinishResult::Retry);
        ::testing::internal::GetCapturedStderr();
        // Exactly one line: a reason that is missing and a reason that is logged twice both fail.
        EXPECT_EQ(log.containing(c.said).size(), 1u) << log.all();
        // The cases share one path, so what this attempt left is removed. The result is ignored
        // because some cases never create the file.
        std::remove(tmp.str("staged").c_str());
    }

    velmora::test_support::log_capture log;
    std::string out;
    // The manifest handler collects its bytes in a string instead of a file, but reports a
    // mismatch in the same form, with both digests, the size and the attempt.
    CheckedManifestHandler manifest(kSha1, out, nullptr);
    EXPECT_EQ(run(manifest, {corrupt}), FinishResult::Retry);
    EXPECT_EQ(log.containing("Manifest https://127.0.0.1/x failed its check: SHA-1 expected " + kSha1 + ", got " +
                             SHA1::from_string(corrupt) + " (54 bytes, attempt 1 of 4).")
                  .size(),
              1u)
        << log.all();
}

TEST_F(Handlers, StagedDownloadsAreTrustedOnlyAsFarAsTheyVerify) {
    const std::string content = largeContent();
    ferry::download_operation operation;
    operation.compression = ferry::CompressionType::Raw;
    // For raw content the served bytes are the file itself, so both digests are the same.
    operation.sha1 = operation.source_sha1 = SHA1::from_string(content);
    operation.size = content.size();
    operation.target = tmp / "staged";
    std::string damaged = content;
    damaged[7] ^= 1;
    // One byte below the smallest size worth resuming, so this case sits right at the edge of the
    // rule.
    const std::size_t small = FerryDownloadHandler::kResumeMinimumBytes - 1;
    struct Case {
        const char* name;
        std::function<void()> make;
        bool complete;
        std::size_t resumeAt;  // 0: no resume point
    } cases[] = {
        {"absent", [] {}, false, 0},
        {"whole_and_right", [&] { tmp.write("staged", content); }, true, 0},
        {"whole_but_wrong", [&] { tmp.write("staged", damaged); }, false, 0},
        {"longer_than_the_download", [&] { tmp.write("staged", content + "x"); }, false, 0},
        {"a_large_prefix", [&] { tmp.write("staged", content.substr(0, 300000)); }, false, 300000},
        {"a_small_prefix", [&] { tmp.write("staged", content.substr(0, small)); }, false, 0},
        {"a_link_to_the_right_bytes",
         [&] {
             // The bytes behind the link would verify, yet the result must be the same as for no
             // file at all.
             tmp.write("elsewhere", content);
             tmp.symlink("staged", tmp.str("elsewhere"));
         },
         false, 0},
        {"a_folder", [&] { tmp.mkdirs("staged"); }, false, 0},
    };
    for (const Case& c : cases) {
        // Clears a file, a folder or a link alike; for a link it removes the link and leaves the
        // target alone.
        std::filesystem::remove_all(tmp.str("staged"));
        c.make();
        const StagedDownload found = inspectStaged(fs, operation);
        EXPECT_EQ(found.complete, c.complete) << c.name;
        EXPECT_EQ(found.resume ? found.resume->offset : 0, c.resumeAt) << c.name;
        if (found.resume) {
            // Works on a copy, because found is const and adding bytes changes the digest.
            SHA1 digest = found.resume->digest;
            // Adds the bytes from 300000 to the end. The result equals the SHA-1 of the whole only
            // if the digest covered exactly the first 300000 bytes.
            digest.update(content.data() + c.resumeAt, content.size() - c.resumeAt);
            EXPECT_EQ(digest.final(), operation.sha1) << c.name << ": the digest is that of the kept bytes";
        }
    }
}

TEST_F(Handlers, DownloadReportsProgressWithItsNumber) {
    std::vector<std::string> reports;
    FerryDownloadHandler handler(fs, kSha1, tmp / "f", 7, [&](int id, long long current, long long total) {
        reports.push_back(std::to_string(id) + ":" + std::to_string(current) + "/" + std::to_string(total));
    }, false);
    // Called directly, without a transfer: the handler adds its own number, 7, and passes both
    // counts on unchanged.
    handler.progress(&request, 5, 10);
    EXPECT_EQ(reports, std::vector<std::string>{"7:5/10"});
}

TEST_F(Handlers, DownloadNeverWritesThroughALinkInTheStagingFolder) {
    tmp.write("outside", "keep");
    // Opening the staged path in the ordinary way would follow this link and overwrite the file
    // outside.
    tmp.symlink("staged", tmp.str("outside"));
    FerryDownloadHandler handler(fs, kSha1, tmp / "staged", 0, nullptr, false);
    EXPECT_EQ(run(handler, {kContent}), FinishResult::Done);
    EXPECT_EQ(tmp.read("outside"), "keep");
    EXPECT_EQ(tmp.read("staged"), kContent) << "the link was replaced by the file";
}

TEST_F(Handlers, ManifestIsCheckedAndAFailedAttemptLeavesNothingBehind) {
    // The handler fills this string through a reference, so it must live at least as long as the
    // handler.
    std::string output;
    const std::string manifest = R"({"files": {}})";
    CheckedManifestHandler handler(SHA1::from_string(manifest), output, nullptr);
    // Half a document, then a mismatch: the output is empty before the next attempt.
    EXPECT_EQ(run(handler, {manifest.substr(0, 6)}), FinishResult::Retry);
    // Whoever reads the output after a failed attempt must not see half a document, and the next
    // attempt must not append to one.
    EXPECT_EQ(output, "");
    EXPECT_EQ(run(handler, {manifest}), FinishResult::Done);
    EXPECT_EQ(output, manifest);
}

TEST_F(Handlers, ManifestThatNeverMatchesFailsAfterFourAttempts) {
    std::string output;
    CheckedManifestHandler handler(SHA1::from_string("wanted"), output, nullptr);
    std::vector<FinishResult> verdicts;
    // The same handler is used throughout, since the fourth verdict depends on the three failures
    // before it.
    for (int i = 0; i < 4; ++i) verdicts.push_back(run(handler, {"served"}));
    EXPECT_EQ(verdicts, (std::vector<FinishResult>{FinishResult::Retry, FinishResult::Retry, FinishResult::Retry,
                                                   FinishResult::Failed}));
    EXPECT_EQ(output, "");
}

TEST_F(Handlers, MakeDownloadOperationChecksTheServedBytesAndRefusesUnknownCompression) {
    ferry::download_operation operation;
    operation.url = "https://127.0.0.1/c";
    operation.sha1 = kSha1;
    // Two digests are in play: sha1 belongs to the decoded content, source_sha1 to the bytes the
    // server sends. The size is that of the served bytes as well.
    operation.source_sha1 = kLzmaSha1;
    operation.size = kLzma.size();
    operation.target = tmp / "c";

    operation.compression = ferry::CompressionType::Unknown;
    // A null result is the only sign of the refusal, so callers have to test for it before they
    // use the operation.
    EXPECT_EQ(make_download_operation(fs, operation, 0, nullptr, false), nullptr);

    operation.compression = ferry::CompressionType::Lzma;
    // The last argument chooses between storing the bytes as served and decoding them while they
    // arrive. Either way the served bytes are checked against source_sha1.
    auto stored = make_download_operation(fs, operation, 0, nullptr, false);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->url, operation.url);
    EXPECT_EQ(run(*stored->getHandler(), {kLzma}), FinishResult::Done);
    EXPECT_EQ(tmp.read("c"), kLzma) << "stored compressed for a later Decompress";

    // The extra size bounds the decoded output; the 54 bytes of kContent just fit.
    auto decoded = make_download_operation(fs, operation, 0, nullptr, true, kContent.size());
    EXPECT_EQ(run(*decoded->getHandler(), {kLzma}), FinishResult::Done);
    EXPECT_EQ(tmp.read("c"), kContent);

    operation.compression = ferry::CompressionType::Raw;
    // The size describes what the server sends, so it changes together with the compression.
    operation.size = kContent.size();
    auto raw = make_download_operation(fs, operation, 0, nullptr, true);
    // source_sha1 still holds the digest of the LZMA stream. The download passes all the same, so
    // raw content is checked against sha1, and the request to decode has no effect on it.
    EXPECT_EQ(run(*raw->getHandler(), {kContent}), FinishResult::Done) << "checked against the content SHA-1";
    EXPECT_EQ(tmp.read("c"), kContent);
}

TEST_F(Handlers, DecompressFile) {
    tmp.write("good.lzma", kLzma);
    tmp.write("plain", kContent);
    tmp.write("no-end.lzma", kLzmaNoEnd);
    ::testing::internal::CaptureStderr();
    // decompressFile returns an error code, which is false when there was no error, so
    // EXPECT_FALSE stands for success here.
    EXPECT_FALSE(decompressFile(fs, tmp / "good.lzma", tmp / "out"));
    EXPECT_EQ(tmp.read("out"), kContent);

    struct Bad {
        const char* source;
        // Without a value the output is unbounded. The case that sets it allows 53 bytes for 54
        // bytes of content and must fail like a damaged stream.
        std::optional<std::uint64_t> limit;
        std::error_code error;
    } bad[] = {
        {"plain", {}, std::make_error_code(std::errc::no_message_available)},
        {"no-end.lzma", {}, std::make_error_code(std::errc::no_message_available)},
        {"good.lzma", kContent.size() - 1, std::make_error_code(std::errc::no_message_available)},
        {"missing", {}, std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(decompressFile(fs, tmp / b.source, tmp / "bad", b.limit), b.error) << b.source;
        EXPECT_FALSE(tmp.exists("bad")) << b.source << ": no half-written destination";
        // The output is written under the destination's name plus ".tmp" first, so a failure has
        // to clear that file away as well.
        EXPECT_FALSE(tmp.exists("bad.tmp")) << b.source;
    }
    // A link standing at the temporary's name is replaced, never written through.
    tmp.write("elsewhere", "keep");
    // out2.tmp is the temporary name for the destination out2, so this link stands exactly where
    // the decoder is about to write.
    tmp.symlink("out2.tmp", tmp.str("elsewhere"));
    EXPECT_FALSE(decompressFile(fs, tmp / "good.lzma", tmp / "out2"));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tmp.read("out2"), kContent);
    EXPECT_EQ(tmp.read("elsewhere"), "keep");
}

} // namespace
