// tesselon-launcher: the bootstrap the player starts.
//
// Brings up error reporting, the log, the settings and the network queue, asks the update
// configuration whether anything must be updated, and then either hands the update over to
// <bundle>/libexec/tesselon-updater and relaunches itself, or starts the launcher core.
// Exit status: 0 when the core ran (whatever it returned) or the update succeeded and a new
// instance was started; 1 when the updater failed or the core could not be started (the
// version files are then removed, so the next start installs the core again); 255 when the
// executable is not writable or the network library cannot be initialised.
#include <memory>
#include <string>
#include <vector>

#include "application/Common.h"
#include "application/RelaunchChain.h"
#include "application/StartPrologue.h"
#include "application/BootstrapConfig.h"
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
    std::vector<std::string> args = startPrologue("bootstrap", "launcher_log.txt", argc, argv, fs);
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
    auto configuration = std::make_unique<LauncherConfiguration>(*queue, settings, fs);

    // A chain of relaunches that keeps finding updates is stopped: the installed core starts.
    if (!shouldUpdateInThisChain(configuration->needsUpdate())) {
        if (StartLibrary(settings, argc, argv, fs)) return 0;
        configuration->invalidateVersions();
        return 1;
    }

    CRUMB(Info, update) << "We need to update - starting the updater.";
    if (!runUpdater(settings.executablePath, argc, argv)) {
        REPORT(Error) << "Updater failed for some reason... exiting with error.";
        return 1;
    }
    CRUMB(Info, update) << "Updater succeeded and exited.";
    relaunch(argc, argv);
    return 0;
}
