#include "application/pending/Net.h"

#include <curl/curl.h>

#include "application/platform/Platform.h"
#include "application/BootstrapConfig.h"
#include "logging/Log.h"

namespace velmora::net {

bool initialize() {
    LOG(Info) << "NetQueue: the network queue is not built yet; no transfer will run.";
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

NetQueue::NetQueue() : NetQueue("TesselonLauncher/1.0") {}

NetQueue::NetQueue(const std::string& userAgent) : userAgent_(userAgent) {
    LOG(Info) << "NetQueue: Setting up (placeholder, user agent " << userAgent_ << ").";
}

NetQueue::~NetQueue() { shutdown(); }

void NetQueue::shutdown() {}

} // namespace velmora::net

namespace utils {
std::string getUserAgent() {
    return velmora::platform::getUserAgent("TesselonLauncherBootstrap", BootstrapBuildConfig.version);
}
} // namespace utils

namespace ferry {
void init() { LOG(Info) << "ferry: the manifest types are not built yet."; }
} // namespace ferry
