// SHA-256 of ours against OpenSSL's (libcrypto's EVP, what `openssl dgst -sha256` runs; on
// a CPU with SHA extensions it uses them), one thread, the same buffers, at the sizes of
// utils_bench's SHA-1 runs. "sha1+sha256" feeds every 64 KiB piece to both hashers, as a
// download handler of a signed release does, to show what the second digest adds.
//   utils_bench --benchmark_filter=sha256 --benchmark_repetitions=5
//               --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "hash_bench.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace {

// A whole content received in pieces of 64 KiB, each fed to SHA-1 only, to both one after
// the other, or to both interleaved (updateBoth, what a pinned download does).
enum class Fed { sha1Only, oneAfterTheOther, interleaved };
template <Fed fed>
void receivedPieces(benchmark::State& state) {
    const std::string& data = hash_bench::input();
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

const bool registered = [] {
    for (auto implementation : SHA256::supportedImplementations()) {
        benchmark::RegisterBenchmark((std::string("sha256/ours_") + SHA256::implementationName(implementation)).c_str(),
                                     hash_bench::ours<SHA256>, implementation)
            ->Apply(hash_bench::messageSizes);
    }
    benchmark::RegisterBenchmark("sha256/openssl", hash_bench::openSsl, "SHA256")->Apply(hash_bench::messageSizes);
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
