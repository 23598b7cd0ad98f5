// The run sequence of tesselon-launcher (BootstrapMain.h).
#include "application/BootstrapMain.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "application/Common.h"
#include "application/LogHistory.h"
#include "application/RelaunchChain.h"
#include "application/StartPrologue.h"
#include "application/UpdateLock.h"
#include "application/utils/BootstrapConfig.h"
#include "application/platform/FileLock.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Platform.h"
#include "application/tasks/Credits.h"
#include "application/utils/LauncherConfiguration.h"
#include "application/utils/Settings.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "sentry/SentryAPI.h"

namespace platform = velmora::platform;
using velmora::filesystem::path;

namespace {

constexpr const char* kHelp = R"(Usage: tesselon-launcher [OPTION]... [ARGUMENT]...
Keeps the Tesselon launcher current, then starts it.

  --workDir=FOLDER     game data, the launcher core, the Java runtime and the logs
                       (default: $XDG_DATA_HOME/tesselon or ~/.local/share/tesselon)
  --tmpDir=FOLDER      downloads in progress (default: $XDG_CACHE_HOME/TesselonLauncher
                       or ~/.cache/TesselonLauncher)
  --lockDir=FOLDER     where the launcher core keeps its locks
  --skipUpdate         update nothing; start the installed launcher core
  --repair             install every component again, even when it is current
  --launcherComponentDir=FOLDER
                       run the launcher core from FOLDER (implies --skipUpdate)
  --launcherui         write no log file (only exactly so, in lower case)
  --help               show this help and exit
  --version            show the build number, revision and build date and exit

An option matches in any letter case and also when followed by more letters; its value
follows "=" or is the next argument. Every argument is handed on to the launcher core.
The log of the last start is launcher_log.txt in the work folder.

Exit status: 0 the launcher core ran, or an update succeeded and a new instance started;
1 the update or the start of the launcher core failed (a message says why); 255 the work
folder cannot be used, or the network library cannot be initialised.
See tesselon-launcher(6).
)";

// The launcher core the decisions leave in place. Where none is installed and the update
// server gave nothing to install (it could not be reached, or answered nothing usable), the
// player is told that, not that a core that was never there failed to load.
int startInstalledCore(RunStages& stages, Settings& settings, LauncherConfiguration& configuration, int argc,
                       char** argv, const velmora::filesystem::base_filesystem& fs) {
    const std::optional<UpdateEntry>& entry =
        platform::shouldUseJar() ? configuration.javaLauncherEntry : configuration.launcherEntry;
    if (!entry && !hasInstalledCore(fs, settings)) {
        REPORT(Error) << "No launcher core is installed, and the update server gave none to install.";
        platform::showMessageBox(settings.msgUnreachableInstall, settings.msgTitle);
        configuration.invalidateVersions();
        return 1;
    }
    if (stages.startLibrary(settings, argc, argv, fs)) return 0;
    configuration.invalidateVersions();
    return 1;
}

} // namespace

int bootstrapMain(int argc, char** argv, RunStages& stages) {
    if (std::optional<int> answered = answerInformationRequest("tesselon-launcher", kHelp, argc, argv, std::cout))
        return *answered;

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

    bool selfUpdate = true;
    if (platform::isLinux()) {
        // What a Linux start needs is a work folder it can write: the bundle itself may
        // belong to root (then only its own update is left out).
        if (!settings.checkValidStartDirectory()) {
            REPORT(Error) << "Invalid start directory!";
            LOG(Error) << settings.startDirectoryError;
            platform::showMessageBox(settings.msgWorkFolderUnusable, settings.msgTitle);
            return -1;
        }
        selfUpdate = bundleMayUpdateItself(fs, platform::getBundlePath(bootstrap));
    } else {
        std::error_code ec;
        if (!fs.is_writable(settings.executablePath, ec)) {
            LOG(Error) << "main executable is not writable: " << settings.executablePath;
            platform::showMessageBox(settings.msgStartFromDmg, settings.msgTitle);
            return -1;
        }
    }

    if (!velmora::net::initialize()) {
        platform::showMessageBox(settings.msgNetworkInitFailed, settings.msgTitle);
        return -1;
    }

    ferry::registerManifestTypes();
    auto queue = std::make_unique<velmora::net::NetQueue>(util::getUserAgent(), platform::hasNetworkAccess);
    UpdateLocks locks = UpdateLocks::take({}, updateLockFiles(platform::getBundlePath(bootstrap), settings),
                                          UpdateLocks::Source::Own);
    auto configuration = std::make_unique<LauncherConfiguration>(stages.decide(*queue, settings, fs));

    // A chain of relaunches that keeps finding updates is stopped, and so is a start that
    // waited in vain for another start's update: the installed core starts.
    if (!shouldUpdateInThisChain(needsUpdateHere(*configuration, selfUpdate)) || !locks.mayUpdate()) {
        locks.release();  // a running game never holds them
        return startInstalledCore(stages, settings, *configuration, argc, argv, fs);
    }

    CRUMB(Info, update) << "We need to update - starting the updater.";
    if (!logSuppressed(args)) logs.beginChildLog(fs, kUpdaterLogName);
    std::vector<platform::HandedDescriptor> handed = locks.forUpdater();
    for (const platform::HandedDescriptor& log : logs.forUpdater()) handed.push_back(log);
    const std::optional<int> status = runUpdater(bootstrap, settings.executablePath, argc, argv, handed);
    locks.release();
    if (status == kUpdateFailedInstalledKept) {
        CRUMB(Info, update) << "The update failed and left the installed launcher core as it was: starting it.";
        return startInstalledCore(stages, settings, *configuration, argc, argv, fs);
    }
    if (status != 0) {
        REPORT(Error) << "Updater failed for some reason... exiting with error.";
        return 1;
    }
    CRUMB(Info, update) << "Updater succeeded and exited.";
    relaunch(argc, argv, bootstrap, logs.forRelaunch());
    return 0;
}
