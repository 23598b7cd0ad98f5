#include "application/LogHistory.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "application/UpdateLockPolicy.h"
#include "logging/Log.h"

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;
using velmora::platform::FileIdentity;
using velmora::platform::FileLocks;
using velmora::platform::HandedDescriptor;
using velmora::platform::LockAttempt;

path previousLogPath(const path& log, int generation) {
    path result = log;
    if (result.components.empty() || generation == 0) return result;
    result.components.back() = log.stem() + "." + std::to_string(generation) + log.extension();
    return result;
}

namespace {

bool isRegular(const base_filesystem& fs, const path& file) {
    std::error_code ec;
    return fs.symlink_status(file, ec).type == file_type::regular;
}

} // namespace

bool keepPreviousLogs(const base_filesystem& fs, const path& log, int kept, const LogIsLive& isLive) {
    if (kept < 1 || !isRegular(fs, log)) return true;
    auto live = [&](int generation) {
        const path file = previousLogPath(log, generation);
        return isLive && isRegular(fs, file) && isLive(file);
    };

    // The generation that is dropped (replaced by the one below it): the oldest kept one,
    // unless it is live; then the first one past it that is not.
    int top = std::min(kept, kLongestLogHistory);
    while (top < kLongestLogHistory && live(top)) ++top;

    bool ok = true;
    std::error_code ec;
    // Oldest first, so that every rename lands on a name that was just moved away (or on
    // the dropped generation, which it replaces).
    for (int generation = top; generation >= 1; --generation) {
        const path from = previousLogPath(log, generation - 1);
        const path to = previousLogPath(log, generation);
        if (!fs.rename(from, to, ec) && ec != std::errc::no_such_file_or_directory) {
            LOG(Warning) << "Could not keep the previous log " << from << " as " << to << ": " << ec.message();
            ok = false;
        }
    }
    // Past `kept`, only what a chain still keeps alive stays.
    if (isLive) {
        for (int generation = kept + 1; generation <= kLongestLogHistory; ++generation) {
            const path file = previousLogPath(log, generation);
            if (isRegular(fs, file) && !isLive(file) && !fs.remove(file, ec) &&
                ec != std::errc::no_such_file_or_directory)
                LOG(Warning) << "Could not remove the old log " << file << ": " << ec.message();
        }
    }
    return ok;
}

bool isLogLive(const FileLocks& locks, const path& file) {
    std::error_code ec;
    const int fd = locks.openExisting(file.toUnixyPath(), ec);
    if (fd < 0) return false;
    const bool busy = locks.tryLock(fd, true, ec) == LockAttempt::Busy;
    locks.close(fd);
    return busy;
}

ChainLogs::ChainLogs(const FileLocks& locks, path folder) : locks_(locks), folder_(std::move(folder)) {}

ChainLogs::~ChainLogs() {
    for (int fd : alive_) locks_.close(fd);
}

void ChainLogs::keepHandedFromChildren(const FileLocks& locks) {
    locks.keepFromChildren(kHandedUpdaterLogDescriptor);
    for (int i = 0; i < kHandedChainLogDescriptors; ++i) locks.keepFromChildren(kFirstHandedChainLogDescriptor + i);
}

void ChainLogs::underRotationLock(const base_filesystem& fs, bool write, const std::function<void()>& work) const {
    const path lockFile = folder_ / kLogRotationLockName;
    std::error_code ec;
    // Two first starts at once must not open one new log between them: the folder (which
    // the log system would make) is made before the lock.
    if (write) fs.recursive_mkdir(folder_, ec);
    int fd = write || fs.symlink_status(folder_, ec).type == file_type::directory
                 ? locks_.open(lockFile.toUnixyPath(), ec)
                 : -1;
    if (fd >= 0) {
        const auto start = locks_.now();
        for (int tries = 1;; ++tries) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(locks_.now() - start);
            const LockNext next = nextLockStep(kLogRotationLockWait, locks_.tryLock(fd, true, ec), waited, tries);
            if (next.step == LockStep::Hold) break;
            if (next.step == LockStep::TryAgain) {
                locks_.pause(next.pause);
                continue;
            }
            LOG(Warning) << "Log history: the lock " << lockFile << " is not held ("
                         << (next.step == LockStep::GiveUp ? "still busy" : ec.message())
                         << "); the logs are moved aside without it.";
            locks_.close(fd);
            fd = -1;
            break;
        }
    }
    work();
    locks_.close(fd);
}

bool ChainLogs::isFolderLog(const FileIdentity& identity, const std::string* onlyName, path* found) const {
    for (const char* name : {kLauncherLogName, kUpdaterLogName}) {
        if (onlyName && *onlyName != name) continue;
        for (int generation = 0; generation <= kLongestLogHistory; ++generation) {
            const path file = previousLogPath(folder_ / name, generation);
            if (locks_.identityAt(file.toUnixyPath()) == identity) {
                if (found) *found = file;
                return true;
            }
        }
    }
    return false;
}

bool ChainLogs::keepAlive(const path& file, int* descriptor) {
    std::error_code ec;
    const int fd = locks_.openExisting(file.toUnixyPath(), ec);
    if (fd < 0) return false;
    // Only a momentary probe of another rotation holds it exclusively; that ends at once,
    // and the probes run under the rotation lock that this process holds now.
    if (locks_.tryLock(fd, false, ec) != LockAttempt::Locked) {
        locks_.close(fd);
        return false;
    }
    alive_.push_back(fd);
    if (descriptor) *descriptor = fd;
    return true;
}

void ChainLogs::open(const base_filesystem& fs, const std::string& name, Continue mode, bool writeLog) {
    underRotationLock(fs, writeLog, [&] {
        for (int i = 0; i < kHandedChainLogDescriptors; ++i) {
            const int fd = kFirstHandedChainLogDescriptor + i;
            const std::optional<FileIdentity> identity = locks_.identity(fd);
            // Anything else at these numbers is not ours and stays as it is (close-on-exec).
            if (identity && isFolderLog(*identity, nullptr, nullptr)) alive_.push_back(fd);
        }
        path continued;
        if (mode == Continue::HandedLog) {
            const std::optional<FileIdentity> identity = locks_.identity(kHandedUpdaterLogDescriptor);
            if (identity && isFolderLog(*identity, &name, &continued))
                alive_.push_back(kHandedUpdaterLogDescriptor);
            else
                continued = path();
        }
        if (!writeLog) return;
        if (!continued.components.empty()) {
            logging::open(fs, continued, true);
            return;
        }
        const path log = folder_ / name;
        keepPreviousLogs(fs, log, kPreviousLogsKept, [this](const path& file) { return isLogLive(locks_, file); });
        logging::open(fs, log, false);
        keepAlive(log);
    });
}

bool ChainLogs::beginChildLog(const base_filesystem& fs, const std::string& name) {
    bool begun = false;
    underRotationLock(fs, true, [&] {
        const path log = folder_ / name;
        keepPreviousLogs(fs, log, kPreviousLogsKept, [this](const path& file) { return isLogLive(locks_, file); });
        std::error_code ec;
        // Made empty here (with the log system's mode); the child appends to it.
        const int made = locks_.open(log.toUnixyPath(), ec, 0666);
        if (made < 0) {
            LOG(Warning) << "Log history: cannot begin the log " << log << ": " << ec.message();
            return;
        }
        locks_.close(made);
        int fd = -1;
        if (!keepAlive(log, &fd)) return;
        childLog_ = fd;
        begun = true;
    });
    return begun;
}

std::vector<HandedDescriptor> ChainLogs::forUpdater() const {
    if (childLog_ < 0) return {};
    return {{childLog_, kHandedUpdaterLogDescriptor}};
}

std::vector<HandedDescriptor> ChainLogs::forRelaunch() const {
    std::vector<HandedDescriptor> handed;
    // The newest ones when a chain has more logs than numbers.
    const std::size_t first = alive_.size() > kHandedChainLogDescriptors ? alive_.size() - kHandedChainLogDescriptors : 0;
    for (std::size_t i = first; i < alive_.size(); ++i)
        handed.push_back({alive_[i], kFirstHandedChainLogDescriptor + static_cast<int>(i - first)});
    return handed;
}
