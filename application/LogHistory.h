// Keeping the logs of earlier starts, and the logs of a chain of starts alive.
//
// Every start writes a log of its own: launcher_log.txt (the bootstrap) or updater_log.txt
// (the updater), opened afresh. An update is a chain of starts: the instance that decides
// to update, the updater, the relaunched instance, its updater, and so on (RelaunchChain.h
// bounds it). So that an operator reading a failed update sees every step, the previous log
// is moved aside before a new one is opened: launcher_log.txt becomes launcher_log.1.txt,
// the older ones move up to launcher_log.<kept>.txt, and the oldest is dropped.
//
// Several chains may run at once (a player starting the launcher twice), and the last
// process of a chain runs the game for hours. So:
//   - a log is live while a process of its chain lives: every process holds a shared flock
//     on its own log and on the logs of its chain so far (handed to the relaunched instance
//     at known descriptor numbers, and to the updater for the log it continues); a live log
//     is never dropped: the history grows past `kept` generations for it, up to
//     kLongestLogHistory, and generations past `kept` go once they are no longer live;
//   - moving the logs aside and opening the new one happen under a short exclusive flock on
//     <log folder>/.log_rotation.lock, so two starts never shift the same names at once;
//   - the updater's log is begun by the bootstrap that hands over (moved aside, made empty,
//     marked live, handed to the updater, which appends to it), so that the bootstrap can
//     keep it alive for the rest of its chain.
// A start whose log is suppressed ("--launcherui") still keeps its chain's logs alive.
//
// Only a regular file is moved; anything else at the log's name (a link, a FIFO, a folder)
// is left to the log system, which refuses it. Nothing is followed: rename acts on names,
// and a handed descriptor counts only when it is one of this folder's log files.
//
// Ownership: ChainLogs owns the descriptors that keep logs alive; they close with it (at
// exit). Threads: main thread, before and after the log is opened; failures are logged (the
// lines are buffered until the log is opened).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "application/platform/FileLock.h"
#include "application/platform/Process.h"
#include "filesystem/filesystem.h"
#include "filesystem/path.h"

inline constexpr const char* kLauncherLogName = "launcher_log.txt";
inline constexpr const char* kUpdaterLogName = "updater_log.txt";
inline constexpr const char* kLogRotationLockName = ".log_rotation.lock";

// As many earlier logs as the longest chain of relaunches (RelaunchChain.h) needs.
inline constexpr int kPreviousLogsKept = 3;
// The oldest generation ever kept, live or not.
inline constexpr int kLongestLogHistory = 16;

// The descriptor at which an updater finds the log it continues.
inline constexpr int kHandedUpdaterLogDescriptor = 209;
// The descriptors at which a relaunched instance finds the logs of its chain.
inline constexpr int kFirstHandedChainLogDescriptor = 210;
inline constexpr int kHandedChainLogDescriptors = 10;

// "<stem>.<generation><extension>" beside `log` ("launcher_log.2.txt"); `log` itself for 0.
velmora::filesystem::path previousLogPath(const velmora::filesystem::path& log, int generation);

// Whether a process still writes the log at a path (or keeps it alive for its chain).
using LogIsLive = std::function<bool(const velmora::filesystem::path&)>;

// Moves `log` to generation 1 and each older generation one up, keeping `kept` of them. A
// live generation is never dropped: the shift goes on past it (up to kLongestLogHistory),
// and generations past `kept` that are not live are removed. Without `isLive` nothing is.
// Returns false (with a Warning line) when a rename failed; a missing file is no failure.
bool keepPreviousLogs(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& log,
                      int kept = kPreviousLogsKept, const LogIsLive& isLive = {});

// A log is live when another open file description holds a lock on it.
bool isLogLive(const velmora::platform::FileLocks& locks, const velmora::filesystem::path& file);

class ChainLogs {
public:
    // The logs of `folder` (launcher_log and updater_log generations).
    ChainLogs(const velmora::platform::FileLocks& locks, velmora::filesystem::path folder);
    ~ChainLogs();
    ChainLogs(const ChainLogs&) = delete;
    ChainLogs& operator=(const ChainLogs&) = delete;

    // Start-up, before anything starts a child: no handed log descriptor reaches one by accident.
    static void keepHandedFromChildren(const velmora::platform::FileLocks& locks);

    enum class Continue { No, HandedLog };
    // Keeps the chain's handed logs alive, then opens this process's log `name` in the
    // folder (logging::open): with Continue::HandedLog the log handed at
    // kHandedUpdaterLogDescriptor, appended to, when it is one of `name`'s generations;
    // otherwise the earlier logs are moved aside and `name` is opened afresh. With
    // `writeLog` false only the handed logs are kept (no log file is written).
    void open(const velmora::filesystem::base_filesystem& fs, const std::string& name, Continue mode, bool writeLog);

    // Begins the log `name` of a child this process hands over to: the earlier ones moved
    // aside, an empty file made and kept alive. False when none could be made (the child
    // then opens its own).
    bool beginChildLog(const velmora::filesystem::base_filesystem& fs, const std::string& name);

    // The descriptors for the updater (the log it continues) and for the relaunched instance
    // (every log of the chain so far).
    std::vector<velmora::platform::HandedDescriptor> forUpdater() const;
    std::vector<velmora::platform::HandedDescriptor> forRelaunch() const;

private:
    // Runs `work` under the rotation lock (or without it, logged, when it cannot be had),
    // the folder made first when `write` (a start that only keeps handed logs alive makes
    // nothing).
    void underRotationLock(const velmora::filesystem::base_filesystem& fs, bool write,
                           const std::function<void()>& work) const;
    bool isFolderLog(const velmora::platform::FileIdentity& identity, const std::string* onlyName,
                     velmora::filesystem::path* found) const;
    // Keeps `file` alive through a new descriptor; false when it cannot be opened.
    bool keepAlive(const velmora::filesystem::path& file, int* descriptor = nullptr);

    const velmora::platform::FileLocks& locks_;
    velmora::filesystem::path folder_;
    std::vector<int> alive_;  // oldest first
    int childLog_ = -1;
};
