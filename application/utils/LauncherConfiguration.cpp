// The pieces of the update decisions: preference files, version files, the decision for
// one component, and the removal of the version files. The constructor that puts them
// together around the manifest request is in LauncherConfigurationFetch.cpp.
#include "application/utils/LauncherConfiguration.h"

#include <json/reader.h>

#include <charconv>
#include <cstdint>

#include "application/platform/Platform.h"
#include "sentry/SentryAPI.h"

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_handle;
using velmora::filesystem::path;
using ferry::SelectionStrategy;

// A breadcrumb of `category` at warning severity whose log line reads as an error.
#define WARNING_CRUMB_LOGGED_AS_ERROR(category)                                                      \
    ::sentry::logBreadCrumb(::sentry::details::Severity::Warning, __FILE__, __LINE__,                  \
                            ::sentry::details::Category::category, "default")                          \
        << LOG(Error)

namespace {

constexpr const char* kNoClientToken =
    "Failed to get clientToken from configuration, launcher updater will fall back to using stable versions "
    "instead of controlled experiment versions.";

// The exclusive-or of the token's consecutive pairs of hex digits; an odd last digit is
// ignored. A pair that is not hex counts by the digits it starts with.
std::uint32_t clientNumberFromToken(const std::string& token) {
    std::uint32_t number = 0;
    for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
        unsigned value = 0;
        std::from_chars(token.data() + i, token.data() + i + 2, value, 16);
        number ^= value;
    }
    return number;
}

SelectionStrategy strategyFrom(const Json::Value& value, SelectionStrategy fallback) {
    if (value.isString()) {
        const std::string name = value.asString();
        if (name == "stable_versions") return SelectionStrategy::StableVersions;
        if (name == "snapshots") return SelectionStrategy::Snapshots;
    }
    return fallback;
}

void invalidateVersionFile(const base_filesystem& fs, const path& folder, const std::string& name) {
    std::error_code ec;
    const path absolute = fs.absolute_path(folder, ec);
    if (ec) {
        CRUMB(Error, update) << "Couldn't find absolute path to " << name << " component: " << ec.message();
        return;
    }
    if (!fs.remove(absolute / ".version", ec)) {
        CRUMB(Error, update) << "Couldn't remove " << name << " component .version: " << ec.message();
    }
}

} // namespace

bool LauncherConfiguration::shouldUpdateLauncher() const {
    return velmora::platform::shouldUseJar() ? updateJavaLauncher : updateLauncher;
}

void LauncherConfiguration::invalidateVersions() {
    invalidateVersionFile(filesystem, settings.launcherComponentDir, "launcher");
    invalidateVersionFile(filesystem, settings.javaRuntimeDir, "jre");
}

PreferencesRead LauncherConfiguration::readUpdatePreferences(const base_filesystem& fs, const path& file,
                                                             bool isLauncherProfiles, SelectionStrategy& strategy,
                                                             std::uint32_t& clientNumber, std::string& channel) {
    std::error_code ec;
    if (!fs.exists(file, ec)) return ec ? PreferencesRead::ReadFailed : PreferencesRead::FileAbsent;

    // Anything but a regular file (a folder of that name) has no size, and a file above the
    // limit is not read at all.
    velmora::filesystem::whole_file_step failed = velmora::filesystem::whole_file_step::size;
    const std::optional<std::string> text = fs.read_whole_file(file, maxPreferencesSize, ec, &failed);
    // A profiles file that cannot be sized or opened fails without a line. A file read whole
    // is used even when closing it failed.
    const bool sizedAndOpened = failed != velmora::filesystem::whole_file_step::size &&
                                failed != velmora::filesystem::whole_file_step::open;
    if (ec && (sizedAndOpened || !isLauncherProfiles))
        WARNING_CRUMB_LOGGED_AS_ERROR(update) << settings::preferenceFileFailure(failed) << ec.message();
    if (!text) return PreferencesRead::ReadFailed;

    try {
        Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader(Json::Features::strictMode());
        if (!reader.parse(*text, root, false)) {
            CRUMB(Error, update) << "Failed to parse configuration file: " << reader.getFormattedErrorMessages();
            return PreferencesRead::ReadFailed;
        }
#pragma GCC diagnostic pop

        SelectionStrategy fallback = SelectionStrategy::StableVersions;
        if (isLauncherProfiles) {
            const std::string token = root["clientToken"].asString();
            if (!token.empty()) {
                clientNumber = clientNumberFromToken(token);
                fallback = SelectionStrategy::ControlledExperiment;
            } else {
                CRUMB(Warning, update) << kNoClientToken;
            }
        } else {
            const Json::Value& deviceId = root["deviceId"];
            if (deviceId.isNull()) {
                CRUMB(Warning, update) << kNoClientToken;
            } else {
                clientNumber = static_cast<std::uint32_t>(deviceId.asLargestUInt());
                fallback = SelectionStrategy::ControlledExperiment;
            }
        }
        strategy = strategyFrom(root["updateStrategy"], fallback);

        const Json::Value& node = isLauncherProfiles ? root["settings"] : root;
        if (node.isObject() && node["channel"].isString()) {
            channel = node["channel"].asString();
            return PreferencesRead::ReadOk;
        }
        return PreferencesRead::ReadFailed;
    } catch (const Json::RuntimeError& error) {
        CRUMB(Error, update) << "Failed to parse configuration file (RuntimeError): " << error.what();
    } catch (const Json::LogicError& error) {
        CRUMB(Error, update) << "Failed to parse configuration file (LogicError): " << error.what();
    }
    return PreferencesRead::ReadFailed;
}

void LauncherConfiguration::determineUpdateFor(const std::map<std::string, std::vector<ferry::Release>>& product,
                                               SelectionStrategy strategy, const UpdateBehaviour& behaviour,
                                               std::uint32_t clientNumber, const std::string& componentName,
                                               const std::string& currentVersion, bool& decision,
                                               std::optional<UpdateEntry>& entry, std::optional<path> versionFile) {
    const std::string& name = componentName;
    auto component = product.find(name);
    if (component == product.end()) {
        CRUMB(Warning, update) << "Remote manifest has no " << name << " component.";
        CRUMB(Error, update) << "We cannot update " << name << " because the manifest is not known.";
        decision = false;
        return;
    }
    CRUMB(Info, update) << "Deciding on update with strategy " << static_cast<std::int32_t>(strategy)
                        << " and clientID " << clientNumber;
    const ferry::Release* release = ferry::selectSuitableRelease(component->second, strategy, clientNumber);
    if (release == nullptr) {
        CRUMB(Warning, update) << "There is no " << name << " release to change to.";
        CRUMB(Error, update) << "We cannot update " << name << " because the manifest is not known.";
        decision = false;
        return;
    }
    entry = UpdateEntry{release->version.name, release->manifest.url, release->manifest.sha1, std::move(versionFile),
                        release->manifest.size};

    const bool current = release->version.name == currentVersion;
    if (current)
        CRUMB(Info, update) << "Version of " << name << " is current, no action is necessary.";
    else
        CRUMB(Info, update) << "We should change " << name << " from " << currentVersion << " to "
                            << release->version.name;

    switch (behaviour) {
    case UpdateBehaviour::Force:
        CRUMB(Info, update) << name << " update forced";
        decision = true;
        break;
    case UpdateBehaviour::Skip:
        CRUMB(Info, update) << name << " update ignored because of command line options or previous update failure.";
        decision = false;
        break;
    case UpdateBehaviour::Normal:
    default:
        if (current) {
            CRUMB(Info, update) << "Bootstrap is current";
            decision = false;
        } else {
            CRUMB(Info, update) << name << " update is needed.";
            decision = true;
        }
        break;
    }
}

void LauncherConfiguration::readComponentVersionFile(const base_filesystem& fs, const path& file,
                                                     std::string& version) {
    std::error_code ec;
    file_handle handle = fs.open_file(file, "rb", ec);
    if (ec) {
        CRUMB(Info, update) << "Error opening: " << file << ", Error message: " << ec.message();
        return;
    }
    std::string text;
    if (!fs.read_file(handle, text, maxVersionSize, ec)) {
        CRUMB(Info, update) << "Error reading component version from: " << file << ", Error message: " << ec.message();
        std::error_code ignored;
        fs.close_file(handle, ignored);
        return;
    }
    std::error_code ignored;
    fs.close_file(handle, ignored);
    version = std::move(text);
}
