// How file paths appear in log lines and error reports.
//
// Paths in the log and in reports must not show a user's folders, so every path written
// there goes through PathSanitizer::filter. A registered filter replaces a known leading
// folder by a short text ("~" for the home folder, say); a path no filter matches keeps
// only its file name: /Users/x/Library/launcher_log.txt reads /.../launcher_log.txt.
//
// Ownership and threads: one process-wide instance (getInstance(), created on first use,
// destroyed at exit). addFilter and filter may be called from any thread; they are
// serialised by the instance's mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "filesystem/path.h"

namespace util {

class PathSanitizer {
public:
    // The text that stands for the hidden folders of a path no filter matches.
    static constexpr const char* DEFAULT_REPLACEMENT = "...";

    static PathSanitizer& getInstance();

    // Shows `replacement` instead of the leading folders `prefix` in every path below it
    // (replaces an earlier replacement for the same prefix).
    void addFilter(const velmora::filesystem::path& prefix, const std::string& replacement);

    // The text to show for `p`: the empty string for the empty path; with the filter of the
    // most components that matches (components compared byte for byte, roots ignored), the
    // unixy form of `p` with the filter's folders replaced; otherwise "/.../" + file name.
    std::string filter(const velmora::filesystem::path& p);

    PathSanitizer() = default;
    PathSanitizer(const PathSanitizer&) = delete;
    PathSanitizer& operator=(const PathSanitizer&) = delete;

private:
    std::mutex mutex;
    std::map<velmora::filesystem::path, std::string, velmora::filesystem::longest_path_first> filters;
};

}  // namespace util
