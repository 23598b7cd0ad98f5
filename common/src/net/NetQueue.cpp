#include "net/NetQueue.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace velmora::net {

namespace {
std::mutex initializeMutex;
bool initialized = false;

void teardown() {
    std::lock_guard<std::mutex> lock(initializeMutex);
    if (!initialized) return;
    curl_global_cleanup();
    initialized = false;
}
} // namespace

bool initialize() {
    std::lock_guard<std::mutex> lock(initializeMutex);
    if (initialized) return true;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
    initialized = true;
    std::atexit(teardown);
    return true;
}

std::string defaultCaBundle() { return {}; }

// Until the worker lands, the queue behaves as a stopped one: every request ends Aborted.
class NetQueuePrivate {
public:
    explicit NetQueuePrivate(const std::string& userAgent) : defaultUserAgent(userAgent) {}
    std::string defaultUserAgent;
};

NetQueue::NetQueue() : NetQueue("TesselonLauncher/1.0") {}
NetQueue::NetQueue(const std::string& userAgent) : NetQueue(userAgent, defaultCaBundle()) {}
NetQueue::NetQueue(const std::string& userAgent, const std::string&)
    : d(std::make_unique<NetQueuePrivate>(userAgent)) {}
NetQueue::NetQueue(std::unique_ptr<NetQueuePrivate> queuePrivate) : d(std::move(queuePrivate)) {}
NetQueue::~NetQueue() = default;

void NetQueue::queue_action(std::shared_ptr<NetRequest> request) {
    request->response.result = NetResult::Aborted;
    if (auto handler = request->getHandler()) handler->finish(request.get());
    request->completion.set_value();
}

void NetQueue::shutdown() {}

const std::string& NetQueue::defaultUserAgent() const { return d->defaultUserAgent; }

} // namespace velmora::net
