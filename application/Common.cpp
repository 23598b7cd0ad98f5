#include "application/Common.h"

#include <clocale>

#include "application/RelaunchChain.h"
#include "application/utils/LauncherConfiguration.h"
#include "sentry/SentryAPI.h"
#include "application/tasks/StartLibrary.h"
#include "application/tasks/UpdateTasks.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Platform.h"
#include "application/platform/Process.h"
#include "application/BootstrapConfig.h"
#include "logging/Log.h"

namespace platform = velmora::platform;
using velmora::filesystem::path;

Settings commonSetup(std::vector<std::string>& args, const velmora::filesystem::base_filesystem& fs) {
    std::setlocale(LC_ALL, "");
    Settings settings(args, fs);
    printRuntimeInfo(settings);
    return settings;
}

void printRuntimeInfo(const Settings& settings) {
    CRUMB(Info, config) << "Native Launcher Version: " << BootstrapBuildConfig.version;
    CRUMB(Info, config) << "Operating System: " << platform::getOSFriendlyName();
    CRUMB(Info, config) << "Application Data directory: " << Settings::getAppDataFolder();
    CRUMB(Info, config) << "Executable Path: " << settings.executablePath;
    CRUMB(Info, config) << "App Directory dir: " << settings.applicationDir;
    CRUMB(Info, config) << "Game data directory: " << settings.workDir;
    CRUMB(Info, config) << "Launcher dir: " << settings.launcherComponentDir;
    CRUMB(Info, config) << "Java dir: " << settings.javaRuntimeDir;
    CRUMB(Info, config) << "TmpDir dir: " << settings.tmpDir;
    CRUMB(Info, config) << "x64: " << (settings.is64Bit ? "true" : "false");
    printProxyInformation();
}

void printProxyInformation() {
    const platform::ProxyInformation& proxy = platform::ProxyInformation::instance;
    if (!proxy.autoConfigUrl.empty()) CRUMB(Info, config) << "Auto configured proxy is used";
    if (!proxy.manualProxy.empty()) CRUMB(Info, config) << "Specified proxy is used";
    if (!proxy.bypassList.empty()) CRUMB(Info, config) << "A Proxy bypass list is used ";
}

namespace {

bool updateCommonComponents(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue,
                            Settings& settings, Window& window, LauncherConfiguration& configuration) {
    const path staging = settings.tmpDir / "FerryStaging";
    if (configuration.shouldUpdateLauncher()) {
        CRUMB(Info, update) << "Game launcher outdated!";
        const std::optional<UpdateEntry>& entry =
            platform::shouldUseJar() ? configuration.javaLauncherEntry : configuration.launcherEntry;
        // A decision always comes with its entry; a missing one cannot be installed.
        if (!entry || !UpdateFerryComponent(fs, queue, {*entry}, Settings::getApplicationName(),
                                            settings.launcherComponentDir, staging, window)) {
            platform::showMessageBox(platform::shouldUseJar() ? settings.msgUpdateGameLauncherFailed
                                                              : settings.msgUpdateNativeLauncherFailed,
                                     settings.msgTitle);
            return false;
        }
    }
    if (configuration.shouldUpdateJavaRuntime()) {
        CRUMB(Info, update) << "Runtime outdated!";
        const std::optional<UpdateEntry>& entry = configuration.javaRuntimeEntry;
        if (!entry ||
            !UpdateFerryComponent(fs, queue, {*entry}, "Java runtime", settings.javaRuntimeDir, staging, window)) {
            platform::showMessageBox(settings.msgUpdateRuntimeFailed, settings.msgTitle);
            return false;
        }
    }
    return true;
}

bool hasElement(const std::vector<std::string>& args, const char* element) {
    for (const std::string& arg : args)
        if (arg == element) return true;
    return false;
}

// The locks of the updates the updater may make: the bundle it would replace (the folder
// that contains the application directory) and the settings' folders.
UpdateLocks takeUpdateLocks(const UpdateLockSeams& seams, const Settings& settings) {
    return UpdateLocks::take(seams, updateLockFiles(settings.applicationDir.parent_path(), settings),
                             UpdateLocks::Source::HandedOver);
}

int windowsSequence(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window& window,
                    Settings& settings, const UpdateLockSeams& seams) {
    if (hasElement(settings.args, "--clean")) {
        LOG(Info) << "Uninstalling Tesselon Launcher";
        for (const char* name : {"tmp", "game", "runtime", "tools", "nativelog.txt", "launcherLog.txt", "launcher.dll"}) {
            std::error_code ignored;
            fs.recursive_remove(path::fromAbstractPath(name), ignored);
        }
        return 0;
    }
    if (hasElement(settings.args, "--repair")) {
        LOG(Info) << "Triggering Windows repair flow";
        return 0;
    }
    UpdateLocks locks = takeUpdateLocks(seams, settings);
    if (!locks.mayUpdate()) return 1;
    LauncherConfiguration configuration(queue, settings, fs);
    if (configuration.shouldUpdateBootstrap()) {
        CRUMB(Info, update) << "Updating bootstrap...";
        if (configuration.bootstrapEntry && UpdateBootstrap(fs, queue, *configuration.bootstrapEntry, window, settings))
            return 0;
        platform::showMessageBox(settings.msgUpdateNativeLauncherFailed, settings.msgTitle);
        return 1;
    }
    if (!updateCommonComponents(fs, queue, settings, window, configuration)) {
        REPORT(Error) << "Updating common component failed!";
        return 1;
    }
    locks.release();  // a running launcher never holds them
    if (platform::shouldUseJar()) {
        if (StartJar(settings)) return 0;
        REPORT(Error) << "Start jar failed!";
        platform::showMessageBox(settings.msgStartRuntimeFailed, settings.msgTitle);
        return 1;
    }
    window.hide();
    if (StartLibrary(settings, 0, nullptr, fs)) return 0;
    REPORT(Error) << "Start library failed!";
    platform::showMessageBox(settings.msgStartRuntimeFailed, settings.msgTitle);
    return 1;
}

// The updater host's sequence on macOS and Linux: update, never start the core.
int updaterSequence(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window& window,
                    Settings& settings, const UpdateLockSeams& seams) {
    const UpdateLocks locks = takeUpdateLocks(seams, settings);
    if (!locks.mayUpdate()) return 1;
    LauncherConfiguration configuration(queue, settings, fs);
    if (configuration.shouldUpdateBootstrap()) {
        CRUMB(Info, update) << "Updating bootstrap...";
        if (configuration.bootstrapEntry && UpdateBootstrap(fs, queue, *configuration.bootstrapEntry, window, settings))
            return 0;
        REPORT(Error) << "Updating bootstrap failed!";
        platform::showMessageBox(settings.msgUpdateNativeLauncherFailed, settings.msgTitle);
        return 1;
    }
    if (updateCommonComponents(fs, queue, settings, window, configuration)) return 0;
    REPORT(Error) << "Updating common component failed!";
    return 1;
}

} // namespace

int commonMain(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window* window,
               std::vector<std::string>& args, const UpdateLockSeams& locks) {
    Settings settings = commonSetup(args, fs);
    if (!settings.checkValidStartDirectory()) {
        REPORT(Error) << "Invalid start directory!";
        platform::showMessageBox(settings.startDirectoryError, settings.msgTitle);
        return 1;
    }
    if (!settings.checkValidApplicationDirectory()) {
        REPORT(Error) << "Could not access application directory.";
        platform::showMessageBox(settings.applicationDirectoryError, settings.msgTitle);
        return 1;
    }
    if (platform::isWindows()) return windowsSequence(fs, queue, *window, settings, locks);
    if (platform::isOSX() || platform::isLinux()) return updaterSequence(fs, queue, *window, settings, locks);
    REPORT(Error) << "Unrecognized OS!";
    return 0;
}

void relaunch(int argc, char** argv, const path& bootstrap, const std::vector<platform::HandedDescriptor>& handed) {
    CRUMB(Info, update) << "Bootstrap is relaunching because of an update.";
    prepareRelaunchEnvironment();  // the new instance knows how long this chain is
    if (!platform::startDetached(bootstrap.toUnixyPath(), platform::argumentsAfterFirst(argc, argv), handed))
        LOG(Error) << "Could not start " << bootstrap;
}

bool runUpdater(const path& bootstrap, const path& executable, int argc, char** argv,
                const std::vector<platform::HandedDescriptor>& handed) {
    // The updater of the bundle that is running, whatever "--nativeExecutable" made of
    // `executable`.
    const path bundle = platform::getBundlePath(bootstrap);
    const path updater = platform::getUpdaterPath(bundle);
    std::optional<int> status =
        platform::runAndWait(updater.toUnixyPath(), platform::updaterArguments(bundle, executable, argc, argv),
                             bundle.toUnixyPath(), handed);
    if (!status) LOG(Error) << "Could not start the updater " << updater;
    return status && *status == 0;
}
