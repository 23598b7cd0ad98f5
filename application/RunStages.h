// The stages of the run sequences that reach the update service, change what is installed
// or start the launcher: the update decisions, the bootstrap's own update, a component's
// update, and the start of the launcher core or the legacy Java launcher.
//
// The run sequences (commonMain in Common.h, bootstrapMain in BootstrapMain.h) call them
// only through this interface, as they reach files only through the filesystem they are
// handed. The executables hand in ProductStages (ProductStages.h), the real ones; the
// run-sequence tests hand in scripted stages that decide what the test says and record
// each call.
//
// Ownership: the caller owns the stages; they outlive the sequence they are handed to.
// Threads: main thread only.
#pragma once

#include <string>
#include <vector>

#include "application/tasks/Window.h"
#include "application/tasks/FerryUpdate.h"
#include "application/utils/LauncherConfiguration.h"
#include "application/utils/Settings.h"
#include "filesystem/filesystem.h"
#include "filesystem/path.h"

namespace velmora::net {
class NetQueue;
}

class RunStages {
public:
    virtual ~RunStages() = default;

    // The update decisions of this start (the real ones: LauncherConfiguration(queue,
    // settings, fs), which fetches the product manifest and blocks until it has it or not).
    virtual LauncherConfiguration decide(velmora::net::NetQueue& queue, Settings& settings,
                                         const velmora::filesystem::base_filesystem& fs) = 0;
    // The bootstrap's own update to `entry` (UpdateBootstrap, application/tasks/UpdateTasks.h):
    // true when it succeeded; `outcome`, when given, says why it failed.
    virtual bool updateBootstrap(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                                 const UpdateEntry& entry, Window& window, Settings& settings,
                                 const FerryTransferOptions& options, FerryOutcome* outcome) = 0;
    // One component's update into `targetDir` (UpdateFerryComponent, UpdateTasks.h).
    virtual bool updateComponent(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                                 const std::vector<UpdateEntry>& entries, const std::string& displayName,
                                 const velmora::filesystem::path& targetDir,
                                 const velmora::filesystem::path& stagingDir, Window& window,
                                 const FerryTransferOptions& options, FerryOutcome* outcome,
                                 const FerryInspection& inspection) = 0;
    // The launcher core in this process until it returns (StartLibrary,
    // application/tasks/StartLibrary.h): true when it was loaded and has returned.
    virtual bool startLibrary(Settings& settings, int argc, char** argv,
                              const velmora::filesystem::base_filesystem& fs) = 0;
    // The legacy Java launcher as a child process until it ends (StartJar).
    virtual bool startJar(Settings& settings) = 0;
};
