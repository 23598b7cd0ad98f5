/*
 * Runs HTTP requests on one worker thread that drives a single libcurl multi handle. Callers add
 * records to the pending list under the lock and wake the worker; each pass of threadMain() starts
 * at most one of them, moves the running transfers on, and ends those that finished or were
 * aborted. A record has one owner at a time and moves between the lists, and complete() is its
 * last station. What a finished transfer shows of its server's protocol decides how many requests
 * may run there next. NetQueue forwards to the private part, started in its constructor and
 * stopped in its destructor.
 */
#include "net/NetQueue.h"

#include <algorithm>
#include <system_error>

#include "buildsettings/BuildSettings.h"
#include "logging/Log.h"
#include "net/CurlWrap.h"
#include "net/FinishedTransfer.h"
#include "net/NetQueuePrivate.h"
#include "net/Transfer.h"
#include "sentry/SentryAPI.h"
#include "utils/ThreadPool.h"

namespace velmora::net {

namespace {

// The figures of a finished attempt for its log line (libcurl's own error text when the
// attempt left none in the error buffer).
FinishedTransfer finishedTransfer(CURL* handle, NetResult result, int code, const std::string& errorText,
                                  long status) {
    FinishedTransfer t;
    t.httpStatus = status;
    t.result = result;
    t.transferCode = code;
    t.error = code != CURLE_OK && errorText.empty() ? curl_easy_strerror(static_cast<CURLcode>(code)) : errorText;
    curl_off_t value = 0;
    // The handle must still be alive here, so this runs before releaseTransfer(). A figure libcurl
    // cannot give keeps its default of 0.
    if (CurlWrap::easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &value) == CURLE_OK) t.received = value;
    if (CurlWrap::easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &value) == CURLE_OK) t.sent = value;
    if (CurlWrap::easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &value) == CURLE_OK) t.durationUs = value;
    return t;
}

} // namespace

bool initialize() { return CurlWrap::initialize(); }

std::string defaultCaBundle() { return buildSettings().caBundle; }

StreamLimits defaultStreamLimits() {
    // Only the stream count comes from the build settings; the other limits keep the defaults of
    // StreamLimits.
    StreamLimits limits;
    limits.maxStreams = buildSettings().maxStreams;
    return limits;
}

// --- NetRequestInternal ------------------------------------------------------------------

NetRequestInternal::~NetRequestInternal() { reset(); }

// Brings the record back to the state before an attempt, so a retry uploads from the first byte.
// Calling it twice is harmless because the pointers are nulled. A handle that was added to the
// multi handle must be removed from it first, which releaseTransfer() does.
void NetRequestInternal::reset() {
    uploadOffset = 0;
    errorBuffer[0] = '\0';
    // The easy handle goes before its header list: libcurl does not copy the list, so it has to
    // outlive the handle that uses it.
    if (easyHandle != nullptr) CurlWrap::easy_cleanup(easyHandle);
    easyHandle = nullptr;
    if (headerList != nullptr) CurlWrap::slist_free_all(headerList);
    headerList = nullptr;
}

// --- NetQueuePrivate ---------------------------------------------------------------------

NetQueuePrivate::NetQueuePrivate(const std::string& userAgent, const std::string& caBundle,
                                 const StreamLimits& limits, ConnectivityProbe online)
    : streamLimits(limits), defaultUserAgent(userAgent), caBundle(caBundle), online(std::move(online)) {
    // Room for what one HTTP/2 server may have in flight; with several servers the list can still
    // grow. Growth moves the owning pointers and not the records, so the record address that
    // libcurl hands back stays valid.
    inProgress.reserve(static_cast<size_t>(inFlightLimit(ServerProtocol::Multiplexed, streamLimits)));
}

// Destroying a std::thread that is still joinable ends the process, so a running worker is stopped
// first. The lock is released before that because shutdown() takes the same mutex.
NetQueuePrivate::~NetQueuePrivate() {
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        running = worker.joinable();
    }
    if (running) shutdown();
}

// Without a probe the network counts as available. The answer is wrapped in an optional that holds
// a value either way, so "offline" is cached for the validity time just like "online".
bool NetQueuePrivate::checkNetwork() {
    if (!online) return true;
    std::optional<bool> available =
        networkAvailable.get_or_load_and_set([this] { return std::optional<bool>(online()); });
    return available.value_or(false);
}

// Turns the exception thrown when the system cannot create a thread into false, which lets start()
// leave the queue stopped instead of throwing out of a constructor.
bool NetQueuePrivate::startThread(std::thread& thread, std::function<void()> body) {
    try {
        thread = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

CURL* NetQueuePrivate::createTransfer(NetRequestInternal& record) {
    return setupTransfer(record, defaultUserAgent, caBundle, offersHttp2(streamLimits));
}

QueueState NetQueuePrivate::getState() const {
    std::lock_guard<std::mutex> guard(lock);
    return state;
}

// Returns when the worker has either made its multi handle or given up, so the state is settled
// before anyone can queue a request. The lock is held while the thread is created; the worker gets
// it when the wait below lets go.
void NetQueuePrivate::start() {
    std::unique_lock<std::mutex> guard(lock);
    LOG(Info) << "NetQueue: Setting up.";
    if (!startThread(worker, [this] { threadMain(); })) {
        LOG(Error) << "NetQueue: Failed to start worker thread.";
        state = QueueState::Stopped;
        return;
    }
    // The predicate covers spurious wake-ups. A null multi handle after it is the worker's sign of
    // failure.
    wakeUp.wait(guard, [this] { return workerReady; });
    if (multiHandle == nullptr) {
        // The worker has given up (the library is not initialised or out of memory).
        state = QueueState::Stopped;
        // Moving the thread out leaves the member not joinable, so shutdown() and the destructor
        // later find nothing to end.
        std::thread ended = std::move(worker);
        guard.unlock();
        ended.join();
        return;
    }
    state = QueueState::Running;
}

// The last step of every request that ends. The record and its libcurl handles are destroyed
// before the completion is signalled, so whoever waits for it finds the transfer already gone; the
// local pointer keeps the request alive until then.
void NetQueuePrivate::complete(Record record) {
    std::shared_ptr<NetRequest> request = record->request;
    record.reset();
    request->completion.set_value();
}

void NetQueuePrivate::queue_action(std::shared_ptr<NetRequest> request) {
    if (!request) {
        LOG(Error) << "NetQueue: Ignoring an empty request.";
        return;
    }
    auto record = std::make_unique<NetRequestInternal>(std::move(request));
    // Both values are worked out before the lock is taken, which keeps the locked part short. The
    // request is read through the record because the parameter has been moved from.
    record->origin = originOf(record->request->url);
    record->bulk = isBulk(record->request->expectedBytes);
    std::lock_guard<std::mutex> guard(lock);
    if (state == QueueState::Running) {
        pending.push_back(std::move(record));
        // The worker may be asleep in two places: on the condition variable when it is idle, or in
        // multi_poll while transfers run. Both are woken, since the caller cannot tell which one
        // it is. A multi_wakeup sent before the poll begins still ends that poll at once.
        wakeUp.notify_one();
        CurlWrap::multi_wakeup(multiHandle);
        return;
    }
    // Stopped (or never started): the request ends here, on the caller's thread.
    NetRequest* stopped = record->request.get();
    // Set before finish, so that the handler can read how the request ended.
    stopped->response.result = NetResult::Aborted;
    if (std::shared_ptr<NetHandler> handler = stopped->getHandler()) handler->finish(stopped);
    complete(std::move(record));
}

// Only marks the request and wakes the worker, which ends it later in its pass; the request may
// still be running when this returns. If its transfer finishes in that same pass, completionStep()
// gets it first and the handler sees the transfer's own result.
void NetQueuePrivate::abort(NetRequest& request) {
    request.abortRequested = 1;
    std::lock_guard<std::mutex> guard(lock);
    if (state != QueueState::Running) return;
    abortsRequested = true;
    wakeUp.notify_one();
    CurlWrap::multi_wakeup(multiHandle);
}

// The URL is noted for the worker, because connections are opened on its thread alone. On a queue
// that is not running the wish is dropped, and so it is when the worker finds the network
// unavailable.
void NetQueuePrivate::warmUp(const std::string& url) {
    std::lock_guard<std::mutex> guard(lock);
    if (state != QueueState::Running) return;
    warmUpsAsked.push_back(url);
    wakeUp.notify_one();
    CurlWrap::multi_wakeup(multiHandle);
}

// Called with the lock held. The records are handed to the caller so that their handlers can be
// told after the lock is released.
std::vector<NetQueuePrivate::Record> NetQueuePrivate::takeAborted() {
    std::vector<Record> aborted;
    // Spares both lists a scan in the usual pass, where nobody has asked for an abort.
    if (!abortsRequested) return aborted;
    abortsRequested = false;
    auto asked = [](const Record& record) { return record->request->abortRequested.load() == 1; };
    for (Record& record : inProgress)
        if (asked(record)) aborted.push_back(std::move(record));
    // Records moved out above left null pointers behind. They are removed before anything else
    // walks the list, since other code follows each pointer unchecked.
    std::erase_if(inProgress, [](const Record& record) { return !record; });
    for (Record& record : pending)
        if (asked(record)) aborted.push_back(std::move(record));
    std::erase_if(pending, [](const Record& record) { return !record; });
    return aborted;
}

// Returns after the worker has ended all its requests. It must not be called on the worker thread,
// for instance from a handler's finish, because the join would wait for itself.
void NetQueuePrivate::shutdown() {
    std::unique_lock<std::mutex> guard(lock);
    LOG(Info) << "NetQueue: Initiating shutdown.";
    if (state == QueueState::Running && worker.joinable()) {
        shutdownRequested = true;
        wakeUp.notify_one();
        CurlWrap::multi_wakeup(multiHandle);
        LOG(Info) << "NetQueue: Waiting for worker thread to finish...";
        // The thread is taken out under the lock, so a second call finds nothing to join and
        // returns. The lock has to be released before the join: the worker needs it to leave its
        // loop and clean up.
        std::thread ending = std::move(worker);
        guard.unlock();
        ending.join();
        LOG(Info) << "NetQueue: Done.";
        guard.lock();
        state = QueueState::Stopped;
        return;
    }
    LOG(Info) << "NetQueue: No thread currently running";
}

// Ends the libcurl side of a record: libcurl wants an easy handle taken out of its multi handle
// before it is cleaned up. A record that never started has no handle and passes through. The error
// buffer is cleared too, so its text must be read earlier.
void NetQueuePrivate::releaseTransfer(NetRequestInternal& record) {
    if (record.easyHandle != nullptr && multiHandle != nullptr)
        CurlWrap::multi_remove_handle(multiHandle, record.easyHandle);
    record.reset();
}

// Called with the lock held. Bulk requests are counted in both figures, so the small ones are all
// minus bulk: three small and two bulk give all 5 and bulk 2. Warm-ups live in their own list and
// are not counted.
InFlight NetQueuePrivate::inFlightTo(const std::string& origin) const {
    InFlight inFlight;
    for (const Record& record : inProgress) {
        if (record->origin != origin) continue;
        ++inFlight.all;
        if (record->bulk) ++inFlight.bulk;
    }
    return inFlight;
}

ServerProtocol NetQueuePrivate::knownProtocol(const std::string& origin) const {
    // Uses find because the index operator would add an entry for each server asked about.
    auto found = protocols.find(origin);
    return found == protocols.end() ? ServerProtocol::Unknown : found->second;
}

// Called with the lock held; the iterator is good until the pending list changes. The head goes
// first if its server has room. Offline it is the sole candidate, so that parkStep() can ask its
// handler what to do.
std::deque<NetQueuePrivate::Record>::iterator NetQueuePrivate::nextToStart(bool online) {
    if (pending.empty()) return pending.end();
    const NetRequestInternal& head = *pending.front();
    // A request asked to abort is not started: takeAborted ends it in this pass, also when
    // its abortRequested was set without abort().
    if (head.request->abortRequested.load() == 1) {
        abortsRequested = true;
        return pending.end();
    }
    if (mayStart(knownProtocol(head.origin), inFlightTo(head.origin), head.bulk, streamLimits)) return pending.begin();
    if (!online) return pending.end();
    // Behind a head that waits, the first small request whose server has room. Whether a
    // small request fits depends on its server alone: a server found full is passed over.
    std::vector<const std::string*> full;
    // The list holds pointers to the origins inside the pending records, which stay in place
    // during this search.
    auto isFull = [&full](const std::string& origin) {
        return std::any_of(full.begin(), full.end(), [&origin](const std::string* o) { return *o == origin; });
    };
    // Bulk requests are skipped here, so they keep their order among themselves. For example, with
    // a bulk head waiting for a full server, a small request to another server starts ahead of it.
    for (auto it = std::next(pending.begin()); it != pending.end(); ++it) {
        const NetRequestInternal& record = **it;
        if (record.bulk || record.request->abortRequested.load() == 1 || isFull(record.origin)) continue;
        if (mayStart(knownProtocol(record.origin), inFlightTo(record.origin), false, streamLimits)) return it;
        // Remembering the server saves counting its transfers again for every further small
        // request to it.
        full.push_back(&record.origin);
    }
    return pending.end();
}

void NetQueuePrivate::startWarmUps() {
    const std::vector<std::string> asked = std::move(warmUpsAsked);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    warmUpsAsked.clear();
    for (const std::string& url : asked) {
        // Over TLS a connection costs two or three round trips before its first request, and
        // tells whether the server speaks HTTP/2; over plain HTTP it costs one.
        const std::string origin = originOf(url);
        // The insertion doubles as the test for a first ask: a second warm-up of the same server
        // finds it present and does nothing.
        if (!isHttpsUrl(origin) || !warmedOrigins.insert(origin).second) continue;
        const ServerProtocol known = knownProtocol(origin);
        // Marks that the count below was chosen without knowing the protocol. learnProtocol()
        // looks for this mark and asks for the remaining connections once it knows.
        if (known == ServerProtocol::Unknown) warmedUnknown.insert(origin);
        openWarmUps(url, origin, warmUpConnections(known, smallLanes.count(origin) > 0, streamLimits));
    }
    const std::vector<std::string> later = std::move(laterWarmUpsAsked);
    laterWarmUpsAsked.clear();
    for (const std::string& url : later) {
        const std::string origin = originOf(url);
        const auto warmingThere = std::count_if(warming.begin(), warming.end(),
                                                [&origin](const Record& record) { return record->origin == origin; });
        // Warm-ups still under way count as well as requests: two requests in flight and one
        // warm-up give 3.
        const int busy = inFlightTo(origin).all + static_cast<int>(warmingThere);
        openWarmUps(url, origin,
                    laterWarmUps(knownProtocol(origin), smallLanes.count(origin) > 0, busy, streamLimits));
    }
}

// Each connection is opened by a small transfer of its own, which has no caller and so is never
// completed or retried.
void NetQueuePrivate::openWarmUps(const std::string& url, const std::string& origin, WarmUps count) {
    if (count.shared + count.smallLane <= 0) return;
    LOG(Info) << "NetQueue: Connecting to " << origin << " ahead of its requests (" << count.shared + count.smallLane
              << " connections, " << count.smallLane << " of them for small requests)";
    for (int i = 0; i < count.shared + count.smallLane; ++i) {
        auto request = std::make_shared<NetRequest>(url);
        request->timeoutMs = kWarmUpTimeoutMs;
        auto record = std::make_unique<NetRequestInternal>(std::move(request));
        record->origin = origin;
        record->warmUp = true;
        // The shared connections come first and the small lane's after them: with two shared and
        // one small, indexes 0 and 1 are shared and 2 is for small requests. It is set before
        // createTransfer(), which is handed the record.
        record->smallLane = i >= count.shared;
        record->easyHandle = createTransfer(*record);
        // Nothing waits for a warm-up: one that cannot start is left out.
        if (record->easyHandle == nullptr || CurlWrap::multi_add_handle(multiHandle, record->easyHandle) != CURLM_OK)
            break;
        warming.push_back(std::move(record));
    }
}

// Called with the lock held and before the handle is released. It acts only when the protocol is
// new or has changed, so repeated transfers to a known server neither decide the lane again nor
// log.
void NetQueuePrivate::learnProtocol(const NetRequestInternal& record, CURL* handle) {
    long version = CURL_HTTP_VERSION_NONE;
    if (record.origin.empty() || CurlWrap::easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
    const ServerProtocol learnt = velmora::net::protocolOf(version);
    if (learnt == ServerProtocol::Unknown) return;
    // The protocol of a server a redirect led to is not this server's.
    char* effective = nullptr;
    // libcurl reports the version of the last response, which after a redirect may come from
    // another server.
    if (CurlWrap::easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr ||
        originOf(effective) != record.origin)
        return;
    ServerProtocol& known = protocols[record.origin];
    if (known == learnt) return;
    known = learnt;
    curl_off_t connectUs = 0;
    CurlWrap::easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectUs);
    // A lane of its own is considered just for HTTP/2, where several requests share one
    // connection. A server that turns out to speak HTTP/1.1 loses an earlier lane below.
    const bool lane = learnt == ServerProtocol::Multiplexed && wantsSmallLane(connectUs, streamLimits);
    if (lane)
        smallLanes.insert(record.origin);
    else
        smallLanes.erase(record.origin);
    // A server warmed up before its protocol was known gets the rest of its connections.
    if (warmedUnknown.erase(record.origin) > 0) laterWarmUpsAsked.push_back(record.request->url);
    LOG(Info) << "NetQueue: " << record.origin << " answers over "
              << (learnt == ServerProtocol::Multiplexed ? "HTTP/2" : "HTTP/1.1") << ": up to "
              << inFlightLimit(learnt, streamLimits) << " requests in flight"
              << (lane ? ", small ones on connections of their own" : "") << " (connected in " << connectUs / 1000
              << " ms)";
}

// Releasing the transfer does not close its connection: libcurl keeps it in the multi handle's
// cache, where the first real request can pick it up. The log lines come first because the release
// clears the error text.
void NetQueuePrivate::finishWarmUp(Record record, CURL* handle, int code) {
    if (code == CURLE_OK) {
        long version = CURL_HTTP_VERSION_NONE;
        CurlWrap::easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
        LOG(Info) << "NetQueue: Connected to " << record->origin << " ahead of its requests ("
                  << (velmora::net::protocolOf(version) == ServerProtocol::Multiplexed ? "HTTP/2" : "HTTP/1.1") << ")";
    } else {
        LOG(Info) << "NetQueue: Could not connect to " << record->origin << " ahead of its requests: \""
                  << record->errorBuffer << "\" (" << code << ")";
    }
    releaseTransfer(*record);
}

// Called with the lock held and the record already out of the pending list. True means the
// transfer is in the multi handle and the caller must store the record; false means the request
// has ended and the record is empty.
bool NetQueuePrivate::startStep(Record& record) {
    NetRequest* request = record->request.get();
    LOG(Info) << "NetQueue: Starting net action " << request->getDescription();
    record->reset();
    // Over HTTP/2 a small request rides the small lane, and each new stream goes to a
    // connection of its lane with the fewest (see streamsPerConnection); the limit is
    // libcurl's, read when the transfer picks a connection.
    const ServerProtocol protocol = knownProtocol(record->origin);
    record->smallLane = ridesSmallLane(protocol, smallLanes.count(record->origin) > 0, record->bulk, streamLimits) &&
                        isHttpsUrl(record->origin);
    if (protocol == ServerProtocol::Multiplexed) {
        // This request is not in the counts yet, hence the + 1. With 7 in flight, 2 of them bulk,
        // a small-lane request makes 7 - 2 + 1 = 6 small ones; a bulk request makes 2 + 1 = 3
        // where there are lanes and 7 + 1 = 8 where there are none.
        const InFlight inFlight = inFlightTo(record->origin);
        const bool lanes = smallLanes.count(record->origin) > 0;
        const long streams = record->smallLane ? streamsPerConnection(inFlight.all - inFlight.bulk + 1,
                                                                      smallLaneConnections(streamLimits))
                                               : streamsPerConnection((lanes ? inFlight.bulk : inFlight.all) + 1,
                                                                      bulkLaneConnections(streamLimits));
        // The option belongs to the whole multi handle, not to one transfer. As a pass starts at
        // most one request, the value is still the right one when multi_perform next runs.
        CurlWrap::multi_setopt(multiHandle, CURLMOPT_MAX_CONCURRENT_STREAMS, streams);
    }
    record->easyHandle = createTransfer(*record);
    // A transfer that cannot be made or driven would never report back: the attempt ends
    // here, and so does the request (no retry: the next attempt would fail alike).
    if (record->easyHandle == nullptr) {
        LOG(Error) << "NetQueue: Could not create a transfer for " << request->getDescription();
    } else if (CurlWrap::multi_add_handle(multiHandle, record->easyHandle) != CURLM_OK) {
        LOG(Error) << "NetQueue: Could not start the transfer for " << request->getDescription();
    } else {
        return true;
    }
    // A plain reset is enough, since in both failing cases the handle is not in the multi handle.
    record->reset();
    request->response.result = NetResult::Failed;
    request->response.errorMessage = "Could not create a transfer";
    if (std::shared_ptr<NetHandler> handler = request->getHandler()) handler->finish(request);
    request->response.result = NetResult::Failed;  // whatever finish answered
    complete(std::move(record));
    return false;
}

// Lets the handler choose while there is no network. On Retry the record comes back through parked
// with a fresh response and the request stays open; with any other answer, or without a handler,
// it ends here as NoNetwork.
void NetQueuePrivate::parkStep(Record& record, Record& parked) {
    NetRequest* request = record->request.get();
    LOG(Info) << "NetQueue: No connection available for " << request->getDescription();
    request->response.result = NetResult::NoNetwork;
    request->response.errorMessage = "No network connection available";
    std::shared_ptr<NetHandler> handler = request->getHandler();
    if (handler && handler->finish(request) == FinishResult::Retry) {
        request->response = NetResponse();
        parked = std::move(record);
        return;
    }
    complete(std::move(record));
}

// Also takes records that never started. The transfer is released first, so libcurl can no longer
// call back for it when the handler hears of the end. The handler's answer is ignored: an aborted
// request is not retried.
void NetQueuePrivate::abortStep(Record record) {
    releaseTransfer(*record);
    NetRequest* request = record->request.get();
    LOG(Info) << "NetQueue: Action aborted: " << request->getDescription();
    request->response.result = NetResult::Aborted;
    if (std::shared_ptr<NetHandler> handler = request->getHandler()) handler->finish(request);
    complete(std::move(record));
}

void NetQueuePrivate::completionStep(CURLMsg* message) {
    if (message->msg != CURLMSG_DONE) {
        CRUMB(Error, network) << "NetQueue: Unrecognized CURL message: " << static_cast<int>(message->msg);
        REPORT(Error) << "Unrecognized CURL message";
        return;
    }
    // Handle and code are copied out at once, because the message belongs to the multi handle and
    // does not survive the removal of the easy handle.
    CURL* handle = message->easy_handle;
    const int code = static_cast<int>(message->data.result);
    if (handle == nullptr) {
        CRUMB(Error, network) << "NetQueue: CURL message handler called with no handle: " << code;
        REPORT(Error) << "CURL message handler called with no handle";
        return;
    }
    char* context = nullptr;
    CurlWrap::easy_getinfo(handle, CURLINFO_PRIVATE, &context);
    // The pointer serves only as an address to compare with the records in the lists. It is not
    // followed, so an unknown handle ends in the report below.
    auto* internal = reinterpret_cast<NetRequestInternal*>(context);
    Record record;
    Record warm;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto same = [internal](const Record& entry) { return entry.get() == internal; };
        if (auto found = std::find_if(inProgress.begin(), inProgress.end(), same); found != inProgress.end()) {
            // From here the record belongs to this function alone, so the abort scan and the
            // counts no longer see it. The protocol is learnt under the same lock because it
            // changes the tables that the choice of the next request reads.
            record = std::move(*found);
            inProgress.erase(found);
            learnProtocol(*record, handle);
        } else if (auto warming_ = std::find_if(warming.begin(), warming.end(), same); warming_ != warming.end()) {
            warm = std::move(*warming_);
            warming.erase(warming_);
            learnProtocol(*warm, handle);
        }
    }
    if (warm) {
        finishWarmUp(std::move(warm), handle, code);
        return;
    }
    // Reported outside the lock: an event made on the error-report queue's own worker
    // queues an upload on this very queue.
    if (!record) {
        CRUMB(Error, network) << "NetQueue: CURL message handler called with no handle: " << code;
        REPORT(Error) << "CURL message handler called with no handle";
        return;
    }
    // Held separately since the record is moved away at the end of both the retry and the normal
    // path.
    std::shared_ptr<NetRequest> request = record->request;
    std::shared_ptr<NetHandler> handler = request->getHandler();
    const std::string host = request->getHost();
    const std::string description = request->getDescription();

    char* ip = nullptr;
    if (CurlWrap::easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0') {
        LOG(Info) << "NetQueue: Primary ip: " << ip << ", Host: " << host;
        request->primaryIp = ip;
    } else {
        CRUMB(Error, network) << "NetQueue: No ip address available. Error code " << code << ", Host: " << host;
    }
    long status = 0;
    CurlWrap::easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    // Copied because releasing the transfer clears the buffer.
    const std::string errorText = code != CURLE_OK ? std::string(record->errorBuffer) : std::string();
    const TransferVerdict verdict = classifyTransfer(code, status, errorText);
    switch (verdict.line) {
    case TransferVerdict::Line::None: break;
    case TransferVerdict::Line::DnsFailure:
        CRUMB(Info, network) << "NetQueue: Failed to contact DNS servers: " << description;
        break;
    case TransferVerdict::Line::TimedOut: CRUMB(Info, network) << "NetQueue: Action timed out: " << description; break;
    case TransferVerdict::Line::HandlerWrite:
        CRUMB(Info, network) << "NetQueue: Action failed in handler write: " << description;
        break;
    case TransferVerdict::Line::Aborted: CRUMB(Info, network) << "NetQueue: Action aborted: " << description; break;
    case TransferVerdict::Line::Other:
        CRUMB(Info, network) << "NetQueue: Action failed with result \"" << errorText << "\" (" << code
                             << ") : " << description;
        break;
    }
    // The response is complete before finish is called, so the handler can judge the status and
    // the error itself.
    request->response.result = verdict.result;
    request->response.httpStatus = static_cast<std::int32_t>(status);
    request->response.errorMessage = errorText;
    request->response.transferCode = code;
    LOG(Info) << "NetQueue: Action finished: " << description << ": "
              << describeFinishedTransfer(finishedTransfer(handle, verdict.result, code, errorText, status));

    if (handler) {
        // The handler has the last word. A transfer that timed out but is answered with Done
        // counts as Success, and one that went well but is answered with Failed counts as Failed;
        // an answer not listed keeps the verdict of the transfer.
        switch (handler->finish(request.get())) {
        case FinishResult::Done:
            CRUMB(Info, network) << "NetQueue: Action finalized: " << description;
            request->response.result = NetResult::Success;
            break;
        case FinishResult::Failed:
            CRUMB(Info, network) << "NetQueue: Action failed in finalization: " << description;
            request->response.result = NetResult::Failed;
            break;
        case FinishResult::Retry: {
            if (request->abortRequested.load() == 1) {
                // Asked to end (abort): no further attempt.
                request->response.result = NetResult::Aborted;
                break;
            }
            // The request goes to the back of the queue, unlike a parked one, which returns to the
            // front. Response, transfer and address are cleared so that nothing of this attempt
            // shows in the next. The completion is not signalled, so a waiter keeps waiting
            // through all attempts.
            std::lock_guard<std::mutex> guard(lock);
            CRUMB(Info, network) << "NetQueue: Action should retry: " << description;
            request->response = NetResponse();
            releaseTransfer(*record);
            request->primaryIp.clear();
            pending.push_back(std::move(record));
            return;
        }
        default: break;
        }
    }
    releaseTransfer(*record);
    complete(std::move(record));
}

// Runs on the worker before the first transfer is added, so the settings hold for every connection
// the queue makes.
void NetQueuePrivate::configureConnections() {
    if (offersHttp2(streamLimits)) CurlWrap::multi_setopt(multiHandle, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Never more connections to a server than six transfers over HTTP/1.1 would open, also
    // while HTTP/2 connections are still being made.
    CurlWrap::multi_setopt(multiHandle, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kHttp1Transfers));
    // libcurl keeps four connections per transfer running by default: with few running (many
    // small transfers that end within one pass) it closed the others, and the next ones
    // connected anew.
    CurlWrap::multi_setopt(multiHandle, CURLMOPT_MAXCONNECTS, cachedConnections(streamLimits));
}

// One pass checks the network, opens warm-ups, starts at most one request, drives the transfers,
// waits, handles finished ones, then aborted ones, and last looks for shutdown. Apart from
// multi_wakeup, the multi handle is used on this thread alone.
void NetQueuePrivate::threadMain() {
    util::set_thread_name("NetQueue::thread_fn");
    {
        std::lock_guard<std::mutex> guard(lock);
        multiHandle = CurlWrap::multi_init();
        // Set on failure too, since start() waits for it and would otherwise never return.
        workerReady = true;
        wakeUp.notify_all();
        if (multiHandle == nullptr) {
            LOG(Error) << "NetQueue: Could not create the transfer library's multi handle.";
            return;
        }
        configureConnections();
    }
    CRUMB(Info, network) << "NetQueue: worker thread started.";

    int running = 0;
    bool exit = false;
    while (!exit) {
        // Asked without the lock, so a slow probe does not hold up callers that queue requests.
        const bool online = checkNetwork();
        Record parked;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (online) {
                startWarmUps();
            } else {
                // Offline, the wishes are dropped rather than kept for later.
                warmUpsAsked.clear();
                laterWarmUpsAsked.clear();
            }
            if (auto next = nextToStart(online); next != pending.end()) {
                Record record = std::move(*next);
                // Taken out of the list before either step runs, because the iterator does not
                // outlive a change to the list.
                pending.erase(next);
                if (!online) {
                    parkStep(record, parked);
                } else if (startStep(record)) {
                    inProgress.push_back(std::move(record));
                }
            }
            // Back at the front, so a request parked for lack of network keeps its turn.
            if (parked) pending.push_front(std::move(parked));
        }

        CURLMcode performed;
        do {
            performed = CurlWrap::multi_perform(multiHandle, &running);
        } while (performed == CURLM_CALL_MULTI_PERFORM);
        // Waits for socket activity, for a new request or for shutdown (multi_wakeup). There
        // is nothing to wait for when perform has just finished a transfer (fewer running
        // than started: its message is read below at once), nor when a free slot could take
        // a waiting request in the next pass.
        bool pollWithoutWaiting = running == 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            // For example, three requests and one warm-up make 4 transfers; if libcurl counts 3
            // running, one has ended and its message is waiting, so the poll must not sleep.
            pollWithoutWaiting = pollWithoutWaiting ||
                                 static_cast<std::size_t>(running) < inProgress.size() + warming.size() ||
                                 nextToStart(true) != pending.end() || !warmUpsAsked.empty() ||
                                 !laterWarmUpsAsked.empty();
        }
        // A wait ends after one second at the latest, so the network check and the flags are
        // looked at again even without any activity.
        CurlWrap::multi_poll(multiHandle, nullptr, 0, pollWithoutWaiting ? 0 : 1000, nullptr);

        int queued = 0;
        while (CURLMsg* message = CurlWrap::multi_info_read(multiHandle, &queued)) completionStep(message);

        // Handlers are told outside the lock, as in the completion step.
        std::vector<Record> aborted;
        {
            // Comes after the messages, so a transfer that has already finished is not reported as
            // aborted.
            std::lock_guard<std::mutex> guard(lock);
            aborted = takeAborted();
        }
        for (Record& record : aborted) abortStep(std::move(record));

        // The lock is held from the shutdown check into the wait, which releases it in one step. A
        // request queued in between therefore cannot be missed.
        std::unique_lock<std::mutex> guard(lock);
        if (shutdownRequested) {
            shutdownRequested = false;
            exit = true;
        } else if (running == 0 && inProgress.empty() && pending.empty() && warming.empty()) {
            // Idle until a request is queued or shutdown is asked for.
            wakeUp.wait(guard, [this] {
                return shutdownRequested || abortsRequested || !pending.empty() || !warmUpsAsked.empty();
            });
        }
    }

    // Requests queued since the loop ended are still in the pending list and are aborted below.
    // The lock then stays held until the state is Stopped, so later ones take the other path in
    // queue_action().
    std::lock_guard<std::mutex> guard(lock);
    LOG(Info) << "NetQueue: Worker thread shutting down.";
    if (!inProgress.empty()) {
        LOG(Info) << "NetQueue: Aborting (" << inProgress.size() << ") in progress requests";
        for (Record& record : inProgress) abortStep(std::move(record));
        // The loop left null pointers behind, which are dropped here.
        inProgress.clear();
    }
    if (!pending.empty()) {
        LOG(Info) << "NetQueue: Aborting (" << pending.size() << ") queued requests";
        for (Record& record : pending) abortStep(std::move(record));
        pending.clear();
    }
    // Warm-ups are the queue's own: nobody waits for them.
    for (Record& record : warming) releaseTransfer(*record);
    warming.clear();
    warmUpsAsked.clear();
    laterWarmUpsAsked.clear();
    // Last, because libcurl wants every easy handle removed before the multi handle is cleaned up.
    CurlWrap::multi_cleanup(multiHandle);
    multiHandle = nullptr;
    // From here on a request queued before shutdown() has returned completes at once.
    state = QueueState::Stopped;
}

// --- NetQueue ----------------------------------------------------------------------------

NetQueue::NetQueue() : NetQueue(kDefaultUserAgent) {}

NetQueue::NetQueue(const std::string& userAgent, ConnectivityProbe online)
    : NetQueue(userAgent, defaultCaBundle(), std::move(online)) {}

NetQueue::NetQueue(const std::string& userAgent, const std::string& caBundle, ConnectivityProbe online)
    : NetQueue(std::make_unique<NetQueuePrivate>(userAgent, caBundle, defaultStreamLimits(), std::move(online))) {}

// The other constructors end here. A failed start does not throw: the queue is then stopped, and
// each request ends as Aborted when it is queued. The pointer must not be null.
NetQueue::NetQueue(std::unique_ptr<NetQueuePrivate> queuePrivate) : d(std::move(queuePrivate)) { d->start(); }

NetQueue::~NetQueue() {
    // Stopped before the private part (possibly a subclass) starts to be destroyed.
    d->shutdown();
}

void NetQueue::queue_action(std::shared_ptr<NetRequest> request) { d->queue_action(std::move(request)); }

void NetQueue::abort(NetRequest& request) { d->abort(request); }

void NetQueue::warmUp(const std::string& url) { d->warmUp(url); }

void NetQueue::shutdown() { d->shutdown(); }

const std::string& NetQueue::defaultUserAgent() const { return d->getDefaultUserAgent(); }

} // namespace velmora::net
