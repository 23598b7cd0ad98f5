// The upload of events: the authentication header, the back-off rule, the response
// handler, and real uploads to a loopback HTTPS server standing in for the service.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "logging/LogTesting.h"
#include "net/NetQueue.h"
#include "sentry/SentryAPI.h"
#include "sentry_test_support.h"
#include "sentry_transport/SentryTransport.h"
#include "test_support/loopback_server.h"

using namespace std::chrono_literals;
using sentry::SentryClient;
using sentry::details::Severity;
using velmora::net::FinishResult;
using velmora::net::NetRequest;
using velmora::net::NetResult;
using velmora::test_support::loopback_server;
using velmora::test_support::received_request;
using velmora::test_support::reply;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Keeps each log line for tests to count. Lines may come from upload threads while the test reads
// them, so both sides take `mutex`.
class LogCollector : public ::testing::Test {
protected:
    std::mutex mutex;
    std::vector<std::string> lines;

    void SetUp() override {
        // The handler holds `this`, so it must not outlive the fixture; the restart in TearDown
        // runs before the fixture is destroyed.
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(line);
        });
    }
    void TearDown() override { logging::testhooks::restart(); }

    std::size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        // Adds 0 or 1 for each line, so a line that contains the text twice still counts once.
        for (const std::string& line : lines) n += line.find(text) != std::string::npos;
        return n;
    }
};

TEST(SentryTransportTest, AuthHeaderWrapsTheKey) {
    const std::string header = sentry::details::createAuthHeader(kKey, sentry::details::kClientName);
    EXPECT_EQ(header, std::string("Sentry sentry_version=7, sentry_key=") + kKey +
                          ", sentry_client=sentry-light-native/0.1");
    // 36 characters up to the key, 32 for the key, 16 for ", sentry_client=" and 23 for the client
    // name make 107.
    EXPECT_EQ(header.size(), 107u);
}

TEST(SentryTransportTest, RetryAfterRule) {
    struct Case {
        std::map<std::string, std::string> headers;
        long long seconds;
    };
    // Fractions round to the nearest second, with 2.5 going up to 3. A leading number is enough,
    // and text without one gives 0. An empty, missing or "nan" value falls back to 60. The name is
    // matched in lower case only, so "Retry-After" counts as missing. 1e400 is beyond a double and
    // ends at the upper limit of 10^12 seconds.
    const std::vector<Case> cases{
        {{{"retry-after", "2.4"}}, 2},
        {{{"retry-after", "2.5"}}, 3},
        {{{"retry-after", "7"}}, 7},
        {{{"retry-after", "soon"}}, 0},
        {{{"retry-after", "3 seconds"}}, 3},
        {{{"retry-after", "nan"}}, 60},
        {{{"retry-after", ""}}, 60},
        {{}, 60},
        {{{"Retry-After", "2.4"}}, 60},
        {{{"retry-after", "1e400"}}, 1000000000000},
    };
    for (const Case& c : cases) {
        // An empty map has no first element to read, so it needs its own label.
        const std::string shown = c.headers.empty() ? "(none)" : c.headers.begin()->first + "=" + c.headers.begin()->second;
        EXPECT_EQ(sentry::details::retryAfterSeconds(c.headers), c.seconds) << shown;
    }
}

// Runs the response handler without a network. `backoff` lives as long as the test, so a back-off
// started by one finish() is still active in the next unless the test resets it.
class HandlerTest : public LogCollector {
protected:
    sentry::details::Backoff backoff;

    // One finished upload with the given outcome and answer.
    FinishResult finish(NetResult result, int status, std::map<std::string, std::string> headers,
                        const std::string& answer = "") {
        NetRequest request("https://reports.example.com/api/1/store/");
        request.response.result = result;
        request.response.httpStatus = status;
        request.response.headers = std::move(headers);
        request.response.errorMessage = "The requested URL returned error";
        sentry::details::SentryHandler handler(&backoff);
        // The write has to return 0 even while an earlier answer's back-off is active, as in the
        // second call of the rate-limit test.
        EXPECT_EQ(handler.write(&request, answer.data(), answer.size()), 0);
        return handler.finish(&request);
    }
};

TEST_F(HandlerTest, RateLimitAnswersStartTheBackoff) {
    sentry::registerTransportTypes();
    EXPECT_EQ(finish(NetResult::Failed, 429, {{"retry-after", "2.4"}}), FinishResult::Failed);
    EXPECT_TRUE(backoff.shouldBackoff());
    // 2.4 is rounded to 2 seconds, so at most 2000 ms remain; the lower bound allows half a second
    // for the steps in between.
    EXPECT_GT(backoff.getRemainingBackoffInMillis(), 1500);
    EXPECT_LE(backoff.getRemainingBackoffInMillis(), 2000);
    EXPECT_EQ(count("Rate limiting activated (429). Instructed to back off for 2 seconds."), 1u);

    EXPECT_EQ(finish(NetResult::Failed, 503, {}), FinishResult::Failed);
    // With no header the default of 60 seconds applies, and it takes the place of the less than 2
    // seconds still left from the 429.
    EXPECT_GT(backoff.getRemainingBackoffInMillis(), 59000);
    EXPECT_EQ(count("Rate limiting activated (503). Instructed to back off for 60 seconds."), 1u);

    // Without the reset, the back-off of the 503 would still be active and hide whether 413 or 500
    // starts one. Both answers carry a retry-after header to show that the status decides, not the
    // header.
    backoff.reset();
    EXPECT_FALSE(backoff.shouldBackoff());
    EXPECT_EQ(finish(NetResult::Failed, 413, {{"retry-after", "5"}}), FinishResult::Failed);
    EXPECT_EQ(count("Payload too large response."), 1u);
    EXPECT_EQ(finish(NetResult::Failed, 500, {{"retry-after", "5"}}), FinishResult::Failed);
    EXPECT_EQ(count("500 The requested URL returned error"), 1u);
    EXPECT_FALSE(backoff.shouldBackoff()) << "only 429 and 503 back off";
}

TEST_F(HandlerTest, AnswerTable) {
    sentry::registerTransportTypes();
    struct Case {
        std::string answer;
        FinishResult verdict;
        std::size_t warnings, errors;  // log lines
    };
    // An unknown member costs a warning but the upload still counts as done. An id of the wrong
    // type logs two errors: the type complaint and "Deserialization failed".
    const std::vector<Case> cases{
        {R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0"})", FinishResult::Done, 0, 0},
        {R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0","extra":1})", FinishResult::Done, 1, 0},
        // The parser's complaint, "Expected object", then "Deserialization failed".
        {"stored, thanks", FinishResult::Failed, 0, 3},
        {R"({"id":5})", FinishResult::Failed, 0, 2},
    };
    for (const Case& c : cases) {
        {
            // Empties the log so that the counts below belong to this case alone.
            std::lock_guard<std::mutex> lock(mutex);
            lines.clear();
        }
        EXPECT_EQ(finish(NetResult::Success, 200, {}, c.answer), c.verdict) << c.answer;
        EXPECT_EQ(count("[Warning: "), c.warnings) << c.answer;
        EXPECT_EQ(count("[Error: "), c.errors) << c.answer;
        EXPECT_EQ(count("Deserialization failed"), c.verdict == FinishResult::Failed ? 1u : 0u) << c.answer;
    }
}

// The handler asks for the abort through the request's `abortRequested`, not through its return
// value, which stays 0. The piece that arrives during the back-off is still added to
// `responseBody`.
TEST_F(HandlerTest, WriteAbortsOnceABackoffIsActive) {
    NetRequest request("https://reports.example.com/api/1/store/");
    sentry::details::SentryHandler handler(&backoff);
    EXPECT_EQ(handler.write(&request, "{\"id\"", 5), 0);
    EXPECT_EQ(request.abortRequested, 0);
    backoff.setBackOff(60);
    EXPECT_EQ(handler.write(&request, ":\"x\"}", 5), 0);
    EXPECT_EQ(request.abortRequested, 1);
    EXPECT_EQ(handler.responseBody, "{\"id\":\"x\"}");
}

// `answer` ending its connection. The loopback server closes every connection right after
// its answer while announcing keep-alive; a POST sent on such a connection as it closes
// fails with "Broken pipe", and an upload is never retried. A real service keeps idle
// connections open far longer than these tests run.
reply closing(reply answer) {
    answer.headers.emplace_back("Connection", "close");
    return answer;
}

// A client whose uploads go to the loopback server over HTTPS, trusting its test CA.
class UploadTest : public LogCollector {
protected:
    loopback_server server{loopback_server::https};
    std::unique_ptr<SentryClient> client;
    // Counts the calls of the queue factory. The factory holds its own reference to the counter,
    // so the counter lives as long as either the fixture or the factory does.
    std::shared_ptr<std::atomic<int>> queuesMade = std::make_shared<std::atomic<int>>(0);

    void SetUp() override {
        LogCollector::SetUp();
        ASSERT_NE(server.port(), 0);
        const std::string ca = server.ca_file();
        // The factory only runs when the client needs its transport, so building the client here
        // leaves `queuesMade` at 0.
        client = std::make_unique<SentryClient>(
            "launcher-bootstrap@7", "127.0.0.1:" + std::to_string(server.port()), "42", kKey,
            sentry::uploadTransport([ca, made = queuesMade] {
                ++*made;
                return std::make_unique<velmora::net::NetQueue>("test-agent", ca);
            }));
    }
    // Every body that reached the server, in every test, is a valid event.
    void TearDown() override {
        // The client goes first, while the server and the log handler its uploads use are still
        // there. Tests that sent nothing skip the schema check, because schemaViolations reports
        // an empty list as an error.
        client.reset();
        if (!server.requests().empty()) {
            EXPECT_EQ(sentry_test::schemaViolations(bodies()), "");
        }
        LogCollector::TearDown();
    }

    // What the server got, after waiting for `n` requests.
    std::vector<received_request> received(std::size_t n) {
        // A timeout marks the test failed but still returns what has arrived, so callers check the
        // size before they index.
        EXPECT_TRUE(server.wait_for_requests(n, 10s)) << "expected " << n << " requests";
        return server.requests();
    }

    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const received_request& r : server.requests()) out.push_back(r.body);
        return out;
    }

};

// The threads of this process that are network-queue workers.
int queueWorkers() {
    // Linux lists each thread of the process as a folder under /proc/self/task, with the thread's
    // name in "comm". The kernel cuts names to 15 characters, so only the prefix is compared. A
    // thread that ends during the listing leaves an empty name and is not counted.
    int workers = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        workers += name.rfind("NetQueue::", 0) == 0;
    }
    return workers;
}

TEST_F(UploadTest, NothingStartsBeforeTheFirstEventWhichStillArrives) {
    server.on("/api/42/store/", closing({.status = 200, .body = R"({"id":"x"})"}));
    ASSERT_EQ(queueWorkers(), 0) << "no other queue may run in this test";
    client->addTag("platform", "Linux");
    client->addBreadCrumb(sentry::details::SentryBreadCrumb("info", "startup", "default"));
    std::this_thread::sleep_for(50ms);
    // Tags and breadcrumbs are only stored in the client; neither may create the queue or its
    // thread.
    EXPECT_EQ(*queuesMade, 0);
    EXPECT_EQ(queueWorkers(), 0) << "a worker thread before any event";
    EXPECT_TRUE(server.requests().empty());

    client->captureMessage(Severity::Error, "the first event");
    // Checked without waiting: the queue and its worker must exist by the time captureMessage
    // returns.
    EXPECT_EQ(*queuesMade, 1);
    EXPECT_EQ(queueWorkers(), 1);
    const auto seen = received(1);
    ASSERT_EQ(seen.size(), 1u);
    Json::Value event;
    std::istringstream in(seen[0].body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) << seen[0].body;
    EXPECT_EQ(event["message"].asString(), "the first event");
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"].asString(), "startup")
        << "the breadcrumb recorded before the queue existed: " << seen[0].body;

    client->captureMessage(Severity::Error, "the second event");
    // Waits until the second upload has reached the server, so the count below covers both.
    received(2);
    EXPECT_EQ(*queuesMade, 1) << "one queue for every upload";
}

TEST_F(UploadTest, FinishingBeforeAnyEventStartsNothingAndWaitsForNothing) {
    const auto start = std::chrono::steady_clock::now();
    client->finishUploads(2s);
    // Far less than the 2 seconds allowed, so the call returned because there was nothing to wait
    // for. The event captured afterwards must not create a queue either.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    client->captureMessage(Severity::Error, "after the end");
    EXPECT_EQ(*queuesMade, 0);
    EXPECT_EQ(queueWorkers(), 0);
}

TEST_F(UploadTest, StoreRequestReachesTheServer) {
    server.on("/api/42/store/", closing({.status = 200, .body = R"({"id":"fc6d8c0c43fc4630ad850ee518f1b9d0"})"}));
    client->addTag("platform", "Linux");
    client->addBreadCrumb(sentry::details::SentryBreadCrumb("info", "startup", "default"));
    // Written like a full log line. The event keeps "main.cpp(9)" and the text but loses the
    // severity, the time and the brackets, and the quotes must survive the trip through JSON.
    client->captureMessage(Severity::Error, "[Error: 2024-01-01 00:00:00.000000: main.cpp(9)] it broke \"here\"");
    client->captureMessage(Severity::Warning, "second");

    auto seen = received(2);
    ASSERT_EQ(seen.size(), 2u);
    // The two uploads run side by side: either may arrive first.
    if (seen[0].body.find("it broke") == std::string::npos) std::swap(seen[0], seen[1]);
    const received_request& first = seen[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/api/42/store/");
    EXPECT_EQ(first.header("X-Sentry-Auth"),
              std::string("Sentry sentry_version=7, sentry_key=") + kKey + ", sentry_client=sentry-light-native/0.1");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("User-Agent"), "sentry-light-native/0.1");
    Json::Value event;
    std::istringstream in(first.body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &event, nullptr)) << first.body;
    EXPECT_EQ(event["message"].asString(), "main.cpp(9) it broke \"here\"");
    EXPECT_EQ(event["release"], "launcher-bootstrap@7");
}

TEST_F(UploadTest, EventsAreDroppedDuringABackoffAndFlowAfter) {
    // The replies are used in order: the first upload is refused with a 60 second back-off, the
    // next one is accepted.
    server.on("/api/42/store/", std::vector<reply>{closing({.status = 429, .headers = {{"retry-after", "60"}}}),
                                                   closing({.status = 200, .body = R"({"id":"x"})"})});
    client->captureMessage(Severity::Error, "first");
    received(1);
    // The server has the request before the client has handled the answer, so the test polls for
    // the back-off, for up to 200 times 5 ms, or one second.
    for (int i = 0; i < 200 && !client->getBackoff().shouldBackoff(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(client->getBackoff().shouldBackoff());
    EXPECT_GT(client->getBackoff().getRemainingBackoffInMillis(), 55000);

    client->captureMessage(Severity::Error, "dropped");
    // Moves the end of the back-off into the past instead of waiting for it.
    client->getBackoff().untilMs = sentry::millisSinceEpoch() - 1;  // the minute has passed
    client->captureMessage(Severity::Error, "flows");
    const auto seen = received(2);
    // Three events were captured but two arrive: the one made during the back-off is discarded,
    // not kept for later.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].body.find("flows"), std::string::npos);
}

TEST_F(UploadTest, AnUploadStillReceivingIsAbandonedWhenABackoffStarts) {
    // 40 pieces, 50 ms apart: two seconds of answer if nobody stops it.
    server.on("/api/42/store/", reply{.status = 200, .body = std::string(40, ' '), .piece_size = 1,
                                      .piece_delay = 50ms});
    client->captureMessage(Severity::Error, "slow answer");
    received(1);
    // Long enough for about two of the 50 ms pieces, so the answer is under way when the back-off
    // starts.
    std::this_thread::sleep_for(120ms);
    client->getBackoff().setBackOff(60);
    const auto start = std::chrono::steady_clock::now();
    client->finishUploads(5s);
    // About 1.9 seconds of the answer were left and the budget is 5 seconds, so ending within 1.5
    // means the upload was stopped early. The handler asks for that when its next piece arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(UploadTest, ExitWaitsForUploadsInFlightWithinItsBudget) {
    server.on("/api/42/store/", closing({.status = 200, .body = R"({"id":"x"})", .delay = 300ms}));
    client->captureMessage(Severity::Error, "made just before the end");
    auto start = std::chrono::steady_clock::now();
    client->finishUploads(2s);
    // The answer is held back for 300 ms; the 50 ms of slack cover timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "waited for the answer";
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].finished, std::chrono::steady_clock::time_point{}) << "the answer was sent";
    EXPECT_EQ(count("Deserialization failed"), 0u);

    client->captureMessage(Severity::Error, "after the end");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.requests().size(), 1u) << "nothing is sent once uploads are finished";
}

TEST_F(UploadTest, ExitGivesUpOnAStalledUpload) {
    // The answer would take 5 seconds against a budget of 200 ms, so finishUploads can only return
    // in time by giving up on it.
    server.on("/api/42/store/", reply{.status = 200, .delay = 5s});
    client->captureMessage(Severity::Error, "stalled");
    received(1);
    const auto start = std::chrono::steady_clock::now();
    client->finishUploads(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(UploadTest, ManyThreadsUploadAtOnce) {
    server.on("/api/42/store/", closing({.status = 200, .body = R"({"id":"x"})"}));
    // The macros in the threads report to the process-wide client, so this test's client has to be
    // installed as that one. The scope ends before TearDown destroys the client.
    sentry_test::ScopedInstance scope(client.get());
    constexpr int threads = 4, events = 5;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < events; ++i) {
                CRUMB(Info, thread) << "crumb " << t << "/" << i;
                REPORT(Error) << "event " << t << "/" << i;
            }
        });
    }
    // All events must be captured before finishUploads, since later ones are not sent.
    for (std::thread& w : workers) w.join();
    client->finishUploads(10s);
    // 4 threads with 5 events each make exactly 20 requests; the breadcrumbs add none of their
    // own.
    EXPECT_EQ(server.requests().size(), std::size_t(threads * events));
}

}  // namespace
