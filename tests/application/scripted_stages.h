// Scripted update configuration and tasks for the run-sequence tests: they stand in for
// the interim ones at link time, decide what the test's Script says and record each call.
#pragma once

#include <functional>
#include <string>
#include <vector>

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
    // "UpdateBootstrap", "UpdateFerryComponent|<display name>|<target>|<staging>",
    // "StartLibrary", "StartJar", "invalidateVersions".
    std::vector<std::string> calls;
    // How each UpdateFerryComponent call was asked to inspect its folder.
    std::vector<FerryInspection> inspections;
    // Called at every stage, the decisions ("LauncherConfiguration") included, with its name.
    std::function<void(const std::string&)> observe;
};

// The script every scripted stage reads; tests reset it.
Script& script();
