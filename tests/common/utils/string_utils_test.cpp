/*
 * Checks the string helpers against fixed inputs with known results: case-insensitive ordering,
 * equality and hashing, case mapping, trimming, splitting, conversion between UTF-16 and UTF-8,
 * random identifiers and path prefixes. Several tests loop over a local table with EXPECT macros,
 * so a wrong row is reported and the remaining rows still run. The ordering, equality and hash
 * functors are also placed in standard containers, which depend on their rules. The tests share no
 * variables, so their order does not matter.
 */
#include "utils/StringUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "filesystem/path.h"

namespace {

using velmora::filesystem::path;

TEST(CaseInsensitiveLess, OrdersBytesAfterLoweringWithPrefixFirst) {
    struct Case {
        std::string a, b;
        bool less;
    };
    // Several pairs appear in both directions, because an ordering must never answer true both
    // ways, and must answer false both ways for equal texts such as "Key" and "kEY". In the last
    // row 0xC3 and 0xE3 differ by 0x20, just as 'A' and 'a' do, so a fold that went beyond ASCII
    // could make them equal.
    const std::vector<Case> cases = {
        {"abc", "ABD", true},  {"ABD", "abc", false}, {"ab", "AB c", true},
        {"AB c", "ab", false}, {"Key", "kEY", false}, {"kEY", "Key", false},
        {"", "a", true},       {"a", "", false},      {"Z", "a", false},  // 'z' > 'a' once lowered
        {"_", "a", true},      {"[", "a", true},  // '[' (0x5B) < 'a' but > 'A': case folding decides
        {"a\xC3", "a\xE3", true},  // high bytes compare unsigned and keep their case
    };
    const util::CaseInsensitiveLess less;
    for (const auto& c : cases) {
        EXPECT_EQ(less(c.a, c.b), c.less) << '"' << c.a << "\" < \"" << c.b << '"';
    }
}

TEST(CaseInsensitiveLess, MakesKeysThatDifferOnlyInCaseOneKey) {
    std::map<std::string, int, util::CaseInsensitiveLess> names;
    names["fileName"] = 1;
    // Finds the entry made by the line above and overwrites its value; the stored key keeps its
    // first spelling, "fileName".
    names["FILENAME"] = 2;
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->second, 2);
    // A string_view does not convert implicitly to std::string, so this lookup compiles only while
    // the comparator is transparent.
    EXPECT_NE(names.find(std::string_view("filename")), names.end());
}

TEST(CompareNoCase, IsEqualityOfSameLengthTextsIgnoringAsciiCase) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // '@' and '`' (0x40, 0x60) as well as '[' and '{' (0x5B, 0x7B) are 0x20 apart like a letter's
    // two cases. Folding by setting that bit without a range check would make them equal.
    const std::vector<Case> cases = {
        {"Rb", "rB", true},  {"a", "ab", false}, {"", "", true},        {"abc", "abd", false},
        {"\xC3\xA4", "\xC3\x84", false},  // only ASCII letters fold
        {"@", "`", false},   {"[", "{", false},  // neighbours of the letter ranges do not fold
    };
    const util::CaseInsensitiveCompare compare;
    for (const auto& c : cases) {
        // The function and the functor run through the same rows, so they cannot come to disagree
        // on one of these inputs.
        EXPECT_EQ(util::compareNoCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(compare(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(CaseInsensitiveHash, AgreesWithTheCaseInsensitiveEquality) {
    std::unordered_set<std::string, util::CaseInsensitiveHash, util::CaseInsensitiveCompare> set;
    set.insert("Windows");
    set.insert("WINDOWS");
    set.insert("windows");
    EXPECT_EQ(set.size(), 1u);
    // Equal keys must have equal hashes, or a hash set may keep both. Comparing the hashes
    // directly checks this whatever the bucket layout.
    EXPECT_EQ(util::CaseInsensitiveHash{}("MixedCase"), util::CaseInsensitiveHash{}("mIXEDcASE"));
}

TEST(CaseMapping, ChangesOnlyAsciiLettersForEveryByteValue) {
    std::string all;
    // The counter is an int because a char could not reach 256. The text starts with a zero byte,
    // so the size checks below also catch a mapping that stops there.
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    const std::string lower = util::toLower(all);
    const std::string upper = util::toUpper(all);
    ASSERT_EQ(lower.size(), 256u);
    ASSERT_EQ(upper.size(), 256u);
    for (int c = 0; c < 256; ++c) {
        const int expectedLower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        const int expectedUpper = (c >= 'a' && c <= 'z') ? c - 32 : c;
        // Without the cast, a platform with signed char would read byte 200 as -56 and miss the
        // expected value.
        EXPECT_EQ(static_cast<unsigned char>(lower[c]), expectedLower) << "byte " << c;
        EXPECT_EQ(static_cast<unsigned char>(upper[c]), expectedUpper) << "byte " << c;
    }
}

TEST(StartsWith, ComparesTheLeadingBytes) {
    EXPECT_TRUE(util::startsWith("--workDir", "--"));
    EXPECT_TRUE(util::startsWith("abc", ""));
    EXPECT_TRUE(util::startsWith("", ""));
    EXPECT_TRUE(util::startsWith("abc", "abc"));
    // A prefix longer than the text gives false and must not cause a read past its end.
    EXPECT_FALSE(util::startsWith("ab", "abc"));
    EXPECT_FALSE(util::startsWith("Abc", "abc"));
}

TEST(Trim, RemovesLeadingAndTrailingWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b \t", "a b"}, {" \t\r\n\v\f", ""}, {"", ""}, {"x", "x"},
        {"\na\n", "a"},      {"a  b", "a  b"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(util::trim(in), out) << "input \"" << in << '"';
    }
}

TEST(SplitQuotedStrings, SplitsAtSingleSpacesOutsideQuotes) {
    using Pieces = std::vector<std::string>;
    // Quotes stay in the pieces and only switch splitting off and on, even in mid-word. Each space
    // outside quotes separates two pieces, so "a  b" with two spaces gives three, the middle one
    // empty, and an empty input gives one empty piece. An unclosed quote holds to the end.
    const std::vector<std::pair<std::string, Pieces>> cases = {
        {"run \"my file\" now", {"run", "\"my file\"", "now"}},
        {"", {""}},
        {"a  b", {"a", "", "b"}},
        {"a ", {"a", ""}},
        {" a", {"", "a"}},
        {"\"unclosed quote here", {"\"unclosed quote here"}},
        {"x\"a b\"y z", {"x\"a b\"y", "z"}},
        {"tab\tstays", {"tab\tstays"}},
    };
    for (const auto& [in, pieces] : cases) {
        EXPECT_EQ(util::splitQuotedStrings(in), pieces) << "input '" << in << "'";
    }
}

TEST(NarrowWiden, ConvertBetweenUtf16AndUtf8) {
    // Each wchar_t holds one UTF-16 unit, even where the type is wider. The last two units are a
    // surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8. Widening must
    // give the pair back, not one unit.
    const std::wstring wide = {L'a', 0x00E4, 0x20AC, 0xD83D, 0xDE00};  // a, ä, €, U+1F600
    const std::string utf8 = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(util::narrow(wide), utf8);
    EXPECT_EQ(util::widen(utf8), wide);
    EXPECT_EQ(util::narrow(L""), "");
    EXPECT_EQ(util::widen(""), L"");
}

TEST(NarrowWiden, ConvertMalformedInputAsFarAsItGoes) {
    // A lone lead surrogate, also at the very end, is written as its own code point.
    EXPECT_EQ(util::narrow(std::wstring{0xD83D, L'x'}), "\xED\xA0\xBDx");
    EXPECT_EQ(util::narrow(std::wstring{L'x', 0xD83D}), "x\xED\xA0\xBD");
    // A sequence cut off by the end is dropped, what came before it is kept.
    EXPECT_EQ(util::widen("ok\xE2\x82"), L"ok");
    // 0xF0 announces four bytes but is the only one, so nothing is left to convert.
    EXPECT_EQ(util::widen("\xF0"), L"");
    // A stray continuation byte becomes one unit of its own.
    EXPECT_EQ(util::widen("\x80" "a"), (std::wstring{0x80, L'a'}));
}

TEST(RandomIdentifiers, AreLowerCaseHexOfTheAskedLength) {
    // Each byte gives two digits, so 3 asks for 6 characters; 0 must give an empty text.
    for (std::size_t n : {0u, 1u, 3u, 16u}) {
        const std::string hex = util::generateHex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        for (char c : hex) {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)))
                << "'" << c << "' in " << hex;
        }
    }
    const std::string id = util::createHexId();
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_NE(id, util::createHexId());
}

TEST(RandomIdentifiers, CoverSmallAndLargeByteValues) {
    // Each byte is written with two digits, a leading zero below 16.
    std::set<int> seen;
    // Stops early once all 256 values were seen. With evenly spread bytes, 2000 draws miss a given
    // value with a chance of (255/256)^2000, about 0.04 %, so the bound of 200 leaves ample room
    // for luck.
    for (int i = 0; i < 2000 && seen.size() < 256; ++i) seen.insert(util::randomByte());
    EXPECT_GT(seen.size(), 200u);
    EXPECT_TRUE(seen.count(0) || seen.count(1) || seen.count(2) || seen.count(3));
}

TEST(PathHasPrefix, ComparesLeadingComponentsAndIgnoresRoots) {
    struct Case {
        path p, prefix;
        bool expected;
    };
    // Whole components are compared, so "/ab/c" does not begin with "/a" although its text does.
    // Case counts, a drive or leading slash does not, and an empty prefix matches.
    const std::vector<Case> cases = {
        {path::fromUnixyPath("/a/b"), path::fromUnixyPath("/a"), true},
        {path::fromUnixyPath("/a"), path::fromUnixyPath("/a/b"), false},
        {path::fromWindowsPath("C:\\a\\b"), path::fromUnixyPath("/a"), true},
        {path::fromUnixyPath("a/b"), path::fromUnixyPath("/a/b"), true},
        {path::fromUnixyPath("/ab/c"), path::fromUnixyPath("/a"), false},
        {path::fromUnixyPath("/A/b"), path::fromUnixyPath("/a"), false},
        {path::fromUnixyPath("/a/b"), path(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::pathHasPrefix(c.p, c.prefix), c.expected)
            << c.p.toAbstractPath() << " with prefix " << c.prefix.toAbstractPath();
    }
}

}  // namespace
