// The component update tasks of the updater's run sequence.
//
//   UpdateBootstrap       replaces the bootstrap's own installation: the folder that holds
//                         the application directory (on Linux the bundle, <bundle>/bin being
//                         the application directory), built beside it and swapped in whole
//                         (replaceBundle, BundleUpdate.h). Writes no version file.
//   UpdateFerryComponent  installs one or more component releases into their folder and,
//                         only once the whole update succeeded, writes each entry's version
//                         file (the version's bytes, nothing else).
//
// Both set the window's title ("Updating launcher bootstrap...", "Updating " + display name
// + "...") before they show it, so that the first thing shown carries it, and hand the
// engine the callbacks bound to it (windowCallbacks): a negative progress switches the
// window to its busy display, any other value back to the bar with that percentage; the
// amounts go to setAmount. Once the update (and the version files) succeeded the bar shows
// 100: the engine's own last value is below that. Both use the staging folder tmpDir /
// "FerryStaging", and fail before they fetch anything when it is not a private folder
// (checkStagingFolder).
//
// Component updates inspect their folder through a persistent hash cache kept beside the
// staging folder (componentInspection), unless the player asked for a repair, which reads
// every installed file. A cache folder that is not private is not used (the update then
// reads every file).
//
// Results: true when the update (and the version files) succeeded; false otherwise, with
// the cause logged (the caller shows the user message).
//
// Ownership: the tasks keep no state; queue, window, settings and filesystem belong to the
// caller. The callbacks refer to the window and are gone when the task returns.
// Threads: the caller's thread, blocked until the engine returns; the engine calls the
// progress callback from the network worker too.
#pragma once

#include <string>
#include <vector>

#include "application/tasks/Window.h"
#include "application/tasks/FerryUpdate.h"
#include "application/utils/LauncherConfiguration.h"
#include "application/utils/Settings.h"
#include "filesystem/filesystem.h"
#include "net/NetQueue.h"
#include "utils/SHA1.h"

struct WindowCallbacks {
    ProgressCallback progress;
    StatusCallback status;
    CancelledCallback cancelled;
    AmountCallback amount;
};
WindowCallbacks windowCallbacks(Window& window);

// The staging folder of both tasks.
velmora::filesystem::path stagingFolder(const Settings& settings);

// Whether the downloads may go into `stagingDir`, checked (and the folder created, mode
// 0700) before anything is fetched, by the rules of the temporary folder
// (velmora::platform::isPrivateFolder): a folder of the user's own, not a link, not
// writable by group or others. Otherwise false, with the reason logged and `outcome`, when
// given, set to Other: a link would have the downloads written wherever it points.
bool checkStagingFolder(const velmora::filesystem::path& stagingDir, FerryOutcome* outcome = nullptr);

// The inspection of a component's folder `targetDir`: its hash cache is
// tmpDir/"FerryHashCache"/<SHA-1 of the folder's path>, one file per folder; a repair
// (Settings::repair) reads every file and writes the cache afresh. (Inline: the run-sequence
// tests replace the tasks, not this choice.)
inline FerryInspection componentInspection(const Settings& settings, const velmora::filesystem::path& targetDir) {
    FerryInspection inspection;
    inspection.hashCache = settings.tmpDir / "FerryHashCache" / (SHA1::from_string(targetDir.toUnixyPath()) + ".txt");
    inspection.readEverything = settings.repair;
    return inspection;
}

// `outcome`, when given, says why an update failed (see ferryUpdate).
bool UpdateBootstrap(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                     const UpdateEntry& entry, Window& window, Settings& settings,
                     const FerryTransferOptions& options = {}, FerryOutcome* outcome = nullptr);
bool UpdateFerryComponent(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                          const std::vector<UpdateEntry>& entries, const std::string& displayName,
                          const velmora::filesystem::path& targetDir, const velmora::filesystem::path& stagingDir,
                          Window& window, const FerryTransferOptions& options = {},
                          FerryOutcome* outcome = nullptr, const FerryInspection& inspection = {});
