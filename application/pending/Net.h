// Interim network stages: the network queue and its transfer library adapter are not built
// yet. initialize() initialises libcurl for real (once, CURL_GLOBAL_ALL, cleaned up at exit,
// no log line); NetQueue is a placeholder that runs no transfer (nothing queues one yet: the
// update configuration does not fetch a manifest until it is built). Both go away when
// common/src/net/ lands.
//
// Ownership: a NetQueue belongs to whoever constructs it (main, the updater, a test).
// Threads: initialize is serialised by a mutex; it must have returned before any queue exists.
#pragma once

#include <string>

namespace velmora::net {

// True when the transfer library is ready; false when its global initialisation failed
// (nothing is logged). Later calls after a success return true without initialising again.
bool initialize();

class NetQueue {
public:
    // Default user agent "TesselonLauncher/1.0".
    NetQueue();
    explicit NetQueue(const std::string& userAgent);
    ~NetQueue();
    NetQueue(const NetQueue&) = delete;
    NetQueue& operator=(const NetQueue&) = delete;

    void shutdown();
    const std::string& defaultUserAgent() const { return userAgent_; }

private:
    std::string userAgent_;
};

} // namespace velmora::net

namespace utils {
// "TesselonLauncherBootstrap/" + build number + "(" + OS name + "; " + version + "; " + arch + ")".
std::string getUserAgent();
}
