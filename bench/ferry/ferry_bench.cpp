// Benchmarks of the update engine's model.
//
//   ferry_bench                       Google Benchmark: folder inspection of a generated
//                                     Java-runtime-shaped tree (about 600 files, 250 MiB),
//                                     with and without a warm persistent hash cache; and
//                                     computeUpdateSolution on releases of 1,000 to 100,000
//                                     files that differ in 1% (time per entry, n log n fit).
//   ferry_bench --make-tree DIR       writes the same tree into DIR (compare.sh prefers the
//                                     shared make-runtime-tree when it is there)
//   ferry_bench --inspect DIR         inspects DIR once, the way an update does, and exits
//   ferry_bench --inspect-cached DIR CACHE
//                                     the same with the persistent hash cache in CACHE
//   ferry_bench --list DIR            inspects DIR and prints "<sha1>  <path>" per file, as
//                                     sha1sum does, to check the answers of both
//   ferry_bench --hash-memory BYTES THREADS
//                                     hashes BYTES in memory, split evenly over THREADS
//                                     threads (each hashing a 1 MiB buffer over and over):
//                                     the compute limit of hashing that many bytes on that
//                                     many cores, with nothing read and nothing waited for
//   ferry_bench --read-manifest FILE [ROUNDS]
//                                     times reading a release manifest: the general reader's
//                                     parse and binding, the release built from it, the
//                                     direct reader, and fromFerryManifestContents
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <chrono>

#include "ferry/Manifests.h"
#include "ferry/Release.h"
#include "ferry/UpdateSolution.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "reflection/Json.h"
#include "utils/SHA1.h"

namespace {

using velmora::filesystem::path;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

struct TreeFile {
    std::string name;
    std::uint64_t size;
};

// An installed Java runtime in miniature: the module image and the JVM as a few large
// files, the native libraries as files of 1 to 10 MiB, and many small files (legal notices,
// configuration, headers, launchers).
std::vector<TreeFile> javaRuntimeShape() {
    std::vector<TreeFile> files = {
        {"lib/modules", 60 * MiB},
        {"lib/server/libjvm.so", 45 * MiB},
        {"lib/src.zip", 30 * MiB},
    };
    for (int i = 0; i < 20; ++i)
        files.push_back({"lib/libnative" + std::to_string(i) + ".so", static_cast<std::uint64_t>(1 + i % 10) * MiB});
    std::uint32_t seed = 12345;
    for (int i = 0; i < 577; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint64_t size = 512 + (seed >> 8) % (32 * KiB);
        static const char* folders[] = {"legal/java.base", "legal/java.desktop", "conf/security", "include/linux",
                                        "bin", "lib/security", "legal/jdk.crypto", "man/man1"};
        files.push_back({std::string(folders[i % 8]) + "/file" + std::to_string(i), size});
    }
    return files;
}

// Every file gets its own bytes (one generator runs through the whole tree), half of them
// text-like and compressible, half random, so no two files share a buffer.
bool makeTree(const std::string& dir) {
    std::vector<char> buffer(MiB);
    std::uint64_t x = 88172645463325252ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    static const char* const words[] = {"class ", "method ", "field ", "return ", "static ", "module ", "buffer ", "stream "};
    std::uint64_t total = 0;
    for (const TreeFile& f : javaRuntimeShape()) {
        const std::filesystem::path full = std::filesystem::path(dir) / f.name;
        std::error_code made;
        std::filesystem::create_directories(full.parent_path(), made);
        if (made) return false;
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        for (std::uint64_t left = f.size; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            for (std::size_t at = 0; at < n;) {
                if (at < n / 2) {
                    const char* word = words[next() % 8];
                    for (; *word && at < n / 2; ++word) buffer[at++] = *word;
                } else {
                    const std::uint64_t r = next();
                    for (int i = 0; i < 8 && at < n; ++i) buffer[at++] = static_cast<char>(r >> (8 * i));
                }
            }
            if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) {
                ::close(fd);
                return false;
            }
            left -= n;
        }
        ::close(fd);
        total += f.size;
    }
    std::fprintf(stderr, "tree: %zu files, %.1f MiB in %s\n", javaRuntimeShape().size(),
                 static_cast<double>(total) / MiB, dir.c_str());
    return true;
}

std::uint64_t treeBytes() {
    std::uint64_t total = 0;
    for (const TreeFile& f : javaRuntimeShape()) total += f.size;
    return total;
}

// The generated tree, made once per process and removed at exit. The folder name is kept in
// a string that is never destroyed, so the exit handler can still read it.
const std::string& benchTree() {
    static const std::string* const root = [] {
        const char* tmp = std::getenv("TMPDIR");
        auto* made = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/ferry-bench-XXXXXX");
        if (!mkdtemp(made->data()) || !makeTree(*made + "/jre")) {
            std::fprintf(stderr, "cannot make the benchmark tree\n");
            std::exit(1);
        }
        return made;
    }();
    static const std::string tree = [] {
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*root, ignored);
        });
        return *root + "/jre";
    }();
    return tree;
}

void BM_InspectJavaRuntimeTree(benchmark::State& state) {
    velmora::filesystem::posix_filesystem fs;
    const path folder = path::fromUnixyPath(benchTree());
    std::error_code error;
    (void)ferry::release::fromInspectedFolder(fs, folder, error);  // warm page cache
    for (auto _ : state) {
        ferry::release r = ferry::release::fromInspectedFolder(fs, folder, error);
        if (!r.valid || r.files.size() != javaRuntimeShape().size()) state.SkipWithError("inspection failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * treeBytes()));
}
BENCHMARK(BM_InspectJavaRuntimeTree)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Every file unchanged since the last run: one query and one map look-up per file on the
// walking thread, no file read, no hashing thread started, the cache file not rewritten.
// Compare with BM_InspectJavaRuntimeTree (the goal: at least 20 times faster).
void BM_InspectJavaRuntimeTreeWarmCache(benchmark::State& state) {
    velmora::filesystem::posix_filesystem fs;
    const path folder = path::fromUnixyPath(benchTree());
    const path cache = folder.parent_path() / "cache.txt";
    std::error_code error;
    (void)ferry::release::fromInspectedFolderWithPersistentCache(fs, folder, cache, error);
    for (auto _ : state) {
        ferry::release r = ferry::release::fromInspectedFolderWithPersistentCache(fs, folder, cache, error);
        if (!r.valid) state.SkipWithError("inspection failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_InspectJavaRuntimeTreeWarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------

std::string hexId(std::uint64_t n, std::uint64_t salt) {
    char text[41];
    std::snprintf(text, sizeof text, "%016llx%016llx%08llx", static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ull),
                  static_cast<unsigned long long>(salt), static_cast<unsigned long long>(n & 0xffffffffu));
    return text;
}

// n files in a tree of 100 x 10 folders; the wanted side changes the content of every
// hundredth file, so 1% of the entries differ.
void makeReleases(std::int64_t n, ferry::release& installed, ferry::release& wanted) {
    installed.valid = wanted.valid = true;
    for (ferry::release* r : {&installed, &wanted}) r->directories.insert(path());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string top = "lib" + std::to_string(i % 100);
        const std::string mid = top + "/pkg" + std::to_string((i / 100) % 10);
        const path p = path::fromUnixyPath(mid + "/file" + std::to_string(i) + ".class");
        const std::string old = hexId(static_cast<std::uint64_t>(i), 1);
        const std::string now = i % 100 == 0 ? hexId(static_cast<std::uint64_t>(i), 2) : old;
        const std::uint64_t size = 1000 + static_cast<std::uint64_t>(i % 5000);
        for (ferry::release* r : {&installed, &wanted}) {
            r->directories.insert(path::fromUnixyPath(top));
            r->directories.insert(path::fromUnixyPath(mid));
        }
        installed.files[p] = ferry::file_entry{old, ferry::permissions::not_executable, size};
        wanted.files[p] = ferry::file_entry{now, ferry::permissions::not_executable, size};
        wanted.sources[now].insert(ferry::source_entry{ferry::source_kind::Download, ferry::CompressionType::Raw, now,
                                                       "https://cdn.example/" + now, size});
    }
}

void BM_ComputeUpdateSolution(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    ferry::release installed, wanted;
    makeReleases(n, installed, wanted);
    const path staging = path::fromUnixyPath("/tmp/FerryStaging");
    std::size_t operations = 0;
    for (auto _ : state) {
        ferry::update_solution s = ferry::computeUpdateSolution(staging, installed, wanted);
        operations = s.operations.size();
        benchmark::DoNotOptimize(s);
    }
    if (operations != static_cast<std::size_t>(2 * (n / 100 + (n % 100 ? 1 : 0))))
        state.SkipWithError("unexpected number of operations");
    state.SetComplexityN(n);
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ComputeUpdateSolution)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 17)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

int main(int argc, char** argv) {
    // The inspection logs one line per file; the benchmark keeps none of them.
    logging::setLogHandler([](std::string_view) {});
    if (argc == 3 && std::strcmp(argv[1], "--make-tree") == 0) return makeTree(argv[2]) ? 0 : 1;
    if (argc == 3 && std::strcmp(argv[1], "--inspect") == 0) {
        velmora::filesystem::posix_filesystem fs;
        std::error_code error;
        const ferry::release r = ferry::release::fromInspectedFolder(fs, path::fromUnixyPath(argv[2]), error);
        return r.valid ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--inspect-cached") == 0) {
        velmora::filesystem::posix_filesystem fs;
        std::error_code error;
        const ferry::release r = ferry::release::fromInspectedFolderWithPersistentCache(
            fs, path::fromUnixyPath(argv[2]), path::fromUnixyPath(argv[3]), error);
        return r.valid ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--hash-memory") == 0) {
        const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
        const int threads = std::max(1, std::atoi(argv[3]));
        std::vector<std::thread> workers;
        std::vector<std::string> digests(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                std::vector<char> buffer(MiB);
                for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 31 + t);
                SHA1 sha;
                for (std::uint64_t left = bytes / static_cast<std::uint64_t>(threads); left > 0;) {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                    sha.update(buffer.data(), n);
                    left -= n;
                }
                digests[static_cast<std::size_t>(t)] = sha.final();
            });
        }
        for (std::thread& worker : workers) worker.join();
        return digests.front().size() == 40 ? 0 : 1;
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--read-manifest") == 0) {
        ferry::registerManifestTypes();
        velmora::filesystem::posix_filesystem fs;
        std::error_code error;
        const std::optional<std::string> text = fs.read_whole_file(path::fromUnixyPath(argv[2]), ~0ull, error);
        if (!text) return 1;
        const int rounds = argc == 4 ? std::atoi(argv[3]) : 20;
        double parse = 0, bind = 0, build = 0, direct = 0, whole = 0;
        using clock = std::chrono::steady_clock;
        for (int i = 0; i < rounds; ++i) {
            const auto start = clock::now();
            const std::optional<ferry::ReleaseManifest> fast = ferry::readReleaseManifestDirectly(*text);
            const auto read = clock::now();
            if (!fast) return 1;
            const ferry::release built = ferry::release::fromFerryManifestContents(*text);
            const auto end = clock::now();
            if (!built.valid) return 1;
            direct += std::chrono::duration<double, std::milli>(read - start).count();
            whole += std::chrono::duration<double, std::milli>(end - read).count();
            const auto a = clock::now();
            reflection::json::ParseRootContext context("ProductManifest.json");
            Json::Value value = reflection::json::valueFromString(*text, context);
            const auto b = clock::now();
            ferry::ReleaseManifest manifest;
            reflection::json::deserialize(manifest, value, context);
            const auto c = clock::now();
            const ferry::release r = ferry::release::fromFerryManifest(manifest);
            const auto d = clock::now();
            if (context.hasErrors() || !r.valid) return 1;
            parse += std::chrono::duration<double, std::milli>(b - a).count();
            bind += std::chrono::duration<double, std::milli>(c - b).count();
            build += std::chrono::duration<double, std::milli>(d - c).count();
        }
        std::printf("%zu bytes: general reader: parse %.3f ms, binding %.3f ms; release %.3f ms; direct reader "
                    "%.3f ms; fromFerryManifestContents %.3f ms\n",
                    text->size(), parse / rounds, bind / rounds, build / rounds, direct / rounds, whole / rounds);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
        velmora::filesystem::posix_filesystem fs;
        std::error_code error;
        const ferry::release r = ferry::release::fromInspectedFolder(fs, path::fromUnixyPath(argv[2]), error);
        for (const auto& entry : r.files) std::printf("%s  %s\n", entry.second.sha1.c_str(), entry.first.toUnixyPath().c_str());
        return r.valid ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
