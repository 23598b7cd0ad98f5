// The embedded resource store: path normalisation, lookups, and the bytes the build step
// compiled in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "application/localization/ResourceStore.h"

namespace cmrc::locale_test {
// The embedded set of test files, among them an empty one and one with arbitrary bytes. It is
// built by the same step as the locale set but is reached through its own accessor.
embedded_filesystem get_filesystem();
}

namespace {

using ::testing::StartsWith;

// Reads a file of the source tree for comparison with the embedded bytes. If it cannot be opened,
// the test is marked as failed but goes on with an empty string.
std::string readSourceFile(const std::string& relative) {
    std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << relative;
    // Stream buffer iterators deliver the raw bytes. Formatted reading would skip white space and
    // make the comparison wrong.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string contents(const cmrc::file& f) {
    // Built from the range rather than from a C string, so zero bytes inside the file are kept.
    return std::string(f.begin(), f.end());
}

struct NormalizeCase {
    const char* input;
    const char* expected;
};

TEST(NormalizePath, StripsOuterSlashesAndCollapsesInnerRunsOnly) {
    // A path of slashes alone becomes empty, which is the name of the root. Dots are ordinary
    // characters here, so "./en-US.json" stays a different name from "en-US.json".
    const NormalizeCase cases[] = {
        {"en-US.json", "en-US.json"},
        {"/en-US.json", "en-US.json"},
        {"en-US.json/", "en-US.json"},
        {"///en-US.json//", "en-US.json"},
        {"a//b///c", "a/b/c"},
        {"/", ""},
        {"////", ""},
        {"", ""},
        // Nothing else is rewritten.
        {"./en-US.json", "./en-US.json"},
        {"a/../b", "a/../b"},
        {"EN-us.JSON", "EN-us.JSON"},
        {" en-US.json ", " en-US.json "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmrc::detail::normalize_path(c.input), c.expected) << "input \"" << c.input << "\"";
    }
}

TEST(LocaleStore, HoldsTheRootAndEveryLocaleFileWithItsExactBytes) {
    const cmrc::embedded_filesystem fs = cmrc::locale::get_filesystem();
    const cmrc::detail::file_or_directory* root = fs._get("");
    // Fatal, because the pointer is used on the next line.
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->is_directory());
    const auto& children = root->as_directory().children();
    // The loop below goes from the store to the source tree, so this count is what catches a
    // locale file that was not embedded.
    EXPECT_EQ(children.size(), 126u);
    for (const auto& [name, entry] : children) {
        ASSERT_TRUE(entry->is_file()) << name;
        // Compares pointers: a lookup by name must lead to the very entry that the directory
        // lists.
        EXPECT_EQ(fs._get(name), entry) << name;
        EXPECT_EQ(contents(fs.open(name)), readSourceFile("application/localization/locales/" + name))
            << name << " differs from the file it was built from";
    }
    for (const char* name : {"en-US.json", "de-DE.json", "zh-TW.json", "tzl-TZL.json", "bar.json"}) {
        EXPECT_TRUE(fs.is_file(name)) << name;
    }
}

TEST(LocaleStore, NamesOneFileWithOrWithoutOuterSlashes) {
    const cmrc::embedded_filesystem fs = cmrc::locale::get_filesystem();
    const auto* plain = fs._get("en-US.json");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(fs._get("/en-US.json"), plain);
    EXPECT_EQ(fs._get("en-US.json/"), plain);
    EXPECT_EQ(fs._get("//en-US.json//"), plain);
    const cmrc::file a = fs.open("/en-US.json");
    const cmrc::file b = fs.open("en-US.json/");
    // Equal start addresses, not just equal contents, show that both handles look at the same
    // storage.
    EXPECT_EQ(a.begin(), b.begin()) << "the bytes are never copied";
    EXPECT_EQ(a.end(), b.end());
}

TEST(LocaleStore, MissesNamesThatDifferInCaseOrSpelling) {
    const cmrc::embedded_filesystem fs = cmrc::locale::get_filesystem();
    // The store does not add ".json" to a name, and its root is the locale folder itself, so
    // neither "en-US" nor a path with "locales/" in front is found.
    for (const char* name : {"en-us.json", "en_US.json", "en-US", "./en-US.json", "locales/en-US.json", "xx-YY.json"}) {
        EXPECT_EQ(fs._get(name), nullptr) << name;
        EXPECT_FALSE(fs.exists(name)) << name;
    }
}

TEST(LocaleStore, OpenOfAnAbsentPathOrOfTheRootThrowsEnoentWithThePathAsGiven) {
    const cmrc::embedded_filesystem fs = cmrc::locale::get_filesystem();
    // The last two name the root, which exists but is a directory, and open() reports it with the
    // same error as an absent file.
    for (const std::string path : {"/xx-YY.json/", "en-us.json", "", "/"}) {
        try {
            (void)fs.open(path);
            ADD_FAILURE() << "open(\"" << path << "\") did not throw";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category())) << path;
            // The message carries the path before normalisation, so for "/xx-YY.json/" the outer
            // slashes are still there.
            EXPECT_THAT(e.what(), StartsWith(path)) << path;
        }
    }
}

TEST(LocaleStore, FirstUseFromSeveralThreadsBuildsOneIndex) {
    // Each test runs in a process of its own, so this is the first use.
    std::vector<const void*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own element, and the vector already has its full size, so
        // the threads need no lock.
        threads.emplace_back([&seen, i] { seen[i] = cmrc::locale::get_filesystem()._get("en-US.json"); });
    }
    // All threads must be joined before the results are read, as joining is what makes their
    // writes visible here.
    for (auto& t : threads) t.join();
    const std::set<const void*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    // Eight failed lookups would also leave a single distinct value, null, so this is checked
    // separately.
    EXPECT_NE(*distinct.begin(), nullptr);
}

TEST(EmbeddingStep, KeepsEmptyFilesAndArbitraryBytesExactly) {
    const cmrc::embedded_filesystem fs = cmrc::locale_test::get_filesystem();
    const cmrc::file empty = fs.open("empty.json");
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.begin(), empty.end());
    const cmrc::file binary = fs.open("binary.bin");
    // The length is given because the literal contains a zero byte; without it the string would
    // end after "nul". The ten bytes include the one written as \377 and the line feed.
    EXPECT_EQ(contents(binary), std::string("nul\0byte\377\n", 10));
    EXPECT_EQ(contents(fs.open("partial.json")), readSourceFile("tests/data/localization/partial.json"));
    // Sets are separate: the test set does not see the locale files and the reverse.
    EXPECT_FALSE(fs.exists("en-US.json"));
    EXPECT_FALSE(cmrc::locale::get_filesystem().exists("partial.json"));
}

}  // namespace
