/*
 * Pins the text PathSanitizer::filter returns for a path. Without a matching filter the path
 * shrinks to "/.../" and its last component; with one, the filter's folders give way to its
 * replacement and the rest stays. The tests that filter build their own sanitizer, so no filter
 * leaks from one test to the next. One test has several threads add filters and filter paths on a
 * shared object.
 */
#include "utils/PathSanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::filesystem::path;
using util::PathSanitizer;

TEST(PathSanitizer, ShowsOnlyTheFileNameOfUnfilteredPaths) {
    PathSanitizer sanitizer;
    // A rootless path such as "a/b" still gains the "/.../" prefix, while a bare root and an empty
    // path have no name to show and come back as they are.
    const std::vector<std::pair<path, std::string>> cases = {
        {path::fromUnixyPath("/Users/x/Library/launcher_log.txt"), "/.../launcher_log.txt"},
        {path::fromUnixyPath("a/b"), "/.../b"},
        {path::fromUnixyPath("single"), "/.../single"},
        {path::fromWindowsPath("C:\\Users\\x\\f.txt"), "/.../f.txt"},
        {path::fromWindowsPath("C:"), "/.../C"},  // no components: the root text stands in
        {path::fromUnixyPath("/"), "/"},
        {path(), ""},
    };
    for (const auto& [p, shown] : cases) {
        EXPECT_EQ(sanitizer.filter(p), shown) << "for " << p.toAbstractPath();
    }
}

TEST(PathSanitizer, ReplacesTheLeadingFoldersOfTheLongestMatchingFilter) {
    PathSanitizer sanitizer;
    sanitizer.addFilter(path::fromUnixyPath("/Users/x"), "~");
    // Added after the shorter filter on purpose: a first-match lookup would give
    // "~/Library/Application Support/..." for the paths below it.
    sanitizer.addFilter(path::fromUnixyPath("/Users/x/Library/Application Support"), "<data>");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Users/x/Library/launcher_log.txt", "~/Library/launcher_log.txt"},
        {"/Users/x/Library/Application Support/tesselon/a.json", "<data>/tesselon/a.json"},
        {"/Users/x", "~"},
        {"/Users/xy/secret.txt", "/.../secret.txt"},  // a component must match whole
        {"/Users", "/.../Users"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(sanitizer.filter(path::fromUnixyPath(text)), shown) << "for " << text;
    }
}

TEST(PathSanitizer, ReplacesAnEarlierReplacementForTheSamePrefix) {
    PathSanitizer sanitizer;
    sanitizer.addFilter(path::fromUnixyPath("/home/u"), "~");
    sanitizer.addFilter(path::fromUnixyPath("/home/u"), "$HOME");
    EXPECT_EQ(sanitizer.filter(path::fromUnixyPath("/home/u/.cache/x")), "$HOME/.cache/x");
}

TEST(PathSanitizer, CutsExactlyTheHiddenFoldersWhenTheRootsDiffer) {
    // Roots are ignored when matching, so a relative filter applies to an absolute path and
    // the other way round; the hidden folders must go entirely, and nothing after them.
    PathSanitizer sanitizer;
    sanitizer.addFilter(path::fromUnixyPath("home/u"), "~");
    EXPECT_EQ(sanitizer.filter(path::fromUnixyPath("/home/u/notes.txt")), "~/notes.txt");
    EXPECT_EQ(sanitizer.filter(path::fromUnixyPath("home/u/notes.txt")), "~/notes.txt");

    PathSanitizer other;
    // This filter is 10 characters long but "Users/x" is 7, so the cut has to count components;
    // dropping 10 characters would also eat the "no" of "notes.txt".
    other.addFilter(path::fromWindowsPath("C:\\Users\\x"), "~");
    EXPECT_EQ(other.filter(path::fromUnixyPath("Users/x/notes.txt")), "~/notes.txt");
    EXPECT_EQ(other.filter(path::fromUnixyPath("/Users/x/notes.txt")), "~/notes.txt");
}

TEST(PathSanitizer, ServesManyThreadsWhileFiltersAreAdded) {
    PathSanitizer sanitizer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The sanitizer is shared by reference, but t is copied because the loop changes it while
        // the threads run.
        threads.emplace_back([&sanitizer, t] {
            for (int i = 0; i < 500; ++i) {
                sanitizer.addFilter(path::fromUnixyPath("/t" + std::to_string(t) + "/" + std::to_string(i)), "~");
                const std::string shown = sanitizer.filter(path::fromUnixyPath("/other/file.txt"));
                // No "/tN/..." filter matches this path, so the answer is the same however the
                // threads interleave. A failed ASSERT here leaves just this thread's lambda.
                ASSERT_EQ(shown, "/.../file.txt");
            }
        });
    }
    // Joining first means all 2000 filters are in place for the last check, and no thread is still
    // joinable when the vector is destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sanitizer.filter(path::fromUnixyPath("/t3/499/x")), "~/x");
}

TEST(PathSanitizer, HasOneProcessWideInstance) {
    EXPECT_EQ(&PathSanitizer::getInstance(), &PathSanitizer::getInstance());
    EXPECT_STREQ(PathSanitizer::DEFAULT_REPLACEMENT, "...");
}

}  // namespace
