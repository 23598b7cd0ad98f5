// Every file of JSONTestSuite through the text reader: what must be rejected is, what must be
// accepted is, and nothing (100000 nested arrays included) brings the process down.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reflection/Json.h"

namespace {

using reflection::json::ParseRootContext;
using reflection::json::valueFromString;

// The name doubles as the document name of the parse context and as the text the expected lists
// are compared with.
struct SuiteFile {
    std::string name;
    std::string bytes;
};

// Reads the whole file for each name that starts with the prefix. The directory order is
// unspecified, so callers must not rely on it, and a missing directory throws out of the
// iterator's constructor, which fails the test.
std::vector<SuiteFile> suiteFiles(char prefix) {
    std::vector<SuiteFile> files;
    for (const auto& entry : std::filesystem::directory_iterator(VELMORA_TEST_DATA "/json/test_parsing")) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name[0] != prefix)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Built from an iterator pair, so embedded zero bytes stay part of the text instead of
        // ending it.
        files.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
    }
    return files;
}

// Returns the names of the files whose parse outcome (error or not) is `rejected`.
std::vector<std::string> filesParsedAs(const std::vector<SuiteFile>& files, bool rejected) {
    std::vector<std::string> names;
    for (const SuiteFile& file : files) {
        // Errors collect in the context, so each file needs its own; a shared one would count an
        // earlier file's error against later files.
        ParseRootContext context(file.name);
        valueFromString(file.bytes, context);
        if (context.hasErrors() == rejected)
            names.push_back(file.name);
    }
    return names;
}

TEST(JsonTestSuite, reportsEveryFileThatIsNotJsonAsAnError) {
    const auto files = suiteFiles('n');
    // Without this check an empty directory would pass, since no files also means no wrongly
    // accepted files.
    ASSERT_GT(files.size(), 100u) << "test data missing";
    EXPECT_THAT(filesParsedAs(files, false), testing::IsEmpty()) << "accepted although not JSON";
}

TEST(JsonTestSuite, acceptsEveryValidFileExceptThoseRepeatingAKey) {
    const auto files = suiteFiles('y');
    ASSERT_GT(files.size(), 50u) << "test data missing";
    EXPECT_THAT(filesParsedAs(files, true),
                testing::UnorderedElementsAre("y_object_duplicated_key.json", "y_object_duplicated_key_and_value.json"));
}

TEST(JsonTestSuite, reportsTheRepeatedKeyWithTheReadersMessage) {
    ParseRootContext context("doc");
    valueFromString(R"({"a":"b","a":"c"})", context);
    ASSERT_EQ(context.getErrors().size(), 1u);
    EXPECT_EQ(context.getErrors().begin()->first, "doc");
    EXPECT_THAT(context.getErrors().begin()->second, testing::HasSubstr("Duplicate key: 'a'"));
}

// Texts jsoncpp lets through even in its strictest mode.
TEST(JsonTestSuite, rejectsWhatOnlyTheLenientReaderWouldTake) {
    // Covers comments, a byte order mark, non-ASCII text outside a string, malformed numbers and a
    // raw control character inside a string.
    for (const char* text : {"{\"a\":1,/*x*/\"b\":2}", "{\"a\":1 // x\n}", "[1,/**/2]", "\xEF\xBB\xBF{}",
                             "{\"a\":\xC3\xA9}", "+1", "01", "2.", ".5", "[\"\x01\"]"}) {
        ParseRootContext context("doc");
        valueFromString(text, context);
        EXPECT_TRUE(context.hasErrors()) << "accepted: " << text;
    }
    ParseRootContext context("doc");
    valueFromString("{\"a/b\":\"\xC3\xA9 // not a comment\"}", context);
    EXPECT_FALSE(context.hasErrors()) << "a slash or a non-ASCII character inside a string is JSON";
}

TEST(JsonTestSuite, returnsCleanlyForImplementationDefinedFiles) {
    const auto files = suiteFiles('i');
    ASSERT_GT(files.size(), 10u) << "test data missing";
    for (const SuiteFile& file : files) {
        // Either outcome is allowed here, so nothing is checked after the call; the loop fails
        // only if a parse throws or ends the process.
        ParseRootContext context(file.name);
        valueFromString(file.bytes, context);
    }
}

TEST(JsonTestSuite, rejectsNestingBeyondTheLimitWithoutExhaustingTheStack) {
    // A reader that recursed once per bracket would need a million nested calls for the last
    // depth; reaching the checks below shows that it returned.
    for (std::size_t depth : {1001u, 100000u, 1000000u}) {
        ParseRootContext context("deep");
        const Json::Value value = valueFromString(std::string(depth, '['), context);
        EXPECT_TRUE(context.hasErrors()) << depth;
        EXPECT_TRUE(value.isNull()) << depth;
    }
    ParseRootContext context("shallow");
    valueFromString(std::string(500, '[') + std::string(500, ']'), context);
    EXPECT_FALSE(context.hasErrors()) << "500 levels are within the limit";
}

}  // namespace
