// tesselon-updater: the updater host in <bundle>/libexec. The bootstrap starts it with
// "--nativePath" <bundle>, "--nativeStartupPath" <bundle>/bin, "--nativeExecutable" <its own
// path> and its own arguments, and waits. It runs commonMain with the real stages
// (ProductStages.h) behind a progress window (a zenity dialog in a graphical session, else
// standard error); its exit status is commonMain's result (0 = updated successfully, 1 =
// failed, kUpdateFailedInstalledKept = failed with the installed core left as it was).
// It logs to "updater_log.txt" beside the bootstrap's log: into the one its bootstrap began
// and handed over (LogHistory.h), else afresh; not at all with "--launcherui". It takes over
// the update locks its bootstrap handed over, or takes them itself (UpdateLock.h).
// "--help" and "--version" as the first argument are answered at once and update nothing.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "application/Common.h"
#include "application/LogHistory.h"
#include "application/ProductStages.h"
#include "application/ZenityProgressWindow.h"
#include "application/localization/Localization.h"
#include "application/platform/FileLock.h"
#include "application/platform/Platform.h"
#include "application/StartPrologue.h"
#include "net/NetQueue.h"
#include "sentry/SentryAPI.h"
#include "application/utils/Settings.h"
#include "application/utils/BootstrapConfig.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"

namespace {

constexpr const char* kHelp = R"(Usage: tesselon-updater --nativePath BUNDLE --nativeStartupPath BUNDLE/bin
                        --nativeExecutable BOOTSTRAP [OPTION]... [ARGUMENT]...
Installs the updates of the Tesselon launcher behind a progress window: the bootstrap's own
bundle, or else the launcher core and the Java runtime in the work folder. tesselon-launcher
starts it when an update is due and waits for it; there is no need to start it by hand.

It takes the options of tesselon-launcher (--workDir, --tmpDir, --skipUpdate, --repair,
--launcherComponentDir, --launcherui; see tesselon-launcher --help), and:
  --help               show this help and exit
  --version            show the build number, revision and build date and exit

The log of the last update is updater_log.txt in the work folder.

Exit status: 0 updated (or nothing to update); 1 the update failed (a message says why);
3 the update failed before it changed anything and a launcher core is installed, which
tesselon-launcher then starts.
)";

// The one failure told before the settings exist: in the player's language where the
// system names one.
void reportNetworkLibraryFailure() {
    const std::vector<std::string> languages = velmora::platform::getOSLanguages();
    const Localization localization(languages.empty() ? Settings::DEFAULT_LOCALE : languages.front());
    velmora::platform::showMessageBox(localization.localize("Unable to initialize the network library."),
                                      localization.localize("<game> Launcher"));
}

} // namespace

int main(int argc, char** argv) {
    if (std::optional<int> answered = answerInformationRequest("tesselon-updater", kHelp, argc, argv, std::cout))
        return *answered;

    const velmora::filesystem::posix_filesystem fs;
    ChainLogs logs(velmora::platform::systemFileLocks(), Settings::getAppDataFolder());
    std::vector<std::string> args =
        startPrologue("updater", kUpdaterLogName, argc, argv, fs, logs, ChainLogs::Continue::HandedLog);

    if (!velmora::net::initialize()) {
        LOG(Error) << "Unable to initialize the network library.";
        reportNetworkLibraryFailure();
        return 1;
    }
    ferry::registerManifestTypes();
    // A zenity dialog in a graphical session, else standard error: one line redrawn in place
    // on a terminal, plain lines on a pipe.
    std::unique_ptr<Window> window =
        createProgressWindow(std::cerr, ConsoleProgressWindow::terminalWidthOf(STDERR_FILENO));
    velmora::net::NetQueue queue(util::getUserAgent(), velmora::platform::hasNetworkAccess);
    ProductStages stages;
    return commonMain(fs, queue, window.get(), args, stages);
}
