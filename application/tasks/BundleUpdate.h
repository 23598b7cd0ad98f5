// Replacing the bootstrap's bundle, the folder that holds bin/tesselon-launcher and
// libexec/tesselon-updater, so that at every instant both exist and run, old or new, and the
// bundle is never left a mix that would not be updated again.
//
// replaceBundle:
//   1. removes what an earlier update left swapped out (<parent>/.<name>.previous);
//   2. installs the release into <parent>/.<name>.update with ferryUpdate (staging as for any
//      update); what an interrupted run left there is inspected and repaired like any
//      installed folder, nothing in it trusted;
//   3. checks the new bundle: both executables must be regular, executable files;
//   4. makes it durable: every file and folder in it, then the folder itself (fsync);
//   5. swaps it with the bundle in one atomic step (base_filesystem::exchange), then makes the
//      parent durable: up to that instant the bundle's name holds the old bundle, from then on
//      the new one, whole either way;
//   6. renames the old one to .<name>.previous and removes it.
// A kill at any step leaves a bundle that starts: steps 1 to 4 leave the bundle alone, the
// swap is one step, and the steps after it only touch the old copy. Until the swap the
// installed launcher is the old one, so the next start decides to update again and starts
// over at step 1; after it, the bundle is the new one.
//
// The processes that run from the old bundle (the bootstrap waiting for the updater, the
// updater itself, whose working folder is in it) keep their files, which stay in use until
// they end; the relaunch finds the new executable at the bundle's place
// (velmora::platform::getApplicationExecutableName maps the swapped-out folder back).
//
// Where two folders cannot be swapped (the filesystem or kernel lacks the call: EINVAL,
// ENOSYS, EOPNOTSUPP), or nothing can be made beside the bundle (the new one is then built in
// <bundle>/.update), the new bundle's entries are moved into the bundle one by one instead:
// each renamed over the old one, never deleted first, then what the new bundle lacks is
// removed, and bin/tesselon-launcher comes last. The launcher carries the build version that
// the next start compares with the manifest: until it is in place the next start updates
// again, and once it is, everything else is in place too.
//
// Concurrency: one update of a bundle at a time; the caller holds the bundle's update lock.
// Ownership: the queue, filesystem and callbacks belong to the caller. Threads: blocks the
// caller's thread; the callbacks are called as ferryUpdate calls them.
#pragma once

#include "application/tasks/FerryUpdate.h"

// True when the bundle holds the release of `entry`; `outcome`, when given, says why not.
bool replaceBundle(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                   const UpdateEntry& entry, const velmora::filesystem::path& bundle,
                   const velmora::filesystem::path& stagingDir, ProgressCallback progress, StatusCallback status,
                   CancelledCallback cancelled, const FerryTransferOptions& options = {},
                   FerryOutcome* outcome = nullptr, AmountCallback amount = {});
