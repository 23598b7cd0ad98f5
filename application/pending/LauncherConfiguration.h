// Interim update decisions: the update configuration (preferences, product manifest,
// release selection, version comparison) is not built yet.
//
// The interface is the one the run sequences use. Until it is built the constructor
// decides nothing: no entry is set and every decision is false, so the bootstrap starts the
// installed launcher core. invalidateVersions is real: it removes the ".version" files of
// the launcher component folder and of the Java runtime folder.
//
// Ownership: refers to the settings, which outlive it. Threads: main thread.
#pragma once

#include <optional>
#include <string>

#include "net/NetQueue.h"
#include "application/utils/Settings.h"
#include "filesystem/path.h"

// One component release to install.
struct UpdateEntry {
    std::string version;
    std::string manifestUrl;
    std::string manifestSha1;
    std::optional<velmora::filesystem::path> versionFile;
};

class LauncherConfiguration {
public:
    LauncherConfiguration(velmora::net::NetQueue& queue, Settings& settings);

    bool shouldUpdateBootstrap() const { return updateBootstrap; }
    bool shouldUpdateLauncher() const;
    bool shouldUpdateJavaRuntime() const { return updateJavaRuntime; }
    bool needsUpdate() const { return updateBootstrap || updateJavaRuntime || shouldUpdateLauncher(); }
    // Removes <launcher folder>/.version and <runtime folder>/.version, so that the next
    // start sees both at version "unknown".
    void invalidateVersions();

    std::optional<UpdateEntry> bootstrapEntry;
    bool updateBootstrap = false;
    std::optional<UpdateEntry> launcherEntry;
    bool updateLauncher = false;
    std::optional<UpdateEntry> javaLauncherEntry;
    bool updateJavaLauncher = false;
    std::optional<UpdateEntry> javaRuntimeEntry;
    bool updateJavaRuntime = false;
    Settings& settings;
};
