// The queue with real transfers against the loopback server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include "net/FinishedTransfer.h"
#include "net_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/loopback_server.h"
#include "test_support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace velmora::net;
using velmora::test_support::log_capture;
using velmora::net::test::makeQueue;
using velmora::net::test::makeRequest;
using velmora::net::test::RecordingHandler;
using velmora::net::test::run;
using velmora::net::test::TestQueuePrivate;
using velmora::test_support::loopback_server;
using velmora::test_support::reply;

// Every suite that creates a queue derives from this fixture, so the library's global set-up has
// succeeded before the first transfer. The test of the log line's wording only formats values and
// does without it.
class NetQueueTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(initialize()); }
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closedPort() {
    // The port stays 0 in the zeroed address, which lets the system pick a free one; getsockname
    // then tells which. The socket is never put into listening state, so a connection to that port
    // is refused at once instead of running into a timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each TEST_P of this suite runs once over plain HTTP and once over TLS, with the scheme taken
// from GetParam().
class SchemeTest : public NetQueueTest, public ::testing::WithParamInterface<loopback_server::scheme_kind> {};

// Sends a GET and then a large POST through one queue and compares both ends: what the handler and
// the response hold, and what the server recorded.
TEST_P(SchemeTest, GetAndLargePostArriveIntactWithUserAgentsAndHeaders) {
    loopback_server server(GetParam());
    std::string big(1 << 20, '\0');
    // The first term repeats every 256 bytes, the second changes every 512: byte 0 is 0 and byte
    // 512 is 0 ^ 1 = 1. Neighbouring blocks thus differ, and a piece that is lost, doubled or
    // swapped with the next one shows in the comparison, which a constant fill would hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    server.on("/get", reply{.headers = {{"X-Custom-Header", "Mixed Case value"}}, .body = "hello"});
    server.on("/echo", [](const velmora::test_support::received_request& r) { return reply{.body = r.body}; });
    // The first argument is the user agent for requests that set none, as the GET does; the POST
    // below overrides it with its own.
    auto queue = std::make_unique<NetQueue>("Queue/2", server.ca_file());

    auto handler = std::make_shared<RecordingHandler>();
    auto get = makeRequest(server.url("/get"), handler);
    // A header with an empty value is left out of the request altogether, which the has_header
    // check below confirms.
    get->headers["X-Empty"] = "";
    get->setContentType("application/json");
    // run takes the completion future itself, and a promise gives its future out once, so each
    // request object can go through run a single time.
    ASSERT_TRUE(run(*queue, get));
    EXPECT_EQ(get->response.result, NetResult::Success) << get->response.errorMessage;
    EXPECT_EQ(get->response.httpStatus, 200);
    EXPECT_EQ(handler->body, "hello");
    EXPECT_EQ(get->response.headers["X-Custom-Header"], "Mixed Case value");
    EXPECT_EQ(get->primaryIp, "127.0.0.1");

    auto echo = std::make_shared<RecordingHandler>();
    auto post = makeRequest(server.url("/echo"), echo);
    post->method = NetMethod::Post;
    post->body = big;
    post->userAgent = "X/1";
    ASSERT_TRUE(run(*queue, post));
    EXPECT_EQ(post->response.result, NetResult::Success) << post->response.errorMessage;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a megabyte of binary
    // data.
    EXPECT_TRUE(echo->body == big) << "echoed " << echo->body.size() << " bytes";

    // The order is certain here because the POST was queued after the GET had completed; tests
    // that queue several requests at once can't index the list like this.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("User-Agent"), "Queue/2");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].has_header("X-Empty"));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header("User-Agent"), "X/1");
    EXPECT_TRUE(seen[1].body == big);
    // The body is announced with its exact size, 1048576 bytes, rather than sent without a stated
    // length.
    EXPECT_EQ(seen[1].header("Content-Length"), std::to_string(big.size()));
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SchemeTest, ::testing::Values(loopback_server::http, loopback_server::https),
                         [](const auto& info) { return info.param == loopback_server::http ? "Http" : "Https"; });

// Three ways for the TLS check to fail, each with a server that would answer the request. The
// error text tells them apart: a chain that can't be verified speaks of the certificate, a key
// that doesn't match the pin of the public key.
TEST_F(NetQueueTest, HttpsIsRefusedWithoutTheTestCaOrWithAnotherOne) {
    loopback_server server(loopback_server::https);
    loopback_server other(loopback_server::https);
    server.on("/a", reply{.body = "secret"});
    // The other server's CA is a real one that signed a different certificate, so this also shows
    // that two loopback servers do not vouch for each other.
    for (const std::string& bundle : {std::string(), other.ca_file()}) {
        auto queue = std::make_unique<NetQueue>("Queue/2", bundle);
        auto handler = std::make_shared<RecordingHandler>();
        auto request = makeRequest(server.url("/a"), handler);
        ASSERT_TRUE(run(*queue, request));
        EXPECT_EQ(request->response.result, NetResult::Failed) << bundle;
        EXPECT_NE(request->response.errorMessage.find("certificate"), std::string::npos)
            << request->response.errorMessage;
        // The handshake fails before the request is sent, so not a byte of the reply may reach the
        // handler.
        EXPECT_EQ(handler->body, "");
    }

    // The right CA but a pinned key the server does not have.
    auto queue = std::make_unique<NetQueue>("Queue/2", server.ca_file());
    // With the server's own CA the chain is accepted, which leaves the pin as the reason for the
    // failure.
    auto pinned = makeRequest(server.url("/a"), std::make_shared<RecordingHandler>());
    pinned->pinnedPublicKeys = {"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="};
    ASSERT_TRUE(run(*queue, pinned));
    EXPECT_EQ(pinned->response.result, NetResult::Failed);
    EXPECT_NE(pinned->response.errorMessage.find("public key"), std::string::npos) << pinned->response.errorMessage;
}

// Both requests go to one path without a handler, so the server's record is what tells them apart.
// The 204 also shows that a success status other than 200, with no body, counts as Success.
TEST_F(NetQueueTest, PutAndDeleteUseTheirMethodNames) {
    loopback_server server;
    server.on("/r", reply{.status = 204});
    auto queue = makeQueue();
    auto put = makeRequest(server.url("/r"));
    put->method = NetMethod::Put;
    put->body = "data";
    auto del = makeRequest(server.url("/r"));
    del->method = NetMethod::Delete;
    ASSERT_TRUE(run(*queue, put));
    ASSERT_TRUE(run(*queue, del));
    EXPECT_EQ(put->response.result, NetResult::Success);
    EXPECT_EQ(del->response.result, NetResult::Success);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, "data");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[1].body, "");
}

// A redirect to another HTTP address is followed and its gzip body unpacked; one to a file or an
// FTP address ends the request as failed.
TEST_F(NetQueueTest, GzipIsDecodedAndRedirectsAreFollowedOnlyToHttp) {
    loopback_server server;
    server.on("/gz", reply{.headers = {{"Content-Encoding", "gzip"}}, .body = velmora::test_support::gzip_compress("unzipped")});
    server.on("/moved", reply{.status = 302, .headers = {{"Location", "/gz"}}});
    server.on("/to-file", reply{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}});
    // The FTP address points at the loopback server's own port, so the test depends on no other
    // service.
    server.on("/to-ftp", reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"}}});
    auto queue = makeQueue();

    auto handler = std::make_shared<RecordingHandler>();
    auto moved = makeRequest(server.url("/moved"), handler);
    ASSERT_TRUE(run(*queue, moved));
    EXPECT_EQ(moved->response.result, NetResult::Success);
    EXPECT_EQ(moved->response.httpStatus, 200);
    EXPECT_EQ(handler->body, "unzipped");
    // The headers are those of the final reply, /gz, and still say gzip although the handler
    // received the unpacked bytes. Code that reads them must not unpack the body a second time.
    EXPECT_EQ(moved->response.headers["Content-Encoding"], "gzip");
    auto seen = server.requests();
    // One request for /moved and one for /gz: the redirect is followed within the same transfer,
    // and the handler gets the body of the last reply only.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].header("Accept-Encoding").find("gzip"), std::string::npos);

    for (const char* path : {"/to-file", "/to-ftp"}) {
        auto refused = std::make_shared<RecordingHandler>();
        auto request = makeRequest(server.url(path), refused);
        ASSERT_TRUE(run(*queue, request));
        // The refused redirect is not reported as a finished 302: the whole request counts as
        // failed.
        EXPECT_EQ(request->response.result, NetResult::Failed) << path;
        EXPECT_EQ(refused->body, "") << path;
    }
    // Two requests from the followed redirect plus one each for /to-file and /to-ftp make four.
    EXPECT_EQ(server.requests().size(), 4u) << "nothing but the two redirects reached the server";
}

TEST_F(NetQueueTest, ARedirectLoopFailsAfterTenRedirects) {
    loopback_server server;
    server.on("/loop", reply{.status = 302, .headers = {{"Location", "/loop"}}});
    auto queue = makeQueue();
    auto request = makeRequest(server.url("/loop"), std::make_shared<RecordingHandler>());
    ASSERT_TRUE(run(*queue, request));
    EXPECT_EQ(request->response.result, NetResult::Failed);
    // The reply to the eleventh request asks for an eleventh redirect, which is one more than
    // allowed, and the transfer ends there with this code.
    EXPECT_EQ(request->response.transferCode, CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(server.requests().size(), 11u) << "the request and ten redirects";
}

// The plain server does serve the target path, so a redirect that was followed would succeed and
// hand "replaced" to the handler. As the queue knows the secure server's CA, the certificate can't
// be what makes the request fail.
TEST_F(NetQueueTest, AnHttpsRequestIsNotRedirectedToPlainHttp) {
    loopback_server plain;
    plain.on("/manifest", reply{.body = "replaced"});
    loopback_server secure(loopback_server::https);
    secure.on("/down", reply{.status = 302, .headers = {{"Location", plain.url("/manifest")}}});
    auto queue = std::make_unique<NetQueue>("Queue/2", secure.ca_file());

    auto handler = std::make_shared<RecordingHandler>();
    auto request = makeRequest(secure.url("/down"), handler);
    ASSERT_TRUE(run(*queue, request));
    EXPECT_EQ(request->response.result, NetResult::Failed);
    EXPECT_EQ(handler->body, "");
    EXPECT_TRUE(plain.requests().empty()) << "the plain server was reached";
}

// Follows one outcome after another through two stages: the queue first classifies the transfer,
// then the handler's finish returns a verdict that settles the final result. Without a handler the
// classification stands as it is.
TEST_F(NetQueueTest, StatusesAndFailuresAreClassifiedAndTheHandlerHasTheLastWord) {
    loopback_server server;
    server.on("/missing", reply{.status = 404, .body = "no"});
    server.on("/slow", reply{.body = "late", .delay = 3000ms});
    server.on("/cut", reply{.body = std::string(100000, 'x'), .cut_after = 1000});
    auto queue = makeQueue();
    log_capture log;

    auto missing = makeRequest(server.url("/missing"), std::make_shared<RecordingHandler>());
    ASSERT_TRUE(run(*queue, missing));
    EXPECT_EQ(missing->response.result, NetResult::Failed);
    EXPECT_EQ(missing->response.httpStatus, 404);
    // The transfer itself went well, so there is no error text; the failure comes from the status
    // alone. Callers that report errors need to look at httpStatus too.
    EXPECT_EQ(missing->response.errorMessage, "");

    auto accepting = std::make_shared<RecordingHandler>();
    // The handler accepts the 404: finish still saw Failed, as its record shows, but the verdict
    // Done turns the final result into Success. The status stays 404.
    accepting->verdict = [](NetRequest*) { return FinishResult::Done; };
    auto accepted = makeRequest(server.url("/missing"), accepting);
    ASSERT_TRUE(run(*queue, accepted));
    EXPECT_EQ(accepted->response.result, NetResult::Success);
    EXPECT_EQ(accepted->response.httpStatus, 404);
    EXPECT_EQ(accepting->results, (std::vector<NetResult>{NetResult::Failed}));

    // The classified outcome is what finish sees; the default verdict then makes it Failed.
    auto slowHandler = std::make_shared<RecordingHandler>();
    auto slow = makeRequest(server.url("/slow"), slowHandler);
    // The server holds the reply for 3000 ms, so a limit of 200 ms is sure to expire first.
    slow->timeoutMs = 200;
    ASSERT_TRUE(run(*queue, slow));
    EXPECT_EQ(slowHandler->results, std::vector<NetResult>{NetResult::TimedOut});
    EXPECT_EQ(slow->response.result, NetResult::Failed);
    auto unhandled = makeRequest(server.url("/slow"));
    unhandled->timeoutMs = 200;
    ASSERT_TRUE(run(*queue, unhandled));
    // The same timeout without a handler keeps TimedOut, where the default finish above turned it
    // into Failed. Code that must tell a timeout from other failures has to look inside finish or
    // use no handler.
    EXPECT_EQ(unhandled->response.result, NetResult::TimedOut);
    EXPECT_FALSE(log.containing("NetQueue: Action timed out: " + slow->url).empty()) << log.all();

    auto refused = makeRequest("http://127.0.0.1:" + std::to_string(closedPort()) + "/", std::make_shared<RecordingHandler>());
    ASSERT_TRUE(run(*queue, refused));
    EXPECT_EQ(refused->response.result, NetResult::Failed);
    // No reply ever came, so the status is 0. The 7 in the log line below is the transfer
    // library's code for a connection that could not be made.
    EXPECT_EQ(refused->response.httpStatus, 0);
    EXPECT_FALSE(log.containing("NetQueue: Action failed with result \"").empty()) << log.all();
    EXPECT_FALSE(log.containing("(7) : " + refused->url).empty()) << log.all();

    // The reply has 100000 bytes but the connection ends after 1000. A body cut short is a failure
    // even though the status was fine, and this time there is an error text.
    auto noHandler = makeRequest(server.url("/cut"));
    ASSERT_TRUE(run(*queue, noHandler));
    EXPECT_EQ(noHandler->response.result, NetResult::Failed);
    EXPECT_FALSE(noHandler->response.errorMessage.empty());

    // Asks for the abort from inside the transfer, on the first piece of the body. It still
    // returns the success value of the base class, so it is the flag and not a write error that
    // ends the request, and finish sees Aborted.
    struct Aborting : RecordingHandler {
        int write(NetRequest* r, const char* d, unsigned long n) override {
            r->abortRequested = 1;
            return RecordingHandler::write(r, d, n);
        }
    };
    // Fifty pieces, 5 ms apart, spread the body over about a quarter of a second, so the abort
    // takes effect long before the last one.
    server.on("/pieces", reply{.body = std::string(50000, 'y'), .piece_size = 1000, .piece_delay = 5ms});
    auto abortingHandler = std::make_shared<Aborting>();
    auto aborting = makeRequest(server.url("/pieces"), abortingHandler);
    ASSERT_TRUE(run(*queue, aborting));
    EXPECT_EQ(abortingHandler->results, std::vector<NetResult>{NetResult::Aborted});
    EXPECT_LT(abortingHandler->body.size(), 50000u);
    EXPECT_FALSE(log.containing("NetQueue: Action aborted: ").empty());
}

// Checks the wording apart from any transfer. Bytes sent are mentioned only when there were some,
// a status of 0 becomes "no HTTP status", and a reason follows the result when the library gave a
// code.
TEST(FinishedTransferLine, TellsStatusBytesTimeAndResultWithTheTransferLibrarysReason) {
    // The fields are, in order, status, bytes received, bytes sent, microseconds, result, library
    // code and library text. 12345 microseconds print as 0.012 s and 1002000 as 1.002 s. A code
    // with an empty text, as in the last case, gives "no error text (curl 23)".
    const struct {
        FinishedTransfer transfer;
        const char* line;
    } cases[] = {
        {{200, 16384, 0, 12345, NetResult::Success, 0, ""}, "HTTP 200, 16384 bytes in 0.012 s, Success"},
        {{200, 40, 512, 100000, NetResult::Success, 0, ""}, "HTTP 200, 512 bytes sent, 40 bytes in 0.100 s, Success"},
        {{404, 153, 0, 3000, NetResult::Failed, 0, ""}, "HTTP 404, 153 bytes in 0.003 s, Failed"},
        {{0, 0, 0, 1002000, NetResult::TimedOut, 28, "Operation timed out after 1000 milliseconds"},
         "no HTTP status, 0 bytes in 1.002 s, TimedOut: Operation timed out after 1000 milliseconds (curl 28)"},
        {{200, 1000, 0, 5000, NetResult::Failed, 23, ""}, "HTTP 200, 1000 bytes in 0.005 s, Failed: no error text (curl 23)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describeFinishedTransfer(c.transfer), c.line);
}

// Checks the same line as real transfers log it. The time in the middle varies from run to run, so
// the tests match the text before it and, where it matters, the text after it.
TEST_F(NetQueueTest, EachFinishedTransferLeavesOneLineWithItsFigures) {
    loopback_server server;
    server.on("/ok", reply{.body = std::string(1234, 'x')});
    server.on("/missing", reply{.status = 404, .body = "no"});
    auto queue = makeQueue();
    log_capture log;

    auto ok = makeRequest(server.url("/ok"), std::make_shared<RecordingHandler>());
    ASSERT_TRUE(run(*queue, ok));
    const auto finished = log.containing("NetQueue: Action finished: " + ok->url + ": HTTP 200, 1234 bytes in ");
    ASSERT_EQ(finished.size(), 1u) << log.all();
    // ", Success" is nine characters long; comparing the very end makes sure that no reason is
    // added to a success.
    EXPECT_EQ(finished.front().substr(finished.front().size() - 9), ", Success") << finished.front();
    // The lines every transfer leaves besides it.
    for (const std::string& line : {"NetQueue: Starting net action " + ok->url, std::string("NetQueue: Primary ip: 127.0.0.1"),
                                   "NetQueue: Action finalized: " + ok->url})
        EXPECT_EQ(log.containing(line).size(), 1u) << line << "\n" << log.all();

    auto missing = makeRequest(server.url("/missing"), std::make_shared<RecordingHandler>());
    ASSERT_TRUE(run(*queue, missing));
    // The two bytes are the body "no": the body of an error reply is counted like any other.
    EXPECT_EQ(log.containing(missing->url + ": HTTP 404, 2 bytes in ").size(), 1u) << log.all();

    auto posted = makeRequest(server.url("/ok"), std::make_shared<RecordingHandler>());
    posted->method = NetMethod::Post;
    posted->body = std::string(700, 'p');
    posted->hideUrlInLogs = true;
    ASSERT_TRUE(run(*queue, posted));
    EXPECT_EQ(log.containing("NetQueue: Action finished: 127.0.0.1: HTTP 200, 700 bytes sent, 1234 bytes in ").size(), 1u)
        << log.all();

    auto refused = makeRequest("http://127.0.0.1:" + std::to_string(closedPort()) + "/", std::make_shared<RecordingHandler>());
    ASSERT_TRUE(run(*queue, refused));
    // A refused connection leaves this line as well, so a request that never reached a server can
    // still be traced in the log.
    const auto failed = log.containing("NetQueue: Action finished: " + refused->url + ": no HTTP status, 0 bytes in ");
    ASSERT_EQ(failed.size(), 1u) << log.all();
    EXPECT_NE(failed.front().find(", Failed: "), std::string::npos) << failed.front();
    EXPECT_NE(failed.front().find("(curl 7)"), std::string::npos) << failed.front();
}

TEST_F(NetQueueTest, ARetryStartsAfreshBehindLaterRequests) {
    // The first attempt is cut once six requests are in (all slots taken) and the seventh
    // is waiting in the queue; the holds are answered once a seventh has arrived.
    loopback_server server;
    // The reply functions can run for several connections at a time, so the counter is atomic.
    std::atomic<int> attempts{0};
    std::promise<void> allQueued;
    std::shared_future<void> queued = allQueued.get_future().share();
    server.on("/flaky", [&, queued](const velmora::test_support::received_request&) {
        // Only the first attempt goes on from here; the retry gets the whole body at once.
        if (attempts++ > 0) return reply{.body = "whole"};
        // The order the test needs: /flaky and five holds take the six slots, the sixth hold
        // waits, and only then is the first attempt cut, with 2000 of its 5000 bytes sent. The
        // freed slot goes to the waiting hold, the seventh request to arrive; that releases the
        // holds, and the retry comes eighth. The 5 s limits keep a broken queue from hanging the
        // test.
        server.wait_for_requests(6, 5s);
        queued.wait_for(5s);
        return reply{.body = std::string(5000, 'p'), .cut_after = 2000};
    });
    server.on("/hold", [&](const velmora::test_support::received_request&) {
        server.wait_for_requests(7, 5s);
        return reply{.body = "held"};
    });
    auto queue = makeQueue();

    std::string body;
    // The handler allows one retry and writes into body through the pointer, so body has to
    // outlive the request. The 2000 bytes of the cut attempt must be dropped before the second one
    // writes.
    std::vector<std::shared_ptr<NetRequest>> requests{makeRequest(server.url("/flaky"), std::make_shared<SaveToString>(&body, 1))};
    for (int i = 0; i < 6; ++i) requests.push_back(makeRequest(server.url("/hold")));
    std::vector<std::future<void>> done;
    for (auto& request : requests) done.push_back(request->completion.get_future());
    for (auto& request : requests) queue->queue_action(request);
    allQueued.set_value();
    for (auto& future : done) ASSERT_EQ(future.wait_for(10s), std::future_status::ready);

    EXPECT_EQ(requests[0]->response.result, NetResult::Success);
    EXPECT_EQ(body, "whole") << "no byte of the cut attempt is left";
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 8u);
    // The first six travel on separate connections and may arrive in any order, so only their
    // make-up is checked: one /flaky among them.
    EXPECT_EQ(std::count_if(seen.begin(), seen.begin() + 6, [](const auto& r) { return r.path == "/flaky"; }), 1)
        << "the first six in any order: the first attempt and five holds";
    EXPECT_EQ(seen[6].path, "/hold") << "the retry went ahead of a waiting request";
    EXPECT_EQ(seen[7].path, "/flaky");
}

// Seven requests for a reply that takes 300 ms: six overlap for certain, and the seventh has to
// wait for a free slot.
TEST_F(NetQueueTest, NeverMoreThanSixTransfersAtOnce) {
    loopback_server server;
    server.on("/hold", reply{.body = "done", .delay = 300ms});
    auto queue = makeQueue();
    std::vector<std::shared_ptr<NetRequest>> requests;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 7; ++i) {
        requests.push_back(makeRequest(server.url("/hold")));
        done.push_back(requests.back()->completion.get_future());
    }
    for (auto& request : requests) queue->queue_action(request);
    for (auto& future : done) ASSERT_EQ(future.wait_for(10s), std::future_status::ready);

    for (auto& request : requests) EXPECT_EQ(request->response.result, NetResult::Success);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_LE(server.max_in_flight(), 6u);
    // The earliest end among the first six requests is the moment at which a slot became free. The
    // server lists requests by arrival, so the last entry is the one that had to wait.
    auto firstEnd = std::min_element(seen.begin(), seen.begin() + 6, [](const auto& a, const auto& b) {
        return a.finished < b.finished;
    })->finished;
    EXPECT_GE(seen[6].arrived, firstEnd) << "the seventh started while six were running";
}

// Small requests of a known size may go many at a time only to a server of HTTP/2: one of
// HTTP/1.1 (the loopback server, also over TLS, where HTTP/2 is offered) gets six at a time,
// and a warm-up opens its connections with HEAD requests over HTTPS only.
TEST_P(SchemeTest, SmallRequestsToAnHttp1ServerRunSixAtATime) {
    loopback_server server(GetParam());
    server.on("/small", reply{.body = "small", .delay = 200ms});
    // This private part reports a network without probing for one, so the test does not depend on
    // the machine's connectivity.
    auto queue = std::make_unique<NetQueue>(std::make_unique<TestQueuePrivate>(server.ca_file()));
    queue->warmUp(server.url("/small"));
    std::vector<std::shared_ptr<NetRequest>> requests;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 14; ++i) {
        requests.push_back(makeRequest(server.url("/small")));
        // Five is the length of "small". A known small size is what would let the requests go many
        // at a time if the server spoke HTTP/2.
        requests.back()->expectedBytes = 5;
        done.push_back(requests.back()->completion.get_future());
    }
    for (auto& request : requests) queue->queue_action(request);
    for (auto& future : done) ASSERT_EQ(future.wait_for(10s), std::future_status::ready);

    for (auto& request : requests) EXPECT_EQ(request->response.result, NetResult::Success);
    auto seen = server.requests();
    // Warm-up requests are told from the real ones by their method, and are taken out of the count
    // of fourteen below.
    const auto heads = std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "HEAD"; });
    // The expected number comes from the function that plans warm-ups, asked for a server whose
    // protocol is still unknown, as it is at the first warm-up. The test thus follows a change in
    // that plan. Over plain HTTP there must be none.
    EXPECT_EQ(heads, GetParam() == loopback_server::https ? warmUpConnections(ServerProtocol::Unknown, false, {}).shared : 0)
        << "the requests fill the six connections: no warm-up once HTTP/1.1 is known";
    EXPECT_EQ(seen.size() - static_cast<std::size_t>(heads), requests.size());
    EXPECT_LE(server.max_in_flight(), 6u);
    // Together with the line above this pins the peak at exactly six: the limit holds, and the
    // slots are really used.
    EXPECT_GE(server.max_in_flight(), 6u) << "the queue kept fewer than six in flight";
}

TEST_F(NetQueueTest, OfflineRequestsAreParkedAndOfferedToTheirHandler) {
    auto queuePrivate = std::make_unique<TestQueuePrivate>();
    // Set before the queue takes the private part over; after the move below the test has no
    // pointer to it any more.
    queuePrivate->online = false;
    NetQueue queue(std::move(queuePrivate));

    struct CountingRetry : RetryHandler {
        // Two retries on top of the first attempt make three calls of finish, hence the vectors of
        // three equal entries below.
        CountingRetry() : RetryHandler(2) {}
        FinishResult finish(NetRequest* request) override {
            results.push_back(request->response.result);
            messages.push_back(request->response.errorMessage);
            return RetryHandler::finish(request);
        }
        void reset() override {}
        std::vector<NetResult> results;
        std::vector<std::string> messages;
    };
    auto handler = std::make_shared<CountingRetry>();
    // Nothing is sent while offline. An attempt to connect would end with a connection error and
    // another message instead of NoNetwork.
    auto request = makeRequest("http://127.0.0.1:1/never", handler);
    auto plain = makeRequest("http://127.0.0.1:1/never-either");
    ASSERT_TRUE(run(queue, request));
    ASSERT_TRUE(run(queue, plain));
    EXPECT_EQ(request->response.result, NetResult::NoNetwork);
    EXPECT_EQ(request->response.errorMessage, "No network connection available");
    // An offline request is not simply dropped: each attempt goes through finish, and once the
    // retries are used up the result is still NoNetwork.
    EXPECT_EQ(handler->results, std::vector<NetResult>(3, NetResult::NoNetwork));
    EXPECT_EQ(handler->messages, std::vector<std::string>(3, "No network connection available"));
    EXPECT_EQ(plain->response.result, NetResult::NoNetwork);
}

// A queue asks the connectivity probe it was handed (once for a while, not per request) and
// sends nothing while the probe finds no network; the same server answers once it does.
TEST_F(NetQueueTest, TheConnectivityProbeDecidesWhetherRequestsAreSent) {
    loopback_server server;
    server.on("/x", reply{.body = "x"});
    // Shared with the probe by value, so the counter stays valid whichever of the queue and the
    // test lets go of it first.
    auto asked = std::make_shared<std::atomic<int>>(0);
    {
        NetQueue offline("Queue/2", "", [asked] {
            ++*asked;
            return false;
        });
        auto first = makeRequest(server.url("/x"));
        auto second = makeRequest(server.url("/x"));
        ASSERT_TRUE(run(offline, first));
        ASSERT_TRUE(run(offline, second));
        EXPECT_EQ(first->response.result, NetResult::NoNetwork);
        EXPECT_EQ(second->response.result, NetResult::NoNetwork);
    }
    // Two requests, one question: the second was decided by the answer already held. The queue is
    // gone by now, so the count can't change any more.
    EXPECT_EQ(asked->load(), 1) << "the probe's answer is kept";
    EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests reached the server";

    // A new queue with its own probe: the earlier answer belongs to the other queue and must not
    // carry over.
    NetQueue online("Queue/2", "", [] { return true; });
    auto request = makeRequest(server.url("/x"));
    ASSERT_TRUE(run(online, request));
    EXPECT_EQ(request->response.result, NetResult::Success) << request->response.errorMessage;
    EXPECT_EQ(server.requests().size(), 1u);
}

// Requests queued at once, each with a handler of its own that records what it was told.
struct QueuedRequests {
    // The three vectors run in parallel: index i is the same request in each of them.
    std::vector<std::shared_ptr<NetRequest>> requests;
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
    std::vector<std::future<void>> done;

    // Nine requests for `url` on `queue`; `prepare` sets each handler up before its request is made.
    QueuedRequests(NetQueue& queue, const std::string& url,
                   const std::function<void(RecordingHandler&)>& prepare = nullptr) {
        // Nine is three more than the six slots, so six requests run and three stay pending.
        for (int i = 0; i < 9; ++i) {
            handlers.push_back(std::make_shared<RecordingHandler>());
            // The worker may call the handler as soon as the request is queued, so the handler has
            // to be complete by then.
            if (prepare) prepare(*handlers.back());
            requests.push_back(makeRequest(url, handlers.back()));
            done.push_back(requests.back()->completion.get_future());
            queue.queue_action(requests.back());
        }
    }

    // Every request ended aborted, and its handler was told so once.
    void expectAllAborted() const {
        // Call this only when every completion has arrived: the worker thread writes the results
        // without a lock, and the completion is what makes them safe to read.
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i]->response.result, NetResult::Aborted) << i;
            EXPECT_EQ(handlers[i]->results, std::vector<NetResult>{NetResult::Aborted}) << i;
        }
    }
};

TEST_F(NetQueueTest, ShutdownAbortsRunningAndPendingRequestsAndCompletesThemAll) {
    loopback_server server;
    // A hundred pieces a minute apart: no reply can end by itself during the test.
    server.on("/stall", reply{.body = std::string(10000, 's'), .piece_size = 100, .piece_delay = 60000ms});
    log_capture log;
    auto queue = makeQueue();
    QueuedRequests queued(*queue, server.url("/stall"));
    // Wait until six requests are at the server, so that the split into six running and three
    // queued is settled before the shutdown counts them.
    ASSERT_TRUE(server.wait_for_requests(6, 5s));
    // Destroying the queue shuts it down and returns only when all requests are completed, which
    // is why the loop below waits for 0 s.
    queue.reset();
    for (auto& future : queued.done) ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    queued.expectAllAborted();
    EXPECT_EQ(log.containing("NetQueue: Aborting (6) in progress requests").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("NetQueue: Aborting (3) queued requests").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("NetQueue: Done.").size(), 1u);
}

// Here the requests are aborted one by one and the queue lives on, in contrast to the shutdown
// above.
TEST_F(NetQueueTest, AbortEndsRunningAndPendingRequestsWithoutWaitingForTheirTransfers) {
    loopback_server server;
    server.on("/stall", reply{.body = std::string(10000, 's'), .piece_size = 100, .piece_delay = 60000ms});
    server.on("/quick", reply{.body = "quick"});
    auto queue = makeQueue();
    // A retry would be refused after an abort: the handlers ask for one every time.
    QueuedRequests queued(*queue, server.url("/stall"), [](RecordingHandler& handler) {
        // The verdict is ignored once an abort has been asked for. If it counted, each request
        // would start again and finish would be called more than once.
        handler.verdict = [](NetRequest*) { return FinishResult::Retry; };
    });
    ASSERT_TRUE(server.wait_for_requests(6, 5s));
    // The pending ones first: an aborted running request frees its slot, and the worker
    // would start a pending one whose abort has not been asked yet.
    for (auto it = queued.requests.rbegin(); it != queued.requests.rend(); ++it) queue->abort(**it);
    // The stalled replies would take minutes: only the abort can end them this soon.
    for (std::size_t i = 0; i < queued.done.size(); ++i)
        ASSERT_EQ(queued.done[i].wait_for(5s), std::future_status::ready) << i;
    queued.expectAllAborted();
    EXPECT_EQ(server.requests().size(), 6u) << "the pending requests were never started";

    // The queue goes on serving.
    auto quick = makeRequest(server.url("/quick"), std::make_shared<RecordingHandler>());
    // The aborted transfers must have given their slots back, or this request would wait behind
    // them until run gives up.
    ASSERT_TRUE(run(*queue, quick));
    EXPECT_EQ(quick->response.result, NetResult::Success);
}

// A request that shares a connection waits for the one being made to its server only until
// that connection tells whether it carries several requests. Over HTTP/1.1 (the loopback
// server) it then opens its own: it is not held behind a slow reply on the other.
TEST_F(NetQueueTest, ASharingRequestBesideASlowOneToAnHttp1ServerIsNotHeldBehindIt) {
    // HTTPS, because it is during the TLS handshake that the two sides settle on a protocol;
    // before that the queue can't know whether a connection can be shared.
    loopback_server server(loopback_server::https);
    server.on("/slow", reply{.body = "slow", .delay = 3000ms});
    server.on("/small", reply{.body = "small"});
    auto queue = std::make_unique<NetQueue>(std::make_unique<TestQueuePrivate>(server.ca_file()));
    auto slow = makeRequest(server.url("/slow"), std::make_shared<RecordingHandler>());
    auto small = makeRequest(server.url("/small"), std::make_shared<RecordingHandler>());
    small->shareConnection = true;
    auto slowDone = slow->completion.get_future();
    // Queued first, so that its connection is the one the sharing request finds being made.
    queue->queue_action(slow);
    ASSERT_TRUE(run(*queue, small));
    // The slow reply takes 3 s. Had the small request been put behind it on the same connection,
    // the slow one would be complete by now.
    EXPECT_EQ(slowDone.wait_for(0s), std::future_status::timeout) << "the small request waited for the slow one";
    ASSERT_EQ(slowDone.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(small->response.result, NetResult::Success) << small->response.errorMessage;
    EXPECT_EQ(slow->response.result, NetResult::Success) << slow->response.errorMessage;
}

// A server that takes connections and never answers the TLS handshake: a sharing request
// that waits for the first connection is let go when that one gives up, and ends timed out
// too (it never learns whether it could have shared).
TEST_F(NetQueueTest, ASharingRequestWaitingForAConnectionThatNeverComesUpTimesOutWithIt) {
    // The socket listens but nothing accepts. The system still completes the TCP connection from
    // the backlog, so the client connects, sends its TLS greeting and waits for an answer that
    // never comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/doc";
    auto queue = makeQueue();
    auto first = makeRequest(url);
    auto sharing = makeRequest(url + ".sig");
    // Both have the same limit, but the sharing request depends on the first one's connection;
    // without being let go it would never complete.
    first->timeoutMs = sharing->timeoutMs = 400;
    sharing->shareConnection = true;
    auto firstDone = first->completion.get_future();
    queue->queue_action(first);
    // The outcome is kept instead of asserted at once: a failed ASSERT leaves the test immediately
    // and would skip closing the listener.
    const bool ended = run(*queue, sharing);
    ::close(listener);
    ASSERT_TRUE(ended) << "the sharing request never ended";
    ASSERT_EQ(firstDone.wait_for(10s), std::future_status::ready);
    // Neither request has a handler, so the classified TimedOut is not turned into Failed.
    EXPECT_EQ(first->response.result, NetResult::TimedOut) << first->response.errorMessage;
    EXPECT_EQ(sharing->response.result, NetResult::TimedOut) << sharing->response.errorMessage;
}

TEST_F(NetQueueTest, AResumedRequestGetsTheRestOrFailsWhenTheServerIgnoresTheRange) {
    loopback_server server;
    const std::string content = "0123456789abcdefghij";
    server.on("/ranged", [&](const velmora::test_support::received_request& r) {
        return velmora::test_support::range_reply(r, content);
    });
    server.on("/whole", reply{.body = content});
    auto queue = makeQueue();

    auto handler = std::make_shared<RecordingHandler>();
    auto ranged = makeRequest(server.url("/ranged"), handler);
    // Twelve bytes are taken as present. Position 12 of the content is "c" (the digits fill 0 to
    // 9, "a" is 10, "b" is 11), so the remaining eight bytes are "cdefghij".
    ranged->resumeFrom = 12;
    ASSERT_TRUE(run(*queue, ranged));
    EXPECT_EQ(ranged->response.result, NetResult::Success);
    EXPECT_EQ(ranged->response.httpStatus, 206);
    EXPECT_EQ(handler->body, "cdefghij");
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=12-");

    auto ignoring = std::make_shared<RecordingHandler>();
    auto whole = makeRequest(server.url("/whole"), ignoring);
    // This path answers 200 with the full content whatever the request says. Appending that to the
    // twelve bytes already held would spoil the file, so the request has to fail before the first
    // write.
    whole->resumeFrom = 12;
    ASSERT_TRUE(run(*queue, whole));
    EXPECT_EQ(whole->response.result, NetResult::Failed);
    EXPECT_EQ(whole->response.transferCode, CURLE_RANGE_ERROR);
    EXPECT_EQ(ignoring->body, "") << "nothing of the whole body is taken for the rest";
}

// Two ways to have no worker thread, after a shutdown and after a failed start. In both,
// queue_action itself completes the request as aborted, so nobody waits for a completion that
// can't come.
TEST_F(NetQueueTest, AStoppedQueueCompletesAtOnceOnTheCallersThread) {
    log_capture log;
    {
        auto queue = makeQueue();
        queue->shutdown();
        // A second shutdown must do no harm: it finds no thread and returns.
        queue->shutdown();
        auto handler = std::make_shared<RecordingHandler>();
        auto request = makeRequest("http://127.0.0.1:1/", handler);
        // With a timeout of 0 ms, run succeeds only if the completion is already there when
        // queue_action returns.
        ASSERT_TRUE(run(*queue, request, 0ms));
        EXPECT_EQ(request->response.result, NetResult::Aborted);
        EXPECT_EQ(handler->finishThread, std::this_thread::get_id());
    }
    // Two explicit calls and the queue's destruction at the end of the block make three shutdowns.
    // The first one found the worker running, so the other two log that there is none.
    EXPECT_EQ(log.containing("NetQueue: Initiating shutdown.").size(), 3u) << log.all();
    EXPECT_EQ(log.containing("NetQueue: No thread currently running").size(), 2u) << log.all();

    auto failing = std::make_unique<TestQueuePrivate>();
    failing->failThread = true;
    NetQueue queue(std::move(failing));
    // The constructor reports the failed start in the log and does not throw, so the queue object
    // can still be used.
    EXPECT_EQ(log.containing("NetQueue: Failed to start worker thread.").size(), 1u);
    auto handler = std::make_shared<RecordingHandler>();
    auto request = makeRequest("http://127.0.0.1:1/", handler);
    ASSERT_TRUE(run(queue, request, 0ms));
    EXPECT_EQ(request->response.result, NetResult::Aborted);
    EXPECT_EQ(handler->results.size(), 1u);
    EXPECT_EQ(handler->finishThread, std::this_thread::get_id());
}

TEST_F(NetQueueTest, ARequestWithoutATransferHandleFailsAndCompletes) {
    log_capture log;
    auto failing = std::make_unique<TestQueuePrivate>();
    failing->failTransfers = true;
    NetQueue queue(std::move(failing));
    auto handler = std::make_shared<RecordingHandler>();
    // The handler asks for a retry, yet finish is called once: a request that can't get a transfer
    // handle fails for good, or it would go round endlessly.
    handler->verdict = [](NetRequest*) { return FinishResult::Retry; };
    auto request = makeRequest("http://127.0.0.1:1/x", handler);
    ASSERT_TRUE(run(queue, request));
    EXPECT_EQ(request->response.result, NetResult::Failed);
    EXPECT_EQ(handler->results, std::vector<NetResult>{NetResult::Failed});
    EXPECT_EQ(log.containing("NetQueue: Could not create a transfer for http://127.0.0.1:1/x").size(), 1u) << log.all();
}

} // namespace

namespace {

// Checks two abilities of the loopback server through real transfers: serving files from a folder
// and announcing a length that differs from the body.
TEST_F(NetQueueTest, FilesOfAServedFolderAndTheAnnouncedLengthOfAReply) {
    velmora::test_support::temp_dir site;
    site.write("a/b.bin", "content of b");
    loopback_server server;
    server.serve_folder("/site/", site.str());
    // The reply announces three bytes for a body of five. The client stops at the announced
    // length, so "123" counts as a complete, successful transfer.
    server.on("/more", reply{.body = "12345", .content_length = 3});
    auto queue = makeQueue();

    struct Case {
        std::string path;
        NetResult result;
        std::string body;
    } cases[] = {
        {"/site/a/b.bin", NetResult::Success, "content of b"},
        {"/site/a/missing", NetResult::Failed, "not found"},
        {"/more", NetResult::Success, "123"},
    };
    for (const Case& c : cases) {
        auto handler = std::make_shared<RecordingHandler>();
        auto request = makeRequest(server.url(c.path), handler);
        ASSERT_TRUE(run(*queue, request));
        EXPECT_EQ(request->response.result, c.result) << c.path;
        // For the missing file the handler still receives the text of the error reply, although
        // the result is Failed. A handler that stores a body must therefore look at the result
        // before using it.
        EXPECT_EQ(handler->body, c.body) << c.path;
    }
}

} // namespace
