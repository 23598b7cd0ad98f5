/*
 * Checks how a path is parsed, edited, ordered and written, as text work that does not look at the
 * disk. A path is a root plus a list of components, and three text forms are read into that pair
 * and written back from it. A parameterised table drives the main parsing tests, and other groups
 * loop over small local tables. Many expected values are built from parts, so a parser fault
 * cannot hide on both sides of a comparison.
 */
#include "filesystem/path.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utf8.h>

namespace velmora::filesystem {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

path make(std::string root, std::vector<std::string> components) {
    return path(components.begin(), components.end(), std::move(root));
}

// Shows root and components apart in failure messages, since different paths can print alike:
// roots "C" and "/" with the component foo both have the unixy text /foo.
std::string describe(const path& p) {
    std::string out = "root=\"" + p.root + "\" components={";
    for (const auto& c : p.components) {
        out += "\"" + c + "\",";
    }
    return out + "}";
}

// ---- parsers and the three text forms -------------------------------------------------

enum class form { windows, unixy, abstract };

struct parse_case {
    form parser;
    std::string text;
    std::string root;
    std::vector<std::string> components;
    std::string unixy;
    std::string windows;
    std::string abstract;
};

// GoogleTest finds this by argument-dependent lookup and shows the input text of a failing row
// instead of raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class PathForms : public ::testing::TestWithParam<parse_case> {};

path parse(form f, const std::string& text) {
    switch (f) {
    case form::windows: return path::fromWindowsPath(text);
    case form::unixy: return path::fromUnixyPath(text);
    case form::abstract: return path::fromAbstractPath(text);
    }
    return {};
}

// Runs the three writers on the one parsed path, so a row also shows what a form loses.
// "C:foo\bar" gives root C with foo and bar; the unixy form drops the drive and is /foo/bar.
TEST_P(PathForms, ParsesIntoRootAndComponentsAndWritesAllThreeForms) {
    const parse_case& c = GetParam();
    const path p = parse(c.parser, c.text);
    EXPECT_EQ(p.root, c.root) << describe(p);
    EXPECT_EQ(p.components, c.components) << describe(p);
    EXPECT_EQ(p.toUnixyPath(), c.unixy);
    EXPECT_EQ(p.toWindowsPath(), c.windows);
    EXPECT_EQ(p.toAbstractPath(), c.abstract);
}

// The abstract form has to keep everything. The other two do not: the unixy form drops a drive
// letter, and the Windows form of the single component "a\b" reads as two.
TEST_P(PathForms, AbstractFormParsesBackToAnEqualPath) {
    const path p = parse(GetParam().parser, GetParam().text);
    const path back = path::fromAbstractPath(p.toAbstractPath());
    EXPECT_EQ(back, p) << p.toAbstractPath() << " came back as " << describe(back);
}

const std::string bs2 = "\\\\"; // the network root: two backslash characters

// Rows hold the parser, the input, the expected root and components, then the unixy, Windows and
// abstract texts. A rooted abstract text is a slash, the root, and a further slash before each
// component: root "/" with a and b gives ///a/b. Read back, the part after the first slash is the
// root, so /a/b has root a and the single component b. In Windows text two leading backslashes
// make the network root, while one backslash or two forward slashes are dropped and leave a
// relative path.
INSTANTIATE_TEST_SUITE_P(Table, PathForms, ::testing::Values(
    parse_case{form::unixy, "a//b/./c/", "", {"a", "b", "c"}, "a/b/c", "a\\b\\c", "a/b/c"},
    parse_case{form::unixy, "", "", {}, ".", ".", ""},
    parse_case{form::abstract, "", "", {}, ".", ".", ""},
    parse_case{form::windows, "", "", {}, ".", ".", ""},
    parse_case{form::unixy, "/", "/", {}, "/", "/:", "//"},
    parse_case{form::unixy, "../x/..", "", {"..", "x", ".."}, "../x/..", "..\\x\\..", "../x/.."},
    parse_case{form::unixy, "a\\b", "", {"a\\b"}, "a\\b", "a\\b", "a\\b"},
    parse_case{form::unixy, "/tmp/a b", "/", {"tmp", "a b"}, "/tmp/a b", "/:\\tmp\\a b", "///tmp/a b"},
    parse_case{form::windows, "C:foo\\bar", "C", {"foo", "bar"}, "/foo/bar", "C:\\foo\\bar", "/C/foo/bar"},
    parse_case{form::windows, "C:\\foo/bar", "C", {"foo", "bar"}, "/foo/bar", "C:\\foo\\bar", "/C/foo/bar"},
    parse_case{form::windows, "C:", "C", {}, "/", "C:", "/C"},
    parse_case{form::windows, "\\\\srv\\share\\f.txt", bs2, {"srv", "share", "f.txt"}, "/srv/share/f.txt",
               "\\\\srv\\share\\f.txt", "/\\\\/srv/share/f.txt"},
    parse_case{form::windows, "//srv/share", "", {"srv", "share"}, "srv/share", "srv\\share", "srv/share"},
    parse_case{form::windows, "\\top\\x", "", {"top", "x"}, "top/x", "top\\x", "top/x"},
    parse_case{form::abstract, "/C", "C", {}, "/", "C:", "/C"},
    parse_case{form::abstract, "/C/", "C", {}, "/", "C:", "/C"},
    parse_case{form::abstract, "///a/b", "/", {"a", "b"}, "/a/b", "/:\\a\\b", "///a/b"},
    parse_case{form::abstract, "//", "/", {}, "/", "/:", "//"},
    parse_case{form::abstract, "/", "/", {}, "/", "/:", "//"},
    parse_case{form::abstract, "/C/a/b", "C", {"a", "b"}, "/a/b", "C:\\a\\b", "/C/a/b"},
    parse_case{form::abstract, "/a/b", "a", {"b"}, "/b", "a:\\b", "/a/b"},
    parse_case{form::abstract, "a/./b", "", {"a", "b"}, "a/b", "a\\b", "a/b"}));

// The unixy round trip holds here because these roots are "" or "/"; a drive root would come back
// as "/".
TEST(PathForms, PosixPathsRoundTripThroughTheAbstractForm) {
    for (const char* text : {"/a/b", "/", "a/b", "x", "/with space/and\\backslash"}) {
        const path p = path::fromUnixyPath(text);
        EXPECT_EQ(path::fromAbstractPath(p.toAbstractPath()), p) << text;
        EXPECT_EQ(path::fromUnixyPath(p.toUnixyPath()), p) << text;
    }
}

// Wide characters are taken as UTF-16 units even where wchar_t has 32 bits, so the two surrogates
// below become one code point and four UTF-8 bytes.
TEST(PathWideText, IsReadAsUtf16) {
    EXPECT_EQ(path::fromUnixyPath(std::wstring(L"/tmp/\u00e9")), path::fromUnixyPath("/tmp/\xc3\xa9"));
    const std::wstring pair{wchar_t(0xD83D), wchar_t(0xDE00)}; // U+1F600 as a surrogate pair
    EXPECT_THAT(path::fromAbstractPath(pair).components, ElementsAre("\xF0\x9F\x98\x80"));
    EXPECT_EQ(path::fromWindowsPath(std::wstring(L"C:\\x\\y")), make("C", {"x", "y"}));
}

// A trail unit without a lead, a lead unit at the end of the text and a value above 0xFFFF must
// each throw instead of giving a damaged name.
TEST(PathWideText, RejectsInvalidUtf16WithTheLibrarysException) {
    const std::wstring lone_trail{L'a', wchar_t(0xDC00)};
    const std::wstring lone_lead{wchar_t(0xD800)};
    const std::wstring beyond_16_bits{L'/', wchar_t(0x1F600)}; // would be cut to U+F600
    for (const std::wstring& text : {lone_trail, lone_lead, beyond_16_bits}) {
        try {
            path::fromUnixyPath(text);
            ADD_FAILURE() << "no exception for text of length " << text.size();
        } catch (const utf8::exception& e) {
            EXPECT_STREQ(e.what(), "Invalid UTF-16");
        }
    }
}

// ---- joins and editing ------------------------------------------------------------------

TEST(PathJoin, RootedRightSideReplacesTheLeftPath) {
    const path base = path::fromUnixyPath("/a/b");
    EXPECT_EQ(base / path::fromUnixyPath("c/d"), make("/", {"a", "b", "c", "d"}));
    EXPECT_EQ(base / make("C", {"x"}), make("C", {"x"}));
    EXPECT_EQ(path::fromAbstractPath("/C/a") / path::fromUnixyPath("b"), make("C", {"a", "b"}));
}

// The two operators read the same text differently. For `/`, "/x" is root "/" plus x; for `/=` it
// is abstract text, so x becomes the root and no components remain. The relative text "b" is
// simply appended.
TEST(PathJoin, StringJoinsParseUnixyForSlashAndAbstractForSlashAssign) {
    const path base = path::fromUnixyPath("/a");
    EXPECT_EQ(base / std::string("b/c"), make("/", {"a", "b", "c"}));
    EXPECT_EQ(base / std::string("/x"), make("/", {"x"}));
    path in_place = base;
    in_place /= "/x";
    EXPECT_EQ(in_place, make("x", {})) << describe(in_place);
    in_place = base;
    in_place /= "b";
    EXPECT_EQ(in_place, make("/", {"a", "b"}));
}

// The parent of /a is /, and the parent of / is the empty path, so a loop that climbs by parents
// can stop on empty.
TEST(PathEditing, ParentPathKeepsTheRootUntilNothingIsLeft) {
    EXPECT_EQ(path::fromUnixyPath("/a").parent_path(), make("/", {}));
    EXPECT_TRUE(path::fromUnixyPath("/").parent_path().empty());
    EXPECT_TRUE(path::fromUnixyPath("a").parent_path().empty());
    EXPECT_EQ(path::fromAbstractPath("/C/a/b").parent_path(), make("C", {"a"}));
}

// With n=0 the path stays rooted; with n=2 the root goes along with a and b and leaves the
// relative c. A count at or beyond the three components gives the empty path.
TEST(PathEditing, EraseFirstNLeavesARelativeRest) {
    struct { std::size_t n; path expected; } cases[] = {
        {0, make("/", {"a", "b", "c"})},
        {2, make("", {"c"})},
        {3, path()},
        {5, path()},
    };
    for (const auto& c : cases) {
        path p = path::fromUnixyPath("/a/b/c");
        p.erase_first_n(c.n);
        EXPECT_EQ(p, c.expected) << "n=" << c.n << ": " << describe(p);
    }
}

TEST(PathEditing, StemAndExtensionSplitAtTheLastDotNotAtALeadingOne) {
    struct { path p; const char* stem; const char* extension; } cases[] = {
        {path::fromUnixyPath("dir/archive"), "archive", ""},
        {path::fromUnixyPath(".hidden"), ".hidden", ""},
        {path::fromUnixyPath("/home/.profile"), ".profile", ""},
        {path::fromUnixyPath("a.tar.gz"), "a.tar", ".gz"},
        {path::fromUnixyPath("x."), "x", "."},
        {path::fromAbstractPath("/disk.img"), "disk", ".img"}, // no components: the root text
        {path(), "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.p.stem(), c.stem) << describe(c.p);
        EXPECT_EQ(c.p.extension(), c.extension) << describe(c.p);
    }
}

// A ".." cancels the nearest ordinary component before it. In a, .., .. the first removes a and
// the second finds nothing, so it stays; under a root it is dropped instead. A ".." that was kept
// is not cancelled by a later one.
TEST(PathEditing, LexicallyNormalFoldsDotDotButNeverAboveARoot) {
    struct { path in; path expected; } cases[] = {
        {make("", {"a", "b", "..", "c"}), make("", {"a", "c"})},
        {make("", {"a", "..", ".."}), make("", {".."})},
        {make("", {"..", "a"}), make("", {"..", "a"})},
        {make("", {"..", "..", "a", ".."}), make("", {"..", ".."})},
        {make("/", {"..", "a"}), make("/", {"a"})},
        {make("/", {"a", "..", "..", "b"}), make("/", {"b"})},
        {make("", {"a", ".", "b", "."}), make("", {"a", "b"})},
        {make("C", {"..", "..", "x", "y", ".."}), make("C", {"x"})},
        {make("/", {}), make("/", {})},
    };
    for (const auto& c : cases) {
        const path out = c.in.lexically_normal();
        EXPECT_EQ(out, c.expected) << describe(c.in) << " gave " << describe(out);
    }
}

// ---- orderings --------------------------------------------------------------------------

TEST(PathOrdering, CompareGoesRootFirstThenComponentsAsBytes) {
    struct { path a; path b; int expected; } cases[] = {
        {path::fromUnixyPath("/a"), path::fromUnixyPath("/a/b"), -1},
        {path::fromUnixyPath("z/z"), path::fromUnixyPath("/a"), -1}, // empty root first
        {path::fromUnixyPath("/b"), path::fromUnixyPath("/a/z"), 1},
        {path::fromUnixyPath("/a/b"), path::fromUnixyPath("/a/b"), 0},
        {path::fromUnixyPath("/ab"), path::fromUnixyPath("/a"), 1},  // prefix first
        {path::fromUnixyPath("/\xff"), path::fromUnixyPath("/a"), 1}, // bytes are unsigned
        {make("C", {"a"}), make("D", {}), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.compare(c.b), c.expected) << describe(c.a) << " vs " << describe(c.b);
        // The swapped call must give the exact opposite, so a comparison that is right in one
        // direction alone fails.
        EXPECT_EQ(c.b.compare(c.a), -c.expected) << describe(c.b) << " vs " << describe(c.a);
        EXPECT_EQ(c.a < c.b, c.expected < 0);
        EXPECT_EQ(c.a == c.b, c.expected == 0);
    }
}

// Sorting a shuffled list must give `expected`, and every pair must agree with it.
template <class Less>
void expect_order(const std::vector<path>& expected, Less less) {
    // Comparing neighbours would not show a comparator that contradicts itself further apart, so a
    // list of ten paths is tried as 45 pairs, in both directions. std::sort relies on such a
    // strict ordering.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FALSE(less(expected[i], expected[i])) << describe(expected[i]);
        for (std::size_t j = i + 1; j < expected.size(); ++j) {
            EXPECT_TRUE(less(expected[i], expected[j])) << describe(expected[i]) << " before " << describe(expected[j]);
            EXPECT_FALSE(less(expected[j], expected[i])) << describe(expected[j]) << " after " << describe(expected[i]);
        }
    }
    std::vector<path> sorted(expected.rbegin(), expected.rend());
    std::sort(sorted.begin(), sorted.end(), less);
    EXPECT_EQ(sorted, expected);
}

// The component count decides first, so /z precedes the pairs. Equal counts are compared from the
// last component backwards: b/a comes before a/b because a < b, and /a/b/c before /a/bc/c because
// c ties and b < bc. The root counts when the components are equal.
TEST(PathOrdering, FastPathCompareCountsComponentsThenComparesFromTheLast) {
    expect_order({path::fromUnixyPath("/z"),
                  path::fromUnixyPath("b/a"),          // last components decide: a < b < z
                  path::fromUnixyPath("a/b"),
                  path::fromUnixyPath("x/z"),          // fewer components than /a/b/c
                  path::fromUnixyPath("z/a/b"),
                  path::fromUnixyPath("/a/b/c"),
                  path::fromUnixyPath("/a/bc/c"),      // b is a prefix of bc
                  path::fromUnixyPath("/b/a/d"),
                  make("", {"q", "r", "s", "t"}),
                  make("/", {"q", "r", "s", "t"})},    // equal components: roots decide
                 fast_path_compare{});
}

// Longest first suits removal, where contents go before their folder; shortest first suits
// creation. Ties rise in both, /a/b/c before /a/b/d, so neither order is the other one reversed.
TEST(PathOrdering, LongestAndShortestFirstPutChildrenAndParentsFirst) {
    const std::vector<path> longest{path::fromUnixyPath("/a/b/c"), path::fromUnixyPath("/a/b/d"),
                                    path::fromUnixyPath("/a/b"), path::fromUnixyPath("/b/a"),
                                    path::fromUnixyPath("/a")};
    expect_order(longest, longest_path_first{});
    const std::vector<path> shortest{path::fromUnixyPath("/a"), path::fromUnixyPath("/a/b"),
                                     path::fromUnixyPath("/b/a"), path::fromUnixyPath("/a/b/c"),
                                     path::fromUnixyPath("/a/b/d")};
    expect_order(shortest, shortest_path_first{});
}

// Quoting depends on a space alone, so a tab is written bare. The empty path prints as a dot, like
// its unixy form.
TEST(PathOutput, QuotesTextWithASpaceOnly) {
    struct { const char* text; const char* written; } cases[] = {
        {"/tmp/a b", "'/tmp/a b'"},
        {"/tmp/ab", "/tmp/ab"},
        {"/tmp/a\tb", "/tmp/a\tb"},
        {"", "."},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        os << path::fromUnixyPath(c.text);
        EXPECT_EQ(os.str(), c.written);
    }
}

} // namespace
} // namespace velmora::filesystem
