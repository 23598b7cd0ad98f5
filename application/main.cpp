// tesselon-launcher: the bootstrap the player starts.
//
// Brings up error reporting, the log, the settings and the network queue, takes the update
// locks (UpdateLock.h), asks the update configuration whether anything must be updated, and
// then either hands the update and the locks over to <bundle>/libexec/tesselon-updater and,
// once it ended and the locks are released, relaunches itself, or releases the locks and
// starts the launcher core. A start that waited two minutes for another start's update in
// vain updates nothing and starts the installed core.
// Exit status: 0 when the core ran (whatever it returned) or the update succeeded and a new
// instance was started; 1 when the updater failed or the core could not be started (the
// version files are then removed, so the next start installs the core again); 255 when the
// executable is not writable or the network library cannot be initialised.
#include <memory>
#include <string>
#include <vector>

#include "application/Common.h"
#include "application/LogHistory.h"
#include "application/RelaunchChain.h"
#include "application/StartPrologue.h"
#include "application/UpdateLock.h"
#include "application/BootstrapConfig.h"
#include "application/platform/FileLock.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Platform.h"
#include "application/tasks/Credits.h"
#include "application/tasks/StartLibrary.h"
#include "application/utils/LauncherConfiguration.h"
#include "application/utils/Settings.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "sentry/SentryAPI.h"

namespace platform = velmora::platform;
using velmora::filesystem::path;

int main(int argc, char** argv) {
    // Every stage below works on this filesystem.
    const velmora::filesystem::posix_filesystem fs;
    ChainLogs logs(platform::systemFileLocks(), Settings::getAppDataFolder());
    std::vector<std::string> args = startPrologue("bootstrap", kLauncherLogName, argc, argv, fs, logs);
    // Where this start came from: the updater and the relaunch are the ones of this bundle,
    // even after the bundle folder was replaced under the running image.
    const path bootstrap = platform::getApplicationExecutableName({});
    registerLicenseTypes();

    Settings settings = commonSetup(args, fs);

    for (const path* folder : {&settings.applicationDir, &settings.workDir, &settings.launcherComponentDir,
                               &settings.javaRuntimeDir, &settings.tmpDir}) {
        const path parent = folder->parent_path();
        sentry::safeBlacklist(parent.toUnixyPath());
        sentry::safeBlacklist(parent.toAbstractPath());
    }

    std::error_code ec;
    if (!fs.is_writable(settings.executablePath, ec)) {
        LOG(Error) << "main executable is not writable: " << settings.executablePath;
        platform::showMessageBox(settings.msgStartFromDmg, settings.msgTitle);
        return -1;
    }

    if (!velmora::net::initialize()) {
        platform::showMessageBox(settings.msgNetworkInitFailed, settings.msgTitle);
        return -1;
    }

    ferry::init();
    auto queue = std::make_unique<velmora::net::NetQueue>(utils::getUserAgent());
    UpdateLocks locks = UpdateLocks::take({}, updateLockFiles(platform::getBundlePath(bootstrap), settings),
                                          UpdateLocks::Source::Own);
    auto configuration = std::make_unique<LauncherConfiguration>(*queue, settings, fs);

    // A chain of relaunches that keeps finding updates is stopped, and so is a start that
    // waited in vain for another start's update: the installed core starts.
    if (!shouldUpdateInThisChain(configuration->needsUpdate()) || !locks.mayUpdate()) {
        locks.release();  // a running game never holds them
        if (StartLibrary(settings, argc, argv, fs)) return 0;
        configuration->invalidateVersions();
        return 1;
    }

    CRUMB(Info, update) << "We need to update - starting the updater.";
    if (!logSuppressed(args)) logs.beginChildLog(fs, kUpdaterLogName);
    std::vector<platform::HandedDescriptor> handed = locks.forUpdater();
    for (const platform::HandedDescriptor& log : logs.forUpdater()) handed.push_back(log);
    const bool updated = runUpdater(bootstrap, settings.executablePath, argc, argv, handed);
    locks.release();
    if (!updated) {
        REPORT(Error) << "Updater failed for some reason... exiting with error.";
        return 1;
    }
    CRUMB(Info, update) << "Updater succeeded and exited.";
    relaunch(argc, argv, bootstrap, logs.forRelaunch());
    return 0;
}
