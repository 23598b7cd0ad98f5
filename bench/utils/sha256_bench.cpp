// SHA-256 of ours against OpenSSL's (libcrypto's EVP, what `openssl dgst -sha256` runs; on
// a CPU with SHA extensions it uses them), one thread, the same buffers, at the sizes of
// utils_bench's SHA-1 runs. "sha1+sha256" feeds every 64 KiB piece to both hashers, as a
// download handler of a signed release does, to show what the second digest adds.
//   utils_bench --benchmark_filter=sha256 --benchmark_repetitions=5
//               --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "bench_data.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace {

const std::string& hashInput() {
    static const std::string data = bench_data::mixedContent(64 << 20, 7);
    return data;
}

void sha256Ours(benchmark::State& state, SHA256::Implementation implementation) {
    if (!SHA256::useImplementation(implementation)) {
        state.SkipWithError("this CPU cannot run it");
        return;
    }
    const std::string& data = hashInput();
    const auto size = static_cast<std::size_t>(state.range(0));
    SHA256 sha;
    for (auto _ : state) {
        sha.update(data.data(), size);
        benchmark::DoNotOptimize(sha.final());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    SHA256::useImplementation(SHA256::supportedImplementations().back());
}

void sha256OpenSsl(benchmark::State& state) {
    const std::string& data = hashInput();
    const auto size = static_cast<std::size_t>(state.range(0));
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), size);
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A whole content received in pieces of 64 KiB, each fed to SHA-1 only, to both one after
// the other, or to both interleaved (updateBoth, what a pinned download does).
enum class Fed { sha1Only, oneAfterTheOther, interleaved };
template <Fed fed>
void receivedPieces(benchmark::State& state) {
    const std::string& data = hashInput();
    const auto size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t piece = 64 << 10;
    SHA1 sha1;
    SHA256 sha256;
    for (auto _ : state) {
        for (std::size_t at = 0; at < size; at += piece) {
            const std::size_t n = std::min(piece, size - at);
            if constexpr (fed == Fed::interleaved) {
                updateBoth(sha1, sha256, data.data() + at, n);
            } else {
                sha1.update(data.data() + at, n);
                if constexpr (fed == Fed::oneAfterTheOther) sha256.update(data.data() + at, n);
            }
        }
        benchmark::DoNotOptimize(sha1.final());
        if constexpr (fed != Fed::sha1Only) benchmark::DoNotOptimize(sha256.final());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {64, 512, 4 << 10, 64 << 10, 1 << 20, 64 << 20}) b->Arg(size);
}

const bool registered = [] {
    for (auto implementation : SHA256::supportedImplementations()) {
        benchmark::RegisterBenchmark((std::string("sha256/ours_") + SHA256::implementationName(implementation)).c_str(),
                                     sha256Ours, implementation)
            ->Apply(sizes);
    }
    benchmark::RegisterBenchmark("sha256/openssl", sha256OpenSsl)->Apply(sizes);
    benchmark::RegisterBenchmark("sha256/received_sha1_only", receivedPieces<Fed::sha1Only>)->Arg(1 << 20)->Arg(64 << 20);
    benchmark::RegisterBenchmark("sha256/received_sha1+sha256", receivedPieces<Fed::oneAfterTheOther>)
        ->Arg(1 << 20)
        ->Arg(64 << 20);
    benchmark::RegisterBenchmark("sha256/received_sha1+sha256_interleaved", receivedPieces<Fed::interleaved>)
        ->Arg(1 << 20)
        ->Arg(64 << 20);
    return true;
}();

}  // namespace
