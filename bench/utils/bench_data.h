// Deterministic sample content for the utilities' benchmarks: a mix shaped like the files
// of a launcher release (text such as manifests and configuration, runs of structured
// binary data such as native code tables, and stretches that do not compress).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace bench_data {

inline std::string mixedContent(std::size_t size, unsigned seed = 1) {
    std::mt19937 generator(seed);
    static const char* const words[] = {"launcher", "manifest", "release", "component", "download",
                                        "\"sha1\": ", "{\n  ", "},\n", "/lib/x86_64/", "runtime"};
    std::string data;
    data.reserve(size + 4096);
    while (data.size() < size) {
        switch (generator() % 3) {
        case 0:  // text
            for (int i = 0; i < 200; ++i) {
                data += words[generator() % 10];
                data.push_back(' ');
            }
            break;
        case 1: {  // table-like binary: small integers and repeated offsets
            std::uint32_t base = generator();
            for (int i = 0; i < 512; ++i) {
                const std::uint32_t value = base + 16 * static_cast<std::uint32_t>(generator() % 64);
                data.append(reinterpret_cast<const char*>(&value), 4);
            }
            break;
        }
        default:  // noise
            for (int i = 0; i < 1024; ++i) data.push_back(static_cast<char>(generator()));
            break;
        }
    }
    data.resize(size);
    return data;
}

}  // namespace bench_data
