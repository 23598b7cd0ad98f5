/*
 * Does the start-up work the executables share. answerInformationRequest() stands on its own and
 * only writes to the stream it is given. startPrologue() guards the descriptors handed over,
 * brings up error reporting, copies the arguments and then opens the log, whose file depends on
 * those arguments.
 */
#include "application/StartPrologue.h"

#include <memory>
#include <ostream>
#include <string_view>

#include "application/utils/BootstrapConfig.h"
#include "application/UpdateLock.h"
#include "application/platform/Platform.h"
#include "buildsettings/BuildSettings.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "sentry/SentryAPI.h"
#include "sentry_transport/SentryTransport.h"

std::optional<int> answerInformationRequest(const char* program, const char* help, int argc, char** argv,
                                            std::ostream& out) {
    // Only the first argument counts: "--launcherui --version" is an ordinary start. Testing argc
    // first keeps argv[1] from being read when argc is 0.
    if (argc < 2 || argv[1] == nullptr) return std::nullopt;
    const std::string_view request = argv[1];
    if (request == "--help") {
        out << help;
    } else if (request == "--version") {
        const velmora::BuildSettings& build = velmora::buildSettings();
        out << program << " build " << build.buildNumber << " (revision " << build.gitHash << ", built "
            << build.buildDate << ")\n";
    } else {
        return std::nullopt;
    }
    // The text may still sit in the stream's buffer, so a full disk may show only at the flush;
    // without it such a failure could return 0.
    return out.flush() ? 0 : 1;
}

bool logSuppressed(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == "--launcherui") return true;
    return false;
}

std::vector<std::string> startPrologue(const char* program, const char* logFileName, int argc, char** argv,
                                       const velmora::filesystem::base_filesystem& fs, ChainLogs& logs,
                                       ChainLogs::Continue mode) {
    const velmora::platform::FileLocks& locks = velmora::platform::systemFileLocks();
    ChainLogs::keepHandedFromChildren(locks);
    UpdateLocks::keepHandedFromChildren(locks);

    const BootstrapConfig& build = BootstrapBuildConfig;
    // The upload starts nothing until the first event: only then does it initialise the
    // network library and make its queue, which parks the uploads while there is no network.
    // With any of the three settings empty nothing is made and nothing is sent.
    auto uploadQueue = [] {
        return std::make_unique<velmora::net::NetQueue>(velmora::net::kDefaultUserAgent, velmora::net::defaultCaBundle(),
                                                        velmora::platform::hasNetworkAccess);
    };
    sentry::SentryClient::initialize("launcher-bootstrap@" + build.version, build.errorReportHost,
                                     build.errorReportProjectId, build.errorReportKey,
                                     {sentry::uploadTransport(uploadQueue), velmora::platform::getOSFriendlyName(),
                                      velmora::platform::getOSVersion(), velmora::platform::getOSArchitecture()});
    CRUMB(Info, startup) << "Running launcher " << program << " (version " << build.version << ")";

    // The range ends before argv[argc], the terminating null pointer, from which no std::string
    // may be built.
    std::vector<std::string> args(argv, argv + argc);
    // Called even with "--launcherui": that argument only turns the log file off, while the logs
    // handed over still have to be kept alive.
    logs.open(fs, logFileName, mode, !logSuppressed(args));
    return args;
}
