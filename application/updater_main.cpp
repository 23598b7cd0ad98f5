// tesselon-updater: the updater host in <bundle>/libexec. The bootstrap starts it with
// "--nativePath" <bundle>, "--nativeStartupPath" <bundle>/bin, "--nativeExecutable" <its own
// path> and its own arguments, and waits. It runs commonMain behind a progress window (a
// zenity dialog in a graphical session, else standard error); its exit status is commonMain's result (0 = updated successfully).
// It logs to "updater_log.txt" beside the bootstrap's log: into the one its bootstrap began
// and handed over (LogHistory.h), else afresh; not at all with "--launcherui". It takes over
// the update locks its bootstrap handed over, or takes them itself (UpdateLock.h).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "application/Common.h"
#include "application/LogHistory.h"
#include "application/ZenityProgressWindow.h"
#include "application/platform/FileLock.h"
#include "application/StartPrologue.h"
#include "net/NetQueue.h"
#include "sentry/SentryAPI.h"
#include "application/utils/Settings.h"
#include "application/BootstrapConfig.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"

int main(int argc, char** argv) {
    const velmora::filesystem::posix_filesystem fs;
    ChainLogs logs(velmora::platform::systemFileLocks(), Settings::getAppDataFolder());
    std::vector<std::string> args =
        startPrologue("updater", kUpdaterLogName, argc, argv, fs, logs, ChainLogs::Continue::HandedLog);

    if (!velmora::net::initialize()) {
        LOG(Error) << "Unable to initialize the network library.";
        std::cerr << "tesselon-updater: Unable to initialize the network library." << std::endl;
        return 1;
    }
    ferry::init();
    // A zenity dialog in a graphical session, else lines on standard error.
    std::unique_ptr<Window> window = createProgressWindow(std::cerr);
    velmora::net::NetQueue queue(utils::getUserAgent());
    return commonMain(fs, queue, window.get(), args);
}
