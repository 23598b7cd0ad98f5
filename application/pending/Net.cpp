#include "application/pending/Net.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "application/platform/Platform.h"
#include "application/BootstrapConfig.h"
#include "logging/Log.h"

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

// As the library adapter will do it: once, with every feature, cleaned up at exit. It logs
// nothing: a failure is the caller's to report.
bool initialize() {
    std::lock_guard<std::mutex> lock(initializeMutex);
    if (initialized) return true;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
    initialized = true;
    std::atexit(teardown);
    return true;
}

NetQueue::NetQueue() : NetQueue("TesselonLauncher/1.0") {}

NetQueue::NetQueue(const std::string& userAgent) : userAgent_(userAgent) {
    LOG(Info) << "NetQueue: the network queue is not built yet; no transfer will run (placeholder, user agent "
              << userAgent_ << ").";
}

NetQueue::~NetQueue() { shutdown(); }

void NetQueue::shutdown() {}

} // namespace velmora::net

namespace utils {
std::string getUserAgent() {
    return velmora::platform::getUserAgent("TesselonLauncherBootstrap", BootstrapBuildConfig.version);
}
} // namespace utils
