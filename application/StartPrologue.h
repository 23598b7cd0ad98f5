// The first steps of every executable of the bundle, in one place.
//
// A request for the usage or the build (answerInformationRequest) is answered first and
// ends the process.
//
// No descriptor handed over at the known numbers (the update locks, the chain's logs) may
// reach a child by accident, so they are made close-on-exec first. Then error reporting
// comes up with the release name "launcher-bootstrap@" + build number, the first
// breadcrumb "Running launcher <program> (version <build>)" is recorded, and the process
// arguments become the argument list. The chain's logs handed over are kept alive and,
// unless one argument is exactly "--launcherui", the log file <application-data
// folder>/<logFileName> is opened, which writes out the lines buffered so far: afresh, the
// earlier logs moved aside (LogHistory.h), or, for an updater whose bootstrap began its log
// (ChainLogs::Continue::HandedLog), appended to.
//
// Ownership: the filesystem and the chain's logs belong to the caller and outlive the
// process's log. Threads: main thread, before any other thread logs.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "application/LogHistory.h"
#include "filesystem/filesystem.h"

// "--help" and "--version" as the first argument, answered before anything else happens: no
// log, no folder, no lock, no network. `help` (the usage) or "<program> build <number>
// (revision <hash>, built <date>)" goes to `out`; the exit status is returned (0, 1 when it
// could not be written). Nullopt for every other command line, which the settings read as
// they always do.
std::optional<int> answerInformationRequest(const char* program, const char* help, int argc, char** argv,
                                            std::ostream& out);

// Whether an argument is exactly "--launcherui" (no log file).
bool logSuppressed(const std::vector<std::string>& args);

// The argument list (argv[0] first). `program` is "bootstrap" or "updater".
std::vector<std::string> startPrologue(const char* program, const char* logFileName, int argc, char** argv,
                                       const velmora::filesystem::base_filesystem& fs, ChainLogs& logs,
                                       ChainLogs::Continue mode = ChainLogs::Continue::No);
