/*
 * Hands each stage of a run sequence to the task behind it, with arguments and result unchanged,
 * so that success or failure is settled in the task and not here.
 */
#include "application/ProductStages.h"

#include "application/tasks/StartLibrary.h"
#include "application/tasks/UpdateTasks.h"

using velmora::filesystem::base_filesystem;
using velmora::filesystem::path;

LauncherConfiguration ProductStages::decide(velmora::net::NetQueue& queue, Settings& settings,
                                            const base_filesystem& fs) {
    // Built anew on each call and returned by value; this object keeps nothing of it.
    return LauncherConfiguration(queue, settings, fs);
}

bool ProductStages::updateBootstrap(const base_filesystem& fs, velmora::net::NetQueue& queue, const UpdateEntry& entry,
                                    Window& window, Settings& settings, const FerryTransferOptions& options,
                                    FerryOutcome* outcome) {
    return UpdateBootstrap(fs, queue, entry, window, settings, options, outcome);
}

bool ProductStages::updateComponent(const base_filesystem& fs, velmora::net::NetQueue& queue,
                                    const std::vector<UpdateEntry>& entries, const std::string& displayName,
                                    const path& targetDir, const path& stagingDir, Window& window,
                                    const FerryTransferOptions& options, FerryOutcome* outcome,
                                    const FerryInspection& inspection) {
    // `outcome` goes on as it came, with no check for null on the way.
    return UpdateFerryComponent(fs, queue, entries, displayName, targetDir, stagingDir, window, options, outcome,
                                inspection);
}

bool ProductStages::startLibrary(Settings& settings, int argc, char** argv, const base_filesystem& fs) {
    // Only the capital letter tells the free function from this method: spelled startLibrary, the
    // call would recurse without end. The same holds for startJar().
    return StartLibrary(settings, argc, argv, fs);
}

bool ProductStages::startJar(Settings& settings) { return StartJar(settings); }
