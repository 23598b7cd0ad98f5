// The transfer setup and its callbacks, driven directly (no queue, no server).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "net/CurlWrap.h"
#include "net/Transfer.h"
#include "net_test_support.h"
#include "test_support/log_capture.h"

namespace {

using namespace velmora::net;
using velmora::test_support::log_capture;
using velmora::net::test::RecordingHandler;

// Gives each test its own request and record, so offsets, headers and handlers set in one test do
// not reach the next.
class TransferTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because libcurl needs its global setup before
    // easy handles are made.
    static void SetUpTestSuite() { ASSERT_TRUE(initialize()); }

    std::shared_ptr<NetRequest> request = std::make_shared<NetRequest>("https://example.com/path");
    // Built from request, which must stay declared above it: members are initialised in
    // declaration order.
    NetRequestInternal record{request};
};

// SetUpTestSuite has already initialised the wrapper, so both calls here are repeats and must
// still report success.
TEST_F(TransferTest, InitializeTwiceSucceedsTwice) {
    EXPECT_TRUE(CurlWrap::initialize());
    EXPECT_TRUE(CurlWrap::initialize());
    EXPECT_TRUE(CurlWrap::initialized());
}

TEST_F(TransferTest, HeaderLinesHaveNoBlankAndEmptyValuesAreLeftOut) {
    request->setContentType("application/json");
    request->headers["X-Empty"] = "";
    request->headers["X-Trace"] = "a b";
    // The built list is left in record.headerList; the handle is checked first because the list
    // means nothing if setup failed.
    record.easyHandle = setupTransfer(record, "Default/1", "");
    ASSERT_NE(record.easyHandle, nullptr);
    std::vector<std::string> lines;
    for (curl_slist* item = record.headerList; item != nullptr; item = item->next) lines.emplace_back(item->data);
    // No blank follows the colon, while the blank inside "a b" is kept. A header without a value
    // has to be dropped, since libcurl reads "Name:" as an order to remove that header.
    EXPECT_EQ(lines, (std::vector<std::string>{"Content-Type:application/json", "X-Trace:a b"}));

    NetRequestInternal bare{std::make_shared<NetRequest>("http://example.com/")};
    bare.easyHandle = setupTransfer(bare, "Default/1", "");
    // With no content type and no headers the list stays null, which is how libcurl represents an
    // empty curl_slist.
    EXPECT_EQ(bare.headerList, nullptr);
}

TEST_F(TransferTest, PinAndCookieTexts) {
    // libcurl expects this form for pinned keys: a sha256// prefix on each hash and semicolons
    // between them.
    EXPECT_EQ(pinnedKeysText({"a", "b"}), "sha256//a;sha256//b");
    request->cookies = {{"b", "2"}, {"a", "1"}};
    // Each cookie is a line of seven tab-separated fields in the Netscape format: domain,
    // subdomain flag, path, secure flag, expiry, name, value. The domain comes from the request's
    // URL, expiry 0 means a session cookie, and the output is ordered by name although b was given
    // first.
    EXPECT_EQ(cookieListText(*request), "example.com\tTRUE\t/\tFALSE\t0\ta\t1\nexample.com\tTRUE\t/\tFALSE\t0\tb\t2");
}

TEST_F(TransferTest, ResponseHeadersAreStoredAsReceived) {
    // A header is split at its first colon followed by a blank, so "x-lower-Case: A: b" gives the
    // value "A: b". The line ending is dropped whether it is CRLF, LF or absent, and the name
    // keeps its case.
    struct Case {
        std::string line;
        std::string name;  // empty: nothing stored
        std::string value;
    } cases[] = {
        {"Retry-After: 30\r\n", "Retry-After", "30"},
        {"retry-after: 120\n", "retry-after", "120"},
        {"X-Cut: abc", "X-Cut", "abc"},
        {"x-lower-Case: A: b\r\n", "x-lower-Case", "A: b"},
        {"X-Empty: \r\n", "X-Empty", ""},
        {"HTTP/1.1 200 OK\r\n", "", ""},
        {"NoBlank:1\r\n", "", ""},
        {"\r\n", "", ""},
    };
    for (Case& c : cases) {
        // Emptied for each row so that the comparison sees just what this line stored.
        request->response.headers.clear();
        // Lines that store nothing must also return their full size, because libcurl aborts the
        // transfer on any other count.
        EXPECT_EQ(transferHeaderCallback(c.line.data(), 1, c.line.size(), &record), c.line.size()) << c.line;
        if (c.name.empty()) {
            EXPECT_TRUE(request->response.headers.empty()) << c.line;
        } else {
            EXPECT_EQ(request->response.headers, (std::map<std::string, std::string>{{c.name, c.value}})) << c.line;
        }
    }
    std::string again = "Retry-After: 60\r\n";
    transferHeaderCallback(again.data(), 1, again.size(), &record);
    std::string first = "Retry-After: 30\r\n";
    transferHeaderCallback(first.data(), 1, first.size(), &record);
    // The value 60 went in before 30, so a repeated header replaces the earlier value.
    EXPECT_EQ(request->response.headers.at("Retry-After"), "30");
    // Without a record the callback returns 0, which differs from the size offered and makes
    // libcurl stop.
    EXPECT_EQ(transferHeaderCallback(first.data(), 1, first.size(), nullptr), 0u);
}

TEST_F(TransferTest, ReadCallbackHandsOutTheBodyPieceByPieceAndSeekMovesWithinIt) {
    request->body = "0123456789";
    char buffer[4];
    std::vector<size_t> counts;
    std::string sent;
    // Ten bytes through a four-byte buffer take three reads of 4, 4 and 2; the fourth returns 0,
    // which tells libcurl that the upload is complete.
    for (int i = 0; i < 4; ++i) {
        size_t n = transferReadCallback(buffer, 1, sizeof buffer, &record);
        counts.push_back(n);
        sent.append(buffer, n);
    }
    EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2, 0}));
    EXPECT_EQ(sent, "0123456789");

    log_capture log;
    struct Case {
        std::int64_t start;
        curl_off_t offset;
        int origin;
        int result;
        std::int64_t position;  // after the call
    } cases[] = {
        {3, 0, SEEK_END, CURL_SEEKFUNC_OK, 10},  {3, 0, SEEK_SET, CURL_SEEKFUNC_OK, 0},
        {3, 4, SEEK_CUR, CURL_SEEKFUNC_OK, 7},   {3, -3, SEEK_CUR, CURL_SEEKFUNC_OK, 0},
        {3, 11, SEEK_SET, CURL_SEEKFUNC_FAIL, 3}, {3, -4, SEEK_CUR, CURL_SEEKFUNC_FAIL, 3},
        {3, 2, SEEK_END, CURL_SEEKFUNC_FAIL, 3}, {3, 0, 7, CURL_SEEKFUNC_FAIL, 3},
    };
    // With ten bytes of body, positions 0 to 10 are valid, the end included. From 3, SEEK_CUR by 4
    // gives 7, while SEEK_END by 2 would give 12 and fails. A failed seek must leave the position
    // at 3.
    for (const Case& c : cases) {
        record.uploadOffset = c.start;
        EXPECT_EQ(transferSeekCallback(&record, c.offset, c.origin), c.result) << c.offset << "/" << c.origin;
        EXPECT_EQ(record.uploadOffset, c.position) << c.offset << "/" << c.origin;
    }
    // One row matches this text; the other two out-of-range rows aim at -1 and 12.
    EXPECT_EQ(log.containing("NetQueue: CURL seek callback out of bounds: 11 size: 10").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("NetQueue: CURL seek callback got invalid origin value: 7").size(), 1u) << log.all();

    // Reading resumes from wherever uploadOffset stands, as it must when libcurl rewinds a body to
    // send it again.
    record.uploadOffset = 6;
    EXPECT_EQ(transferReadCallback(buffer, 1, sizeof buffer, &record), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
}

TEST_F(TransferTest, WriteAndProgressCallbacksReachTheHandler) {
    struct Refusing : RecordingHandler {
        // Stores the chunk before deciding, so a refused chunk still shows up in body. A nonzero
        // result means refusal, here once more than four bytes have arrived.
        int write(NetRequest* r, const char* d, unsigned long n) override {
            RecordingHandler::write(r, d, n);
            return body.size() > 4 ? 1 : 0;
        }
        void progress(NetRequest*, long long current, long long total) override { reports.emplace_back(current, total); }
        std::vector<std::pair<long long, long long>> reports;
    };
    char data[] = "abcdef";
    EXPECT_EQ(transferWriteCallback(data, 1, 3, &record), 3u) << "no handler: accepted and dropped";
    auto handler = std::make_shared<Refusing>();
    request->setHandler(handler);
    EXPECT_EQ(transferWriteCallback(data, 1, 3, &record), 3u);
    // Size and count are swapped to show that their product matters: 3 times 1 is three bytes.
    // They raise the body to six, the handler refuses, and the callback returns 0.
    EXPECT_EQ(transferWriteCallback(data + 3, 3, 1, &record), 0u) << "refused chunk";
    EXPECT_EQ(handler->body, "abcdef");
    EXPECT_EQ(transferWriteCallback(data, 1, 3, nullptr), 0u);

    // libcurl passes download total, download done, upload total, upload done. The handler gets
    // both directions summed: 40 + 5 = 45 of 100 + 10 = 110.
    EXPECT_EQ(transferProgressCallback(&record, 100, 40, 10, 5), 0);
    // The value 2 does not stop the transfer; the value 1 below does, through a nonzero return.
    request->abortRequested = 2;
    EXPECT_EQ(transferProgressCallback(&record, 100, 50, 10, 10), 0);
    request->abortRequested = 1;
    EXPECT_EQ(transferProgressCallback(&record, 100, 60, 10, 10), 1);
    // Three calls leave two reports, because the aborting call returns without reaching the
    // handler.
    EXPECT_EQ(handler->reports, (std::vector<std::pair<long long, long long>>{{45, 110}, {60, 110}}));
}

TEST(TransferClassification, ResultCodesAndStatusesMapToOutcomes) {
    using Line = TransferVerdict::Line;
    // A curl error outweighs the HTTP status, so a write error with status 200 is still Failed.
    // With CURLE_OK the status decides, and 400 is the first failing one.
    struct Case {
        int code;
        long status;
        const char* error;
        NetResult result;
        Line line;
    } cases[] = {
        {CURLE_OK, 200, "", NetResult::Success, Line::None},
        {CURLE_OK, 399, "", NetResult::Success, Line::None},
        {CURLE_OK, 400, "", NetResult::Failed, Line::None},
        {CURLE_OK, 404, "", NetResult::Failed, Line::None},
        {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: x", NetResult::DnsFailure, Line::DnsFailure},
        {CURLE_COULDNT_CONNECT, 0, "Failed to connect: Connection timed out", NetResult::TimedOut, Line::TimedOut},
        {CURLE_COULDNT_CONNECT, 0, "Failed to connect: Connection refused", NetResult::Failed, Line::Other},
        {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out", NetResult::TimedOut, Line::TimedOut},
        {CURLE_RECV_ERROR, 0, "Could not contact DNS servers", NetResult::DnsFailure, Line::DnsFailure},
        {CURLE_WRITE_ERROR, 200, "Failure writing output", NetResult::Failed, Line::HandlerWrite},
        {CURLE_ABORTED_BY_CALLBACK, 200, "Callback aborted", NetResult::Aborted, Line::Aborted},
        {CURLE_PARTIAL_FILE, 200, "transfer closed", NetResult::Failed, Line::Other},
        {CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem", NetResult::Failed, Line::Other},
    };
    // The error text can change the outcome for one code: CURLE_COULDNT_CONNECT becomes TimedOut
    // when the text says "timed out" and Failed when it says "refused".
    for (const Case& c : cases) {
        TransferVerdict verdict = classifyTransfer(c.code, c.status, c.error);
        EXPECT_EQ(verdict.result, c.result) << c.code << " " << c.status << " " << c.error;
        EXPECT_EQ(verdict.line, c.line) << c.code << " " << c.status << " " << c.error;
    }
}

} // namespace
