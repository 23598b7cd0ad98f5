// Helpers of the error-report tests: a transport that records what it is given, a scope
// that installs a client as the process-wide one, and the check of event bodies against
// the ingestion service's event schema (tests/data/sentry, run with python3).
//
// Threads: the recording transport may be used from any thread; the rest from the test's.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sentry/SentryAPI.h"

namespace sentry_test {

// What a recording transport was given.
struct Recorder {
    mutable std::mutex mutex;
    std::vector<std::string> bodies;
    int finishCalls = 0;

    std::vector<std::string> sent() const {
        std::lock_guard<std::mutex> lock(mutex);
        return bodies;
    }
};

class RecordingTransport : public sentry::details::Transport {
public:
    explicit RecordingTransport(std::shared_ptr<Recorder> recorder) : recorder(std::move(recorder)) {}
    void send(std::string body) override {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->bodies.push_back(std::move(body));
    }
    void finishUploads(std::chrono::milliseconds) override {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        ++recorder->finishCalls;
    }

private:
    std::shared_ptr<Recorder> recorder;
};

inline sentry::details::TransportFactory recordingFactory(std::shared_ptr<Recorder> recorder) {
    return [recorder](const sentry::details::Configuration&, sentry::details::Backoff&) {
        return std::make_unique<RecordingTransport>(recorder);
    };
}

// Makes `client` the process-wide client for the scope (statements and safe* go to it).
class ScopedInstance {
public:
    explicit ScopedInstance(sentry::SentryClient* client) {
        std::lock_guard<std::mutex> lock(sentry::SentryClient::instanceMutex);
        previous = sentry::SentryClient::instance;
        sentry::SentryClient::instance = client;
    }
    ~ScopedInstance() {
        std::lock_guard<std::mutex> lock(sentry::SentryClient::instanceMutex);
        sentry::SentryClient::instance = previous;
    }
    ScopedInstance(const ScopedInstance&) = delete;
    ScopedInstance& operator=(const ScopedInstance&) = delete;

private:
    sentry::SentryClient* previous;
};

// Validates each body against the event schema (the older top-level "message" mapped to
// logentry.formatted, as the service reads it). Empty when all are valid, else the
// validator's report.
std::string schemaViolations(const std::vector<std::string>& bodies);

}  // namespace sentry_test
