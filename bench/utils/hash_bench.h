// What utils_bench's SHA-1 and SHA-256 runs share: their input, the sizes they hash, a hash
// of ours at one of its implementations, and OpenSSL's digest of the same name (libcrypto's
// EVP, what `openssl dgst` runs). Each run hashes the first state.range(0) bytes of the
// input as one message per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench_data.h"

namespace hash_bench {

// 64 MiB of mixed content, made once for every hash run of the program.
inline const std::string& input() {
    static const std::string data = bench_data::mixedContent(64 << 20, 7);
    return data;
}

// A message per call: one block and its padding, a small file, and the sizes of a release's
// larger files.
inline void messageSizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {64, 512, 4 << 10, 64 << 10, 1 << 20, 64 << 20}) b->Arg(size);
}

// `Hash` (SHA1 or SHA256) at `implementation`; skipped where this CPU cannot run it. The
// automatic choice is restored afterwards.
template <class Hash>
void ours(benchmark::State& state, typename Hash::Implementation implementation) {
    if (!Hash::useImplementation(implementation)) {
        state.SkipWithError("this CPU cannot run it");
        return;
    }
    const std::string& data = input();
    const auto size = static_cast<std::size_t>(state.range(0));
    Hash hash;
    for (auto _ : state) {
        hash.update(data.data(), size);
        benchmark::DoNotOptimize(hash.final());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    Hash::useImplementation(Hash::supportedImplementations().back());
}

// OpenSSL's digest `name` ("SHA1", "SHA256").
inline void openSsl(benchmark::State& state, const char* name) {
    const std::string& data = input();
    const auto size = static_cast<std::size_t>(state.range(0));
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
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

}  // namespace hash_bench
