// The first steps of every executable of the bundle, in one place.
//
// Error reporting comes up first with the release name "launcher-bootstrap@" + build
// number, then the first breadcrumb "Running launcher <program> (version <build>)" is
// recorded, and the process arguments become the argument list. Unless one of them is
// exactly "--launcherui", the log file <application-data folder>/<logFileName> is opened
// (truncated), which writes out the lines buffered so far.
//
// Ownership: the filesystem belongs to the caller and outlives the process's log.
// Threads: main thread, before any other thread logs.
#pragma once

#include <string>
#include <vector>

#include "filesystem/filesystem.h"

// The argument list (argv[0] first). `program` is "bootstrap" or "updater".
std::vector<std::string> startPrologue(const char* program, const char* logFileName, int argc, char** argv,
                                       const velmora::filesystem::base_filesystem& fs);
