// Releases built from release manifests: directories, files, sources and links; the entries
// that make a release invalid, unsafe paths among them; product wrappers and manifest files.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ferry/Release.h"
#include "filesystem/posix_filesystem.h"
#include "paths.h"
#include "release_builder.h"
#include "test_support/failing_filesystem.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace ferry {
namespace {

using velmora::test_support::log_capture;
using velmora::filesystem::path;

// Builds manifests in memory, turns them into releases and checks the directories, files, links
// and sources that result, or the warning that explains an invalid release. The small entry
// functions supply the pieces, together with S1 and S2, both well-formed hashes of 40 lower-case
// hexadecimal digits. Later tests start from JSON text and from files instead, which needs
// registerManifestTypes to run first; in a product manifest one bad release rejects the whole
// document. The last group reads no manifest: it hands releases put together by ReleaseBuilder to
// followsReleaseRules, which checks paths and links across a joined release.
const std::string S1(40, 'a');
const std::string S2(40, 'b');

// The default URL is not empty because a download without a URL does not count as one, as the case
// "no_download_with_an_url" shows.
Downloadable dl(const std::string& sha1, std::uint64_t size, const std::string& url = "https://h/x") {
    return Downloadable{sha1, size, url};
}

SourceEntry fileEntry(std::map<std::string, Downloadable> downloads, bool executable = false) {
    SourceEntry e;
    e.downloads = std::move(downloads);
    e.executable = executable;
    return e;
}
SourceEntry dirEntry() {
    SourceEntry e;
    e.type = SourceType::Directory;
    return e;
}
// The optional keeps a missing target apart from an empty one; both make a release invalid, but
// they are different entries in the manifest.
SourceEntry linkEntry(std::optional<std::string> target) {
    SourceEntry e;
    e.type = SourceType::Link;
    e.target = std::move(target);
    return e;
}

using test::P;
using test::unixy;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class FromFerryManifest : public ::testing::Test {
protected:
    log_capture log;
};

TEST_F(FromFerryManifest, aFileGivesItsAncestorsAndTheRoot) {
    ReleaseManifest m;
    m.files["a/b/c.txt"] = fileEntry({{"raw", dl(S1, 7)}}, true);
    const release r = release::fromFerryManifest(m);
    ASSERT_TRUE(r.valid) << log.all();
    // Neither "a" nor "a/b" has an entry of its own: the folders a key implies are added on the
    // way up to the root, which shows as ".".
    EXPECT_EQ(unixy(r.directories), (std::vector<std::string>{".", "a", "a/b"}));
    ASSERT_EQ(r.files.size(), 1u);
    const file_entry& f = r.files.at(P("a/b/c.txt"));
    EXPECT_EQ(f.sha1, S1);
    EXPECT_EQ(f.size, 7u);
    EXPECT_EQ(f.permissions, permissions::executable);
    EXPECT_TRUE(r.links.empty());
}

TEST_F(FromFerryManifest, keepsOneSourcePerSizeSmallestFirst) {
    ReleaseManifest m;
    // Sources are filed under the SHA-1 of the raw content, here S1, and the compressed one goes
    // there too, although its own hash is S2. They are ordered by size, 40 before 100, so begin()
    // is the smallest download.
    m.files["two"] = fileEntry({{"raw", dl(S1, 100, "https://h/raw")}, {"lzma", dl(S2, 40, "https://h/lzma")}});
    release r = release::fromFerryManifest(m);
    ASSERT_TRUE(r.valid) << log.all();
    std::vector<std::pair<CompressionType, std::string>> sources;
    for (const auto& s : r.sources.at(S1)) sources.emplace_back(s.compression, s.url);
    EXPECT_EQ(sources, (std::vector<std::pair<CompressionType, std::string>>{
                           {CompressionType::Lzma, "https://h/lzma"}, {CompressionType::Raw, "https://h/raw"}}));
    EXPECT_EQ(r.sources.at(S1).begin()->sha1, S2) << "an LZMA source carries the SHA-1 of the compressed stream";

    // Equal sizes: the first inserted (in key order "lzma" < "raw") stays.
    m.files["two"] = fileEntry({{"raw", dl(S1, 50, "https://h/raw")}, {"lzma", dl(S2, 50, "https://h/lzma")}});
    r = release::fromFerryManifest(m);
    ASSERT_EQ(r.sources.at(S1).size(), 1u);
    EXPECT_EQ(r.sources.at(S1).begin()->compression, CompressionType::Lzma);
}

TEST_F(FromFerryManifest, parsesDownloadKeysWithoutRegardToCase) {
    ReleaseManifest m;
    // "LZMA" is read like "lzma", and "zip" is kept as Unknown instead of making the release
    // invalid. By size the order is 30, 40, 100, hence Unknown, Lzma, Raw.
    m.files["f"] = fileEntry({{"raw", dl(S1, 100)}, {"LZMA", dl(S2, 40)}, {"zip", dl(S2, 30)}});
    const release r = release::fromFerryManifest(m);
    ASSERT_TRUE(r.valid) << log.all();
    std::vector<CompressionType> kinds;
    for (const auto& s : r.sources.at(S1)) kinds.push_back(s.compression);
    EXPECT_EQ(kinds, (std::vector<CompressionType>{CompressionType::Unknown, CompressionType::Lzma, CompressionType::Raw}));
}

TEST_F(FromFerryManifest, sharesOneSourceSetBetweenPathsOfOneContent) {
    ReleaseManifest m;
    m.files["x"] = fileEntry({{"raw", dl(S1, 5, "https://h/1")}});
    // Both files have the content S1, so their sources share one set. The raw source of "y" has
    // size 5 like that of "x" and adds nothing; the lzma one of size 2 is new, which makes two.
    m.files["y"] = fileEntry({{"raw", dl(S1, 5, "https://h/2")}, {"lzma", dl(S2, 2, "https://h/3")}});
    const release r = release::fromFerryManifest(m);
    ASSERT_TRUE(r.valid) << log.all();
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources.at(S1).size(), 2u);
}

TEST_F(FromFerryManifest, recordsLinksWithTheirTargetsAndAncestors) {
    ReleaseManifest m;
    m.files["jre/bin/java"] = linkEntry("../lib/java");
    m.files["jre/lib/java"] = fileEntry({{"raw", dl(S1, 5)}}, true);
    m.files["empty"] = dirEntry();
    const release r = release::fromFerryManifest(m);
    ASSERT_TRUE(r.valid) << log.all();
    EXPECT_EQ(r.links.at(P("jre/bin/java")).toUnixyPath(), "../lib/java");
    // "jre/bin" is there only because a link lies in it, and "empty" only because of its own
    // entry.
    EXPECT_EQ(unixy(r.directories), (std::vector<std::string>{".", "empty", "jre", "jre/bin", "jre/lib"}));
}

// Each case is one manifest; the release must be invalid and log a Warning with the text.
struct InvalidCase {
    const char* name;
    // Keys are std::string and not C strings, so a case can hold a NUL inside a key.
    std::map<std::string, SourceEntry> files;
    std::string warning;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InvalidManifests : public ::testing::TestWithParam<InvalidCase> {
protected:
    log_capture log;
};

TEST_P(InvalidManifests, makeTheReleaseInvalidWithAWarning) {
    const InvalidCase& c = GetParam();
    ReleaseManifest m;
    m.files = c.files;
    const release r = release::fromFerryManifest(m);
    EXPECT_FALSE(r.valid);
    const auto lines = log.containing(c.warning);
    ASSERT_EQ(lines.size(), 1u) << "expected one line with: " << c.warning << "\n" << log.all();
    EXPECT_EQ(lines[0].rfind("[Warning: ", 0), 0u) << lines[0];
}

// Copies S1, so it has to stay below it: namespace-scope objects of one source file are
// initialized in the order of their definitions.
const SourceEntry okFile = fileEntry({{"raw", dl(S1, 1)}});

INSTANTIATE_TEST_SUITE_P(
    ManifestEntries, InvalidManifests,
    ::testing::Values(
        InvalidCase{"only_an_lzma_download", {{"f", fileEntry({{"lzma", dl(S1, 1)}})}}, "has no raw download entry."},
        InvalidCase{"no_download_with_an_url", {{"f", fileEntry({{"raw", dl(S1, 1, "")}})}}, ", has no downloads..."},
        InvalidCase{"two_keys_naming_one_path", {{"a/b", okFile}, {"a//b/", okFile}}, "we already have this path... "},
        InvalidCase{"a_link_without_target", {{"l", linkEntry(std::nullopt)}}, "target is empty..."},
        InvalidCase{"a_link_with_an_empty_target", {{"l", linkEntry("")}}, "target is empty..."},
        InvalidCase{"a_raw_sha1_that_names_a_path", {{"f", fileEntry({{"raw", dl("../../../etc/passwd", 1)}})}},
                    "is not 40 lower-case hexadecimal digits"},
        InvalidCase{"an_empty_key", {{"", okFile}}, "Unsafe path in manifest: \"\" is empty"},
        InvalidCase{"an_absolute_key", {{"/etc/cron.d/x", okFile}}, "\"/etc/cron.d/x\" is absolute"},
        InvalidCase{"a_key_climbing_out", {{"a/../../x", okFile}}, "\"a/../../x\" holds a \"..\" component"},
        InvalidCase{"a_key_with_dotdot_that_stays_inside", {{"a/../x", okFile}}, "holds a \"..\" component"},
        InvalidCase{"a_key_with_a_nul", {{std::string("a\0b", 3), okFile}}, "\"a?b\" holds a NUL character"},
        InvalidCase{"a_file_at_the_install_folder", {{"./", okFile}}, "names the install folder itself"},
        InvalidCase{"a_file_below_a_link", {{"l", linkEntry("sub")}, {"l/x", okFile}},
                    "\"l/x\" lies below the link \"l\""},
        InvalidCase{"a_directory_below_a_link", {{"l", linkEntry(".")}, {"l/d/e", dirEntry()}},
                    "\"l/d/e\" lies below the link \"l\""},
        InvalidCase{"a_link_below_a_link", {{"a", linkEntry("b")}, {"a/l", linkEntry("x")}},
                    "\"a/l\" lies below the link \"a\""},
        InvalidCase{"an_absolute_link_target", {{"bin/java", linkEntry("/usr/bin/java")}},
                    "\"bin/java\" has the target \"/usr/bin/java\", which is absolute"},
        InvalidCase{"a_link_target_leaving_the_folder", {{"a/b/l", linkEntry("../../../x")}},
                    "\"a/b/l\" has the target \"../../../x\", which leads out of the install folder"},
        InvalidCase{"a_link_target_leaving_through_another_link",
                    {{"x/up", linkEntry("..")}, {"m", linkEntry("x/up/..")}},
                    "\"m\" has the target \"x/up/..\", which leads out of the install folder"},
        InvalidCase{"a_link_target_with_a_nul", {{"l", linkEntry(std::string("a\0b", 3))}}, "holds a NUL character"},
        InvalidCase{"an_upper_case_raw_sha1", {{"f", fileEntry({{"raw", dl(std::string(40, 'A'), 1)}})}},
                    "is not 40 lower-case hexadecimal digits"},
        InvalidCase{"a_key_of_PATH_MAX_bytes", {{repeated("abcdefg/", 512) + "x", okFile}},
                    "is longer than the system allows (PATH_MAX)"},
        InvalidCase{"a_name_above_NAME_MAX", {{"d/" + std::string(256, 'n'), okFile}},
                    "has a name longer than the system allows (NAME_MAX)"},
        InvalidCase{"a_file_that_is_also_a_folder", {{"a", okFile}, {"a/b", okFile}},
                    "\"a\" is a file and also a folder"},
        InvalidCase{"a_deep_chain_of_implied_folders", {{repeated("a/", 600) + "f", okFile}},
                    "implies more folders than a manifest of this size may"},
        InvalidCase{"a_download_url_above_8_KiB",
                    {{"f", fileEntry({{"raw", dl(S1, 1)}, {"lzma", dl(S2, 1, "https://h/" + std::string(8189, 'u'))}})}},
                    "The lzma source of \"f\" has a URL of 8199 bytes, longer than the 8192"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FromFerryManifest, acceptsLinksThatStayInside) {
    ReleaseManifest m;
    // A target starts from the folder the link lies in: from a/b, the first ".." gives a, the
    // second the install folder, and "x" stays in it. No entry for "x" is needed.
    m.files["a/b/l"] = linkEntry("../../x");       // resolves to x
    m.files["a/self"] = linkEntry(".");             // the link's own folder
    m.files["a/loop"] = linkEntry("loop");          // never resolves, reaches nothing
    m.files["a/up"] = linkEntry("b/..");            // a
    m.files["c/deep/x"] = dirEntry();
    const release r = release::fromFerryManifest(m);
    EXPECT_TRUE(r.valid) << log.all();
    EXPECT_TRUE(log.containing("Unsafe").empty()) << log.all();
}

TEST_F(FromFerryManifest, acceptsPathsAtTheSystemLimits) {
    ReleaseManifest m;
    const std::string longest = repeated("abcdefg/", 511) + "abcdefg";  // PATH_MAX - 1 bytes
    m.files[longest] = okFile;
    m.files["d/" + std::string(255, 'n')] = okFile;
    // The same depth as an invalid implied chain, each folder listed: the budget grows with the keys.
    std::string folder;
    // The string grows by "a/" and each state becomes a key, from "a/" to 600 levels deep, so each
    // of these folders is listed itself and none is merely implied.
    for (int depth = 0; depth < 600; ++depth) m.files[folder += "a/"] = dirEntry();
    const release r = release::fromFerryManifest(m);
    EXPECT_TRUE(r.valid) << log.all();
    // The root, 511 nested "abcdefg" folders above the longest file, "d", and 600 nested "a"
    // folders. The last component of a file key is no folder, hence 511 and not 512.
    EXPECT_EQ(r.directories.size(), 1u + 511 + 1 + 600);
}

TEST_F(FromFerryManifest, goesOnAfterAnInvalidEntry) {
    ReleaseManifest m;
    // "/" sorts before "b", so the bad path is met first; the warning about "b" then shows that
    // the pass over the entries did not stop there.
    m.files["/abs"] = okFile;
    m.files["b"] = fileEntry({{"lzma", dl(S1, 1)}});
    const release r = release::fromFerryManifest(m);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(log.containing("Unsafe path").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("has no raw download entry.").size(), 1u) << log.all();
    EXPECT_FALSE(r.directories.contains(path())) << "an invalid release does not get its root";
}

TEST_F(FromFerryManifest, readsManifestTextAndFiles) {
    registerManifestTypes();
    const std::string text =
        R"({"files": {"bin/run": {"downloads": {"raw": {"sha1": ")" + S1 + R"(", "size": 3, "url": "https://h/r"}}, "executable": true}}})";
    EXPECT_TRUE(release::fromFerryManifestContents(text).files.contains(P("bin/run")));
    // "size" is not a key of an entry itself, only of a download, so the reader rejects the text
    // before an entry is converted, and the release is empty as well as invalid.
    const release unreadable = release::fromFerryManifestContents(R"({"files": {"x": {"size": 1}}})");
    EXPECT_FALSE(unreadable.valid);
    EXPECT_TRUE(unreadable.files.empty() && unreadable.directories.empty());

    velmora::test_support::temp_dir tmp;
    velmora::filesystem::posix_filesystem disk;
    // Starts as an error, so the check after the call shows that success clears it. The same
    // variable then serves the calls that must set it.
    std::error_code error = std::make_error_code(std::errc::io_error);
    const release fromFile = release::fromFerryManifestFile(disk, tmp.write("m.json", text), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(fromFile.valid);

    const release missing = release::fromFerryManifestFile(disk, tmp / "missing.json", error);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(missing.valid);

    const release folder = release::fromFerryManifestFile(disk, tmp.mkdirs("dir"), error);
    EXPECT_TRUE(error) << "a folder is not a manifest file";
    EXPECT_FALSE(folder.valid);

    velmora::test_support::failing_filesystem failing(disk);
    // m.json was read without trouble above, so the EIO can only come from this wrapper, and it
    // must reach the caller unchanged.
    failing.fail(velmora::test_support::fs_call::read_file, EIO);
    const release unread = release::fromFerryManifestFile(failing, tmp / "m.json", error);
    EXPECT_EQ(error.value(), EIO);
    EXPECT_FALSE(unread.valid);
}

// One release of a product manifest as JSON text.
std::string releaseText(const std::string& name, const std::string& sha1, const std::string& url) {
    // The arguments are pasted into the JSON as they are, so they must not hold quotes or
    // backslashes. The availability is left out and takes its default.
    return R"({"manifest": {"sha1": ")" + sha1 + R"(", "size": 10, "url": ")" + url + R"("}, "version": {"name": ")" +
           name + R"("}})";
}

TEST(ProductWrappers, wrapTheProductManifestReaders) {
    registerManifestTypes();
    log_capture log;
    // Empty text gives no manifest and no log line, whereas "[]" is parsed and logs one error,
    // because the document must be an object.
    EXPECT_FALSE(product::fromFerryManifestContents("").manifest);
    EXPECT_TRUE(log.containing("Error parsing manifest").empty()) << "empty text is not parsed";
    EXPECT_FALSE(product::fromFerryManifestContents("[]").manifest);
    EXPECT_EQ(log.containing("Error parsing manifest").size(), 1u) << log.all();

    const auto p = product::fromFerryManifestContents(R"({"jre-x64": [)" + releaseText("8", S1, "https://h/m") + "]}");
    ASSERT_TRUE(p.manifest);
    EXPECT_EQ(p.manifest->at("jre-x64").at(0).version.name, "8");
    EXPECT_TRUE(product::fromFerryManifest(ProductManifest{{"c", {}}}).manifest->contains("c"));

    const auto all = product_all_platforms::fromFerryManifestContents(R"({"linux": {"c": []}})");
    ASSERT_TRUE(all.manifest);
    EXPECT_TRUE(all.manifest->at("linux").contains("c"));

    velmora::test_support::temp_dir tmp;
    velmora::filesystem::posix_filesystem disk;
    std::error_code error;
    EXPECT_TRUE(product::fromFerryManifestFile(disk, tmp.write("p.json", R"({"c": []})"), error).manifest);
    EXPECT_FALSE(error);
    EXPECT_FALSE(product_all_platforms::fromFerryManifestFile(disk, tmp / "none.json", error).manifest);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// Each case is one release of a product manifest that must reject the whole document, with a
// Warning naming the release; the values at the limits are accepted.
struct ProductCase {
    const char* name;
    std::string version;
    std::string sha1;
    std::string url;
    const char* warning;  // null: accepted
};

void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

class ProductReleases : public ::testing::TestWithParam<ProductCase> {
protected:
    void SetUp() override { registerManifestTypes(); }
    log_capture log;
};

TEST_P(ProductReleases, thatCannotBeInstalledOrRecordedRejectTheDocument) {
    const ProductCase& c = GetParam();
    // The good release stands first in "c", so the bad one has index 1, the number the warning
    // must show. The channel "other" has nothing wrong with it and is still lost with the
    // document.
    const std::string good = releaseText("1", S2, "https://h/good");
    const std::string text = R"({"other": [)" + good + R"(], "c": [)" + good + ", " +
                             releaseText(c.version, c.sha1, c.url) + "]}";
    const product one = product::fromFerryManifestContents(text);
    // The same text is nested under a platform, so the second document meets the same check one
    // level deeper and logs a second line, which also names the platform.
    const product_all_platforms all = product_all_platforms::fromFerryManifestContents(R"({"linux": )" + text + "}");
    if (!c.warning) {
        EXPECT_TRUE(one.manifest) << log.all();
        EXPECT_TRUE(all.manifest) << log.all();
        return;
    }
    EXPECT_FALSE(one.manifest);
    EXPECT_FALSE(all.manifest);
    const auto lines = log.containing(c.warning);
    ASSERT_EQ(lines.size(), 2u) << "one line per document, with: " << c.warning << "\n" << log.all();
    EXPECT_EQ(lines[0].rfind("[Warning: ", 0), 0u) << lines[0];
    // Looks for the first 20 characters of the version name only, so the 129-byte name need not
    // appear in full in the log.
    EXPECT_NE(lines[0].find("Release 1 (\"" + c.version.substr(0, 20)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("of \"c\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("for \"linux\""), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProductReleases,
    ::testing::Values(
        ProductCase{"a_manifest_sha1_that_is_not_a_content_id", "2", "../../x", "https://h/m",
                    "which is not 40 lower-case hexadecimal digits"},
        ProductCase{"an_upper_case_manifest_sha1", "2", std::string(40, 'A'), "https://h/m",
                    "which is not 40 lower-case hexadecimal digits"},
        ProductCase{"an_empty_manifest_sha1", "2", "", "https://h/m", "which is not 40 lower-case hexadecimal digits"},
        ProductCase{"a_manifest_url_above_8_KiB", "2", S1, "https://h/" + std::string(8183, 'u'),
                    "has a URL of 8193 bytes, longer than the 8192"},
        ProductCase{"a_version_name_above_what_a_version_file_records", std::string(129, 'v'), S1, "https://h/m",
                    "has a version name of 129 bytes, longer than the 128"},
        ProductCase{"values_at_the_limits", std::string(128, 'v'), S1, "https://h/" + std::string(8182, 'u'), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Releases joined from several manifests, each valid alone.
struct JoinedCase {
    const char* name;
    test::ReleaseBuilder joined;
    const char* warning;  // null: it follows the rules
    // Not looked at when no warning is expected, because the test returns earlier; such a case
    // leaves it empty.
    const char* first;    // the first entry named
};

void PrintTo(const JoinedCase& c, std::ostream* os) { *os << c.name; }

class JoinedReleases : public ::testing::TestWithParam<JoinedCase> {
protected:
    log_capture log;
};

TEST_P(JoinedReleases, followTheRulesOfASingleRelease) {
    const JoinedCase& c = GetParam();
    path first;
    const bool ok = followsReleaseRules(c.joined.r, &first);
    EXPECT_EQ(ok, c.warning == nullptr) << log.all();
    if (!c.warning) return;
    EXPECT_EQ(log.containing(c.warning).size(), 1u) << c.warning << "\n" << log.all();
    EXPECT_EQ(first.toUnixyPath(), c.first);
}

// "y" leads to the install folder itself, so "y/a" stays inside and "y/.." goes out.
// ReleaseBuilder adds the ancestors of each entry, so file("a/b", S2) makes "a" a folder beside
// the file "a". The same happens with "l/x" below the link "l": there the line speaks of "l/x",
// but the entry handed back is "l".
INSTANTIATE_TEST_SUITE_P(
    Table, JoinedReleases,
    ::testing::Values(
        JoinedCase{"links_that_stay_inside_together", test::ReleaseBuilder().link("y", ".").link("z", "y/a").file("a", S1),
                   nullptr, ""},
        JoinedCase{"a_link_climbing_out_through_the_other_release_s_link",
                   test::ReleaseBuilder().link("y", ".").link("z", "y/.."),
                   "\"z\" has the target \"y/..\", which leads out of the install folder", "z"},
        JoinedCase{"a_file_of_one_that_is_a_folder_of_the_other", test::ReleaseBuilder().file("a", S1).file("a/b", S2),
                   "\"a\" is a file and also a folder", "a"},
        JoinedCase{"a_file_of_one_below_a_link_of_the_other", test::ReleaseBuilder().link("l", "d").file("l/x", S1),
                   "\"l/x\" lies below the link \"l\"", "l"},
        JoinedCase{"a_link_of_one_that_is_a_folder_of_the_other", test::ReleaseBuilder().link("l", "d").dir("l"),
                   "\"l\" is a link and also a folder", "l"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferry
