// What an error report costs the thread that makes it: captureMessage with a live client
// whose service answers slowly (the upload is only queued), a dropped event (no
// configuration, or during a back-off), a breadcrumb statement, and an event identifier.
//
//   sentry_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "logging/Log.h"
#include "net/NetQueue.h"
#include "sentry/SentryAPI.h"
#include "sentry_transport/SentryTransport.h"
#include "test_support/loopback_server.h"

using namespace std::chrono_literals;
using sentry::SentryClient;
using sentry::details::Severity;

namespace {

const std::string kText = "[Error: 2026-12-19 01:00:00.000000: LauncherConfiguration.cpp(70)] "
                          "Could not get manifest from ferry backend.";

void addCrumbs(SentryClient& client, int count) {
    client.blacklist("/home/player/.local/share");
    for (int i = 0; i < count; ++i) {
        sentry::details::SentryBreadCrumb crumb("info", "config", "default");
        crumb.message = "[Info: 2026-12-19 01:00:00.000000: Common.cpp(38)] Game data directory: /.../tesselon " +
                        std::to_string(i);
        client.addBreadCrumb(std::move(crumb));
    }
}

SentryClient* exchangeInstance(SentryClient* client) {
    std::lock_guard<std::mutex> lock(SentryClient::instanceMutex);
    SentryClient* previous = SentryClient::instance;
    SentryClient::instance = client;
    return previous;
}

// Live client, HTTPS service on 127.0.0.1 that takes 2 s to answer each upload.
void BM_CaptureMessageLive(benchmark::State& state) {
    logging::setLogHandler([](std::string_view) {});
    velmora::test_support::loopback_server server(velmora::test_support::loopback_server::https);
    server.on("/api/42/store/", velmora::test_support::reply{.status = 200, .body = R"({"id":"x"})", .delay = 2s});
    const std::string ca = server.ca_file();
    SentryClient client("launcher-bootstrap@1", "127.0.0.1:" + std::to_string(server.port()), "42",
                        "0123456789abcdef0123456789abcdef",
                        sentry::uploadTransport([ca] { return std::make_unique<velmora::net::NetQueue>("bench", ca); }));
    addCrumbs(client, static_cast<int>(state.range(0)));
    for (auto _ : state) client.captureMessage(Severity::Error, kText);
    state.SetLabel(std::to_string(state.range(0)) + " breadcrumbs");
    // The uploads still waiting for the slow answer are abandoned.
    client.finishUploads(0ms);
}
BENCHMARK(BM_CaptureMessageLive)->Arg(30)->Arg(300)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_CaptureMessageWithoutConfiguration(benchmark::State& state) {
    SentryClient client("launcher-bootstrap@1", "", "", "");
    for (auto _ : state) client.captureMessage(Severity::Error, kText);
}
BENCHMARK(BM_CaptureMessageWithoutConfiguration);

void BM_CaptureMessageDuringBackoff(benchmark::State& state) {
    SentryClient client("launcher-bootstrap@1", "127.0.0.1:1", "42", "0123456789abcdef0123456789abcdef",
                        sentry::uploadTransport());
    client.getBackoff().setBackOff(3600);
    for (auto _ : state) client.captureMessage(Severity::Error, kText);
}
BENCHMARK(BM_CaptureMessageDuringBackoff);

// A CRUMB statement with its log line (the log handler discards it).
void BM_BreadcrumbStatement(benchmark::State& state) {
    logging::setLogHandler([](std::string_view) {});
    SentryClient client("launcher-bootstrap@1", "", "", "");
    addCrumbs(client, 0);
    SentryClient* previous = exchangeInstance(&client);
    for (auto _ : state) CRUMB(Info, network) << "NetQueue: Primary ip: " << "127.0.0.1" << ", Host: " << "example.com";
    exchangeInstance(previous);
}
BENCHMARK(BM_BreadcrumbStatement);

void BM_GenerateId(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sentry::generateId());
}
BENCHMARK(BM_GenerateId)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
