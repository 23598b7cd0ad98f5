// Interim update tasks: the update engine is not built yet.
//
// The interfaces are the ones the run sequences call. Until they are built:
//   - UpdateBootstrap and UpdateFerryComponent prepare the window as the real tasks do,
//     log that the engine is missing, and fail (nothing is installed).
//
// Ownership: the tasks keep no state; the queue, window and settings belong to the caller.
// Threads: main thread; they block until done.
#pragma once

#include <string>
#include <vector>

#include "application/utils/LauncherConfiguration.h"
#include "net/NetQueue.h"
#include "application/pending/Window.h"
#include "application/utils/Settings.h"

bool UpdateBootstrap(velmora::net::NetQueue& queue, const UpdateEntry& entry, Window& window, Settings& settings);
bool UpdateFerryComponent(velmora::net::NetQueue& queue, const std::vector<UpdateEntry>& entries,
                          const std::string& displayName, const velmora::filesystem::path& targetDir,
                          const velmora::filesystem::path& stagingDir, Window& window);
