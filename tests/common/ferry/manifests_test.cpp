// The manifest readers (exact keys, every error logged, a document with any error rejected),
// the channel URL rule and release selection.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferry/Manifests.h"
#include "reflection/Json.h"
#include "test_support/log_capture.h"

namespace ferry {
namespace {

using velmora::test_support::log_capture;

// Feeds JSON texts to the manifest readers and compares the documents, or the exact error lines,
// with what is expected. Reading depends on registered types, so both fixtures that read register
// them in SetUp, before a text is parsed. The direct reader may give up on a text; one test runs
// it beside the general reader on the same altered texts, with the general one as the reference.
// The channel URL rule and the release selection are tested as plain functions, which need neither
// the registration nor the log.
class ManifestReaders : public ::testing::Test {
protected:
    void SetUp() override { registerManifestTypes(); }
    log_capture log;
};

TEST_F(ManifestReaders, readAReleaseManifestWithDefaultsAndLetterCaseOfTypes) {
    // Type words come here as "file", "Directory", "LINK" and "link", and all four are taken. An
    // entry may leave out keys: "lib" has neither downloads nor "executable" and still gives no
    // error.
    const auto manifest = readReleaseManifest(R"({"files": {
        "bin/java": {"downloads": {"raw": {"sha1": "ab", "size": 12, "url": "https://h/r"},
                                   "lzma": {"sha1": "cd", "size": 5, "url": "https://h/l"}},
                     "executable": true, "type": "file"},
        "lib": {"type": "Directory"},
        "doc.txt": {"downloads": {"raw": {"sha1": "ef", "size": 1, "url": "https://h/d"}}},
        "link": {"type": "LINK", "target": "bin/java"},
        "nolink": {"type": "link", "target": null}
    }})");
    ASSERT_TRUE(manifest) << log.all();
    const auto& files = manifest->files;
    ASSERT_EQ(files.size(), 5u);
    const SourceEntry& java = files.at("bin/java");
    EXPECT_EQ(java.type, SourceType::File);
    EXPECT_TRUE(java.executable);
    EXPECT_EQ(java.downloads.at("raw").sha1, "ab");
    EXPECT_EQ(java.downloads.at("raw").size, 12u);
    EXPECT_EQ(java.downloads.at("lzma").url, "https://h/l");
    EXPECT_EQ(files.at("lib").type, SourceType::Directory);
    EXPECT_EQ(files.at("doc.txt").type, SourceType::File) << "an entry without \"type\" is a file";
    EXPECT_FALSE(files.at("doc.txt").executable);
    EXPECT_EQ(files.at("link").type, SourceType::Link);
    EXPECT_EQ(files.at("link").target, std::optional<std::string>("bin/java"));
    EXPECT_FALSE(files.at("nolink").target.has_value()) << "a null target is unset";
    EXPECT_TRUE(log.containing("Error parsing manifest").empty()) << log.all();
}

// The direct reader of release manifests takes what the publishing tool writes and gives up
// on anything else; whatever it takes, the general reader takes too, giving the same document.
std::string publishedForm() {
    // The size 18446744073709551 lies above 2^53 and is not a multiple of four, so a reader that
    // went through a double would turn it into 18446744073709552. The empty key is accepted at
    // this level; that it cannot name a file is decided when a release is built. The text ends
    // with a line break, which the direct reader has to accept.
    return R"({
  "files" :
  {
    "bin" : { "executable" : false, "type" : "Directory" },
    "bin/java" :
    {
      "downloads" :
      {
        "lzma" : { "sha1" : "cd", "size" : 5, "url" : "https://h/l" },
        "raw" : { "sha1" : "ab", "size" : 18446744073709551, "url" : "https://h/r" }
      },
      "executable" : true,
      "type" : "File"
    },
    "lib/current" : { "executable" : false, "target" : "server", "type" : "Link" },
    "lib/none" : { "target" : null, "type" : "Link" },
    "" : { "downloads" : {} },
    "lib/été ÿ" : { "downloads" : { "raw" : { "sha1" : "ef", "size" : 0, "url" : "" } } }
  }
}
)";
}

std::string asJson(const ReleaseManifest& manifest) { return reflection::json::serialize(manifest).toStyledString(); }

TEST_F(ManifestReaders, theDirectReaderGivesWhatTheGeneralReaderGives) {
    const std::string text = publishedForm();
    const std::optional<ReleaseManifest> direct = readReleaseManifestDirectly(text);
    const std::optional<ReleaseManifest> general = readManifest<ReleaseManifest>(text);
    ASSERT_TRUE(direct) << "the published form is read directly";
    ASSERT_TRUE(general) << log.all();
    EXPECT_EQ(asJson(*direct), asJson(*general));
    EXPECT_FALSE(direct->files.at("lib/none").target.has_value());

    // Every variant made by changing one byte or cutting the text: what the direct reader
    // takes, the general reader takes the same way.
    const std::string replacements = "{}[]:,\" \\/-+.0123456789eEnulltrfasXé\t\n\x01";
    std::uint32_t seed = 12345;
    // A linear congruential generator whose unsigned product wraps modulo 2^32. With the fixed
    // seed each run makes the same variants, so a failing one comes up again.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int taken = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string variant = text;
        const std::size_t at = next() % variant.size();
        switch (next() % 4) {
        case 0: variant[at] = replacements[next() % replacements.size()]; break;
        case 1: variant.erase(at, 1 + next() % 3); break;
        case 2: variant.insert(at, 1, replacements[next() % replacements.size()]); break;
        default: variant.resize(at); break;
        }
        const std::optional<ReleaseManifest> fast = readReleaseManifestDirectly(variant);
        // Giving up is allowed for any text, even a valid one, so such a variant has nothing to
        // compare. What the direct reader takes must be taken by the general one, not the other
        // way round.
        if (!fast) continue;
        ++taken;
        const std::optional<ReleaseManifest> slow = readManifest<ReleaseManifest>(variant);
        ASSERT_TRUE(slow) << "taken directly but refused by the general reader:\n" << variant;
        ASSERT_EQ(asJson(*fast), asJson(*slow)) << variant;
    }
    // Without this floor, a direct reader that refused every variant would pass the loop with
    // nothing compared.
    EXPECT_GT(taken, 100) << "enough variants are taken to compare";
}

TEST_F(ManifestReaders, theDirectReaderGivesUpOnOtherForms) {
    const std::string entry = R"("a": {"downloads": {"raw": {"sha1": "ab", "size": 1, "url": "u"}}})";
    const std::vector<std::string> others = {
        R"({"files": {"a\u0062": {}}})",                           // an escape
        R"({"files": {"a": {"downloads": {"raw": {"size": 1.0}}}}})",  // a size as a real
        R"({"files": {"a": {"downloads": {"raw": {"size": 1e3}}}}})",
        R"({"files": {"a": {"downloads": {"raw": {"size": -1}}}}})",
        R"({"files": {"a": {"downloads": {"raw": {"size": 18446744073709551615}}}}})",
        R"({"files": {"a": {"type": "file"}}})",                   // another letter case
        R"({"files": {"a": {"TYPE": "File"}}})",
        R"({"files": {"a": {"type": "File", "type": "File"}}})",   // a repeated key
        R"({"files": {)" + entry + "," + entry + "}}",
        R"({"files": {}, "files": {}})",
        R"({"files": {}} x)",                                        // text after the document
        R"({"files": {} /* */})",
        "\xEF\xBB\xBF{\"files\": {}}",                               // a byte-order mark
        R"({"other": {}})",
    };
    for (const std::string& text : others) EXPECT_FALSE(readReleaseManifestDirectly(text)) << text;
    // The general reader still reads those it accepts.
    EXPECT_TRUE(readReleaseManifest(R"({"files": {"a": {"type": "file"}}})")) << log.all();
}

TEST_F(ManifestReaders, readBothProductManifestShapes) {
    // 4294967295 is the largest value of a 32-bit unsigned group, one below the 4294967296 that
    // the rejection table refuses; progress is signed, so -3 is kept as it stands.
    const std::string oneRelease = R"({"availability": {"group": 4294967295, "progress": -3},
        "manifest": {"sha1": "aa", "size": 100, "url": "https://h/m.json"},
        "version": {"name": "1.2", "released": "2026-01-01"}})";
    const auto product = readProductManifest(R"({"launcher-core-v2": [)" + oneRelease + "," + oneRelease +
                                             R"(], "jre-x64": []})");
    ASSERT_TRUE(product) << log.all();
    ASSERT_EQ(product->at("launcher-core-v2").size(), 2u);
    EXPECT_TRUE(product->at("jre-x64").empty());
    const Release& release = product->at("launcher-core-v2")[0];
    EXPECT_EQ(release.availability.group, 4294967295u);
    EXPECT_EQ(release.availability.progress, -3);
    EXPECT_EQ(release.manifest.url, "https://h/m.json");
    EXPECT_EQ(release.manifest.size, 100u);
    EXPECT_EQ(release.version.name, "1.2");
    EXPECT_EQ(release.version.released, "2026-01-01");

    const auto all = readAllPlatformsProductManifest(R"({"linux": {"jre-x64": [)" + oneRelease +
                                                     R"(]}, "mac-os": {}})");
    ASSERT_TRUE(all) << log.all();
    EXPECT_EQ(all->at("linux").at("jre-x64").at(0).version.name, "1.2");
    EXPECT_TRUE(all->at("mac-os").empty());
}

struct RejectCase {
    const char* name;
    enum { releaseManifest, product } kind;
    const char* text;
    std::vector<std::string> lines;  // the exact messages after "Error parsing manifest: "
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ManifestRejections : public ::testing::TestWithParam<RejectCase> {
protected:
    void SetUp() override { registerManifestTypes(); }
    log_capture log;
};

TEST_P(ManifestRejections, rejectTheWholeDocumentWithOneLinePerError) {
    const RejectCase& c = GetParam();
    const bool read = c.kind == RejectCase::releaseManifest ? readReleaseManifest(c.text).has_value()
                                                            : readProductManifest(c.text).has_value();
    EXPECT_FALSE(read);
    std::vector<std::string> messages;
    // "Error parsing manifest: " is 24 characters long, so the substring starts at the message
    // itself, whatever the log puts in front of it.
    for (const std::string& line : log.containing("Error parsing manifest: "))
        messages.push_back(line.substr(line.find("Error parsing manifest: ") + 24));
    if (c.lines.empty()) {
        // The JSON reader's own text, at the document's location (a partly read value may add
        // errors of its own after it).
        ASSERT_GE(messages.size(), 1u) << log.all();
        EXPECT_EQ(messages[0].rfind("ProductManifest.json: ", 0), 0u) << messages[0];
    } else {
        EXPECT_EQ(messages, c.lines);
    }
    // rfind with position 0 can match only at the start, so this checks that the line carries the
    // Error level.
    for (const std::string& line : log.containing("Error parsing manifest: "))
        EXPECT_EQ(line.rfind("[Error: ", 0), 0u) << line;
}

// Locations in the messages name a field with a dot and a map key or list index in brackets, as in
// [c][0].availability.ring. Errors come in key order and not in text order: "b" stands before "a"
// in every_error_gets_its_line, yet the line for "a" is first. Both kinds of manifest are reported
// under the name ProductManifest.json. 4294967296 is 2^32, the first group value that no longer
// fits.
INSTANTIATE_TEST_SUITE_P(
    ManifestTexts, ManifestRejections,
    ::testing::Values(
        RejectCase{"unknown_top_level_key", RejectCase::releaseManifest, R"({"files": {}, "extra": 1})",
                   {"ProductManifest.json.extra: Unknown key"}},
        RejectCase{"unknown_key_deep_inside", RejectCase::releaseManifest,
                   R"({"files": {"a": {"downloads": {"raw": {"sha1": "x", "size": 1, "url": "u", "mirror": "v"}}}}})",
                   {"ProductManifest.json.files[a].downloads[raw].mirror: Unknown key"}},
        RejectCase{"unknown_key_in_a_product_release", RejectCase::product,
                   R"({"c": [{"availability": {"group": 0, "progress": 1, "ring": 2}}]})",
                   {"ProductManifest.json[c][0].availability.ring: Unknown key"}},
        RejectCase{"every_error_gets_its_line", RejectCase::releaseManifest,
                   R"({"files": {"b": {"zz": 1}, "a": {"type": "Folder"}}})",
                   {"ProductManifest.json.files[a].type: Invalid enum value",
                    "ProductManifest.json.files[b].zz: Unknown key"}},
        RejectCase{"a_key_twice_in_one_object", RejectCase::releaseManifest,
                   R"({"files": {"a": {"type": "File", "type": "File"}}})", {}},
        RejectCase{"negative_size", RejectCase::releaseManifest,
                   R"({"files": {"a": {"downloads": {"raw": {"size": -1}}}}})",
                   {"ProductManifest.json.files[a].downloads[raw].size: Value out of range"}},
        RejectCase{"group_beyond_32_bits", RejectCase::product,
                   R"({"c": [{"availability": {"group": 4294967296}}]})",
                   {"ProductManifest.json[c][0].availability.group: Value out of range"}},
        RejectCase{"not_json", RejectCase::product, R"({"c": [)", {}},
        RejectCase{"a_list_where_an_object_belongs", RejectCase::releaseManifest, R"({"files": []})",
                   {"ProductManifest.json.files: Expected object"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------

TEST(ManifestUrlForChannel, replacesTheHashFolderAndKeepsTheFileName) {
    const std::string base = "https://manifests.example/v1/products/launcher/";
    const std::string defaultUrl = base + std::string(40, '7') + "/linux.json";
    // SHA-1 of "launcher_linux_beta".
    EXPECT_EQ(getManifestUrlForChannel("launcher", defaultUrl, "beta"),
              base + "bb3355e087ada56549e6342233b57bf65d9d7147/linux.json");
}

TEST(ManifestUrlForChannel, takesTheWholeLastSegmentAsNameWhenItHasNoDot) {
    // The last dot lies in the host name, before the last slash. SHA-1 of "launcher_name_beta".
    EXPECT_EQ(getManifestUrlForChannel("launcher", "https://h.example/a/b/name", "beta"),
              "https://h.example/a/e742ac4071b1881a84825f388c77e987022fefc0/name.json");
}

// ---------------------------------------------------------------------------------------

struct SelectionCase {
    const char* name;
    SelectionStrategy strategy;
    std::uint32_t client;
    std::vector<std::pair<std::uint32_t, std::int32_t>> releases;  // (group, progress)
    int expected;  // index, -1 for none
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class ReleaseSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(ReleaseSelection, picksTheExpectedRelease) {
    const SelectionCase& c = GetParam();
    std::vector<Release> releases;
    // Only the availability is set; version and manifest keep their defaults, so the choice cannot
    // rest on them.
    for (auto [group, progress] : c.releases) {
        Release r;
        r.availability = {group, progress};
        releases.push_back(r);
    }
    const Release* picked = selectSuitableRelease(releases, c.strategy, c.client);
    // The picked release points into the list, so subtracting the start of the list gives its
    // index: a pointer to the second element gives 1. Null becomes -1.
    const int index = picked ? static_cast<int>(picked - releases.data()) : -1;
    EXPECT_EQ(index, c.expected);
}

// StableVersions takes the first release with progress 100 or below zero: 50, -1, 100 gives index
// 1, while 99 is passed over. ControlledExperiment takes the first whose bucket, (group xor
// client) % 100, is below its progress: client 7 with group 0 falls in bucket 7, which progress 7
// leaves out and 8 lets in, and progress 0 lets nobody in. Both fall back to the last release when
// none fits. Snapshots takes the first regardless, and an empty list gives null.
INSTANTIATE_TEST_SUITE_P(
    ReleaseLists, ReleaseSelection,
    ::testing::Values(
        SelectionCase{"stable_takes_the_first_full_release", SelectionStrategy::StableVersions, 0,
                      {{0, 50}, {0, 100}, {0, 100}}, 1},
        SelectionCase{"stable_falls_back_to_the_last", SelectionStrategy::StableVersions, 0, {{0, 50}, {0, 60}}, 1},
        SelectionCase{"stable_counts_a_negative_progress_as_released", SelectionStrategy::StableVersions, 0,
                      {{0, 50}, {0, -1}, {0, 100}}, 1},
        SelectionCase{"stable_does_not_count_progress_99_as_released", SelectionStrategy::StableVersions, 0,
                      {{0, 99}, {0, 100}}, 1},
        SelectionCase{"experiment_bucket_not_below_progress", SelectionStrategy::ControlledExperiment, 7,
                      {{0, 7}, {0, 100}}, 1},
        SelectionCase{"experiment_bucket_below_progress", SelectionStrategy::ControlledExperiment, 7,
                      {{0, 8}, {0, 100}}, 0},
        SelectionCase{"experiment_bucket_mixes_group_and_client", SelectionStrategy::ControlledExperiment, 7,
                      {{3, 5}, {0, 100}}, 0},  // (3 xor 7) % 100 = 4
        SelectionCase{"experiment_skips_progress_zero", SelectionStrategy::ControlledExperiment, 0,
                      {{0, 0}, {0, 1}, {0, 100}}, 1},
        SelectionCase{"experiment_falls_back_to_the_last", SelectionStrategy::ControlledExperiment, 99,
                      {{0, 50}, {0, 60}}, 1},
        SelectionCase{"snapshots_take_the_first_whatever_its_rollout", SelectionStrategy::Snapshots, 0,
                      {{0, 0}, {0, 100}}, 0},
        SelectionCase{"an_empty_list_gives_none", SelectionStrategy::StableVersions, 0, {}, -1},
        SelectionCase{"an_empty_list_gives_none_for_snapshots", SelectionStrategy::Snapshots, 0, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferry
