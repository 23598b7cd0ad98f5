// The plan between an installed and a wanted release, as a table of (installed, wanted)
// pairs and the operations and downloads each must give, in order.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ferry/UpdateSolution.h"
#include "release_builder.h"

namespace ferry {
namespace {

using velmora::filesystem::path;
using test::ReleaseBuilder;

// Each case builds two releases, passes both to computeUpdateSolution and turns the resulting
// operations and downloads into text lines, so a mismatch shows up as a readable difference
// between two lists. The hashes are forty equal digits, the length of a SHA-1 in hex, and differ
// in their first digit because show prints only that one. A further constant would need a first
// digit of its own, or two contents would look the same in the lists.
const std::string S1(40, '1');
const std::string S2(40, '2');
const std::string S3(40, '3');

// A line holds only the fields chosen for its kind. What is left out, such as the size of a Mkdir
// or the permissions of a Mklink, can change without failing a case. The switch has no default, so
// a kind it does not list falls through to the "?" at the end.
std::string show(const update_operation& op) {
    // Nothing is printed for a file that is not executable, so a missing " +x" in an expected line
    // is a check too: "x 1 5" says that the copy must not be executable.
    const std::string exec = op.permissions == permissions::executable ? " +x" : "";
    switch (op.kind) {
    case operation_kind::CopyFile:
        return "CopyFile " + op.first_path.toUnixyPath() + " -> " + op.second_path.toUnixyPath() + exec + " " +
               op.sha1.substr(0, 1) + " " + std::to_string(op.size);
    // The size is that of the decoded content, not of the download: in the LZMA case 40 bytes are
    // fetched, yet both Decompress lines end in 100.
    case operation_kind::Decompress:
        return "Decompress " + op.first_path.toUnixyPath() + " -> " + op.second_path.toUnixyPath() + exec + " " +
               op.sha1.substr(0, 1) + " " + std::to_string(op.size);
    // The size is that of the installed file being removed, and 0 for a link, as in "DeleteFile l
    // 0".
    case operation_kind::DeleteFile:
        return "DeleteFile " + op.second_path.toUnixyPath() + " " + std::to_string(op.size);
    // The paths have other roles here than in a copy: first_path is the link to be made and
    // second_path is what it points at, so link("l", "new") gives "Mklink l -> new 4096". The
    // kinds that touch a single path keep it in second_path.
    case operation_kind::Mklink:
        return "Mklink " + op.first_path.toUnixyPath() + " -> " + op.second_path.toUnixyPath() + " " +
               std::to_string(op.size);
    case operation_kind::Mkdir:
        return "Mkdir " + op.second_path.toUnixyPath();
    case operation_kind::Rmdir:
        return "Rmdir " + op.second_path.toUnixyPath();
    case operation_kind::SetPermissions:
        return "SetPermissions " + op.second_path.toUnixyPath() + exec;
    }
    return "?";
}

// Both hashes are printed because they differ for a compressed source: source_sha1 belongs to the
// bytes fetched and sha1 to the content wanted. In the LZMA case the URL and the source hash are
// S2, while the target file is still named after the content, /dl/ plus S1, which is where the
// Decompress operations look for it.
std::string show(const download_operation& d) {
    const char* kind = d.compression == CompressionType::Lzma ? "lzma" : d.compression == CompressionType::Raw ? "raw" : "other";
    return std::string(kind) + " " + d.url + " (" + std::to_string(d.size) + ") " + d.source_sha1.substr(0, 1) +
           " -> " + d.target.toUnixyPath() + " as " + d.sha1.substr(0, 1);
}

// One row of the table. The members are filled by position, so their order is part of how every
// row is written.
struct SolutionCase {
    const char* name;
    ReleaseBuilder installed;
    ReleaseBuilder wanted;
    std::vector<std::string> operations;
    std::vector<std::string> downloads;
    // It stands last with a default so that rows with a valid plan can leave it out; the invalid
    // ones spell out two empty lists and then false.
    bool valid = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SolutionCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const SolutionCase& c, std::ostream* os) { *os << c.name; }

class UpdateSolution : public ::testing::TestWithParam<SolutionCase> {};

// The checks are EXPECT and not ASSERT, so a wrong valid flag does not hide the differences in the
// lists. An invalid solution goes through the same comparisons and must therefore have no
// operations and no downloads.
TEST_P(UpdateSolution, givesTheOperationsAndDownloadsInOrder) {
    const SolutionCase& c = GetParam();
    // The download folder given here comes back as the front of each staged file's path, which is
    // why the expected lines hold "/dl/" followed by a hash.
    const update_solution solution = computeUpdateSolution(path::fromUnixyPath("/dl"), c.installed.r, c.wanted.r);
    EXPECT_EQ(solution.valid, c.valid);
    std::vector<std::string> operations, downloads;
    for (const auto& op : solution.operations) operations.push_back(show(op));
    for (const auto& d : solution.downloads) downloads.push_back(show(d));
    // Comparing whole vectors checks the order and the number of entries as well as their text, so
    // a doubled download or a swapped pair of operations fails.
    EXPECT_EQ(operations, c.operations);
    EXPECT_EQ(downloads, c.downloads);
}

// A fresh builder for each use, as the start of a call chain; called alone it stands for a release
// with no entries.
ReleaseBuilder empty() { return ReleaseBuilder(); }

// The groups run in the order deletions, Rmdir, Mkdir, copies, links, permissions, because each
// clears the way for the next: x must be gone before it can become a folder, and a folder must
// exist before a file is put in it. Within the Rmdir group depth decides first: a/b/c, then a/b
// and y/q, then y. There a itself stays, since the wanted release still has a/p. Two files sharing
// a content give one download but two copies.
INSTANTIATE_TEST_SUITE_P(
    ReleasePairs, UpdateSolution,
    ::testing::Values(
        SolutionCase{"identical releases change nothing",
                     empty().file("a/x", S1).link("l", "a/x").dir("d"),
                     empty().file("a/x", S1).link("l", "a/x").dir("d"),
                     {},
                     {}},
        SolutionCase{"a file whose only change is the executable bit gets its permissions set",
                     empty().file("run", S1),
                     empty().file("run", S1, true),
                     {"SetPermissions run +x"},
                     {}},
        SolutionCase{"one content at two paths is downloaded once and copied to both",
                     empty(),
                     empty().file("a/x", S1, false, 5).file("b/y", S1, true, 5),
                     {"Mkdir a", "Mkdir b", "CopyFile /dl/" + S1 + " -> a/x 1 5",
                      "CopyFile /dl/" + S1 + " -> b/y +x 1 5"},
                     {"raw https://h/" + S1 + " (5) 1 -> /dl/" + S1 + " as 1"}},
        SolutionCase{"a content whose smallest source is LZMA is decompressed at every path",
                     empty(),
                     empty()
                         .file("x", S1, false, 100)
                         .file("y", S1, false, 100)
                         .source(S1, CompressionType::Raw, 100, S1)
                         .source(S1, CompressionType::Lzma, 40, S2),
                     {"Decompress /dl/" + S1 + " -> x 1 100", "Decompress /dl/" + S1 + " -> y 1 100"},
                     {"lzma https://h/" + S2 + " (40) 2 -> /dl/" + S1 + " as 1"}},
        SolutionCase{"an installed file that could not be hashed is replaced",
                     empty().file("x", "", false, 9),
                     empty().file("x", S1, false, 5),
                     {"CopyFile /dl/" + S1 + " -> x 1 5"},
                     {"raw https://h/" + S1 + " (5) 1 -> /dl/" + S1 + " as 1"}},
        SolutionCase{"a file whose content changed is replaced where it stands, never deleted first",
                     empty().file("x", S1, false, 3).file("y", S3, false, 2),
                     empty().file("x", S2, true, 4).file("y", S1, false, 3),
                     {"CopyFile /dl/" + S2 + " -> x +x 2 4", "CopyFile /dl/" + S1 + " -> y 1 3"},
                     {"raw https://h/" + S2 + " (4) 2 -> /dl/" + S2 + " as 2",
                      "raw https://h/" + S1 + " (3) 1 -> /dl/" + S1 + " as 1"}},
        SolutionCase{"directories are removed deepest first",
                     empty().dir("a/b/c"),
                     empty(),
                     {"Rmdir a/b/c", "Rmdir a/b", "Rmdir a"},
                     {}},
        SolutionCase{"directories are created shallowest first",
                     empty(),
                     empty().dir("a/b/c"),
                     {"Mkdir a", "Mkdir a/b", "Mkdir a/b/c"},
                     {}},
        SolutionCase{"a link whose target changed is deleted and made again",
                     empty().link("l", "old"),
                     empty().link("l", "new"),
                     {"DeleteFile l 0", "Mklink l -> new 4096"},
                     {}},
        SolutionCase{"a file that becomes a directory is deleted before the directory is made",
                     empty().file("x", S1, false, 3),
                     empty().file("x/y", S2, false, 4),
                     {"DeleteFile x 3", "Mkdir x", "CopyFile /dl/" + S2 + " -> x/y 2 4"},
                     {"raw https://h/" + S2 + " (4) 2 -> /dl/" + S2 + " as 2"}},
        SolutionCase{"a directory that becomes a file is emptied and removed before the copy",
                     empty().file("x/y", S2, false, 4),
                     empty().file("x", S1, false, 3),
                     {"DeleteFile x/y 4", "Rmdir x", "CopyFile /dl/" + S1 + " -> x 1 3"},
                     {"raw https://h/" + S1 + " (3) 1 -> /dl/" + S1 + " as 1"}},
        SolutionCase{"every kind comes in its group's order",
                     empty().file("old", S1, false, 1).link("oldlink", "old").dir("gone").file("keep", S3),
                     empty().file("new/f", S2, false, 2).link("newlink", "new/f").file("keep", S3, true),
                     {"DeleteFile old 1", "DeleteFile oldlink 0", "Rmdir gone", "Mkdir new",
                      "CopyFile /dl/" + S2 + " -> new/f 2 2", "Mklink newlink -> new/f 4096",
                      "SetPermissions keep +x"},
                     {"raw https://h/" + S2 + " (2) 2 -> /dl/" + S2 + " as 2"}},
        // The releases' maps hold fewer components first ("z" before "a/y"); every group
        // must come in the paths' own order instead, and directories by depth, then by path.
        SolutionCase{"each group follows the paths' own order, not the order the release keeps",
                     empty()
                         .file("z", S1, false, 1)
                         .file("a/y", S3, false, 2)
                         .link("zl", "z")
                         .link("a/l", "y")
                         .file("zp", S3)
                         .file("a/p", S3)
                         .dir("y/q")
                         .dir("a/b/c"),
                     empty()
                         .file("z", S2, false, 3)
                         .file("m/n", S1, false, 4)
                         .link("zk", "z")
                         .link("m/k", "n")
                         .file("zp", S3, true)
                         .file("a/p", S3, true),
                     {"DeleteFile a/y 2", "DeleteFile a/l 0", "DeleteFile zl 0", "Rmdir a/b/c",
                      "Rmdir a/b", "Rmdir y/q", "Rmdir y", "Mkdir m", "CopyFile /dl/" + S1 + " -> m/n 1 4",
                      "CopyFile /dl/" + S2 + " -> z 2 3", "Mklink m/k -> n 4096", "Mklink zk -> z 4096",
                      "SetPermissions a/p +x", "SetPermissions zp +x"},
                     {"raw https://h/" + S1 + " (4) 1 -> /dl/" + S1 + " as 1",
                      "raw https://h/" + S2 + " (3) 2 -> /dl/" + S2 + " as 2"}},
        SolutionCase{"a file that only moved is deleted and downloaded again, never copied from its old place",
                     empty().file("old", S1, false, 5).file("keep", S2, false, 6),
                     empty().file("new", S1, false, 5).file("keep", S2, false, 6).file("also", S2, false, 6),
                     {"DeleteFile old 5", "CopyFile /dl/" + S2 + " -> also 2 6", "CopyFile /dl/" + S1 + " -> new 1 5"},
                     {"raw https://h/" + S2 + " (6) 2 -> /dl/" + S2 + " as 2",
                      "raw https://h/" + S1 + " (5) 1 -> /dl/" + S1 + " as 1"}},
        SolutionCase{"an invalid installed release gives an invalid, empty solution",
                     empty().file("x", S1).invalid(), empty(), {}, {}, false},
        SolutionCase{"an invalid wanted release gives an invalid, empty solution",
                     empty(), empty().file("x", S1).invalid(), {}, {}, false},
        SolutionCase{"a wanted file without any download source gives an invalid solution",
                     empty(), empty().file("x", S1).withoutSources(), {}, {}, false},
        SolutionCase{"a wanted SHA-1 that would name a path outside the download folder gives an invalid solution",
                     empty(), empty().file("x", "../../etc/passwd"), {}, {}, false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, and the names
        // must be unique, so two sentences may not differ in punctuation alone.
        std::string name;
        // "SHA-1" becomes "SHA_1". The cast matters because isalnum is undefined for a negative
        // value, which a plain char can hold.
        for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
}  // namespace ferry
