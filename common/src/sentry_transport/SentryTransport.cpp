/*
 * Turns each event's JSON into a POST request, runs it on a lazily made network queue and feeds
 * the service's answer back into the shared back-off. A send builds the request, then, under the
 * mutex, gets or makes the queue, keeps the request's completion future and passes the request on.
 * The handler collects the answer in write and judges it in finish, without touching the mutex.
 * Shutdown moves the queue out under that mutex, so a later send finds none and drops its event.
 */
#include "sentry_transport/SentryTransport.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include <locale.h>
#include <stdlib.h>

#include "logging/Log.h"
#include "reflection/Json.h"

namespace sentry {

using velmora::net::FinishResult;
using velmora::net::NetQueue;
using velmora::net::NetRequest;
using velmora::net::NetResult;

namespace details {

std::string createAuthHeader(const std::string& publicKey, const std::string& client) {
    return "Sentry sentry_version=7, sentry_key=" + publicKey + ", sentry_client=" + client;
}

long long retryAfterSeconds(const std::map<std::string, std::string>& headers) {
    const auto found = headers.find("retry-after");
    if (found == headers.end() || found->second.empty()) return 60;
    // The leading number as the C library reads it, whatever the process locale says
    // (a German locale would stop at the "." of "2.5").
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const char* text = found->second.c_str();
    const double value = cLocale ? ::strtod_l(text, nullptr, cLocale) : std::strtod(text, nullptr);
    if (std::isnan(value)) return 60;
    // Far beyond any process's life, and small enough that the deadline cannot overflow.
    constexpr double limit = 1e12;
    // Adding 0.5 before the truncation rounds non-negative values to the nearest second: "2.5"
    // gives 3.0 and so 3, "2.4" gives 2.9 and so 2. An infinite value ends at the limit.
    return static_cast<long long>(std::clamp(value + 0.5, -limit, limit));
}

FinishResult SentryHandler::finish(NetRequest* request) {
    const velmora::net::NetResponse& response = request->response;
    if (response.result != NetResult::Success) {
        const int status = response.httpStatus;
        if (status == 413) {
            LOG(Error) << "Payload too large response.";
        } else if (status == 429 || status == 503) {
            const long long delay = retryAfterSeconds(response.headers);
            // The back-off is the client's, so one limited upload holds back later events as well,
            // not just this one.
            backoff->setBackOff(delay);
            LOG(Info) << "Rate limiting activated (" << status << "). Instructed to back off for " << delay
                      << " seconds.";
        } else {
            LOG(Error) << status << " " << response.errorMessage;
        }
        return FinishResult::Failed;
    }

    PostResponseBody answer;
    reflection::json::ParseRootContext context([] { return std::string("Deserializing account response"); });
    reflection::json::fromString(answer, responseBody, context);
    bool failed = false;
    for (const reflection::json::ParseContext::Error& error : context.getErrors()) {
        // An unknown key is only logged, so an answer with fields beyond id still counts as done.
        if (error.second == reflection::json::ParseContext::UNKNOWN_KEY) {
            LOG(Warning) << error.first << ": " << error.second;
        } else {
            LOG(Error) << error.first << ": " << error.second;
            failed = true;
        }
    }
    if (failed) {
        LOG(Error) << "Deserialization failed";
        return FinishResult::Failed;
    }
    return FinishResult::Done;
}

int SentryHandler::write(NetRequest* request, const char* data, unsigned long length) {
    // Another upload's rate limit can start the back-off while this one is receiving; the flag
    // asks for the abort, and the return value stays 0.
    if (backoff->shouldBackoff()) request->abortRequested = 1;
    responseBody.append(data, length);
    return 0;
}

std::shared_ptr<NetRequest> makeUploadRequest(const Configuration& config, Backoff& backoff, std::string body) {
    auto request = std::make_shared<NetRequest>(config.storeUrl);
    request->method = velmora::net::NetMethod::Post;
    request->setContentType("application/json");
    request->headers["X-Sentry-Auth"] = createAuthHeader(config.publicKey, kClientName);
    request->userAgent = kClientName;
    request->timeoutMs = 20000;
    request->body = std::move(body);
    request->setHandler(std::make_shared<SentryHandler>(&backoff));
    return request;
}

UploadTransport::UploadTransport(const Configuration& config, Backoff& backoff, QueueFactory makeQueue)
    : config(config), backoff(backoff), makeQueue(std::move(makeQueue)) {}

UploadTransport::~UploadTransport() {
    // Declared outside the locked block, so the queue is destroyed after the mutex is released.
    std::unique_ptr<NetQueue> stopping;
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        stopping = std::move(queue);
        inFlight.clear();
    }
}

NetQueue* UploadTransport::startedQueue() {
    // After shutdown the queue has been moved out, so this returns null instead of making a second
    // one.
    if (queue || finished) return queue.get();
    // Only the first event pays for the library, the queue and its worker thread.
    if (velmora::net::initialize()) {
        registerTransportTypes();
        queue = makeQueue ? makeQueue() : std::make_unique<NetQueue>();
    }
    // One failure is final: finished stays set, and later sends neither initialise the library nor
    // call makeQueue again.
    if (!queue) finished = true;
    return queue.get();
}

bool UploadTransport::started() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue != nullptr;
}

void UploadTransport::send(std::string body) {
    auto request = makeUploadRequest(config, backoff, std::move(body));
    std::lock_guard<std::mutex> lock(mutex);
    NetQueue* target = startedQueue();
    if (!target) return;
    // Forgets uploads that have ended, so the list does not grow with every event; the zero wait
    // only polls.
    std::erase_if(inFlight, [](const std::future<void>& done) {
        return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // The future must be taken before the next line, which moves the request away.
    inFlight.push_back(request->completion.get_future());
    target->queue_action(std::move(request));
}

void UploadTransport::finishUploads(std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::unique_ptr<NetQueue> stopping;
    std::vector<std::future<void>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        stopping = std::move(queue);
        waiting = std::move(inFlight);
    }
    // All uploads share one deadline: with a budget of 2 s, a first upload that takes 1.5 s leaves
    // 0.5 s for the rest. Waiting without get keeps an exception stored in a future from being
    // thrown here.
    for (std::future<void>& done : waiting) done.wait_until(deadline);
    // Whatever is still running is abandoned with the queue.
    stopping.reset();
}

}  // namespace details

details::TransportFactory uploadTransport(QueueFactory makeQueue) {
    // makeQueue is captured by value because the factory outlives this call.
    return [makeQueue](const details::Configuration& config,
                       details::Backoff& backoff) -> std::unique_ptr<details::Transport> {
        return std::make_unique<details::UploadTransport>(config, backoff, makeQueue);
    };
}

void registerTransportTypes() { reflection::registerType<details::PostResponseBody>(); }

}  // namespace sentry
