// The credits document: the generated entries, merging without duplicates, and the text
// handed to the launcher core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <curl/curlver.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/version.h>
#include <sodium/version.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "application/tasks/Credits.h"
#include "reflection/Json.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using Pair = std::pair<std::string, std::string>;

// Keeps document order, so comparisons also check where merging put an entry. Url and license are
// dropped and need checks of their own.
std::vector<Pair> pairsOf(const Credits& credits) {
    std::vector<Pair> out;
    for (const LicenseInfo& info : credits.libraries) out.emplace_back(info.name, info.version);
    return out;
}

// A reading error fails the test without stopping it, so the caller goes on with whatever was
// read.
Credits parse(const char* json) {
    Credits credits;
    reflection::json::ParseRootContext context("credits");
    reflection::json::fromString(credits, json, context);
    EXPECT_FALSE(context.hasErrors()) << (context.hasErrors() ? context.getErrors().begin()->first + ": " +
                                                                    context.getErrors().begin()->second
                                                              : "");
    return credits;
}

// Returns the first entry of that name, whatever its version, or null. The pointer leads into the
// given credits: keep them alive and their list unchanged while it is used, and do not pass a
// temporary.
const LicenseInfo* find(const Credits& credits, const std::string& name) {
    for (const LicenseInfo& info : credits.libraries) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

class CreditsTest : public ::testing::Test {
protected:
    void SetUp() override { registerLicenseTypes(); }
};

TEST_F(CreditsTest, EmbeddedDocumentsDescribeTheLibrariesOfThisBuild) {
    const Credits common = parse(COMMON_LICENSES);
    std::vector<std::string> names;
    for (const LicenseInfo& info : common.libraries) {
        names.push_back(info.name);
        EXPECT_THAT(info.version, Not(IsEmpty())) << info.name;
        EXPECT_THAT(info.url, Not(IsEmpty())) << info.name;
        // A bare license name or a link would not be empty either, so the text must exceed 100
        // characters and, below, contain a line break.
        EXPECT_GT(info.license.size(), 100u) << info.name << " carries no real license text";
        EXPECT_THAT(info.license, HasSubstr("\n")) << info.name << ": line breaks are kept";
    }
    // Fixes order and number as well: adding, removing or moving a library in the embedded
    // document means changing this list.
    EXPECT_THAT(names, ElementsAreArray({"libsodium", "Date", "UTF8-CPP", "zlib", "libcurl", "jsoncpp", "lzma SDK"}));

    // The versions are those of the packages whose headers this very build compiled against.
    const struct {
        const char* name;
        const char* compiledVersion;
    } versions[] = {
        {"libcurl", LIBCURL_VERSION},
        {"zlib", ZLIB_VERSION},
        {"jsoncpp", JSONCPP_VERSION_STRING},
        {"libsodium", SODIUM_VERSION_STRING},
    };
    for (const auto& v : versions) {
        const LicenseInfo* info = find(common, v.name);
        ASSERT_NE(info, nullptr) << v.name;
        // A substring is enough, so the document may add a suffix to the version: a compiled 1.2.3
        // matches "1.2.3-r1" but not "1.2.4".
        EXPECT_THAT(info->version, HasSubstr(v.compiledVersion)) << v.name;
    }
}

TEST_F(CreditsTest, CurlDocumentRepeatsZlibAndLibcurlOfTheCommonOne) {
    const Credits common = parse(COMMON_LICENSES);
    const Credits curl = parse(CURL_LICENSES);
    // Fatal, because the entries at 0 and 1 are read below.
    ASSERT_THAT(curl.libraries, SizeIs(2));
    for (const LicenseInfo& info : curl.libraries) {
        const LicenseInfo* same = find(common, info.name);
        ASSERT_NE(same, nullptr) << info.name;
        // Merging compares name and version, so a version that differed here would put the library
        // into the merged credits twice.
        EXPECT_EQ(same->version, info.version) << info.name;
    }
    EXPECT_EQ(curl.libraries[0].name, "zlib");
    EXPECT_EQ(curl.libraries[1].name, "libcurl");
}

TEST_F(CreditsTest, MergeAppendsOnlyNewNameAndVersionPairs) {
    const struct {
        const char* what;
        const char* document;
        std::vector<Pair> expected;
    } cases[] = {
        {"same name and version, other url and license: skipped",
         R"({"libraries": [{"name": "zlib", "version": "1.0", "url": "other", "license": "other"}]})",
         {{"zlib", "1.0"}, {"curl", "8.0"}}},
        {"same name, another version: appended",
         R"({"libraries": [{"name": "zlib", "version": "1.1", "url": "u", "license": "l"}]})",
         {{"zlib", "1.0"}, {"curl", "8.0"}, {"zlib", "1.1"}}},
        {"repeated within one document: the first wins",
         R"({"libraries": [{"name": "a", "version": "1", "url": "first", "license": "l"},
                         {"name": "a", "version": "1", "url": "second", "license": "l"},
                         {"name": "b", "version": "2", "url": "u", "license": "l"}]})",
         {{"zlib", "1.0"}, {"curl", "8.0"}, {"a", "1"}, {"b", "2"}}},
        {"not JSON: nothing", "this is not JSON {", {{"zlib", "1.0"}, {"curl", "8.0"}}},
        {"empty text: nothing", "", {{"zlib", "1.0"}, {"curl", "8.0"}}},
        {"no libraries member: nothing", R"({"other": []})", {{"zlib", "1.0"}, {"curl", "8.0"}}},
    };
    for (const auto& c : cases) {
        // Each case starts from the same two entries, so no case sees what another appended.
        Credits credits;
        credits.libraries = {{"zlib", "1.0", "https://zlib.net/", "zlib license"},
                             {"curl", "8.0", "https://curl.se/", "curl"}};
        mergeCredits(credits, c.document);
        EXPECT_EQ(pairsOf(credits), c.expected) << c.what;
        // Only the case that repeats "a" gets here. Both of its entries reduce to the pair a and
        // 1, so the url alone shows which one was kept.
        if (const LicenseInfo* a = find(credits, "a")) {
            EXPECT_EQ(a->url, "first") << c.what;
        }
        // The first case offers zlib 1.0 with the url "other". Its pair would look the same after
        // a replacement, so the url is checked.
        EXPECT_EQ(credits.libraries[0].url, "https://zlib.net/") << c.what << ": existing entries are never replaced";
    }
}

TEST_F(CreditsTest, MergingTheSameDocumentTwiceChangesNothingTheSecondTime) {
    Credits credits;
    const char* document = R"({"libraries": [{"name": "x", "version": "1", "url": "u", "license": "l"}]})";
    // Starting from empty credits, the first merge appends x 1 and the second must find it there,
    // unlike a repeat within one document.
    mergeCredits(credits, document);
    mergeCredits(credits, document);
    EXPECT_EQ(pairsOf(credits), (std::vector<Pair>{{"x", "1"}}));
}

TEST_F(CreditsTest, ProcessWideCreditsAreTheCommonDocumentOnce) {
    const std::vector<Pair> common = pairsOf(parse(COMMON_LICENSES));
    // A copy of the pairs, so the comparison at the end is with the state before the merges and
    // not with the live list.
    const std::vector<Pair> before = pairsOf(getCredits());
    // (Other tests of this process may have merged more entries after these.)
    ASSERT_GE(before.size(), common.size());
    // Only the leading entries are compared, which also requires the common document to be merged
    // first. The size check above keeps the end of this range inside the list.
    EXPECT_EQ(std::vector<Pair>(before.begin(), before.begin() + common.size()), common)
        << "CURL_LICENSES adds no duplicate";
    // Without a credits argument, merging works on the process-wide credits. Two known documents
    // and one unreadable text must all leave them as they were.
    mergeCredits(CURL_LICENSES);
    mergeCredits(COMMON_LICENSES);
    mergeCredits("not JSON");
    EXPECT_EQ(pairsOf(getCredits()), before);
}

TEST_F(CreditsTest, TextWrittenAtBuildTimeIsTheSerialisedCredits) {
    // Built apart from the process-wide credits, in the order common then curl. The texts are
    // compared character by character, so another order of entries would fail.
    Credits credits;
    mergeCredits(credits, COMMON_LICENSES);
    mergeCredits(credits, CURL_LICENSES);
    const std::string expected = serializeCredits(credits);
    EXPECT_EQ(std::string(SERIALIZED_CREDITS), expected);
    // Each test runs in a process of its own under ctest; run together, an earlier one may
    // have built (and grown) the process-wide credits.
    if (!creditsBuilt()) {
        // Must come before the getCredits call at the end of this test, which builds the credits;
        // after that, the check that nothing was built could no longer hold.
        EXPECT_EQ(getSerializedCredits(), expected);
        EXPECT_FALSE(creditsBuilt()) << "handing the text over builds nothing";
    }
    EXPECT_EQ(serializeCredits(getCredits()), expected);
}

TEST_F(CreditsTest, SerializedCreditsReadBackToTheSameDocument) {
    // In this raw string the backslashes belong to the JSON: the stored name contains real quotes,
    // the version a line break and the license a tab and a non-ASCII letter. Writing them out has
    // to escape them again.
    mergeCredits(R"({"libraries": [{"name": "extra \"quoted\"", "version": "1\n2", "url": "u", "license": "ä\tb"}]})");
    // Taken after the merge, so the text has to include the extra entry and cannot be the one
    // written at build time.
    const std::string text = getSerializedCredits();

    // Read first with jsoncpp directly, so that a mistake shared by the project's own writer and
    // reader would still show.
    Json::Value root;
    std::string errors;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    ASSERT_TRUE(root.isObject());
    EXPECT_EQ(root.getMemberNames(), std::vector<std::string>{"libraries"});
    const Json::Value& libraries = root["libraries"];
    ASSERT_TRUE(libraries.isArray());
    ASSERT_EQ(libraries.size(), getCredits().libraries.size());
    EXPECT_EQ(libraries[0]["name"].asString(), "libsodium");
    // Merging appends, so the common document keeps the front: with its seven libraries, index 6
    // is its last. The entry merged above comes at the very end.
    EXPECT_EQ(libraries[static_cast<Json::ArrayIndex>(parse(COMMON_LICENSES).libraries.size() - 1)]["name"].asString(),
              "lzma SDK");
    EXPECT_EQ(libraries[libraries.size() - 1u]["name"].asString(), "extra \"quoted\"");
    for (const Json::Value& entry : libraries) {
        // jsoncpp returns member names sorted, so this list is alphabetical and says nothing about
        // their order in the text.
        EXPECT_EQ(entry.getMemberNames(), (std::vector<std::string>{"license", "name", "url", "version"}));
    }

    const Credits back = parse(text.c_str());
    // Fatal, because the loop uses one index for both lists.
    ASSERT_EQ(back.libraries.size(), getCredits().libraries.size());
    for (std::size_t i = 0; i < back.libraries.size(); ++i) {
        const LicenseInfo& a = back.libraries[i];
        const LicenseInfo& b = getCredits().libraries[i];
        // Compares all four fields in order, so entries that trade places fail as well as changed
        // text.
        EXPECT_EQ(std::tie(a.name, a.version, a.url, a.license), std::tie(b.name, b.version, b.url, b.license))
            << b.name;
    }
}

}  // namespace
