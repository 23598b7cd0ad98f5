// The update decisions of one start: preferences, the product manifest of the chosen
// channel, one decision per component. Kept apart from the pieces it uses, so that the
// run-sequence tests can put scripted decisions in its place at link time.
#include "application/utils/LauncherConfiguration.h"

#include <iostream>
#include <memory>

#include "application/platform/Platform.h"
#include "ferry/Release.h"
#include "net/NetQueue.h"
#include "net/NetRequest.h"
#include "net/TransferPolicy.h"
#include "sentry/SentryAPI.h"

using velmora::filesystem::path;
using ferry::SelectionStrategy;

// An error event whose log line reads as a warning.
#define ERROR_REPORT_LOGGED_AS_WARNING \
    ::sentry::logMessage(::sentry::details::Severity::Error, __FILE__, __LINE__) << LOG(Warning)

namespace {

// SaveToString that ends the transfer (as a failed write) once the body would grow beyond
// `limit` bytes: a server cannot make the start hold an endless reply in memory.
class SaveToBoundedString : public velmora::net::SaveToString {
public:
    SaveToBoundedString(std::string* output, std::uint64_t limit) : SaveToString(output, 0), limit(limit) {}
    int write(velmora::net::NetRequest* request, const char* data, unsigned long length) override {
        if (length > limit || output->size() > limit - length) return 1;
        return SaveToString::write(request, data, length);
    }

private:
    std::uint64_t limit;
};

// The body of `url`, or nullopt when the request did not succeed within `deadlineMs`. No
// retries: a start that cannot reach the service goes on with what is installed.
std::optional<std::string> fetch(velmora::net::NetQueue& queue, const std::string& url, std::int64_t deadlineMs) {
    std::string body;
    auto request = std::make_shared<velmora::net::NetRequest>(url);
    // A server that trickles (or redirects, or stalls) cannot hold the start for longer.
    request->timeoutMs = deadlineMs;
    request->setHandler(std::make_shared<SaveToBoundedString>(&body, LauncherConfiguration::maxManifestSize));
    std::future<void> done = request->completion.get_future();
    queue.queue_action(request);
    done.wait();
    if (request->response.result != velmora::net::NetResult::Success) return std::nullopt;
    return body;
}

} // namespace

LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue& queue, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs,
                                             const std::string& defaultManifestUrl)
    : LauncherConfiguration(queue, startSettings, fs, defaultManifestUrl,
                            velmora::net::TransferLimits{}.productManifestMs) {}

LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue& queue, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs,
                                             const std::string& defaultManifestUrl, std::int64_t manifestDeadlineMs)
    : settings(startSettings), filesystem(fs) {
    SelectionStrategy strategy = SelectionStrategy::StableVersions;
    std::uint32_t clientNumber = 0;
    std::string channel = "release";

    const path profiles = settings.workDir / "launcher_profiles.json";
    CRUMB(Info, update) << "Using update preferences at path: " << profiles;
    PreferencesRead read = readUpdatePreferences(fs, profiles, true, strategy, clientNumber, channel);
    if (read != PreferencesRead::ReadOk) {
        if (read == PreferencesRead::ReadFailed) {
            CRUMB(Info, update) << "Failed to read update preferences from " << profiles;
            strategy = SelectionStrategy::StableVersions;
            clientNumber = 0;
            channel = "release";
        }
        const path launcherSettings = settings.workDir / "launcher_settings.json";
        CRUMB(Info, update) << "Using update preferences at path: " << launcherSettings;
        if (readUpdatePreferences(fs, launcherSettings, false, strategy, clientNumber, channel) ==
            PreferencesRead::ReadFailed)
            ERROR_REPORT_LOGGED_AS_WARNING << "Failed to read update preferences.";
    }

    std::string url = defaultManifestUrl;
    if (channel != "release") url = ferry::getManifestUrlForChannel("launcher", defaultManifestUrl, channel);
    std::cout << url << std::endl;

    std::optional<std::string> body = fetch(queue, url, manifestDeadlineMs);
    if (!body) {
        REPORT(Error) << "Could not get manifest from ferry backend.";
        return;
    }
    const ferry::product product = ferry::product::fromFerryManifestContents(*body);
    if (!product.manifest) {
        REPORT(Error) << "Launcher manifest was not valid while checking for updates.";
        return;
    }
    const ferry::ProductManifest& manifest = *product.manifest;
    const UpdateBehaviour behaviour = settings.updateBehaviour;

    std::error_code ec;
    // A launcher folder that cannot be resolved leaves the empty path: its version files are
    // then looked for in the current directory.
    const path launcherDir = fs.absolute_path(settings.launcherComponentDir, ec);

    std::string bootstrapVersion = BootstrapBuildConfig.version;
    std::optional<path> bootstrapVersionFile;
    if (velmora::platform::isLinux()) {
        bootstrapVersionFile = launcherDir / "bootstrap.version";
        readComponentVersionFile(fs, *bootstrapVersionFile, bootstrapVersion);
    }
    determineUpdateFor(manifest, strategy, behaviour, clientNumber, "launcher-bootstrap", bootstrapVersion,
                       updateBootstrap, bootstrapEntry, bootstrapVersionFile);

    const path launcherVersionFile = launcherDir / ".version";
    std::string launcherVersion = "unknown";
    readComponentVersionFile(fs, launcherVersionFile, launcherVersion);
    if (velmora::platform::shouldUseJar()) {
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, "launcher-java", launcherVersion,
                           updateJavaLauncher, javaLauncherEntry, launcherVersionFile);
    } else {
        const char* core = velmora::platform::shouldUseOriginalCEF() ? "launcher-core" : "launcher-core-v2";
        determineUpdateFor(manifest, strategy, behaviour, clientNumber, core, launcherVersion, updateLauncher,
                           launcherEntry, launcherVersionFile);
    }

    ec.clear();
    const path runtimeDir = fs.absolute_path(settings.javaRuntimeDir, ec);
    if (ec) return;
    const path runtimeVersionFile = runtimeDir / ".version";
    std::string runtimeVersion = "unknown";
    readComponentVersionFile(fs, runtimeVersionFile, runtimeVersion);
    determineUpdateFor(manifest, strategy, behaviour, clientNumber, settings.jreComponentName, runtimeVersion,
                       updateJavaRuntime, javaRuntimeEntry, runtimeVersionFile);
}
