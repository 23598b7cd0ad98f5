// share_probe: two GETs queued at once, the second sharing the first one's connection
// (NetRequest::shareConnection), the way the start fetches the product manifest and its
// signature document; for the test against a real web server (share_nginx_test.sh):
//   share_probe CA URL SHARED_URL
// Exit status 0 when both succeeded, 1 otherwise, 2 for bad arguments.
#include <future>
#include <iostream>
#include <memory>

#include "logging/Log.h"
#include "net/NetQueue.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: share_probe CA URL SHARED_URL\n";
        return 2;
    }
    if (!velmora::net::initialize()) return 2;
    logging::setLogHandler([](std::string_view line) { std::cerr << line << '\n'; });
    auto first = std::make_shared<velmora::net::NetRequest>(argv[2]);
    auto shared = std::make_shared<velmora::net::NetRequest>(argv[3]);
    shared->shareConnection = true;
    {
        // No connectivity probe: the server is on 127.0.0.1, the machine's other interfaces do
        // not matter.
        velmora::net::NetQueue queue("share-probe/1", argv[1]);
        auto firstDone = first->completion.get_future();
        auto sharedDone = shared->completion.get_future();
        queue.queue_action(first);
        queue.queue_action(shared);
        firstDone.wait();
        sharedDone.wait();
    }
    int failed = 0;
    for (const auto& request : {first, shared}) {
        if (request->response.result == velmora::net::NetResult::Success) continue;
        ++failed;
        std::cerr << "share_probe: " << request->url << ": " << request->response.errorMessage << " (HTTP "
                  << request->response.httpStatus << ")\n";
    }
    return failed == 0 ? 0 : 1;
}
