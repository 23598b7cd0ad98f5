#include "application/StartPrologue.h"

#include "application/BootstrapConfig.h"
#include "application/LogHistory.h"
#include "application/platform/Platform.h"
#include "application/utils/Settings.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"
#include "sentry_transport/SentryTransport.h"

std::vector<std::string> startPrologue(const char* program, const char* logFileName, int argc, char** argv,
                                       const velmora::filesystem::base_filesystem& fs) {
    const BootstrapConfig& build = BootstrapBuildConfig;
    // The upload initialises the network library before it makes its queue; with any of
    // the three settings empty nothing is made and nothing is sent.
    sentry::SentryClient::initialize("launcher-bootstrap@" + build.version, build.errorReportHost,
                                     build.errorReportProjectId, build.errorReportKey,
                                     {sentry::uploadTransport(), velmora::platform::getOSFriendlyName(),
                                      velmora::platform::getOSVersion(), velmora::platform::getOSArchitecture()});
    CRUMB(Info, startup) << "Running launcher " << program << " (version " << build.version << ")";

    std::vector<std::string> args(argv, argv + argc);
    bool suppressLog = false;
    for (const std::string& arg : args) suppressLog = suppressLog || arg == "--launcherui";
    if (!suppressLog) {
        const velmora::filesystem::path logPath = Settings::getAppDataFolder() / logFileName;
        keepPreviousLogs(fs, logPath);  // the last start's log stays readable
        logging::open(fs, logPath, false);
    }
    return args;
}
