// Shared pieces of the network tests: a handler that records its calls, and a queue whose
// connectivity test answers as the test says.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/NetQueue.h"
#include "net/NetQueuePrivate.h"

namespace velmora::net::test {

// Keeps the body and every finish call; the verdict is the default unless `verdict` is set.
// Read its fields only after the request's completion.
class RecordingHandler : public NetHandler {
public:
    FinishResult finish(NetRequest* request) override {
        results.push_back(request->response.result);
        finishThread = std::this_thread::get_id();
        return verdict ? verdict(request) : NetHandler::finish(request);
    }
    int write(NetRequest*, const char* data, unsigned long length) override {
        body.append(data, length);
        return 0;
    }

    std::function<FinishResult(NetRequest*)> verdict;
    std::vector<NetResult> results;
    std::thread::id finishThread;
    std::string body;
};

// A private part whose connectivity test answers `online`, and whose worker thread or
// transfer handles can be made to fail.
class TestQueuePrivate : public NetQueuePrivate {
public:
    explicit TestQueuePrivate(std::string caBundle = {}) : NetQueuePrivate("TestAgent/1.0", std::move(caBundle)) {}

    bool checkNetwork() override {
        ++networkChecks;
        return online.load();
    }
    bool startThread(std::thread& thread, std::function<void()> body) override {
        return failThread ? false : NetQueuePrivate::startThread(thread, std::move(body));
    }
    CURL* createTransfer(NetRequestInternal& record) override {
        return failTransfers ? nullptr : NetQueuePrivate::createTransfer(record);
    }

    std::atomic<bool> online{true};
    std::atomic<int> networkChecks{0};
    bool failThread = false;
    bool failTransfers = false;
};

inline std::unique_ptr<NetQueue> makeQueue(std::string caBundle = {}) {
    return std::make_unique<NetQueue>(std::make_unique<TestQueuePrivate>(std::move(caBundle)));
}

inline std::shared_ptr<NetRequest> makeRequest(const std::string& url, std::shared_ptr<NetHandler> handler = nullptr) {
    auto request = std::make_shared<NetRequest>(url);
    if (handler) request->setHandler(std::move(handler));
    return request;
}

// Queues the request and waits (bounded) for its completion; false when it did not come.
inline bool run(NetQueue& queue, const std::shared_ptr<NetRequest>& request,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto done = request->completion.get_future();
    queue.queue_action(request);
    return done.wait_for(timeout) == std::future_status::ready;
}

} // namespace velmora::net::test
