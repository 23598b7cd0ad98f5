// The upload of error reports: one HTTPS POST per event to the store endpoint of the
// error-report service, through a network queue of the client's own, and the back-off the
// service imposes with rate-limit answers (429, 503 and their "retry-after").
//
// Start-up hands uploadTransport() to sentry::SentryClient::initialize. Nothing starts then:
// the network library, the queue and its worker thread are brought up by the first event
// sent, so a start that reports nothing makes no thread and no connection for its reports.
// Uploads are fire and forget: nobody waits for them and a failed one is logged and never
// retried; only at exit does the process wait for the ones still in flight, at most the
// budget the client gives (2 s), and then abandons them.
//
// Ownership: the transport owns its queue and the requests in flight; the configuration
// and the back-off it refers to belong to the client, which outlives it.
// Threads: send from any thread except this transport's own queue worker; the handler runs
// on that worker; the back-off is shared lock-free (see sentry/SentryAPI.h).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "reflection/Reflection.h"
#include "sentry/SentryAPI.h"

namespace sentry {

// Makes the queue of the transport; the default makes one with the default user agent and
// the build's CA bundle. Called once, by the first upload, after the network library is
// initialised; an empty result drops that upload and every later one.
using QueueFactory = std::function<std::unique_ptr<velmora::net::NetQueue>()>;

namespace details {

// The client name and version sent with every upload.
inline constexpr const char* kClientName = "sentry-light-native/0.1";

// "Sentry sentry_version=7, sentry_key=" + publicKey + ", sentry_client=" + client.
std::string createAuthHeader(const std::string& publicKey, const std::string& client);

// The answer of the service to a stored event.
struct PostResponseBody {
    std::string id;

    REFLECTED_FIELDS(id)
};

// The seconds a rate-limit answer asks to wait: 60 without a "retry-after" header (that
// exact name) or with an empty one, or when its value reads as not-a-number; otherwise the
// value's leading decimal number (0 when there is none) plus 0.5, truncated towards zero.
long long retryAfterSeconds(const std::map<std::string, std::string>& headers);

// The response handler of one upload: starts the back-off on 429 and 503, checks the
// answer's form, and abandons a transfer still receiving data once a back-off is active.
// Never asks for a retry.
class SentryHandler : public velmora::net::NetHandler {
public:
    explicit SentryHandler(Backoff* backoff) : backoff(backoff) {}
    velmora::net::FinishResult finish(velmora::net::NetRequest* request) override;
    int write(velmora::net::NetRequest* request, const char* data, unsigned long length) override;

    Backoff* backoff;  // the client's; not owned
    std::string responseBody;
};

// The store request for one event: POST of `body` to the store URL with the JSON content
// type, the "X-Sentry-Auth" header, the client's user agent, a 20 s limit and a new
// SentryHandler on `backoff`.
std::shared_ptr<velmora::net::NetRequest> makeUploadRequest(const Configuration& config, Backoff& backoff,
                                                            std::string body);

// Transport over a network queue of its own, made by the first send (see the file comment).
class UploadTransport : public Transport {
public:
    UploadTransport(const Configuration& config, Backoff& backoff, QueueFactory makeQueue);
    ~UploadTransport() override;

    // The first call initialises the network library (a queue whose worker starts before
    // that would never send anything) and makes the queue; when either fails, this and
    // every later event is dropped.
    void send(std::string body) override;
    // Returns at once when nothing was ever sent.
    void finishUploads(std::chrono::milliseconds budget) override;

    // True once the queue (and so its worker thread) exists.
    bool started() const;

private:
    // The queue, made on first use; null once finished or when it cannot be made. Called
    // with `mutex` held.
    velmora::net::NetQueue* startedQueue();

    const Configuration& config;
    Backoff& backoff;
    QueueFactory makeQueue;
    mutable std::mutex mutex;  // guards finished, queue and inFlight
    bool finished = false;     // finishUploads ran, or the queue could not be made
    std::unique_ptr<velmora::net::NetQueue> queue;
    std::vector<std::future<void>> inFlight;
};

}  // namespace details

// The transport factory for SentryClient::initialize: an UploadTransport that starts
// nothing until its first event.
details::TransportFactory uploadTransport(QueueFactory makeQueue = {});

// The type registration of the service's answer.
void registerTransportTypes();

}  // namespace sentry
