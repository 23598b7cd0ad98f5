// Scripted update configuration and tasks for the run-sequence tests: they stand in for
// the interim ones at link time, decide what the test's Script says and record each call.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Script {
    bool updateBootstrap = false;
    bool updateLauncher = false;
    bool updateRuntime = false;
    bool bootstrapUpdateSucceeds = true;
    bool launcherUpdateSucceeds = true;
    bool runtimeUpdateSucceeds = true;
    bool startLibrarySucceeds = true;
    bool startJarSucceeds = true;
    // "UpdateBootstrap", "UpdateFerryComponent|<display name>|<target>|<staging>",
    // "StartLibrary", "StartJar", "invalidateVersions".
    std::vector<std::string> calls;
    // Called at every stage, the decisions ("LauncherConfiguration") included, with its name.
    std::function<void(const std::string&)> observe;
};

// The script every scripted stage reads; tests reset it.
Script& script();
