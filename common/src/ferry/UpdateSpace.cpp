#include "ferry/UpdateSpace.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace ferry {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// What a folder or link is taken to cost when the filesystem does not say its block.
constexpr std::uint64_t kDefaultBlock = 4096;
// Produced files written at once by the executor, each holding its old file until renamed over it.
constexpr std::size_t kParallelWrites = 8;

// Sizes come from a manifest: sums saturate instead of wrapping.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t rounded(std::uint64_t bytes, std::uint64_t block) {
    if (block == 0 || bytes % block == 0) return bytes;
    return add(bytes - bytes % block, block);
}

bool producesFile(operation_kind kind) {
    return kind == operation_kind::CopyFile || kind == operation_kind::Decompress;
}

// Bytes in the staging folder once every download has arrived: what is served, and the
// decoded copies of the LZMA downloads.
std::uint64_t stagedBytes(const update_solution& solution, std::uint64_t block) {
    std::map<std::string, std::uint64_t> decoded;  // download -> the size it decodes to
    for (const update_operation& op : solution.operations)
        if (op.kind == operation_kind::Decompress) decoded.emplace(op.first_path.toAbstractPath(), op.size);
    std::uint64_t bytes = 0;
    for (const download_operation& download : solution.downloads) bytes = add(bytes, rounded(download.size, block));
    for (const auto& entry : decoded) bytes = add(bytes, rounded(entry.second, block));
    return bytes;
}

// The most the target grows by while the operations run. `moves`: staged files read by one
// operation are renamed into place (the folders share a filesystem).
std::uint64_t applyPeak(const update_solution& solution, const release& installed, std::uint64_t block, bool moves) {
    std::map<std::string, int> readers;
    for (const update_operation& op : solution.operations)
        if (producesFile(op.kind)) ++readers[op.first_path.toAbstractPath()];
    const std::uint64_t entryCost = block != 0 ? block : kDefaultBlock;

    std::uint64_t freedFirst = 0;
    std::uint64_t grown = 0;
    std::vector<std::uint64_t> overlaps;  // bytes an old file and its replacement share the disk
    for (const update_operation& op : solution.operations) {
        switch (op.kind) {
        case operation_kind::DeleteFile:
            freedFirst = add(freedFirst, rounded(op.size, block));
            break;
        case operation_kind::Mkdir:
        case operation_kind::Mklink:
            grown = add(grown, entryCost);
            break;
        case operation_kind::CopyFile:
        case operation_kind::Decompress: {
            const bool moved = moves && readers[op.first_path.toAbstractPath()] == 1;
            const std::uint64_t written = moved ? 0 : rounded(op.size, block);
            auto old = installed.files.find(op.second_path);
            const std::uint64_t oldBytes = old == installed.files.end() ? 0 : rounded(old->second.size, block);
            grown = add(grown, written > oldBytes ? written - oldBytes : 0);
            if (oldBytes != 0 && written != 0) overlaps.push_back(std::min(written, oldBytes));
            break;
        }
        default:
            break;
        }
    }
    const std::size_t inFlight = std::min(overlaps.size(), kParallelWrites);
    std::partial_sort(overlaps.begin(), overlaps.begin() + static_cast<std::ptrdiff_t>(inFlight), overlaps.end(),
                      std::greater<>());
    for (std::size_t k = 0; k < inFlight; ++k) grown = add(grown, overlaps[k]);
    return grown > freedFirst ? grown - freedFirst : 0;
}

std::uint64_t withReserve(std::uint64_t bytes) { return bytes == 0 ? 0 : add(bytes, updateSpaceReserve); }

}  // namespace

space_needs updateSpaceNeeds(const update_solution& solution, const release& installed, const folder_space& staging,
                             const folder_space& target) {
    space_needs needs;
    needs.shared = staging.known && target.known && staging.device != 0 && staging.device == target.device;
    if (needs.shared) {
        needs.target = withReserve(add(stagedBytes(solution, target.block_size),
                                       applyPeak(solution, installed, target.block_size, true)));
    } else {
        needs.staging = withReserve(stagedBytes(solution, staging.block_size));
        needs.target = withReserve(applyPeak(solution, installed, target.block_size, false));
    }
    return needs;
}

std::vector<space_shortfall> checkUpdateSpace(const update_solution& solution, const release& installed,
                                              const folder_space& staging, const folder_space& target) {
    const space_needs needs = updateSpaceNeeds(solution, installed, staging, target);
    std::vector<space_shortfall> shortfalls;
    if (staging.known && !needs.shared && needs.staging > staging.available)
        shortfalls.push_back({update_folder::staging, false, needs.staging, staging.available});
    if (target.known && needs.target > target.available)
        shortfalls.push_back({update_folder::target, needs.shared, needs.target, target.available});
    return shortfalls;
}

}  // namespace ferry
