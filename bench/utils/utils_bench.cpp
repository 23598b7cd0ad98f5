// SHA-1 and LZMA decoding of ours against the libraries the rest of the world uses:
// OpenSSL's SHA-1 (libcrypto, as configured on this machine: on a CPU with SHA extensions
// it uses them; run with OPENSSL_ia32cap=":~0x20000000" to compare with its vector code)
// and liblzma's LZMA-alone decoder. One thread, the same buffers, side by side: every SHA-1
// routine of ours this CPU runs (the SHA-extensions one included when it has them) and
// OpenSSL's, at the same sizes, in the same run. On a loaded machine interleave and repeat:
//   utils_bench --benchmark_filter=sha1 --benchmark_repetitions=5
//               --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench_data.h"
#include "hash_bench.h"
#include "utils/LZMADecoder.h"
#include "utils/SHA1.h"

#ifdef VELMORA_BENCH_LIBLZMA
#include <lzma.h>
#endif

namespace {

#ifdef VELMORA_BENCH_LIBLZMA
struct LzmaCase {
    std::string plain;
    std::string packed;  // LZMA-alone, unknown size, end marker (what xz --format=lzma writes)
};

const LzmaCase& lzmaCase() {
    static const LzmaCase c = [] {
        LzmaCase made;
        made.plain = bench_data::mixedContent(32 << 20, 3);
        lzma_options_lzma options;
        lzma_lzma_preset(&options, 6);
        lzma_stream strm = LZMA_STREAM_INIT;
        if (lzma_alone_encoder(&strm, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
        made.packed.resize(made.plain.size() + (1 << 20));
        strm.next_in = reinterpret_cast<const std::uint8_t*>(made.plain.data());
        strm.avail_in = made.plain.size();
        strm.next_out = reinterpret_cast<std::uint8_t*>(made.packed.data());
        strm.avail_out = made.packed.size();
        if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
        made.packed.resize(made.packed.size() - strm.avail_out);
        lzma_end(&strm);
        return made;
    }();
    return c;
}

constexpr std::size_t kInputPiece = 65536;  // compressed bytes per write, as a download hands them over

void lzmaOurs(benchmark::State& state) {
    const LzmaCase& c = lzmaCase();
    std::size_t produced = 0;
    LZMADecoder decoder([&produced](std::string_view chunk) {
        produced += chunk.size();
        benchmark::DoNotOptimize(chunk.data());
        return true;
    });
    for (auto _ : state) {
        produced = 0;
        for (std::size_t at = 0; at < c.packed.size(); at += kInputPiece) {
            if (!decoder.write(c.packed.data() + at, std::min(kInputPiece, c.packed.size() - at))) {
                state.SkipWithError("decoding failed");
                return;
            }
        }
        if (!decoder.finish() || produced != c.plain.size()) {
            state.SkipWithError("stream did not finish");
            return;
        }
        decoder.reset();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plain.size()));
    state.counters["ratio"] = static_cast<double>(c.packed.size()) / static_cast<double>(c.plain.size());
}

void lzmaLiblzma(benchmark::State& state) {
    const LzmaCase& c = lzmaCase();
    std::string out(65536, '\0');
    for (auto _ : state) {
        lzma_stream strm = LZMA_STREAM_INIT;
        if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) {
            state.SkipWithError("lzma_alone_decoder");
            return;
        }
        std::size_t produced = 0;
        lzma_ret ret = LZMA_OK;
        for (std::size_t at = 0; at < c.packed.size() && ret == LZMA_OK; at += kInputPiece) {
            strm.next_in = reinterpret_cast<const std::uint8_t*>(c.packed.data()) + at;
            strm.avail_in = std::min(kInputPiece, c.packed.size() - at);
            while (strm.avail_in > 0 && ret == LZMA_OK) {
                strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
                strm.avail_out = out.size();
                ret = lzma_code(&strm, LZMA_RUN);
                produced += out.size() - strm.avail_out;
                benchmark::DoNotOptimize(out.data());
            }
        }
        while (ret == LZMA_OK) {  // drain what the last input left
            strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
            strm.avail_out = out.size();
            ret = lzma_code(&strm, LZMA_FINISH);
            produced += out.size() - strm.avail_out;
        }
        lzma_end(&strm);
        if (ret != LZMA_STREAM_END || produced != c.plain.size()) {
            state.SkipWithError("liblzma did not finish");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.plain.size()));
}
#endif

void registerAll() {
    for (auto implementation : SHA1::supportedImplementations()) {
        benchmark::RegisterBenchmark((std::string("sha1/ours_") + SHA1::implementationName(implementation)).c_str(),
                                     hash_bench::ours<SHA1>, implementation)
            ->Apply(hash_bench::messageSizes);
    }
    benchmark::RegisterBenchmark("sha1/openssl", hash_bench::openSsl, "SHA1")->Apply(hash_bench::messageSizes);
#ifdef VELMORA_BENCH_LIBLZMA
    benchmark::RegisterBenchmark("lzma_decode/ours", lzmaOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lzma_decode/liblzma", lzmaLiblzma)->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    const char* cap = std::getenv("OPENSSL_ia32cap");
    benchmark::AddCustomContext("OPENSSL_ia32cap", cap ? cap : "(unset)");
    benchmark::AddCustomContext("sha1_automatic", SHA1::implementationName(SHA1::supportedImplementations().back()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
