// velmora-net-fetch: downloads URLs through the network queue, the way the update engine
// does (everything queued at once, six transfers at a time), and discards the bodies. For
// whole-process comparisons with curl (compare.sh).
//
//   velmora-net-fetch [--ca FILE] --list FILE   every URL of FILE (one a line)
//   velmora-net-fetch [--ca FILE] URL...        the URLs given
//
// Prints the number of files and bytes to standard error. Exit status 0 when every
// request succeeded, 1 when one failed, 2 for bad arguments or a library that cannot start.
#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/Log.h"
#include "net/NetQueue.h"

namespace {

class Discard : public velmora::net::NetHandler {
public:
    explicit Discard(std::atomic<long long>& total) : total(total) {}
    int write(velmora::net::NetRequest*, const char*, unsigned long length) override {
        total += static_cast<long long>(length);
        return 0;
    }

private:
    std::atomic<long long>& total;
};

} // namespace

int main(int argc, char** argv) {
    std::string ca;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "--ca" || arg == "--list") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--ca") {
                ca = value;
                continue;
            }
            std::ifstream list(value);
            if (!list) {
                std::cerr << "velmora-net-fetch: cannot read " << value << "\n";
                return 2;
            }
            for (std::string line; std::getline(list, line);)
                if (!line.empty()) urls.push_back(line);
        } else if (!arg.empty() && arg[0] != '-') {
            urls.emplace_back(arg);
        } else {
            std::cerr << "usage: velmora-net-fetch [--ca FILE] (--list FILE | URL...)\n";
            return 2;
        }
    }
    if (urls.empty() || !velmora::net::initialize()) return 2;
    // The queue's log lines are written as in the bootstrap, into a handler that drops them.
    logging::setLogHandler([](std::string_view) {});

    std::atomic<long long> total{0};
    std::vector<std::shared_ptr<velmora::net::NetRequest>> requests;
    std::vector<std::future<void>> done;
    int failed = 0;
    {
        // No connectivity probe: only 127.0.0.1 is fetched from, the machine's other interfaces
        // do not matter.
        velmora::net::NetQueue queue("velmora-net-fetch/1", ca);
        auto handler = std::make_shared<Discard>(total);
        for (const std::string& url : urls) {
            auto request = std::make_shared<velmora::net::NetRequest>(url);
            request->setHandler(handler);
            done.push_back(request->completion.get_future());
            requests.push_back(request);
            queue.queue_action(request);
        }
        for (auto& future : done) future.wait();
    }
    for (const auto& request : requests) {
        if (request->response.result != velmora::net::NetResult::Success) {
            if (failed++ == 0)
                std::cerr << "velmora-net-fetch: " << request->url << ": " << request->response.errorMessage << " (HTTP "
                          << request->response.httpStatus << ")\n";
        }
    }
    std::cerr << "velmora-net-fetch: " << requests.size() - failed << " of " << requests.size() << " files, "
              << total.load() << " bytes\n";
    return failed == 0 ? 0 : 1;
}
