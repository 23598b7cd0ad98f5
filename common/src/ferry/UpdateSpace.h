// How much free space an update needs, and whether the filesystems of its folders have it.
//
// Policy only: computed from the update solution, the installed release (for what the
// update frees) and what the filesystems of the staging and target folders report; nothing
// is touched. The figures follow what the executor does:
//   - every download lands in the staging folder as served, and the decoded copy of each
//     LZMA download that a Decompress reads is made beside it while the others arrive;
//   - applying first deletes (those blocks are free before anything is written), then writes
//     each produced file through a temporary beside it that is renamed over the old file, so
//     an old file is freed only once its replacement is complete (up to eight at a time);
//     a staged file that only one operation reads is moved into place instead, which takes no
//     new space when both folders share a filesystem and is a copy when they do not;
//   - a folder or a link takes a block; sizes are rounded up to the filesystem's block, and
//     a reserve is kept on a filesystem the update writes to (version file, hash cache, log).
// On a shared filesystem the two needs add up: every download is staged before the first
// operation runs, and the staging folder goes only when the update has ended.
//
// Ownership: plain values. Threads: no shared state.
#pragma once

#include <cstdint>
#include <vector>

#include "ferry/Release.h"
#include "ferry/UpdateSolution.h"

namespace ferry {

// What the filesystem of one folder reports.
struct folder_space {
    bool known = false;            // false: the space could not be measured; not checked
    std::uint64_t available = 0;   // bytes this process may still use
    std::uint64_t block_size = 0;  // allocation unit; 0: sizes are taken as they are
    std::uint64_t device = 0;      // equal, non-zero devices share their space
};

enum class update_folder : std::int32_t { staging = 0, target = 1 };

// A filesystem that lacks space: the update needs `needed` bytes there and it has `available`.
struct space_shortfall {
    update_folder folder = update_folder::target;
    bool shared = false;  // the staging and target folders are both on it; `needed` is their sum
    std::uint64_t needed = 0;
    std::uint64_t available = 0;

    std::uint64_t missing() const { return needed - available; }
};

// Kept free beyond the operations' own writes on a filesystem the update writes to.
inline constexpr std::uint64_t updateSpaceReserve = 1u << 20;

// The bytes the update needs on each folder's filesystem, the reserve included. Sharing one
// filesystem, everything is counted for the target (staging is then 0).
struct space_needs {
    std::uint64_t staging = 0;
    std::uint64_t target = 0;
    bool shared = false;
};
space_needs updateSpaceNeeds(const update_solution& solution, const release& installed, const folder_space& staging,
                             const folder_space& target);

// The filesystems that lack space for the update, staging first; empty when both have enough
// (or could not be measured).
std::vector<space_shortfall> checkUpdateSpace(const update_solution& solution, const release& installed,
                                              const folder_space& staging, const folder_space& target);

}  // namespace ferry
