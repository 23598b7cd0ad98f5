/*
 * Drives updates behind a window: one function replaces the bootstrap's bundle, the other installs
 * components and records their versions. Both reset the window, wrap it in callbacks and check the
 * staging folder before the engine gets to run. A failure at any step returns false at once, and
 * the bar is filled only after the last step has succeeded.
 */
#include "application/tasks/UpdateTasks.h"

#include "application/platform/InstallLayout.h"
#include "application/tasks/BundleUpdate.h"
#include "application/tasks/FerryDownload.h"
#include "sentry/SentryAPI.h"

namespace fs_ns = velmora::filesystem;
using fs_ns::path;

namespace {

// A successful update ends on a full bar.
void showDone(Window& window) {
    // The engine reports -1 while it cleans up, which leaves the window indeterminate, so that
    // mode is switched off before the bar is set to 100.
    window.setIndeterminate(false);
    window.setProgress(100);
}

} // namespace

// The callbacks hold the window by reference, so it must outlive every copy of them. The engine
// may call progress and amount from the network worker, so the window methods they use must cope
// with that thread.
WindowCallbacks windowCallbacks(Window& window) {
    WindowCallbacks callbacks;
    callbacks.progress = [&window](double percent) {
        // Zero counts as a real percentage: -1 turns the indeterminate mode on, while 0 or 42.5
        // turns it off and moves the bar.
        if (percent < 0) {
            window.setIndeterminate(true);
        } else {
            window.setIndeterminate(false);
            window.setProgress(percent);
        }
    };
    callbacks.status = [&window](const std::string& text) { window.setStatus(text); };
    callbacks.cancelled = [&window] { return window.isCancelled(); };
    callbacks.amount = [&window](const ProgressAmount& amount) { window.setAmount(amount); };
    return callbacks;
}

// The path depends on the temporary folder alone, so a later run with the same settings finds the
// downloads a failed one left behind.
path stagingFolder(const Settings& settings) { return settings.tmpDir / "FerryStaging"; }

// Runs before the engine touches the folder. The reason goes to the log only; a caller that passed
// an outcome gets Other with an empty detail, and a null outcome is accepted.
bool checkStagingFolder(const path& stagingDir, FerryOutcome* outcome) {
    std::string reason;
    if (velmora::platform::isPrivateFolder(stagingDir, reason)) return true;
    CRUMB(Error, update) << "Staging folder " << stagingDir << " is not used: " << reason;
    if (outcome) *outcome = FerryOutcome{FerryFailure::Other, {}};
    return false;
}

bool UpdateBootstrap(const fs_ns::base_filesystem& fs, velmora::net::NetQueue& queue, const UpdateEntry& entry,
                     Window& window, Settings& settings, const FerryTransferOptions& options,
                     FerryOutcome* outcome) {
    window.setTitle("Updating launcher bootstrap...");
    window.show();
    window.setProgress(0);
    window.setStatus("");
    // The folder that contains the application directory: the bundle.
    const path& app = settings.applicationDir;
    // Drops the last component and keeps the root: /opt/app/bin becomes /opt/app. The empty case
    // is split off because end() - 1 is not valid on an empty list.
    const path target = app.components.empty() ? path()
                                               : path(app.components.begin(), app.components.end() - 1, app.root);
    WindowCallbacks callbacks = windowCallbacks(window);
    if (!checkStagingFolder(stagingFolder(settings), outcome)) return false;
    if (!replaceBundle(fs, queue, entry, target, stagingFolder(settings), callbacks.progress, callbacks.status,
                       callbacks.cancelled, options, outcome, callbacks.amount))
        return false;
    showDone(window);
    return true;
}

namespace {

bool writeVersionFile(const fs_ns::base_filesystem& fs, const path& file, const std::string& version) {
    CRUMB(Info, update) << "Ferry update succeeded, writing version file to: " << file << " !";
    std::error_code ec;
    fs_ns::file_handle handle = openForWriting(fs, file, ec);
    if (ec || !handle.file) {
        CRUMB(Error, update) << "Error opening: " << file << ", Error message: " << ec.message();
        return false;
    }
    // The version text is written as it is, without a line end.
    if (!fs.write_file(handle, version.data(), version.size(), ec) || ec) {
        CRUMB(Error, update) << "Error writing component version to: " << file << ", Error message: " << ec.message();
        // The handle is still open after a failed write and has to be closed here. The write error
        // is already logged, so a second one from closing is dropped.
        std::error_code ignored;
        fs.close_file(handle, ignored);
        return false;
    }
    // Buffered data may fail to reach the disk only at this point, so an error on closing counts
    // as a failed write.
    if (!fs.close_file(handle, ec) || ec) {
        CRUMB(Error, update) << "Error closing: " << file << ", Error message: " << ec.message();
        return false;
    }
    return true;
}

} // namespace

bool UpdateFerryComponent(const fs_ns::base_filesystem& fs, velmora::net::NetQueue& queue,
                          const std::vector<UpdateEntry>& entries, const std::string& displayName,
                          const path& targetDir, const path& stagingDir, Window& window,
                          const FerryTransferOptions& options, FerryOutcome* outcome, const FerryInspection& inspection) {
    window.setTitle("Updating " + displayName + "...");
    window.show();
    window.setProgress(0);
    window.setStatus("");
    std::string description;
    // Log text only: two entries give " (A to version 1) (B to version 2)", where A and B are
    // their manifest addresses.
    for (const UpdateEntry& entry : entries) description += " (" + entry.manifestUrl + " to version " + entry.version + ")";
    CRUMB(Info, update) << "Ferry update in folder " << targetDir << " will now run." << description;
    WindowCallbacks callbacks = windowCallbacks(window);
    if (!checkStagingFolder(stagingDir, outcome)) return false;
    // The cache decides which files are read: one in a folder others can write could hide a
    // changed file. Without it every file is read.
    FerryInspection checked = inspection;
    std::string reason;
    // The test is made on the folder that holds the cache file, not on the file, and is skipped
    // when no cache was asked for.
    if (!checked.hashCache.empty() && !velmora::platform::isPrivateFolder(checked.hashCache.parent_path(), reason)) {
        CRUMB(Warning, update) << "Hash cache folder " << checked.hashCache.parent_path() << " is not used: " << reason;
        // Resetting the whole struct also clears readEverything, which loses nothing, since
        // without a cache every installed file is read anyway.
        checked = FerryInspection{};
    }
    if (!ferryUpdate(fs, queue,
                     {.entries = entries, .targetDir = targetDir, .stagingDir = stagingDir,
                      .progress = callbacks.progress, .status = callbacks.status, .cancelled = callbacks.cancelled,
                      .amount = callbacks.amount, .options = options, .inspection = checked, .outcome = outcome}))
        return false;
    // Versions are recorded only after the engine has succeeded, so a failed update leaves the
    // version files as they were. Entries without a version file are skipped; the first write that
    // fails ends the loop, and files written before it stay.
    for (const UpdateEntry& entry : entries) {
        if (entry.versionFile && !writeVersionFile(fs, *entry.versionFile, entry.version)) return false;
    }
    showDone(window);
    return true;
}
