// The real stages of the run sequences (RunStages.h), which both executables hand in: the
// decisions of LauncherConfiguration, the update tasks of application/tasks/UpdateTasks.h
// and the starts of application/tasks/StartLibrary.h, each called as it stands.
//
// Ownership: keeps no state. Threads: as the tasks it calls.
#pragma once

#include "application/RunStages.h"

class ProductStages final : public RunStages {
public:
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
};
