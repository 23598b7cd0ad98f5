// The request record and the stock handlers, without any transfer.
#include <gtest/gtest.h>

#include "net/CachedVariable.h"
#include "net/CurlWrap.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"

namespace {

using velmora::net::FinishResult;
using velmora::net::NetRequest;
using velmora::net::NetResult;
using velmora::net::RetryHandler;
using velmora::net::SaveToString;

TEST(NetRequest, HostIsTheNameBetweenSchemeUserInfoAndPortOrPath) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://example.com/a/b.json", "example.com"},
        {"http://example.com", "example.com"},
        {"https://user@files.example.com:8443/x", "files.example.com"},
        {"https://user@host:80", "host"},
        {"http://127.0.0.1:8080/", "127.0.0.1"},
        {"HTTPS://example.com/", ""},
        {"ftp://example.com/", ""},
        {"example.com/path", ""},
        {"https://", ""},
        {"", ""},
        // The host the transfer reaches, not the user name in front of a password.
        {"https://user:pw@host/", "host"},
        {"https://[::1]:8443/x", "[::1]"},
        {"http://host?q=1", "host"},
        {"https://host#part", "host"},
        {"https://a/b@c", "a"},
        {"https://host:99999999/", ""},
        {"https://ho st/", ""},
    };
    for (const Case& c : cases) {
        NetRequest request(c.url);
        EXPECT_EQ(request.getHost(), c.host) << c.url;
        EXPECT_EQ(request.url, c.url);
    }
}

TEST(NetRequest, HostOfAnyLengthOfUrlOrWithANulByte) {
    // Long enough to have overflowed the stack of a recursive matcher many times over.
    for (std::size_t length : {30000u, 1u << 20}) {
        const std::string url = "https://files.example.com/" + std::string(length, 'a');
        EXPECT_EQ(NetRequest(url).getHost(), "files.example.com") << "a URL of " << url.size() << " bytes";
    }
    // Beyond what libcurl reads at all (8 MB): no host, or the right one, never a crash.
    const std::string huge = "https://files.example.com/" + std::string(9u << 20, 'a');
    const std::string host = NetRequest(huge).getHost();
    EXPECT_TRUE(host.empty() || host == "files.example.com") << host;
    const std::string withNul = std::string("https://good.example.com") + '\0' + "@evil.example.com/";
    EXPECT_EQ(NetRequest(withNul).getHost(), "");
}

TEST(NetRequest, AFreshRequestHasTheDefaults) {
    NetRequest request("https://example.com/");
    EXPECT_EQ(request.response.result, NetResult::None);
    EXPECT_EQ(request.response.httpStatus, -100);
    EXPECT_TRUE(request.response.errorMessage.empty());
    EXPECT_EQ(request.method, velmora::net::NetMethod::Get);
    EXPECT_EQ(request.abortRequested.load(), 0);
    EXPECT_EQ(request.timeoutMs, 0);
    EXPECT_EQ(request.getHandler(), nullptr);
}

TEST(NetRequest, DescriptionHidesTheUrlOnlyWhenAsked) {
    NetRequest request("https://user@example.com/secret?token=1");
    EXPECT_EQ(request.getDescription(), request.url);
    request.hideUrlInLogs = true;
    EXPECT_EQ(request.getDescription(), "example.com");
}

TEST(NetRequest, RequestStringListsNonEmptyHeadersThenABlankLineThenTheBody) {
    NetRequest request("https://example.com/");
    EXPECT_EQ(request.debugGetRequestString(), "\n");

    request.setContentType("text/plain");
    request.setContentType("application/json");
    request.headers["X-Empty"] = "";
    request.headers[""] = "nameless";
    request.headers["Accept"] = "*/*";
    request.body = "{\"a\":1}";
    EXPECT_EQ(request.debugGetRequestString(), "Accept:*/*\nContent-Type:application/json\n\n{\"a\":1}");
}

class CountingRetry : public RetryHandler {
public:
    using RetryHandler::RetryHandler;
    void reset() override { ++resets; }
    int resets = 0;
};

TEST(RetryHandler, SpendsItsBudgetOnFailuresOfEveryKindThenFails) {
    for (NetResult failure : {NetResult::Failed, NetResult::TimedOut, NetResult::NoNetwork, NetResult::DnsFailure,
                              NetResult::Aborted}) {
        NetRequest request("https://example.com/");
        CountingRetry handler(2);
        request.response.result = failure;
        EXPECT_EQ(handler.finish(&request), FinishResult::Retry);
        EXPECT_EQ(handler.finish(&request), FinishResult::Retry);
        EXPECT_EQ(handler.finish(&request), FinishResult::Failed);
        EXPECT_EQ(handler.resets, 2) << static_cast<int>(failure);
        EXPECT_EQ(handler.retryCount, 2);
    }
}

TEST(RetryHandler, SuccessIsDoneWithoutAReset) {
    NetRequest request("https://example.com/");
    CountingRetry handler(3);
    request.response.result = NetResult::Success;
    EXPECT_EQ(handler.finish(&request), FinishResult::Done);
    EXPECT_EQ(handler.resets, 0);

    CountingRetry noBudget(0);
    request.response.result = NetResult::Failed;
    EXPECT_EQ(noBudget.finish(&request), FinishResult::Failed);
    EXPECT_EQ(noBudget.resets, 0);
}

TEST(SaveToString, ARetryDropsThePartialBodyOfTheFailedAttempt) {
    NetRequest request("https://example.com/");
    std::string output;
    SaveToString handler(&output, 1);
    EXPECT_EQ(handler.write(&request, "partial", 7), 0);
    request.response.result = NetResult::Failed;
    EXPECT_EQ(handler.finish(&request), FinishResult::Retry);
    EXPECT_EQ(output, "");

    EXPECT_EQ(handler.write(&request, "whole ", 6), 0);
    EXPECT_EQ(handler.write(&request, "body", 4), 0);
    request.response.result = NetResult::Success;
    EXPECT_EQ(handler.finish(&request), FinishResult::Done);
    EXPECT_EQ(output, "whole body");
}

} // namespace

namespace {

TEST(CachedVariable, KeepsALoadedValueForItsValidityAndNeverStoresAMissingOne) {
    int loads = 0;
    std::optional<bool> next;
    auto loader = [&] {
        ++loads;
        return next;
    };
    util::CachedVariable<bool> fresh(30);
    EXPECT_EQ(fresh.get_or_load_and_set(loader), std::nullopt);
    next = false;
    EXPECT_EQ(fresh.get_or_load_and_set(loader), false);
    next = true;
    EXPECT_EQ(fresh.get_or_load_and_set(loader), false) << "still valid";
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(fresh.update_and_get(loader), true);
    next.reset();
    EXPECT_EQ(fresh.update_and_get(loader), std::nullopt);
    EXPECT_EQ(fresh.get_or_load_and_set(loader), true) << "a failed load leaves the stored value";

    util::CachedVariable<bool> expired(-1);
    next = true;
    EXPECT_EQ(expired.get_or_load_and_set(loader), true);
    next.reset();
    EXPECT_EQ(expired.get_or_load_and_set(loader), std::nullopt) << "an expired value is dropped";
}

} // namespace

namespace {

// Runs before anything initialises the library (ctest starts every test in its own process).
TEST(CurlWrapBeforeInitialize, EveryCallFailsWithoutTouchingTheLibrary) {
    using velmora::net::CurlWrap;
    if (CurlWrap::initialized()) GTEST_SKIP() << "the library was initialised by an earlier test of this process";
    int count = 7;
    EXPECT_EQ(CurlWrap::multi_init(), nullptr);
    EXPECT_EQ(CurlWrap::easy_init(), nullptr);
    EXPECT_EQ(CurlWrap::slist_append(nullptr, "a"), nullptr);
    EXPECT_EQ(CurlWrap::multi_info_read(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(CurlWrap::multi_perform(nullptr, &count), CURLM_BAD_HANDLE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(CurlWrap::multi_wait(nullptr, nullptr, 0, 0, &count), CURLM_BAD_HANDLE);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(CurlWrap::multi_add_handle(nullptr, nullptr), CURLM_BAD_HANDLE);
    EXPECT_EQ(CurlWrap::multi_cleanup(nullptr), CURLM_BAD_HANDLE);
    EXPECT_EQ(CurlWrap::easy_setopt(nullptr, CURLOPT_URL, "http://x/"), CURLE_FAILED_INIT);
    EXPECT_EQ(CurlWrap::easy_perform(nullptr), CURLE_FAILED_INIT);
    long status = 0;
    EXPECT_EQ(CurlWrap::easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &status), CURLE_FAILED_INIT);
    CurlWrap::easy_cleanup(nullptr);
    CurlWrap::slist_free_all(nullptr);

    // A queue made now cannot drive transfers: it stops at once and aborts what it gets.
    velmora::net::NetQueue queue;
    auto request = std::make_shared<NetRequest>("http://127.0.0.1:1/");
    auto done = request->completion.get_future();
    queue.queue_action(request);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(request->response.result, NetResult::Aborted);
}

} // namespace
