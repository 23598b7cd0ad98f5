// The cost of a signed start: verifySignatureDocument (read the document, one Ed25519
// check, read the statement, one SHA-256 of the product manifest) for a channel whose
// product manifest names 3, 30 or 300 releases, next to the SHA-256 of the manifest alone;
// and, for a start that installs, the check and reading of a channel's content digests
// (1200 or 12000 entries: one or ten Java runtimes' contents with their LZMA copies).
//   signing_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "signing/ReleaseVerification.h"
#include "signing/SignedRelease.h"
#include "utils/SHA256.h"

namespace {

signing::SigningKey benchKey() {
    std::array<unsigned char, signing::kSeedBytes> seed{};
    seed.fill(0x42);
    return *signing::SigningKey::fromSeed(seed);
}

// A product manifest of `releases` releases, some 330 bytes each as the publishing tool writes them.
std::string productManifest(int releases) {
    std::string text = "{\n  \"launcher-core-v2\" : [\n";
    for (int i = 0; i < releases; ++i) {
        text += "    {\n      \"availability\" : { \"group\" : 0, \"progress\" : 100 },\n      \"manifest\" : {\n"
                "        \"sha1\" : \"" + SHA256::from_string(std::to_string(i)).substr(0, 40) +
                "\",\n        \"size\" : 123456,\n        \"url\" : \"https://updates.example.com/manifests/" +
                SHA256::from_string(std::to_string(i)).substr(0, 40) + ".json\"\n      },\n"
                "      \"version\" : { \"name\" : \"1." + std::to_string(i) + "\", \"released\" : \"2026-06-01T00:00:00Z\" }\n    },\n";
    }
    return text + "  ]\n}\n";
}

struct SignedSite {
    std::string manifest;
    std::string document;
    std::vector<signing::PublicKey> keys;
};

SignedSite signedSite(int releases) {
    const signing::SigningKey key = benchKey();
    SignedSite site;
    site.manifest = productManifest(releases);
    signing::ReleaseStatement statement;
    statement.channel = "release";
    statement.manifest = "linux.json";
    statement.manifestSha256 = SHA256::from_string(site.manifest);
    statement.digestsSha256 = SHA256::from_string("digests");
    statement.expires = 4102444800;  // 2100
    statement.sequence = 1000;
    std::string error;
    site.document = *signing::writeSignatureDocument(statement, {&key}, error);
    site.keys = {key.publicKey()};
    return site;
}

void verifyDocument(benchmark::State& state) {
    const SignedSite site = signedSite(static_cast<int>(state.range(0)));
    const signing::SignatureExpectation expectation{"release", "linux.json", site.keys,
                                                    std::chrono::sys_seconds(std::chrono::seconds(1782864000)), 999};
    for (auto _ : state) {
        const signing::SignatureVerdict verdict = signing::verifySignatureDocument(site.document, site.manifest, expectation);
        if (!verdict.accepted()) state.SkipWithError(verdict.message().c_str());
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["document_bytes"] = static_cast<double>(site.document.size());
    state.counters["manifest_bytes"] = static_cast<double>(site.manifest.size());
}

void manifestSha256Only(benchmark::State& state) {
    const std::string manifest = productManifest(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(SHA256::from_string(manifest));
}

void contentDigests(benchmark::State& state) {
    signing::ContentDigests digests;
    for (int i = 0; i < state.range(0); ++i)
        digests[SHA256::from_string(std::to_string(i) + " content").substr(0, 40)] = SHA256::from_string(std::to_string(i));
    std::string error;
    const std::string text = *signing::writeContentDigests(digests, error);
    signing::ReleaseStatement statement;
    statement.digestsSha256 = SHA256::from_string(text);
    for (auto _ : state) {
        const signing::DigestsVerdict verdict = signing::verifyContentDigests(text, statement);
        if (!verdict.accepted()) state.SkipWithError(verdict.message().c_str());
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["list_bytes"] = static_cast<double>(text.size());
}

BENCHMARK(verifyDocument)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(manifestSha256Only)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(contentDigests)->Arg(1200)->Arg(12000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
