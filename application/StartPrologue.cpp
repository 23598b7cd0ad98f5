#include "application/StartPrologue.h"

#include "application/BootstrapConfig.h"
#include "application/utils/Settings.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"

std::vector<std::string> startPrologue(const char* program, const char* logFileName, int argc, char** argv,
                                       const velmora::filesystem::base_filesystem& fs) {
    const BootstrapConfig& build = BootstrapBuildConfig;
    sentry::SentryClient::initialize("launcher-bootstrap@" + build.version, build.errorReportHost,
                                     build.errorReportProjectId, build.errorReportKey);
    CRUMB(Info, startup) << "Running launcher " << program << " (version " << build.version << ")";

    std::vector<std::string> args(argv, argv + argc);
    bool suppressLog = false;
    for (const std::string& arg : args) suppressLog = suppressLog || arg == "--launcherui";
    if (!suppressLog) logging::open(fs, Settings::getAppDataFolder() / logFileName, false);
    return args;
}
