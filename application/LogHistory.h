// Keeping the logs of earlier starts.
//
// Every start opens its log file afresh (truncated), and an update is a chain of starts:
// the instance that decides to update, the updater, the relaunched instance. So that an
// operator reading a failed update sees every step, the log of the previous start is moved
// aside before the new one is opened: launcher_log.txt becomes launcher_log.1.txt, the
// older ones move up to launcher_log.<kept>.txt, and the oldest is dropped.
//
// Only a regular file is moved; anything else at the log's name (a link, a FIFO, a folder)
// is left to the log system, which refuses it. Nothing is followed: rename acts on names.
//
// Ownership: no state. Threads: call it on the main thread before the log file is opened;
// failures are logged (the lines are buffered until the log is opened).
#pragma once

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

// As many earlier logs as the longest chain of relaunches (RelaunchChain.h) needs.
inline constexpr int kPreviousLogsKept = 3;

// "<stem>.<generation><extension>" beside `log` ("launcher_log.2.txt").
velmora::filesystem::path previousLogPath(const velmora::filesystem::path& log, int generation);

// Moves `log` to generation 1 and each older generation one up, keeping `kept` of them.
// Returns false (with a Warning line) when a rename failed; a missing file is no failure.
bool keepPreviousLogs(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& log,
                      int kept = kPreviousLogsKept);
