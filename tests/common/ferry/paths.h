// Small helpers shared by the ferry tests: known SHA-1 values, paths from unixy text, and
// the sorted unixy texts of a set of paths (or of a map's keys) for comparing with a list.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "filesystem/path.h"

namespace ferry::test {

inline const std::string HELLO_SHA1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";  // of "hello"
inline const std::string EMPTY_SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";  // of ""

inline velmora::filesystem::path P(const char* text) { return velmora::filesystem::path::fromUnixyPath(text); }

// Sorted unixy texts of a range of paths.
std::vector<std::string> unixy(const auto& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.toUnixyPath());
    std::sort(out.begin(), out.end());
    return out;
}

// The same for the keys of a map keyed by path.
std::vector<std::string> unixyKeys(const auto& map) {
    std::vector<std::string> out;
    for (const auto& entry : map) out.push_back(entry.first.toUnixyPath());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ferry::test
