// Scripted stages for the run-sequence tests (application/RunStages.h): handed to
// commonMain and bootstrapMain in place of the real ones, they decide what their Script
// says and record each call in it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "application/RunStages.h"
#include "application/tasks/FerryUpdate.h"

struct Script {
    bool updateBootstrap = false;
    bool updateLauncher = false;
    bool updateRuntime = false;
    bool bootstrapUpdateSucceeds = true;
    bool launcherUpdateSucceeds = true;
    bool runtimeUpdateSucceeds = true;
    bool startLibrarySucceeds = true;
    bool startJarSucceeds = true;
    // Why an update that fails failed, as the engine would say.
    FerryOutcome bootstrapOutcome{FerryFailure::Other, ""};
    FerryOutcome launcherOutcome{FerryFailure::Other, ""};
    FerryOutcome runtimeOutcome{FerryFailure::Other, ""};
    // "UpdateBootstrap", "UpdateFerryComponent|<display name>|<target>|<staging>|<entries>",
    // "StartLibrary", "StartJar".
    std::vector<std::string> calls;
    // How each UpdateFerryComponent call was asked to inspect its folder.
    std::vector<FerryInspection> inspections;
    // Called at every stage, the decisions ("LauncherConfiguration") included, with its name.
    std::function<void(const std::string&)> observe;
};

class ScriptedStages final : public RunStages {
public:
    // What the stages decide and how they end; the record of their calls.
    Script script;

    LauncherConfiguration decide(velmora::net::NetQueue& queue, Settings& settings,
                                 const velmora::filesystem::base_filesystem& fs) override;
    bool updateBootstrap(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                         const UpdateEntry& entry, Window& window, Settings& settings,
                         const FerryTransferOptions& options, FerryOutcome* outcome) override;
    bool updateComponent(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                         const std::vector<UpdateEntry>& entries, const std::string& displayName,
                         const velmora::filesystem::path& targetDir, const velmora::filesystem::path& stagingDir,
                         Window& window, const FerryTransferOptions& options, FerryOutcome* outcome,
                         const FerryInspection& inspection) override;
    bool startLibrary(Settings& settings, int argc, char** argv,
                      const velmora::filesystem::base_filesystem& fs) override;
    bool startJar(Settings& settings) override;

private:
    void record(const std::string& call);
};
