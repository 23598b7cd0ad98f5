// queue_probe: requests URLs through a network queue the way the update engine does, for
// the tests that need a real web server (http2_nginx_test.sh):
//   queue_probe CA MAX_STREAMS EXPECTED_BYTES WARM_UP URL...
// With WARM_UP 1 the queue first warms up the server of the first URL. The first URL is
// then requested alone (as the release manifest is), the others all at once, each with
// EXPECTED_BYTES as its expected size (0: unknown; "mixed:N": every third URL, the third,
// sixth..., of unknown size, the others N). Exit status 0 when every request succeeded, 1
// otherwise, 2 for bad arguments.
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "net/NetQueuePrivate.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: queue_probe CA MAX_STREAMS EXPECTED_BYTES WARM_UP URL...\n";
        return 2;
    }
    if (!velmora::net::initialize()) return 2;
    logging::setLogHandler([](std::string_view line) { std::cerr << line << '\n'; });
    velmora::net::StreamLimits limits;
    limits.maxStreams = std::atoi(argv[2]);
    // The loopback is next to no round trip away: the small lane is opened all the same.
    limits.smallLaneFromUs = 0;
    const std::string sizes = argv[3];
    const bool mixed = sizes.rfind("mixed:", 0) == 0;
    const auto expected = std::strtoull(sizes.c_str() + (mixed ? 6 : 0), nullptr, 10);
    const bool warm = std::string(argv[4]) == "1";
    std::vector<std::shared_ptr<velmora::net::NetRequest>> requests;
    for (int i = 5; i < argc; ++i) {
        requests.push_back(std::make_shared<velmora::net::NetRequest>(argv[i]));
        requests.back()->expectedBytes = mixed && (i - 4) % 3 == 0 ? 0 : expected;
    }
    {
        velmora::net::NetQueue queue(std::make_unique<velmora::net::NetQueuePrivate>("queue-probe/1", argv[1], limits));
        if (warm) queue.warmUp(requests.front()->url);
        std::vector<std::future<void>> done;
        for (auto& request : requests) done.push_back(request->completion.get_future());
        queue.queue_action(requests.front());
        done.front().wait();
        for (std::size_t k = 1; k < requests.size(); ++k) queue.queue_action(requests[k]);
        for (auto& future : done) future.wait();
    }
    int failed = 0;
    for (const auto& request : requests) {
        if (request->response.result == velmora::net::NetResult::Success) continue;
        ++failed;
        std::cerr << "queue_probe: " << request->url << ": " << request->response.errorMessage << " (HTTP "
                  << request->response.httpStatus << ")\n";
    }
    return failed == 0 ? 0 : 1;
}
