// One HTTP(S) exchange and the handler that consumes it.
//
// A caller builds a NetRequest (URL, method, headers, body, limits), attaches a NetHandler
// that receives the response body, progress and the final verdict, hands the request to a
// NetQueue (net/NetQueue.h) and waits on the future of `completion`. The queue leaves the
// outcome in `response`; callers treat only NetResult::Success as success.
//
//     auto request = std::make_shared<velmora::net::NetRequest>(url);
//     std::string body;
//     request->setHandler(std::make_shared<velmora::net::SaveToString>(&body, 0));
//     auto done = request->completion.get_future();
//     queue.queue_action(request);
//     done.wait();
//     if (request->response.result == velmora::net::NetResult::Success) use(body);
//
// Ownership: a request is always held by std::shared_ptr, shared by the caller and the
// queue until it completes; its handler likewise. SaveToString writes into a string its
// creator owns and keeps alive until completion.
// Threads: between queue_action and completion only the queue's worker thread touches the
// request (abortRequested excepted, which may be set from any thread); handler callbacks
// run on that worker thread, one at a time per request. The caller reads `response` after
// the completion future is ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::net {

enum class NetMethod : std::int32_t { Get = 0, Post = 1, Put = 2, Delete = 3 };

enum class NetResult : std::int32_t {
    None = 0,        // not finished yet (also after a reset for a retry)
    Success = 1,     // HTTP status below 400, or the handler's finish said Done
    Failed = 2,      // any other failure, HTTP status 400 or more, or finish said Failed
    TimedOut = 3,
    NoNetwork = 4,   // no usable network interface; errorMessage "No network connection available"
    DnsFailure = 5,
    Aborted = 6,     // abortRequested, the queue's shutdown, or queued into a stopped queue
};

// The verdict of NetHandler::finish. A handler may return a value outside these three:
// the request then keeps the outcome the queue classified.
enum class FinishResult : std::int32_t { Done = 0, Failed = 1, Retry = 2 };

// The outcome of the last attempt. Reset to these defaults before every retry.
struct NetResponse {
    NetResult result = NetResult::None;
    std::int32_t httpStatus = -100;            // -100: no HTTP status known yet
    std::string errorMessage;                  // the transfer library's text for a failed attempt
    std::map<std::string, std::string> headers; // response headers, names exactly as received
    // libcurl's result code of the attempt (CURLE_OK when it succeeded or never ran), so that
    // a handler can tell a connection that failed from a server that answered.
    std::int32_t transferCode = 0;
};

class NetRequest;

// Receives what a request brings back. All calls come from the queue's worker thread
// (finish for a request queued into a stopped queue comes from the queueing thread).
// Calling order per attempt: any number of write and progress calls, then one finish.
class NetHandler {
public:
    virtual ~NetHandler() = default;
    // Called once at the end of every attempt, after `response` is filled. Done makes the
    // request a success, Failed a failure, Retry asks for another attempt. Must not queue
    // requests. Default: Done when the result is Success, else Failed.
    virtual FinishResult finish(NetRequest* request);
    // One chunk of response body. 0 accepts it; anything else ends the transfer as a write
    // failure (Failed). Default: accept and discard.
    virtual int write(NetRequest* request, const char* data, unsigned long length);
    // current: bytes downloaded + uploaded so far; total: expected download + upload size,
    // 0 where unknown. Not called once abortRequested is 1. Default: nothing.
    virtual void progress(NetRequest* request, long long current, long long total);
};

class NetRequest {
public:
    // Stores url and derives host from it; every other field has its default.
    explicit NetRequest(const std::string& url);
    NetRequest(const NetRequest&) = delete;
    NetRequest& operator=(const NetRequest&) = delete;

    void setHandler(std::shared_ptr<NetHandler> handler);
    // A copy of the handler pointer, so that a handler outlives any callback made through it.
    std::shared_ptr<NetHandler> getHandler() const;
    std::string getHost() const;
    // host when hideUrlInLogs is set, else url. Log lines name a request by this.
    std::string getDescription() const;
    // Sets the "Content-Type" header, replacing an earlier value.
    void setContentType(const std::string& type);
    // What is sent: "name:value\n" for each header with non-empty name and value (map
    // order), then "\n", then body.
    std::string debugGetRequestString() const;

    std::string url;
    // The host name of url: after "http://" or "https://" and optional user information
    // ("user@", "user:password@"), up to the port, path, query or fragment; an IPv6 address
    // keeps its brackets. Empty when url is not such a URL (the scheme is case-sensitive).
    std::string host;
    std::string primaryIp;   // address the last attempt connected to; cleared before a retry
    std::string userAgent;   // empty: the queue's default user agent
    std::string body;        // sent with Post and Put
    std::map<std::string, std::string> headers;
    NetMethod method = NetMethod::Get;
    // 1 makes the queue abort the running transfer at its next progress report (Aborted);
    // other values are ignored. May be set from any thread, also from the handler's write.
    std::atomic<std::int32_t> abortRequested{0};
    std::map<std::string, std::string> cookies; // name to value, sent to host
    // Each the Base64 text of a SHA-256 digest of a public key; empty: no pinning.
    std::vector<std::string> pinnedPublicKeys;
    std::int64_t timeoutMs = 0;   // limit for the whole transfer; 0: none
    // The body size the caller expects, 0 when unknown. Only a hint: an HTTP/2 server gets
    // many small requests in flight at once, but never more than six large or unknown ones.
    std::uint64_t expectedBytes = 0;
    // Byte offset a download resumes at (a range request); <= 0: from the start. The
    // handler's finish may change it for the next attempt (it runs on the worker, which
    // sets up that attempt).
    std::int64_t resumeFrom = 0;
    bool hideUrlInLogs = false;
    // For a request made beside another one to the same server (a small document fetched
    // with the one it belongs to): while a connection to that server is being made and it is
    // not known yet whether it carries several requests at once (HTTP/2), the request waits
    // for it instead of opening a connection of its own, and then runs over it; when the
    // server speaks HTTP/1.1 it opens its own after all (or takes one left free). Saves the
    // second TLS handshake; costs the wait where the server speaks HTTP/1.1 only. While it
    // waits, its own timeoutMs is not enforced: it is let go when that connection learns its
    // protocol or gives up, and a deadline passed by then ends it at the queue's next pass
    // (within a second). Meant for a request whose timeoutMs is the other one's. false:
    // connects at once, as every request.
    bool shareConnection = false;
    NetResponse response;
    // Fulfilled exactly once when the request is finished for good, whatever the outcome.
    std::promise<void> completion;

private:
    mutable std::mutex handlerLock;
    std::shared_ptr<NetHandler> handler;
};

// A handler with a retry budget: a failed attempt is retried while retries remain. The
// budget counts retries, so maxRetries N allows N + 1 attempts; every kind of failure
// spends it alike. One instance serves one request (the counter is never reset).
class RetryHandler : public NetHandler {
public:
    explicit RetryHandler(std::int32_t maxRetries) : maxRetries(maxRetries) {}
    // Not Success and retries left: count one, reset(), Retry. Otherwise NetHandler::finish.
    FinishResult finish(NetRequest* request) override;
    // Discards whatever partial output the failed attempt produced.
    virtual void reset() = 0;

    std::int32_t retryCount = 0;
    std::int32_t maxRetries;
};

// Collects the response body in a caller-owned string; a retry starts it afresh.
class SaveToString : public RetryHandler {
public:
    SaveToString(std::string* output, std::int32_t maxRetries) : RetryHandler(maxRetries), output(output) {}
    int write(NetRequest* request, const char* data, unsigned long length) override;
    void reset() override;

    std::string* output; // not owned
};

} // namespace velmora::net
