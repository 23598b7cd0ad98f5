#include "application/utils/Settings.h"

#include <json/reader.h>

#include <cstdint>
#include <exception>

#include "application/localization/Localization.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Platform.h"
#include "application/BootstrapConfig.h"
#include "logging/Log.h"
#include "utils/StringUtils.h"

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;
namespace platform = velmora::platform;

namespace {

constexpr const char* kTempFolderName = "TesselonLauncher";

} // namespace

Settings::Settings(std::vector<std::string>& arguments, const base_filesystem& fs) : args(arguments) {
    launcherJarName = "launcher.jar";
    executablePath = platform::getApplicationExecutableName(args);

    givenArguments_ = args.size();
    args.push_back("--nativeLauncherVersion");
    args.push_back(BootstrapBuildConfig.version);

    scanOptions();

    applicationDir = platform::getApplicationDir(args);
    std::error_code ec;
    if (!fs.chdir(applicationDir, ec)) {
        applicationDirectoryError = "Cannot access application directory \"" + applicationDir.toUnixyPath() +
                                    "\". Error message: " + ec.message();
    }

    is64Bit = platform::is64Compatible();
    jreComponentName = is64Bit ? "jre-x64" : "jre-x86";

    if (workDir.empty()) workDir = getAppDataFolder();

    ec.clear();
    if (fs.status(workDir, ec).type != file_type::directory) {
        std::error_code mkdirError;
        if (!fs.recursive_mkdir(workDir, mkdirError)) {
            startDirectoryError = "Cannot start Tesselon in \"" + workDir.toUnixyPath() +
                                  "\": the specified path is not a valid directory.";
            if (mkdirError) startDirectoryError += " Error message: \"" + mkdirError.message() + "\"";
        }
    }

    if (launcherComponentDir.empty()) launcherComponentDir = workDir / "launcher";
    javaRuntimeDir = workDir / "runtime" / jreComponentName;

    if (tmpDir.empty()) {
        std::error_code tempError;
        platform::TempFolderChoice choice =
            platform::choosePrivateTempFolder(fs.temp_directory_path(tempError), kTempFolderName);
        for (const std::string& note : choice.notes) LOG(Warning) << note;
        tmpDir = choice.folder;
    }

    for (const path* folder : {&tmpDir, &workDir, &launcherComponentDir}) {
        std::error_code ignored;
        if (!fs.exists(*folder, ignored) && !ignored) fs.recursive_mkdir(*folder, ignored);
    }

    javaMainClass = BootstrapBuildConfig.javaMainClass;

    Localization localization(detectLocale(fs));
    msgUpdateNativeLauncherFailed = localization.localize("Unable to update the <game> Native Launcher.");
    msgUpdateGameLauncherFailed = localization.localize("Unable to update the <game> Game Launcher.");
    msgUpdateRuntimeFailed = localization.localize("Unable to update the <game> Runtime Environment.");
    msgStartRuntimeFailed = localization.localize(
        "Unable to start the <game> Runtime Environment. This is most likely caused by a corruption. Please try to "
        "reinstall <game>.");
    msgStartFromDmg = localization.localize(
        "Unable to start <game>, if you are running from a dmg, please drag to Applications and try again.");
    msgNetworkInitFailed = localization.localize("Unable to initialize the network library.");
    msgTitle = localization.localize("<game> Launcher");
}

void Settings::scanOptions() {
    for (auto element = args.cbegin(); element != args.cend(); ++element) {
        const std::string lower = util::toLower(*element);
        auto assignPath = [&](path& target) {
            if (auto value = parseCommandLineArgument(element)) target = path::fromUnixyPath(*value);
        };
        if (util::startsWith(lower, "--workdir")) {
            assignPath(workDir);
        } else if (util::startsWith(lower, "--tmpdir")) {
            assignPath(tmpDir);
        } else if (util::startsWith(lower, "--lockdir")) {
            if (auto value = parseCommandLineArgument(element)) lockDir = path::fromUnixyPath(*value);
        } else if (util::startsWith(lower, "--skipupdate")) {
            updateBehaviour = UpdateBehaviour::Skip;
        } else if (util::startsWith(lower, "--repair")) {
            if (updateBehaviour != UpdateBehaviour::Skip) updateBehaviour = UpdateBehaviour::Force;
        } else if (util::startsWith(lower, "--launchercomponentdir")) {
            if (auto value = parseCommandLineArgument(element)) {
                launcherComponentDir = path::fromUnixyPath(*value);
                updateBehaviour = UpdateBehaviour::Skip;
            }
        }
    }
}

std::optional<std::string> Settings::parseCommandLineArgument(std::vector<std::string>::const_iterator element) const {
    std::size_t equals = element->find('=');
    if (equals != std::string::npos) return element->substr(equals + 1);
    auto next = element + 1;
    // Only the given arguments hold values: the appended version pair is not the value of an
    // option that was given last without one.
    if (next == args.cend() || static_cast<std::size_t>(next - args.cbegin()) >= givenArguments_) return std::nullopt;
    return *next;
}

std::vector<std::string> Settings::getJavaArguments() const {
    std::vector<std::string> result;
    auto first = args.begin();
    while (first != args.end() && !util::startsWith(*first, "--")) ++first;
    for (auto it = first; it != args.end(); ++it) {
        if (*it == "--repair" || *it == "--skipUpdate") continue;
        result.push_back(*it);
    }
    return result;
}

std::string Settings::getApplicationName() {
    return platform::shouldUseJar() ? "Legacy Java Launcher" : "Tesselon Launcher";
}

Settings::path Settings::getAppDataFolder() { return platform::getAppDataFolder(BootstrapBuildConfig.productId); }

std::string Settings::detectLocale(const base_filesystem& fs) const {
    Json::Value document;
    if (settings::loadSettings(fs, workDir, document) && document.isObject()) {
        const Json::Value& locale = document["locale"];
        if (locale.isString()) return locale.asString();
    }
    std::vector<std::string> languages = platform::getOSLanguages();
    if (!languages.empty()) return languages.front();
    return DEFAULT_LOCALE;
}

namespace settings {

const char* preferenceFileFailure(velmora::filesystem::whole_file_step step) {
    switch (step) {
    case velmora::filesystem::whole_file_step::size: return "Failed to determine configuration file size: ";
    case velmora::filesystem::whole_file_step::open: return "Failed to open configuration file: ";
    case velmora::filesystem::whole_file_step::read: return "Failed to read configuration file: ";
    case velmora::filesystem::whole_file_step::close: return "Failed to close configuration file: ";
    }
    return "Failed to read configuration file: ";
}

bool loadSettings(const base_filesystem& fs, const path& dir, Json::Value& out) {
    const path file = dir / "launcher_settings.json";
    std::error_code ec;
    velmora::filesystem::whole_file_step failed = velmora::filesystem::whole_file_step::size;
    // Anything but a regular file (a folder of that name, say) has no size to read, and a
    // file above the limit is not read at all.
    const std::optional<std::string> text = fs.read_whole_file(file, maxPreferenceFileSize, ec, &failed);
    if (!text || ec) {
        LOG(Error) << preferenceFileFailure(failed) << ec.message();
        return false;
    }

    try {
        // Strict mode: no comments, the root must be an object or an array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader(Json::Features::strictMode());
        Json::Value document;
        if (!reader.parse(*text, document, false)) {
            LOG(Error) << "Failed to parse configuration file: " << reader.getFormattedErrorMessages();
            return false;
        }
#pragma GCC diagnostic pop
        out = std::move(document);
    } catch (const Json::RuntimeError& error) {
        LOG(Error) << "Failed to parse configuration file (RuntimeError): " << error.what();
        return false;
    } catch (const Json::LogicError& error) {
        LOG(Error) << "Failed to parse configuration file (LogicError): " << error.what();
        return false;
    }
    return true;
}

} // namespace settings
