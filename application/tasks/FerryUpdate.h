// Update execution: installing component releases into a folder, and fetching one file of
// a release.
//
// ferryUpdate fetches and verifies the release manifest of every entry, merges them into
// one wanted release (the first release to claim a path keeps it), inspects the target
// folder, computes the update solution, downloads every needed content once (in parallel,
// through the network queue, each verified by SHA-1 with up to four attempts) into the
// staging folder, applies the operations in order and removes the staging folder.
// Progress runs 0 to 5 while each manifest downloads, -1 while inspecting and computing,
// 5 to 85 while downloading, 85 + 15 * i / n after operation i of n, and -1 while cleaning
// up. Each percentage while a manifest or the downloads arrive and while the operations are
// applied is preceded by the amount it stands for (application/tasks/ProgressAmount.h):
// the manifest's bytes, the bytes of all downloads together (what a verified staged file
// or a continued download already holds included), the operations applied. Cancellation is
// polled at fixed checkpoints and, every 50 ms, while a transfer is waited for.
//
// Guarantees beyond the plain sequence:
//   - when it returns after downloads were queued, every request still queued or running
//     has been aborted and has completed, so no callback reaches its bookkeeping later;
//   - every wait wakes up for a cancel: within a fraction of a second of `cancelled`
//     turning true the outstanding transfers are aborted and the call returns false
//     (Cancelled) without applying anything;
//   - each attempt has a deadline scaled to its size (net/TransferPolicy.h); an update whose
//     transfers keep failing at the connection level without moving gives up within about
//     two minutes (Unreachable);
//   - a failed update leaves the staging folder; the next run reuses a staged download only
//     once its SHA-1 has been verified, and continues a verified prefix of a large one with
//     a range request (the whole is verified again at the end); nothing found there is
//     trusted without that check;
//   - every write stays inside the target and staging folders: an operation whose
//     destination would resolve outside the target folder (a symbolic link standing where a
//     folder belongs) fails before it writes. There is no rollback: a failure while applying
//     leaves a partly updated folder, which the next run inspects and repairs;
//   - a decompressed file whose bytes do not have the file's SHA-1 fails its operation;
//   - the releases of several entries are joined and checked again by the rules of a single
//     release (ferry::followsReleaseRules): a joined release that breaks them fails the update
//     before anything is downloaded;
//   - before anything is downloaded, the space the update needs on the filesystems of the
//     staging and target folders (ferry/UpdateSpace.h) is compared with what they have; when
//     short, nothing is downloaded or applied, and the failure is NoSpace with the folders and
//     how much more each needs as its detail. A disk that fills up anyway (ENOSPC while
//     applying, or a staging disk found full after a failure) is NoSpace too, and a staging
//     folder on a full disk is removed;
//   - a file replaced by the update is renamed over, never deleted first;
//   - the progress shown never moves back (-1 aside): a later manifest or a download tried
//     again shows the highest value reached so far.
//
// ferryGetSingleFile downloads and verifies one file of a release (decoded, when its
// smallest source is LZMA) to a destination, without touching any installed folder.
//
// Ownership: the queue, filesystem, job and callbacks belong to the caller; everything else
// is local to one call. Threads: both block the caller's thread. The caller's `progress` is
// called from the network worker while a transfer runs and from the caller's thread
// otherwise; `status` and `cancelled` only from the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "application/tasks/ProgressAmount.h"
#include "application/utils/LauncherConfiguration.h"
#include "ferry/Release.h"
#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "net/NetQueue.h"
#include "net/TransferPolicy.h"

using ProgressCallback = std::function<void(double)>;
using StatusCallback = std::function<void(const std::string&)>;
using CancelledCallback = std::function<bool()>;

// Transfer settings of the engine's requests; the defaults are the production ones, and
// only tests hand in others (nothing a player sets reaches them).
struct FerryTransferOptions {
    // A fixed limit for every transfer attempt in milliseconds instead of the deadline
    // scaled to its size; 0: the scaled deadline.
    std::int64_t timeoutMs = 0;
    // The deadlines and the connection budget (net/TransferPolicy.h).
    velmora::net::TransferLimits limits;
};

// Why an update failed, so that the caller can tell the player what happened and what to do.
enum class FerryFailure : std::int32_t {
    None = 0,      // it succeeded
    Cancelled,     // the player cancelled it
    Unreachable,   // the servers could not be reached: transfers kept failing at the connection level
    NoSpace,       // a folder lacks the free space the update needs
    Verification,  // downloads kept failing their checks: the server serves broken files
    Other,         // anything else; the log says what
};

// How the target folder is inspected before an update.
struct FerryInspection {
    // The persistent hash cache of the target folder (ferry::Sha1Cacher), in a private folder
    // of this user: an installed file whose stamp is the one recorded is not read again.
    // Empty: an in-memory cache, every installed file is read.
    velmora::filesystem::path hashCache;
    // A repair: every installed file is read whatever the cache holds (the cache file is
    // removed first), and the cache is written afresh from what was read.
    bool readEverything = false;
};

struct FerryOutcome {
    FerryFailure failure = FerryFailure::None;
    std::string detail;  // for the player, e.g. which folder needs how much more space; may be empty
};

// What one update is given. Any callback may be left empty: nothing is shown, nothing
// cancels.
struct FerryUpdateJob {
    // The releases to install, their manifests merged in this order.
    std::vector<UpdateEntry> entries{};
    velmora::filesystem::path targetDir{};   // the folder the releases are installed into
    velmora::filesystem::path stagingDir{};  // where the downloads wait until they are applied
    ProgressCallback progress{};
    StatusCallback status{};
    CancelledCallback cancelled{};
    AmountCallback amount{};  // hears what each percentage stands for
    FerryTransferOptions options{};
    FerryInspection inspection{};
    FerryOutcome* outcome = nullptr;  // when given, says why the update failed; the caller's
};

// True when every operation of the solution was applied.
bool ferryUpdate(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                 const FerryUpdateJob& job);
// The same on the POSIX filesystem.
bool ferryUpdate(velmora::net::NetQueue& queue, const FerryUpdateJob& job);

// The merged wanted release; valid when at least one manifest was merged and no abort
// stopped the loop.
ferry::release getAllManifests(velmora::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                               ProgressCallback progress, StatusCallback status, CancelledCallback cancelled,
                               const FerryTransferOptions& options = {});

void mergeManifests(ferry::release& into, const ferry::release& from);
// The same, taking `from`'s content instead of copying it when `into` is still empty.
void mergeManifests(ferry::release& into, ferry::release&& from);

// True when the file was downloaded, verified and stored at `destination`.
bool ferryGetSingleFile(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                        const UpdateEntry& entry, const velmora::filesystem::path& requestedPath,
                        const velmora::filesystem::path& destination, ProgressCallback progress,
                        StatusCallback status, CancelledCallback cancelled, const FerryTransferOptions& options = {});
bool ferryGetSingleFile(velmora::net::NetQueue& queue, const UpdateEntry& entry,
                        const velmora::filesystem::path& requestedPath, const velmora::filesystem::path& destination,
                        ProgressCallback progress, StatusCallback status, CancelledCallback cancelled);
