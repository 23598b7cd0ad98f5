// The inside of a NetQueue: its worker thread, the pending and running requests, and the
// per-request record the transfer callbacks work on. Included by the queue, the transfer
// setup and tests; callers use net/NetQueue.h.
//
// Ownership: the private part owns the worker thread, the multi handle (created and
// destroyed by the worker) and every NetRequestInternal from queue_action until the request
// completes. Threads: queue_action and shutdown from any thread but the worker; every
// transfer, callback and handler call runs on the worker ("NetQueue::thread_fn"), except a
// handler's finish for a request queued into a stopped queue.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/CachedVariable.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "net/TransferPolicy.h"

namespace velmora::net {

// The requests in flight of this build: TESSELON_MAX_STREAMS to an HTTP/2 server.
StreamLimits defaultStreamLimits();

enum class QueueState : std::int32_t { NotStarted = 0, Running = 1, Stopped = 2 };

// The queue's record of one queued request; the context pointer of every transfer callback.
struct NetRequestInternal {
    explicit NetRequestInternal(std::shared_ptr<NetRequest> request) : request(std::move(request)) {}
    // Releases the transfer handle and header list (the handle must have left the multi handle).
    ~NetRequestInternal();
    NetRequestInternal(const NetRequestInternal&) = delete;
    NetRequestInternal& operator=(const NetRequestInternal&) = delete;

    // uploadOffset back to 0, the error text cleared, the transfer handle and the header
    // list released and set to null.
    void reset();

    std::shared_ptr<NetRequest> request;  // keeps the request alive while queued
    std::string origin;                   // originOf(url): whose limits the request counts in
    bool bulk = true;                     // isBulk(expectedBytes)
    bool warmUp = false;                  // a HEAD request of the queue's own that opens a connection
    bool smallLane = false;               // rides (or, a warm-up, opens) a connection of the small lane
    std::int64_t uploadOffset = 0;        // read position in the request's body
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* easyHandle = nullptr;
    curl_slist* headerList = nullptr;
};

class NetQueuePrivate {
public:
    // The CA bundle is handed to every transfer (empty: the TLS library's trust store).
    // `limits`: requests in flight per server (by default the build setting's). `online`:
    // the connectivity probe (NetQueue.h); none: the network is taken to be there.
    NetQueuePrivate(const std::string& userAgent, const std::string& caBundle,
                    const StreamLimits& limits = defaultStreamLimits(), ConnectivityProbe online = {});
    // Stops a worker that is still running (NetQueue stops it before, so that a subclass
    // is never used by the worker while it is being destroyed).
    virtual ~NetQueuePrivate();
    NetQueuePrivate(const NetQueuePrivate&) = delete;
    NetQueuePrivate& operator=(const NetQueuePrivate&) = delete;

    // True when the connectivity probe (its answer cached for 30 seconds) finds a usable
    // network, or when there is none.
    virtual bool checkNetwork();

    // Starts the worker and returns once it is ready (Running), or with the queue Stopped
    // when no worker can be started. Called once, by NetQueue, after construction.
    void start();
    void queue_action(std::shared_ptr<NetRequest> request);
    void abort(NetRequest& request);
    void warmUp(const std::string& url);
    void shutdown();

    QueueState getState() const;
    const std::string& getDefaultUserAgent() const { return defaultUserAgent; }
    const std::string& getCaBundle() const { return caBundle; }
    const StreamLimits& getStreamLimits() const { return streamLimits; }

protected:
    // Makes the worker thread; false when the platform refuses one. A seam for tests.
    virtual bool startThread(std::thread& thread, std::function<void()> body);
    // A configured transfer handle for one attempt (null when none can be made). A seam
    // for tests; the default is setupTransfer (net/Transfer.h).
    virtual CURL* createTransfer(NetRequestInternal& record);

private:
    using Record = std::unique_ptr<NetRequestInternal>;

    void threadMain();
    // The request of pending to start now: the head when its server has room for it, else
    // (online) the first small request behind it whose server has room; end() for none.
    // Small requests thus pass bulk ones that wait for a bulk place of an HTTP/2 server,
    // and the bulk ones keep their order. Under the lock.
    std::deque<Record>::iterator nextToStart(bool online);
    InFlight inFlightTo(const std::string& origin) const;
    ServerProtocol knownProtocol(const std::string& origin) const;
    // Starts the warm-ups asked for since the last pass, and the rest of a server's once its
    // protocol is learnt (under the lock).
    void startWarmUps();
    void openWarmUps(const std::string& url, const std::string& origin, WarmUps count);
    // What a finished transfer tells of its server's protocol (under the lock).
    void learnProtocol(const NetRequestInternal& record, CURL* handle);
    void finishWarmUp(Record record, CURL* handle, int code);
    // The multi handle's connection limits (worker, at its start).
    void configureConnections();
    bool startStep(Record& record);
    void parkStep(Record& record, Record& parked);
    void completionStep(CURLMsg* message);
    void abortStep(Record record);
    // Takes every pending and running record whose request asked to be aborted (under the lock).
    std::vector<Record> takeAborted();
    void releaseTransfer(NetRequestInternal& record);
    static void complete(Record record);

    mutable std::mutex lock;
    std::thread worker;
    CURLM* multiHandle = nullptr;
    QueueState state = QueueState::NotStarted;
    bool shutdownRequested = false;
    bool abortsRequested = false;  // abort() was called since the worker last looked
    std::deque<Record> pending;
    std::vector<Record> inProgress;
    std::vector<std::string> warmUpsAsked;            // URLs, until the worker looks
    std::vector<Record> warming;                      // warm-up transfers running
    std::set<std::string> warmedOrigins;              // each server is warmed up once
    std::set<std::string> warmedUnknown;              // of them, those of a protocol not known then
    std::vector<std::string> laterWarmUpsAsked;       // URLs of such servers whose protocol is learnt
    std::map<std::string, ServerProtocol> protocols;  // by origin, from finished transfers
    std::set<std::string> smallLanes;                 // origins of HTTP/2 with a small lane
    std::condition_variable wakeUp;
    bool workerReady = false;
    // Six to a server of HTTP/1.1 or of an unknown protocol, more to one of HTTP/2.
    StreamLimits streamLimits;
    std::string defaultUserAgent;
    std::string caBundle;
    ConnectivityProbe online;
    util::CachedVariable<bool> networkAvailable{30};
};

} // namespace velmora::net
