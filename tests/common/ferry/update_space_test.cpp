// The free space an update needs on the filesystems of its staging and target folders, as a
// table of (installed, wanted, what the filesystems report) and the needs and shortfalls.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ferry/UpdateSpace.h"
#include "release_builder.h"

namespace ferry {
namespace {

using test::ReleaseBuilder;
using velmora::filesystem::path;

// Each case computes a real plan with computeUpdateSolution, then asks for the space it needs and
// for the shortfalls against two described filesystems. Nothing is measured on the machine that
// runs the test: disk supplies the figures.
const std::string S1(40, '1');
const std::string S2(40, '2');
const std::string S3(40, '3');
// The reserve is added once to each sum that is not zero; a filesystem that needs nothing is not
// charged for it.
constexpr std::uint64_t R = updateSpaceReserve;
constexpr std::uint64_t B = 4096;

// Two folders count as one filesystem when their device numbers match, so disk(7) twice is the
// shared case and disk(1) with disk(2) the separate one. The default of 1 << 40 bytes is ample for
// the table's files, so only rows that pass a smaller figure can fall short.
folder_space disk(std::uint64_t device, std::uint64_t available = 1ull << 40, std::uint64_t block = B) {
    return folder_space{true, available, block, device};
}

struct SpaceCase {
    // It is used unchanged as the GoogleTest name, so it may hold only letters, digits and
    // underscores and must be unique.
    const char* name;
    ReleaseBuilder installed;
    ReleaseBuilder wanted;
    folder_space staging;
    folder_space target;
    // Given as staging, target, shared. On a shared filesystem the whole need is booked under
    // target and staging is 0.
    space_needs needs;
    std::vector<std::string> shortfalls;  // "<folder> <needed> <available>" with "shared" when it is
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

std::string show(const space_shortfall& s) {
    return std::string(s.folder == update_folder::staging ? "staging" : "target") + (s.shared ? " shared " : " ") +
           std::to_string(s.needed) + " " + std::to_string(s.available);
}

class UpdateSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(UpdateSpace, countsWhatTheUpdateWritesAndFreesOnEachFilesystem) {
    const SpaceCase& c = GetParam();
    const update_solution solution = computeUpdateSolution(path::fromUnixyPath("/dl"), c.installed.r, c.wanted.r);
    // The plan has to be valid before its sums mean anything, so the test stops here otherwise.
    ASSERT_TRUE(solution.valid);
    // The installed release is passed along with the plan because a replaced file has no
    // DeleteFile operation that would tell its old size.
    const space_needs needs = updateSpaceNeeds(solution, c.installed.r, c.staging, c.target);
    EXPECT_EQ(needs.staging, c.needs.staging);
    EXPECT_EQ(needs.target, c.needs.target);
    EXPECT_EQ(needs.shared, c.needs.shared);
    std::vector<std::string> shortfalls;
    for (const space_shortfall& s : checkUpdateSpace(solution, c.installed.r, c.staging, c.target))
        shortfalls.push_back(show(s));
    EXPECT_EQ(shortfalls, c.shortfalls);
}

ReleaseBuilder empty() { return ReleaseBuilder(); }

// Sizes are rounded up to blocks of 4096: 10000 bytes take 3, 30000 take 8 and 100000 take 25.
// Sharing one filesystem, a content used at two paths costs 3 blocks staged and 3 for each copy, 9
// in all. Replacing 2 blocks by 3 counts 1 for the growth and 2 for the old copy that is still
// there during the write. Deleting 40000 bytes frees 10 blocks, more than the 3 written, so the
// target needs 0.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateSpace,
    ::testing::Values(
        SpaceCase{"nothing_to_do_needs_nothing_even_on_a_full_disk", empty().file("x", S1, false, 10),
                  empty().file("x", S1, false, 10), disk(1, 0), disk(2, 0), {0, 0, false}, {}},
        SpaceCase{"apart_the_downloads_go_to_staging_and_the_files_to_the_target", empty(),
                  empty().file("a", S1, false, 10000), disk(1), disk(2), {3 * B + R, 3 * B + R, false}, {}},
        SpaceCase{"shared_a_staged_file_read_once_is_moved_and_counted_once", empty(),
                  empty().file("a", S1, false, 10000), disk(7), disk(7), {0, 3 * B + R, true}, {}},
        SpaceCase{"shared_a_content_at_two_paths_is_staged_once_and_copied_twice", empty(),
                  empty().file("a", S1, false, 10000).file("b", S1, false, 10000), disk(7), disk(7),
                  {0, 9 * B + R, true}, {}},
        SpaceCase{"an_lzma_download_is_staged_with_its_decoded_copy", empty(),
                  empty().file("x", S1, false, 100000).source(S1, CompressionType::Raw, 100000, S1)
                      .source(S1, CompressionType::Lzma, 30000, S2),
                  disk(1), disk(2), {8 * B + 25 * B + R, 25 * B + R, false}, {}},
        SpaceCase{"deletions_free_their_blocks_before_anything_is_written", empty().file("old", S2, false, 40000),
                  empty().file("new", S1, false, 10000), disk(1), disk(2, 0), {3 * B + R, 0, false}, {}},
        SpaceCase{"a_replaced_file_counts_its_growth_and_its_old_copy_while_written",
                  empty().file("x", S2, false, 2 * B), empty().file("x", S1, false, 3 * B), disk(1), disk(2),
                  {3 * B + R, B + 2 * B + R, false}, {}},
        SpaceCase{"sizes_are_rounded_up_to_the_block", empty(),
                  empty().file("a", S1, false, 1).file("b", S2, false, 1).file("c", S3, false, 1), disk(1), disk(2),
                  {3 * B + R, 3 * B + R, false}, {}},
        SpaceCase{"without_a_block_size_sizes_are_taken_as_they_are", empty(),
                  empty().file("a", S1, false, 1).file("b", S2, false, 1), disk(1, 1ull << 40, 0),
                  disk(2, 1ull << 40, 0), {2 + R, 2 + R, false}, {}},
        SpaceCase{"a_folder_and_a_link_take_a_block_each", empty(), empty().dir("d").link("l", "d"), disk(1),
                  disk(2), {0, 2 * B + R, false}, {}},
        SpaceCase{"apart_each_filesystem_that_lacks_space_is_named", empty(), empty().file("a", S1, false, 10000),
                  disk(1, 100), disk(2, 200), {3 * B + R, 3 * B + R, false},
                  {"staging " + std::to_string(3 * B + R) + " 100", "target " + std::to_string(3 * B + R) + " 200"}},
        SpaceCase{"shared_the_one_filesystem_is_named_for_the_target", empty(), empty().file("a", S1, false, 10000),
                  disk(7, 3 * B), disk(7, 3 * B), {0, 3 * B + R, true},
                  {"target shared " + std::to_string(3 * B + R) + " " + std::to_string(3 * B)}},
        SpaceCase{"a_filesystem_that_could_not_be_measured_is_not_held_against_the_update", empty(),
                  empty().file("a", S1, false, 10000), folder_space{}, disk(2, 0), {10000 + R, 3 * B + R, false},
                  {"target " + std::to_string(3 * B + R) + " 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateSpaceSums, saturateForSizesNoDiskHas) {
    // The first size is two below 2^64, so rounding it up to a block would already wrap to 0, and
    // adding the second file or the reserve could wrap as well. Either would make an impossible
    // update look small, hence the expected maximum.
    const ReleaseBuilder wanted = empty().file("a", S1, false, ~std::uint64_t{0} - 1).file("b", S2, false, 1u << 30);
    const update_solution solution = computeUpdateSolution(path::fromUnixyPath("/dl"), empty().r, wanted.r);
    const space_needs needs = updateSpaceNeeds(solution, empty().r, disk(1), disk(2));
    EXPECT_EQ(needs.staging, ~std::uint64_t{0});
    EXPECT_EQ(needs.target, ~std::uint64_t{0});
}

}  // namespace
}  // namespace ferry
