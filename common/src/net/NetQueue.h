// The network queue: every HTTP(S) transfer of the process runs through one of these.
//
// A queue owns one worker thread ("NetQueue::thread_fn") that drives the transfers over
// libcurl's multi interface: six at a time to a server of HTTP/1.1 (or one it has not heard
// from yet), more to a server that answered over HTTP/2 (the build setting
// TESSELON_MAX_STREAMS, spread over a few connections; net/TransferPolicy.h), always in the
// order they were queued. It parks requests while its connectivity probe (when it was
// given one) finds no usable network, classifies each finished transfer into a NetResult, asks the request's handler
// for its verdict (done, failed, retry) and fulfils the request's completion. Destroying or
// shutting down the queue aborts whatever is still queued or running (NetResult::Aborted),
// so no caller waits forever. See net/NetRequest.h for the caller's side.
//
// Trust: every transfer verifies the server's certificate and host name; there is no way
// to turn that off. A queue trusts the TLS library's own store, or only the certificates
// of its CA bundle file when one is given (by default the build setting TESSELON_CA_BUNDLE).
//
// Ownership: the creator owns the queue; the queue holds a shared reference to each request
// from queue_action until its completion is fulfilled.
// Threads: queue_action may be called from any thread except the worker (handlers must not
// queue from finish). shutdown and the destructor must not be called from the worker.
// initialize() must have returned true before the first queue is constructed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/NetRequest.h"

namespace velmora::net {

// Initialises the transfer library once for the process (all features, cleaned up at
// exit). True when it is ready; false when its global initialisation failed (nothing is
// logged: the caller reports it). Safe from any thread.
bool initialize();

// The CA bundle of this build: the build setting TESSELON_CA_BUNDLE, empty for the TLS
// library's own trust store.
std::string defaultCaBundle();

// The user agent of a queue that is given none.
inline constexpr const char* kDefaultUserAgent = "TesselonLauncher/1.0";

// Whether the machine has a usable network now (the application's is
// velmora::platform::hasNetworkAccess). A queue asks it on its worker, at most every 30
// seconds, and parks its requests while it answers false. A queue without one starts every
// request at once.
using ConnectivityProbe = std::function<bool()>;

class NetQueuePrivate;

class NetQueue {
public:
    // User agent kDefaultUserAgent, the build's CA bundle, no connectivity probe.
    NetQueue();
    explicit NetQueue(const std::string& userAgent, ConnectivityProbe online = {});
    // caBundle: a PEM file whose certificates every transfer of this queue trusts instead
    // of the TLS library's store; empty for the library's store.
    NetQueue(const std::string& userAgent, const std::string& caBundle, ConnectivityProbe online = {});
    // Takes over a private part built by the caller (tests use a subclass whose
    // checkNetwork answers as they choose) and starts its worker.
    explicit NetQueue(std::unique_ptr<NetQueuePrivate> queuePrivate);
    // Shuts the worker down (aborting what remains), then destroys the private part.
    ~NetQueue();
    NetQueue(const NetQueue&) = delete;
    NetQueue& operator=(const NetQueue&) = delete;

    // Hands a request to the worker. The outcome arrives through the request's completion
    // and response. A stopped queue completes the request at once, on this thread, as
    // Aborted after one finish call.
    void queue_action(std::shared_ptr<NetRequest> request);
    // Ends a request that has not completed yet as Aborted, without waiting for the
    // transfer's next progress report: a pending one without starting it, a running one by
    // removing its transfer. Its handler's finish and the completion follow on the worker
    // (at once on a stopped queue, as for every request). No retry is granted after it.
    void abort(NetRequest& request);
    // Opens connections to the server of `url` for requests that will follow, so that they
    // do not wait for the handshakes (HEAD requests of `url`, whose answers only tell the
    // server's protocol). HTTPS servers only, once per server and queue; nothing while
    // offline. Returns at once.
    void warmUp(const std::string& url);
    // Stops the worker, aborting running and pending requests. Safe to call more than once.
    void shutdown();

    const std::string& defaultUserAgent() const;

private:
    std::unique_ptr<NetQueuePrivate> d;
};

} // namespace velmora::net
