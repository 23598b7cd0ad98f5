// The JSON binding: reading rules per kind with located errors, the parse contexts, and
// writing.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "reflection/Json.h"
#include "test_types.h"

namespace testdocs {
// Binds the fields along with two extra ways in: an older-style key that is renamed, and a plain
// string in place of the object.
void Flexible::reflect(reflection::StructBuilder<Flexible>& r) {
    r.field("value", &Flexible::value);
    r.field("version", &Flexible::version);
    // Runs before the keys are matched, otherwise "ver" would be reported as unknown. The object
    // check comes first because the value may also be a string, on which isMember is not allowed.
    // If both keys are present, "ver" overwrites "version".
    r.readHook([](Json::Value& v) {
        if (v.isObject() && v.isMember("ver")) {
            v["version"] = v["ver"];
            v.removeMember("ver");
        }
    });
    // Sets value alone; version keeps what it had.
    r.fromString([](Flexible& f, const std::string& text) { f.value = text; });
}
}  // namespace testdocs

namespace {

using namespace testdocs;
using reflection::json::ParseContext;
using reflection::json::ParseRootContext;
using Errors = std::vector<std::pair<std::string, std::string>>;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Reads text into an existing object, so a test can preset members and see what survives. The
// errors come back as pairs of location and message, with "doc" as the root of each location.
template <class T>
Errors read(T& object, const std::string& text) {
    ParseRootContext context("doc");
    reflection::json::fromString(object, text, context);
    // Copied out because the context and its error set end with this function.
    return Errors(context.getErrors().begin(), context.getErrors().end());
}

// Turns expected text into a value, and fails the test if that text is itself not valid JSON.
Json::Value parse(const std::string& text) {
    ParseRootContext context("expected");
    Json::Value value = reflection::json::valueFromString(text, context);
    EXPECT_FALSE(context.hasErrors()) << text;
    return value;
}

// Writes compact text on one line. JsonCpp keeps object members sorted by key, so expected strings
// in these tests list keys alphabetically, not in the order the fields were bound.
std::string write(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// ---- Scalars ---------------------------------------------------------------------------

struct ScalarCase {
    const char* member;
    // Raw JSON, so a string value carries its own quotes.
    const char* given;
    std::string error;  // empty: read without error
    const char* stored; // the member's value written back afterwards
};

// Strings and booleans are not converted to numbers, nor numbers to booleans. Fractions are cut
// toward zero, so 5.9 gives 5 and -7.9 gives -7, but -0.5 is refused for an unsigned member
// although cutting it would give 0.
TEST(ScalarReading, appliesTheRulesOfTheMembersType) {
    const ScalarCase cases[] = {
        {"u32", "4294967295", "", "4294967295"},
        {"u32", "-1", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"u32", "4294967296", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"u32", "\"5\"", ParseContext::EXPECTED_UINT_VALUE, "0"},
        {"u32", "true", ParseContext::EXPECTED_UINT_VALUE, "0"},
        {"u32", "5.9", "", "5"},
        {"u32", "-0.5", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"u8", "255", "", "255"},
        {"u8", "256", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"u16", "65535", "", "65535"},
        {"u16", "65536", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"u64", "18446744073709551615", "", "18446744073709551615"},
        {"ui64", "18446744073709551615", "", "18446744073709551615"},
        {"ui64", "1e30", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"s8", "200", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"s8", "-128", "", "-128"},
        {"c", "-129", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"s16", "-32768", "", "-32768"},
        {"s16", "32768", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"s32", "true", ParseContext::EXPECTED_INT_VALUE, "0"},
        {"s32", "\"5\"", ParseContext::EXPECTED_INT_VALUE, "0"},
        {"s32", "-7.9", "", "-7"},
        {"s32", "2147483648", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"s64", "-9223372036854775808", "", "-9223372036854775808"},
        {"s64", "9223372036854775808", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"i64", "1e300", ParseContext::VALUE_OUT_OF_RANGE, "0"},
        {"i64", "-42", "", "-42"},
        {"flag", "true", "", "true"},
        {"flag", "1", ParseContext::EXPECTED_BOOL_VALUE, "false"},
        {"f", "1.5", "", "1.5"},
        {"f", "2", "", "2.0"},
        {"f", "false", ParseContext::EXPECTED_FLOAT_VALUE, "0.0"},
        {"d", "\"1\"", ParseContext::EXPECTED_DOUBLE_VALUE, "0.0"},
        {"d", "-0.25", "", "-0.25"},
        {"text", "\"caf\\u00e9\"", "", "\"caf\\u00e9\""},
        {"text", "5", ParseContext::EXPECTED_STRING_VALUE, "\"\""},
        {"text", "null", ParseContext::EXPECTED_STRING_VALUE, "\"\""},
        {"level", "\"hIgH\"", "", "\"High\""},
        {"level", "2", ParseContext::EXPECTED_ENUM_VALUE, "\"Low\""},
        {"level", "\"Highest\"", ParseContext::INVALID_ENUM_VALUE, "\"Low\""},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " given " + c.given);
        // Fresh for each row, so after a refused value the stored column shows the untouched
        // default.
        Scalars scalars;
        const Errors errors = read(scalars, std::string("{\"") + c.member + "\": " + c.given + "}");
        if (c.error.empty())
            EXPECT_THAT(errors, IsEmpty());
        else
            EXPECT_THAT(errors, ElementsAre(Pair(std::string("doc.") + c.member, c.error)));
        // Both sides pass through the same writer, so differences in number format or escaping
        // cannot cause a mismatch. An enumerator read as "hIgH" comes back in its declared
        // spelling, "High".
        EXPECT_EQ(write(reflection::json::serialize(scalars)[c.member]), write(parse(c.stored)));
    }
}

// Standard streams and to_string do not portably take __int128, so the digits are built by hand,
// lowest first. For a negative value each remainder is zero or negative and is negated singly,
// which avoids negating the whole value: -128 gives 8, 2, 1 and then "-128".
std::string decimal(__int128 value) {
    // The loop below would produce no digits for zero.
    if (value == 0) return "0";
    const bool negative = value < 0;
    std::string digits;
    for (; value != 0; value /= 10) digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -(value % 10) : value % 10)));
    return negative ? "-" + digits : digits;
}

// Tries the lowest and highest value of T and the first value beyond each end.
template <class T>
void expectExactLimits(const char* member) {
    // Held in 128 bits because low - 1 and high + 1 would overflow the 64-bit types.
    const __int128 low = std::numeric_limits<T>::min();
    const __int128 high = std::numeric_limits<T>::max();
    // For unsigned char these are 0, 255, -1 and 256; the flag says whether the value must be
    // accepted.
    const std::pair<__int128, bool> cases[] = {{low, true}, {high, true}, {low - 1, false}, {high + 1, false}};
    for (const auto& c : cases) {
        const std::string given = decimal(c.first);
        SCOPED_TRACE(std::string(member) + " given " + given);
        Scalars scalars;
        const Errors errors = read(scalars, std::string("{\"") + member + "\": " + given + "}");
        if (c.second) {
            EXPECT_THAT(errors, IsEmpty());
            // Compared as text, so a char member must also be written as a number and not as a
            // character.
            EXPECT_EQ(write(reflection::json::serialize(scalars)[member]), given);
        } else {
            EXPECT_THAT(errors, ElementsAre(Pair(std::string("doc.") + member, ParseContext::VALUE_OUT_OF_RANGE)));
            // A refused value is not clamped to the nearest limit; the member keeps its default of
            // 0.
            EXPECT_EQ(write(reflection::json::serialize(scalars)[member]), "0");
        }
    }
}

TEST(ScalarReading, takesEveryIntegerTypeToItsExactLimitsAndNoFurther) {
    // Whether plain char is signed depends on the platform, so its limits are taken from
    // numeric_limits, and it is a separate type from both signed char and unsigned char.
    expectExactLimits<char>("c");
    expectExactLimits<signed char>("s8");
    expectExactLimits<unsigned char>("u8");
    expectExactLimits<short>("s16");
    expectExactLimits<unsigned short>("u16");
    expectExactLimits<int>("s32");
    expectExactLimits<unsigned int>("u32");
    expectExactLimits<long long>("s64");
    expectExactLimits<unsigned long long>("u64");
    // std::int64_t may be long instead of long long, a distinct type of the same width, so both
    // spellings are tried.
    expectExactLimits<std::int64_t>("i64");
    expectExactLimits<std::uint64_t>("ui64");
}

// Numbers are refused even where an enumerator might have that value, and after any error the
// member stays at File.
TEST(EnumReading, readsTheEnumeratorNamedInAnyCase) {
    struct Case {
        const char* given;
        SourceType expected;
        std::string error;
    };
    const Case cases[] = {
        {"\"directory\"", SourceType::Directory, ""},
        {"\"LINK\"", SourceType::Link, ""},
        {"2", SourceType::File, ParseContext::EXPECTED_ENUM_VALUE},
        {"\"Folder\"", SourceType::File, ParseContext::INVALID_ENUM_VALUE},
    };
    for (const Case& c : cases) {
        SourceEntry entry;
        const Errors errors = read(entry, std::string("{\"type\": ") + c.given + "}");
        EXPECT_EQ(entry.type, c.expected) << c.given;
        if (c.error.empty())
            EXPECT_THAT(errors, IsEmpty()) << c.given;
        else
            EXPECT_THAT(errors, ElementsAre(Pair("doc.type", c.error))) << c.given;
    }
}

// ---- Structs ---------------------------------------------------------------------------

TEST(StructReading, reportsAnUnknownKeyAndStillReadsTheKnownOnes) {
    // An unknown key is an error but does not end the reading: both known fields are filled in all
    // the same.
    Downloadable d;
    EXPECT_THAT(read(d, R"({"size": 1, "zz": 2, "url": "u"})"), ElementsAre(Pair("doc.zz", ParseContext::UNKNOWN_KEY)));
    EXPECT_EQ(d.size, 1u);
    EXPECT_EQ(d.url, "u");
}

// The same key spelled identically is caught while the text is parsed, so the error sits at the
// document root and not at doc.size. Keys that differ in case get past the parser and are caught
// per field instead.
TEST(StructReading, rejectsARepeatedKeyInTheText) {
    Downloadable d;
    const Errors errors = read(d, R"({"size": 1, "size": 2})");
    // Stops the test here if there are no errors, since errors[0] is accessed next.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].first, "doc");
    EXPECT_THAT(errors[0].second, testing::HasSubstr("Duplicate key"));
}

TEST(StructReading, matchesKeysWithoutRegardToCase) {
    Downloadable d;
    EXPECT_THAT(read(d, R"({"SHA1": "abc", "URL": "u"})"), IsEmpty());
    EXPECT_EQ(d.sha1, "abc");
    EXPECT_EQ(d.url, "u");

    Renamed r;
    // Here the JSON names differ from the member names: "sha1" fills hash, and "link" is a second
    // name for target. Aliases ignore case as well.
    EXPECT_THAT(read(r, R"({"sha1": "h", "LINK": "t"})"), IsEmpty());
    EXPECT_EQ(r.hash, "h");
    EXPECT_EQ(r.target, "t");
}

TEST(StructReading, reportsAFieldGivenTwiceUnderItsName) {
    struct Case {
        const char* text;
        const char* location;
    };
    // The location uses the field's bound name, not the spelling found in the text. Three
    // spellings of sha1 still give one error, because identical errors are stored once.
    const Case cases[] = {
        {R"({"size": 1, "Size": 2})", "doc.size"},
        {R"({"sha1": "a", "SHA1": "b", "Sha1": "c"})", "doc.sha1"},
    };
    for (const Case& c : cases) {
        Downloadable d;
        EXPECT_THAT(read(d, c.text), ElementsAre(Pair(c.location, ParseContext::MULTIPLE_VALUES))) << c.text;
    }
    Renamed r;
    // A name and its alias count as the same field, so giving both is a repeat, reported under the
    // main name.
    EXPECT_THAT(read(r, R"({"target": "a", "link": "b"})"), ElementsAre(Pair("doc.target", ParseContext::MULTIPLE_VALUES)));
    // Two members, one JSON name: the derived member under "target", the base's by its alias.
    Shadowing s;
    EXPECT_THAT(read(s, R"({"target": "a", "link": "b"})"), ElementsAre(Pair("doc.target", ParseContext::MULTIPLE_VALUES)));
    // The clash is reported, yet both members still receive their values.
    EXPECT_EQ(s.ownTarget, "a");
    EXPECT_EQ(s.target, "b");
}

TEST(StructReading, keepsMembersAbsentFromTheDocument) {
    // Reading changes the members named in the document and does not reset the object first, so
    // defaults set beforehand survive.
    Downloadable d{"keep", 9, "old"};
    EXPECT_THAT(read(d, R"({"url": "new"})"), IsEmpty());
    EXPECT_EQ(d.sha1, "keep");
    EXPECT_EQ(d.size, 9u);
    EXPECT_EQ(d.url, "new");
}

TEST(StructReading, reportsAnythingButAnObject) {
    // null is refused too; it does not count as an empty object.
    for (const char* text : {"[]", "\"text\"", "3", "null"}) {
        Downloadable d;
        EXPECT_THAT(read(d, text), ElementsAre(Pair("doc", ParseContext::EXPECTED_OBJECT))) << text;
    }
    Downloadable d;
    // The location ends in a bare dot because the key that would follow it is empty.
    EXPECT_THAT(read(d, R"({"": 1})"), ElementsAre(Pair("doc.", ParseContext::EXPECTED_STRING_KEY)));
}

// Reading goes on after the parser has failed, and the result is then refused as not being an
// object, which gives two errors. Both have the same location, so Contains is used to avoid
// relying on their order.
TEST(StructReading, addsExpectedObjectAfterASyntaxError) {
    Downloadable d;
    const Errors errors = read(d, "size: 1");
    ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
    EXPECT_THAT(errors, testing::Contains(Pair("doc", ParseContext::EXPECTED_OBJECT)));
    EXPECT_THAT(errors, testing::Contains(Pair("doc", testing::HasSubstr("Syntax error"))));
}

TEST(StructReading, appliesReadHooksAndTheStringForm) {
    Flexible f;
    // Without the hook this would give an unknown key error for "ver" and leave version unset.
    EXPECT_THAT(read(f, R"({"value": "v", "ver": 3})"), IsEmpty());
    EXPECT_EQ(f.version, 3);
    Flexible s;
    // A struct without a string form reports EXPECTED_OBJECT for such a document.
    EXPECT_THAT(read(s, R"("whole")"), IsEmpty());
    EXPECT_EQ(s.value, "whole");
}

TEST(StructReading, readsAndWritesTheSuperclassFields) {
    Derived d;
    // "ID" belongs to the superclass, and its fields follow the same rule about case as the
    // struct's own.
    EXPECT_THAT(read(d, R"({"ID": "x", "count": 2, "note": "n"})"), IsEmpty());
    EXPECT_EQ(d.id, "x");
    EXPECT_EQ(d.count, 2);
    // Superclass fields are written into the same flat object, with no nesting for the base.
    EXPECT_EQ(write(reflection::json::serialize(d)), R"({"count":2,"id":"x","note":"n"})");
}

TEST(StructReading, readsANestedStructureOfItself) {
    Node root;
    // The bad name in the second child does not undo the first child or its nested one, and the
    // second element still counts toward the size.
    EXPECT_THAT(read(root, R"({"name": "a", "children": [{"name": "b", "children": [{"name": "c"}]}, {"name": 1}]})"),
                ElementsAre(Pair("doc.children[1].name", ParseContext::EXPECTED_STRING_VALUE)));
    ASSERT_EQ(root.children.size(), 2u);
    ASSERT_EQ(root.children[0].children.size(), 1u);
    EXPECT_EQ(root.children[0].children[0].name, "c");
}

TEST(StructReading, readsSelfNestingUpToTheParsersDepthLimit) {
    std::string text;
    // With the innermost empty object this makes 300 * 2 + 1 = 601 nested values, which must still
    // be accepted.
    constexpr int depth = 300;  // each level is an object and an array
    for (int i = 0; i < depth; ++i)
        text += R"({"name": "n", "children": [)";
    text += "{}";
    for (int i = 0; i < depth; ++i)
        text += "]}";
    Node root;
    EXPECT_THAT(read(root, text), IsEmpty());
    int levels = 0;
    // Follows the first child down until a node has none. The innermost {} is that node, so the
    // count equals depth.
    for (const Node* n = &root; !n->children.empty(); n = &n->children[0])
        ++levels;
    EXPECT_EQ(levels, depth);

    Node tooDeep;
    // Nesting far past the accepted depth has to end in ordinary errors, not in a stack overflow.
    const Errors errors = read(tooDeep, std::string(2000, '['));
    EXPECT_THAT(errors, testing::Contains(Pair("doc", ParseContext::EXPECTED_OBJECT)));
}

// ---- Containers and locations ---------------------------------------------------------

TEST(Locations, nameEveryLevelDownToTheFailingValue) {
    FileList list;
    const Errors errors =
        read(list, R"({"files": [{}, {}, {}, {"size": "12", "sha1": "s"}, {"size": 1, "url": 7}]})");
    // List positions start at 0 and appear in brackets after the field name, so the fourth file is
    // files[3].
    EXPECT_THAT(errors, ElementsAre(Pair("doc.files[3].size", ParseContext::EXPECTED_UINT_VALUE),
                                    Pair("doc.files[4].url", ParseContext::EXPECTED_STRING_VALUE)));
    // Elements with errors keep their place, so later indexes still match the document. The other
    // fields of a failing element are read too, as sha1 shows.
    ASSERT_EQ(list.files.size(), 5u);
    EXPECT_EQ(list.files[3].sha1, "s");

    ReleaseManifest manifest;
    // Map keys appear in brackets without quotes and unescaped, so the slash in bin/app stays as
    // it is.
    EXPECT_THAT(read(manifest, R"({"files": {"bin/app": {"type": "file", "downloads": {"raw": {"size": -1}}}}})"),
                ElementsAre(Pair("doc.files[bin/app].downloads[raw].size", ParseContext::VALUE_OUT_OF_RANGE)));
}

TEST(Locations, startAtTheRootForADocumentThatIsAMapOfLists) {
    std::map<std::string, std::vector<Downloadable>> product;
    ParseRootContext context("ProductManifest.json");
    // The top-level value need not be a struct. Here a map key and then a list index directly
    // follow the root name.
    reflection::json::fromString(product, R"({"launcher-core-v2": [{"size": 1}, {"size": true}], "jre-x64": []})", context);
    EXPECT_THAT(context.getErrors(),
                ElementsAre(Pair("ProductManifest.json[launcher-core-v2][1].size", ParseContext::EXPECTED_UINT_VALUE)));
    // An empty list still creates its map entry, and the entry with a bad element is kept.
    EXPECT_EQ(product.size(), 2u);
    EXPECT_EQ(product["launcher-core-v2"].at(0).size, 1u);
}

// Errors are held as a set of location and message pairs. Repeats collapse, but the same message
// at "doc" and at "doc.a" remains as two entries.
TEST(Locations, recordTwoIdenticalErrorsOnce) {
    ParseRootContext context("doc");
    context.storeError(ParseContext::UNKNOWN_KEY);
    context.storeError(ParseContext::UNKNOWN_KEY);
    // A child passes its errors up to the root, with its own part appended to the parent's
    // location.
    ParseContext child([] { return ".a"; }, context);
    child.storeError(ParseContext::UNKNOWN_KEY);
    child.storeError(ParseContext::UNKNOWN_KEY);
    EXPECT_THAT(context.getErrors(), ElementsAre(Pair("doc", ParseContext::UNKNOWN_KEY), Pair("doc.a", ParseContext::UNKNOWN_KEY)));
}

TEST(ParseContexts, resolveLocationsOnceAndKeepStagedErrorsApart) {
    int calls = 0;
    // The location callable runs once, in the constructor, and its result is kept; asking for the
    // full location later does not run it again.
    ParseRootContext root([&calls] {
        ++calls;
        return std::string("root");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(root.getFullLocation(), "root");
    EXPECT_EQ(calls, 1);

    // A staging context holds back errors from the contexts below it until pushToParent is called,
    // so a caller can first try a reading and then decide whether its errors count. Their
    // locations already lead back to the root: the element's is root[0].
    reflection::json::ParseStagingContext staging([] { return ""; }, root);
    ParseContext element([] { return "[0]"; }, staging);
    element.storeError(ParseContext::EXPECTED_ARRAY);
    EXPECT_TRUE(staging.hasErrors());
    EXPECT_FALSE(root.hasErrors());
    staging.pushToParent();
    EXPECT_THAT(root.getErrors(), ElementsAre(Pair("root[0]", ParseContext::EXPECTED_ARRAY)));

    ParseContext::ErrorSet own;
    // Given its own set, a context stores errors there, and the parent sees none until
    // insertAllToParent hands them over. The root then holds two: the pushed one and this one.
    ParseContext separate([] { return ".x"; }, root, own);
    separate.storeError(ParseContext::CANT_CREATE_COMPONENT);
    EXPECT_EQ(own.size(), 1u);
    separate.insertAllToParent(own);
    EXPECT_EQ(root.getErrors().size(), 2u);
}

TEST(ContainerReading, readsEveryContainerKind) {
    Containers c;
    // The repeated "b" is not an error, since tags is a set: it keeps one copy and sorts the rest.
    // A null inside a list of optionals becomes an empty element, not an error.
    EXPECT_THAT(read(c, R"({"flags": [true, false, true], "tags": ["b", "a", "b"],
                            "messages": {"k": ["v", "w"]}, "manifest": {"size": 3}, "holes": [1, null]})"),
                IsEmpty());
    EXPECT_THAT(c.flags, ElementsAre(true, false, true));
    EXPECT_THAT(c.tags, ElementsAre("a", "b"));
    EXPECT_THAT(c.messages["k"], ElementsAre("v", "w"));
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(c.manifest.has_value());
    EXPECT_EQ(c.manifest->size, 3u);
    EXPECT_THAT(c.holes, ElementsAre(std::optional<int>(1), std::nullopt));
}

TEST(ContainerReading, locatesErrorsInEveryContainerKind) {
    Containers c;
    // Covers two failures per kind: the wrong container itself, located at the field or map key,
    // and a wrong element, located at its index. For a set, that index is the position in the JSON
    // array, not in the sorted set.
    const Errors errors = read(c, R"({"flags": [true, 1], "tags": ["a", 2], "messages": {"k": "v", "m": [3]},
                                      "holes": {}, "manifest": []})");
    // Errors are expected in order of location, not in the order of the document, where tags comes
    // before holes.
    EXPECT_THAT(errors, ElementsAre(Pair("doc.flags[1]", ParseContext::EXPECTED_BOOL_VALUE),
                                    Pair("doc.holes", ParseContext::EXPECTED_ARRAY),
                                    Pair("doc.manifest", ParseContext::EXPECTED_OBJECT),
                                    Pair("doc.messages[k]", ParseContext::EXPECTED_ARRAY),
                                    Pair("doc.messages[m][0]", ParseContext::EXPECTED_STRING_VALUE),
                                    Pair("doc.tags[1]", ParseContext::EXPECTED_STRING_VALUE)));
}

// A container that is present in the document is replaced, not merged: flags shrinks from four
// elements to one, holes from three to two, and "old" disappears from tags.
TEST(ContainerReading, resizesVectorsAndReplacesSets) {
    Containers c;
    c.flags = {true, true, true, true};
    c.tags = {"old"};
    c.holes = {7, 8, 9};
    EXPECT_THAT(read(c, R"({"flags": [false], "tags": ["new"], "holes": [null, 5]})"), IsEmpty());
    EXPECT_THAT(c.flags, ElementsAre(false));
    EXPECT_THAT(c.tags, ElementsAre("new"));
    // Old elements must not show through: the first was 7 and becomes empty because the document
    // says null.
    EXPECT_THAT(c.holes, ElementsAre(std::nullopt, std::optional<int>(5)));
}

// An explicit null and a missing key differ: null clears a value that was set, while a missing key
// leaves either state alone.
TEST(OptionalReading, emptiesOnNullAndKeepsItsStateWhenAbsent) {
    struct Case {
        std::optional<std::string> before;
        const char* text;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"t", R"({"target": null})", std::nullopt},
        {"t", R"({})", "t"},
        {std::nullopt, R"({})", std::nullopt},
        {std::nullopt, R"({"target": "x"})", "x"},
    };
    for (const Case& c : cases) {
        SourceEntry entry;
        entry.target = c.before;
        EXPECT_THAT(read(entry, c.text), IsEmpty()) << c.text;
        EXPECT_EQ(entry.target, c.after) << c.text;
    }
}

// ---- Writing ---------------------------------------------------------------------------

TEST(Writing, leavesOutEmptyOptionalsAndMapsAndWritesEmptyVectors) {
    SourceEntry entry;
    // The empty optional target is left out, as is the empty downloads map, while a bool and an
    // enum are written even at their defaults.
    EXPECT_EQ(write(reflection::json::serialize(entry)), R"({"executable":false,"type":"File"})");
    FileList list;
    EXPECT_EQ(write(reflection::json::serialize(list)), R"({"files":[]})");
    EXPECT_EQ(write(reflection::json::serialize(Empty{})), "{}");
    // A value outside the declared enumerators is written as a marker string; it does not fail.
    EXPECT_EQ(write(reflection::json::serialize(static_cast<SourceType>(9))), R"("INVALID")");

    Containers c;
    // Indexing alone creates the entry. The map is then no longer empty and gets written, along
    // with its empty list.
    c.messages["empty"];
    EXPECT_EQ(write(reflection::json::serialize(c)), R"({"flags":[],"holes":[],"messages":{"empty":[]},"tags":[]})");
    c.holes = {std::nullopt, 1};
    // Inside a list an empty optional is written as null and not left out, as the elements after
    // it would otherwise move to other positions.
    EXPECT_EQ(write(reflection::json::serialize(c)["holes"]), "[null,1]");

    ReleaseManifest manifest;
    manifest.files["a"].target = "t";
    EXPECT_EQ(write(reflection::json::serialize(manifest)), R"({"files":{"a":{"executable":false,"target":"t","type":"File"}}})");
    std::map<std::string, std::optional<int>> allEmpty{{"a", std::nullopt}};
    // When every entry of a map has been left out, the result is null and not an empty object.
    EXPECT_TRUE(reflection::json::serialize(allEmpty).isNull());
}

TEST(Writing, roundTripsEveryScalarKind) {
    Scalars s;
    s.flag = true;
    s.c = -3;
    s.s8 = -128;
    s.u8 = 255;
    s.s16 = -32768;
    s.u16 = 65535;
    // Written as a subtraction because 2147483648 does not fit an int before the minus sign
    // applies; s64 below needs the same form.
    s.s32 = -2147483647 - 1;
    s.u32 = 4294967295u;
    s.s64 = -9223372036854775807LL - 1;
    s.u64 = 18446744073709551615ULL;
    s.i64 = -5;
    s.ui64 = 18446744073709551615ULL;
    // 0.5 is exact in binary, so widening the float for JSON and narrowing it again cannot change
    // it.
    s.f = 0.5f;
    s.d = 1e300;
    // Covers characters that JSON has to escape.
    s.text = "line\nbreak \"quoted\"";
    s.level = Level::Top;
    Json::Value value = reflection::json::serialize(s);
    EXPECT_EQ(value["level"].asString(), "Top");
    Scalars back;
    ParseRootContext context("doc");
    // Reads straight from the value, without going through text.
    reflection::json::deserialize(back, value, context);
    EXPECT_THAT(context.getErrors(), IsEmpty());
    // Comparing the written forms checks every bound member at once. A member missing from the
    // binding would go unnoticed here, since it would be absent from both sides.
    EXPECT_EQ(write(reflection::json::serialize(back)), write(value));
}

}  // namespace
