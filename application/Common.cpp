/*
 * Takes an update run from the argument list to an exit status, and offers the bootstrap its own
 * side of that run. commonMain builds the settings, checks both folders and enters one of two
 * platform sequences, which take the update locks before they ask the stages for decisions, so no
 * decision precedes a lock. A failed component comes back as a ComponentFailure, which the
 * sequence turns into a message box and a status. bootstrapMain runs the updater through
 * runUpdater, reads that status in its own process, and then relaunches, starts the installed core
 * or gives up.
 */
#include "application/Common.h"

#include <clocale>
#include <sstream>

#include "application/RelaunchChain.h"
#include "application/utils/LauncherConfiguration.h"
#include "sentry/SentryAPI.h"
#include "application/tasks/UpdateTasks.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Platform.h"
#include "application/platform/Process.h"
#include "application/utils/BootstrapConfig.h"
#include "buildsettings/BuildSettings.h"
#include "logging/Log.h"

namespace platform = velmora::platform;
using velmora::filesystem::path;

// The locale comes first, so that whatever depends on it while the settings are read sees the
// user's environment instead of the "C" locale a program starts in. args is changed in place:
// bootstrapMain later passes the same vector, as Settings left it, to logSuppressed.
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

// The three checks are independent: a system with a manual proxy and a bypass list yields two
// lines, one without proxy settings yields none.
void printProxyInformation() {
    const platform::ProxyInformation& proxy = platform::ProxyInformation::instance;
    if (!proxy.autoConfigUrl.empty()) CRUMB(Info, config) << "Auto configured proxy is used";
    if (!proxy.manualProxy.empty()) CRUMB(Info, config) << "Specified proxy is used";
    if (!proxy.bypassList.empty()) CRUMB(Info, config) << "A Proxy bypass list is used ";
}

bool hasInstalledCore(const velmora::filesystem::base_filesystem& fs, const Settings& settings) {
    // The names StartLibrary and StartJar load.
    std::string name = "liblauncher.so";
    // The jar test goes before the platform tests, so where the jar is used its configured name
    // wins over launcher.dll or launcher.bundle. The initial value serves the remaining systems,
    // Linux among them.
    if (platform::shouldUseJar())
        name = settings.launcherJarName;
    else if (platform::isWindows())
        name = "launcher.dll";
    else if (platform::isOSX())
        name = "launcher.bundle";
    // The code is not read: the returned bool alone decides. Only the presence of the file counts,
    // neither its version nor its content, so true does not mean that the core will load.
    std::error_code ec;
    return fs.exists(settings.launcherComponentDir / name, ec);
}

std::optional<std::string> whyBundleCannotUpdateItself(const velmora::filesystem::base_filesystem& fs,
                                                       const path& bundle, bool buildAllows) {
    // The build's answer is tested first because it settles the matter without touching the disk.
    if (!buildAllows) return std::string("this build leaves the bundle's updates to the package manager");
    // The first folder that fails gives the reason. For a bundle /opt/tesselon, the folder itself
    // is tested, then /opt; if /opt/tesselon is not writable, /opt is not looked at.
    for (const path& folder : {bundle, bundle.parent_path()}) {
        std::error_code ec;
        if (!fs.is_writable(folder, ec)) {
            std::ostringstream why;
            why << folder << " is not writable by this user";
            // The bracketed text appears only when the check set an error code; a plain "not
            // writable" ends after "by this user".
            if (ec) why << " (" << ec.message() << ")";
            return why.str();
        }
    }
    return std::nullopt;
}

bool bundleMayUpdateItself(const velmora::filesystem::base_filesystem& fs, const path& bundle) {
    // The reason doubles as the answer: an empty optional means the bundle may update itself, so
    // the logged line and the result cannot disagree.
    const std::optional<std::string> why = whyBundleCannotUpdateItself(fs, bundle, velmora::buildSettings().selfUpdate);
    if (why) {
        CRUMB(Info, update) << "System-wide install: " << *why
                            << "; the bootstrap leaves its own updates to whoever installed it and keeps the launcher "
                               "core and the runtime current in the work folder.";
    }
    return !why;
}

// With only the bootstrap outdated and selfUpdate false, this logs the skip and returns false, so
// bootstrapMain starts the installed core. If the runtime is outdated too, it returns true and the
// updater runs, where updaterSequence works out selfUpdate again for itself.
bool needsUpdateHere(const LauncherConfiguration& configuration, bool selfUpdate) {
    if (configuration.shouldUpdateBootstrap() && !selfUpdate)
        CRUMB(Info, update) << "launcher-bootstrap update skipped: this bundle does not update itself.";
    return (configuration.shouldUpdateBootstrap() && selfUpdate) || configuration.shouldUpdateLauncher() ||
           configuration.shouldUpdateJavaRuntime();
}

UpdateFailureNotice updateFailureNotice(const Settings& settings, const FerryOutcome& outcome,
                                        const std::string& otherwise, bool coreInstalled) {
    // The only source of a notice with startInstalled set, and only when a core is installed. The
    // update text then gets the sentence about the installed version appended; without a core the
    // install text stands alone.
    auto keptOr = [&](const std::string& update, const std::string& install) {
        return coreInstalled ? UpdateFailureNotice{update + " " + settings.msgInstalledVersionStarts, true}
                             : UpdateFailureNotice{install, false};
    };
    switch (outcome.failure) {
    case FerryFailure::Unreachable: return keptOr(settings.msgUnreachableUpdate, settings.msgUnreachableInstall);
    case FerryFailure::Verification:
        return keptOr(settings.msgBrokenDownloadsUpdate, settings.msgBrokenDownloadsInstall);
    case FerryFailure::NoSpace: {
        // A disk can also fill up while the update is applied, which leaves a partly updated
        // folder: nothing is started. Without a detail the sentence reads as well without its
        // colon.
        const std::string& text = settings.msgNoSpace;
        // With a text "Disk full: <space>", the detail "2 GB" gives "Disk full: 2 GB" and an empty
        // detail gives "Disk full". A translated text therefore has to keep the colon and the
        // blank directly before the placeholder.
        return {outcome.detail.empty() ? settings::fillIn(text, ": <space>", "")
                                       : settings::fillIn(text, "<space>", outcome.detail),
                false};
    }
    // These values are listed instead of caught by a default label, so a compiler that warns about
    // unhandled enumerators can point here when FerryFailure gains one.
    case FerryFailure::None:
    case FerryFailure::Cancelled:
    case FerryFailure::Other: break;
    }
    // Nothing in such an outcome shows that the installed core was left as it was, so it is not
    // started.
    return {otherwise, false};
}

namespace {

// A component update that failed: the message its failure has had from the start, and why
// the engine says it failed.
struct ComponentFailure {
    std::string message;
    FerryOutcome outcome;
};

// The launcher core's and then the runtime's update; nullopt when both that were decided
// succeeded. The first failure ends it.
std::optional<ComponentFailure> updateCommonComponents(const velmora::filesystem::base_filesystem& fs,
                                                       velmora::net::NetQueue& queue, RunStages& stages,
                                                       Settings& settings, Window& window,
                                                       LauncherConfiguration& configuration) {
    // One staging folder serves both components; that works because the updates run one after the
    // other.
    const path staging = settings.tmpDir / "FerryStaging";
    if (configuration.shouldUpdateLauncher()) {
        CRUMB(Info, update) << "Game launcher outdated!";
        const std::optional<UpdateEntry>& entry =
            platform::shouldUseJar() ? configuration.javaLauncherEntry : configuration.launcherEntry;
        FerryOutcome outcome;
        // A decision always comes with its entry; a missing one cannot be installed.
        if (!entry) outcome.failure = FerryFailure::Other;
        // The test of entry must stay first: it keeps *entry from being evaluated when there is
        // none. The outcome is then Other, which updateFailureNotice answers with the message
        // returned here, without starting the installed core.
        if (!entry || !stages.updateComponent(fs, queue, {*entry}, Settings::getApplicationName(),
                                              settings.launcherComponentDir, staging, window, {}, &outcome,
                                              componentInspection(settings, settings.launcherComponentDir))) {
            return ComponentFailure{platform::shouldUseJar() ? settings.msgUpdateGameLauncherFailed
                                                             : settings.msgUpdateNativeLauncherFailed,
                                    outcome};
        }
    }
    // Reached only when the core needed no update or got it. If the runtime then fails, nothing
    // here takes back the core update that went before.
    if (configuration.shouldUpdateJavaRuntime()) {
        CRUMB(Info, update) << "Runtime outdated!";
        const std::optional<UpdateEntry>& entry = configuration.javaRuntimeEntry;
        FerryOutcome outcome;
        if (!entry) outcome.failure = FerryFailure::Other;
        if (!entry || !stages.updateComponent(fs, queue, {*entry}, "Java runtime", settings.javaRuntimeDir, staging,
                                              window, {}, &outcome,
                                              componentInspection(settings, settings.javaRuntimeDir))) {
            return ComponentFailure{settings.msgUpdateRuntimeFailed, outcome};
        }
    }
    return std::nullopt;
}

// Tells the player why the update failed; the updater's result.
int reportUpdateFailure(const velmora::filesystem::base_filesystem& fs, const Settings& settings,
                        const ComponentFailure& failure) {
    // The core is looked for after the failure, so the notice follows what is on disk now. An
    // unreachable server with a core present gives status 3, and bootstrapMain starts that core;
    // on a first install it gives the install text and 1.
    const UpdateFailureNotice notice =
        updateFailureNotice(settings, failure.outcome, failure.message, hasInstalledCore(fs, settings));
    if (notice.startInstalled) CRUMB(Info, update) << "The installed launcher core is left as it was and is started.";
    // The box blocks, so the waiting bootstrap gets the status, and starts the core, only after
    // the player has dismissed it.
    platform::showMessageBox(notice.message, settings.msgTitle);
    return notice.startInstalled ? kUpdateFailedInstalledKept : 1;
}

// Compares whole arguments and their letter case: "--clean" matches, "--Clean" and "--clean=1" do
// not.
bool hasElement(const std::vector<std::string>& args, const char* element) {
    for (const std::string& arg : args)
        if (arg == element) return true;
    return false;
}

// The locks of the updates the updater may make: the bundle it would replace (the folder
// that contains the application directory) and the settings' folders.
UpdateLocks takeUpdateLocks(const UpdateLockSeams& seams, const Settings& settings) {
    // bootstrapMain derives the bundle from its own executable path, this function from the
    // application directory. Both have to name the same folder, or the two processes would work
    // with different lock files.
    return UpdateLocks::take(seams, updateLockFiles(settings.applicationDir.parent_path(), settings),
                             UpdateLocks::Source::HandedOver);
}

int windowsSequence(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window& window,
                    RunStages& stages, Settings& settings, const UpdateLockSeams& seams) {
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
    LauncherConfiguration configuration = stages.decide(queue, settings, fs);
    if (configuration.shouldUpdateBootstrap()) {
        CRUMB(Info, update) << "Updating bootstrap...";
        // No outcome is requested (nullptr), because this sequence shows one fixed message
        // whatever the cause.
        if (configuration.bootstrapEntry &&
            stages.updateBootstrap(fs, queue, *configuration.bootstrapEntry, window, settings, {}, nullptr))
            return 0;
        platform::showMessageBox(settings.msgUpdateNativeLauncherFailed, settings.msgTitle);
        return 1;
    }
    if (const std::optional<ComponentFailure> failure =
            updateCommonComponents(fs, queue, stages, settings, window, configuration)) {
        REPORT(Error) << "Updating common component failed!";
        platform::showMessageBox(failure->message, settings.msgTitle);
        return 1;
    }
    locks.release();  // a running launcher never holds them
    if (platform::shouldUseJar()) {
        if (stages.startJar(settings)) return 0;
        REPORT(Error) << "Start jar failed!";
        platform::showMessageBox(settings.msgStartRuntimeFailed, settings.msgTitle);
        return 1;
    }
    window.hide();
    // The stage gets no command line here, unlike in bootstrapMain, which passes argc and argv;
    // anything the core needs from the arguments has to come from the settings.
    if (stages.startLibrary(settings, 0, nullptr, fs)) return 0;
    REPORT(Error) << "Start library failed!";
    platform::showMessageBox(settings.msgStartRuntimeFailed, settings.msgTitle);
    return 1;
}

// The updater host's sequence on macOS and Linux: update, never start the core. A bundle
// that may not update itself leaves the bootstrap as it is and updates the rest.
int updaterSequence(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window& window,
                    RunStages& stages, Settings& settings, const UpdateLockSeams& seams) {
    // Not released explicitly, in contrast to windowsSequence: no core is started from here, so
    // the locks can cover everything up to the return.
    const UpdateLocks locks = takeUpdateLocks(seams, settings);
    if (!locks.mayUpdate()) return 1;
    const bool selfUpdate = bundleMayUpdateItself(fs, settings.applicationDir.parent_path());
    LauncherConfiguration configuration = stages.decide(queue, settings, fs);
    needsUpdateHere(configuration, selfUpdate);  // logs a skipped bootstrap update
    // Success ends the run with 0 even when the core or the runtime is outdated as well:
    // bootstrapMain then relaunches, and the new instance decides about them afresh.
    if (configuration.shouldUpdateBootstrap() && selfUpdate) {
        CRUMB(Info, update) << "Updating bootstrap...";
        FerryOutcome outcome;
        if (!configuration.bootstrapEntry) outcome.failure = FerryFailure::Other;
        if (configuration.bootstrapEntry &&
            stages.updateBootstrap(fs, queue, *configuration.bootstrapEntry, window, settings, {}, &outcome))
            return 0;
        REPORT(Error) << "Updating bootstrap failed!";
        return reportUpdateFailure(fs, settings, {settings.msgUpdateNativeLauncherFailed, outcome});
    }
    // When neither component needs an update, both steps are skipped and the result is 0, which
    // bootstrapMain takes as a finished update.
    const std::optional<ComponentFailure> failure =
        updateCommonComponents(fs, queue, stages, settings, window, configuration);
    if (!failure) return 0;
    REPORT(Error) << "Updating common component failed!";
    return reportUpdateFailure(fs, settings, *failure);
}

} // namespace

int commonMain(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window* window,
               std::vector<std::string>& args, RunStages& stages, const UpdateLockSeams& locks) {
    Settings settings = commonSetup(args, fs);
    if (!settings.checkValidStartDirectory()) {
        REPORT(Error) << "Invalid start directory!";
        LOG(Error) << settings.startDirectoryError;
        // The player is told which folder, why and what to do.
        platform::showMessageBox(settings.msgWorkFolderUnusable, settings.msgTitle);
        return 1;
    }
    if (!settings.checkValidApplicationDirectory()) {
        REPORT(Error) << "Could not access application directory.";
        platform::showMessageBox(settings.applicationDirectoryError, settings.msgTitle);
        return 1;
    }
    // Both sequences take the window by reference, so the caller must pass a non-null pointer on
    // Windows, macOS and Linux.
    if (platform::isWindows()) return windowsSequence(fs, queue, *window, stages, settings, locks);
    if (platform::isOSX() || platform::isLinux()) return updaterSequence(fs, queue, *window, stages, settings, locks);
    REPORT(Error) << "Unrecognized OS!";
    return 0;
}

void relaunch(int argc, char** argv, const path& bootstrap, const std::vector<platform::HandedDescriptor>& handed) {
    CRUMB(Info, update) << "Bootstrap is relaunching because of an update.";
    // Has to come before the start: a child process receives its environment when it is created,
    // and later changes in this process do not reach it.
    prepareRelaunchEnvironment();  // the new instance knows how long this chain is
    if (!platform::startDetached(bootstrap.toUnixyPath(), platform::argumentsAfterFirst(argc, argv), handed))
        LOG(Error) << "Could not start " << bootstrap;
}

std::optional<int> runUpdater(const path& bootstrap, const path& executable, int argc, char** argv,
                              const std::vector<platform::HandedDescriptor>& handed) {
    // The updater of the bundle that is running, whatever "--nativeExecutable" made of
    // `executable`.
    const path bundle = platform::getBundlePath(bootstrap);
    // The bundle serves three purposes: it locates the updater, goes into its arguments and
    // becomes its working directory.
    const path updater = platform::getUpdaterPath(bundle);
    std::optional<int> status =
        platform::runAndWait(updater.toUnixyPath(), platform::updaterArguments(bundle, executable, argc, argv),
                             bundle.toUnixyPath(), handed);
    // bootstrapMain needs no separate test for this case: an empty optional compares unequal to 0
    // and to kUpdateFailedInstalledKept, so it ends there as a failed update.
    if (!status) LOG(Error) << "Could not start the updater " << updater;
    return status;
}
