// velmora-start-fetch: the one GET of a start with nothing to update, made three ways in an
// otherwise identical process, so that compare.sh can show what handing the transfer to the
// network queue's worker thread costs against making it on the calling thread.
//
//   velmora-start-fetch MODE URL CA EXPECTED
//
//   queue          through a NetQueue, as the bootstrap fetches the product manifest (its
//                  worker thread, its connectivity test, the caller waiting on the request)
//   queue-online   the same, with the connectivity test answering "online" at once
//   direct         the same transfer set-up (setupTransfer), performed on the calling thread
//
// The body must equal the file EXPECTED. Exit status 0 when it does, 1 when the transfer
// failed or the body differs, 2 for bad arguments or a library that cannot start. Log lines
// are dropped.
#include <curl/curl.h>

#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "application/platform/Platform.h"
#include "net/NetRequest.h"
#include "net/Transfer.h"

namespace {

using velmora::net::NetRequest;

constexpr const char* kUserAgent = "velmora-start-fetch/1";

bool throughQueue(const std::shared_ptr<NetRequest>& request, const std::string& ca, bool online) {
    std::future<void> done = request->completion.get_future();
    {
        // The bootstrap's queue asks the platform layer whether the machine is online; one
        // without a probe takes the network to be there.
        auto queue = online ? std::make_unique<velmora::net::NetQueue>(kUserAgent, ca)
                            : std::make_unique<velmora::net::NetQueue>(kUserAgent, ca, velmora::platform::hasNetworkAccess);
        queue->queue_action(request);
        done.wait();
    }
    return request->response.result == velmora::net::NetResult::Success;
}

bool onThisThread(const std::shared_ptr<NetRequest>& request, const std::string& ca) {
    velmora::net::NetRequestInternal record(request);
    CURL* handle = velmora::net::setupTransfer(record, kUserAgent, ca);
    if (handle == nullptr) return false;
    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    record.reset();
    return code == CURLE_OK && status < 400;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: velmora-start-fetch queue|queue-online|direct URL CA EXPECTED\n";
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode != "queue" && mode != "queue-online" && mode != "direct") return 2;
    if (!velmora::net::initialize()) return 2;
    logging::setLogHandler([](std::string_view) {});

    std::string body;
    auto request = std::make_shared<NetRequest>(argv[2]);
    request->setHandler(std::make_shared<velmora::net::SaveToString>(&body, 0));
    const bool ok = mode == "direct" ? onThisThread(request, argv[3]) : throughQueue(request, argv[3], mode != "queue");

    std::ifstream expected(argv[4], std::ios::binary);
    const std::string wanted{std::istreambuf_iterator<char>(expected), {}};
    if (!ok || !expected || body != wanted) {
        std::cerr << "velmora-start-fetch: " << mode << ": " << (ok ? "the body differs" : "the transfer failed")
                  << "\n";
        return 1;
    }
    return 0;
}
