/*
 * Resolves folders, command-line options and failure texts in a single pass of the constructor, in
 * which each step feeds the next. The given arguments are counted before two more are appended,
 * options are scanned before defaults fill the gaps, and the work folder is settled and checked
 * before the locale is looked up in a file inside it. A folder failure does not interrupt the
 * pass: it is kept as text, and the reason for an unusable work folder is worked into a translated
 * message at the end. The free functions below serve that pass with placeholder filling and a
 * size-limited JSON read.
 */
#include "application/utils/Settings.h"

#include <json/reader.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "application/localization/Localization.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Platform.h"
#include "application/utils/BootstrapConfig.h"
#include "logging/Log.h"
#include "utils/StringUtils.h"

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;
namespace platform = velmora::platform;

namespace {

constexpr const char* kTempFolderName = "TesselonLauncher";

// Why a folder that exists cannot be written, in the system's words: its disk is read-only,
// or it is not this user's to write ("Permission denied", with its owner when that is
// another user, the usual cause being a first start with sudo).
std::string whyNotWritable(const path& folder) {
    const std::string text = folder.toUnixyPath();
    struct statvfs disk {};
    // Asked first because on a read-only disk the owner explains nothing. When statvfs itself
    // fails, the answer falls through to the permission text.
    if (::statvfs(text.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0)
        return std::generic_category().message(EROFS);
    std::string reason = std::generic_category().message(EACCES);
    struct stat info {};
    // The effective user is compared, since that is the identity permissions are checked against.
    // If stat fails or the folder is this user's own, the reason stays the bare system text.
    if (::stat(text.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
        // The numeric form, such as "user 1000", remains when the id has no account entry or the
        // lookup fails.
        std::string owner = "user " + std::to_string(info.st_uid);
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        // A missing entry is reported as success with a null result, hence both tests. The name
        // points into buffer, so it is copied into owner while buffer still exists.
        if (::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
            owner = found->pw_name;
        reason += " (the folder belongs to " + owner + ")";
    }
    return reason;
}

} // namespace

Settings::Settings(std::vector<std::string>& arguments, const base_filesystem& fs) : args(arguments) {
    launcherJarName = "launcher.jar";
    executablePath = platform::getApplicationExecutableName(args);

    // Must be taken before the two appends: with 3 given elements it is 3, and indexes 3 and 4 are
    // the appended pair that parseCommandLineArgument refuses as values.
    givenArguments_ = args.size();
    // This grows the caller's own vector, so iterators into it taken before construction may no
    // longer be valid. getJavaArguments later passes the pair on as well.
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

    // Defaults are applied only after the scan, so a folder given as an option is kept.
    if (workDir.empty()) workDir = getAppDataFolder();

    // Needs the final workDir, and has to run before the folder loop below, which drops its
    // errors.
    checkWorkFolder(fs);

    if (launcherComponentDir.empty()) launcherComponentDir = workDir / "launcher";
    // Follows workDir alone; unlike the launcher folder it has no option of its own. A work folder
    // /data on a 64-bit system gives /data/runtime/jre-x64.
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
        // A folder is made only when it is known to be missing; if the existence query itself
        // fails, nothing is attempted. Errors are dropped here because the one for the work folder
        // has already been recorded.
        if (!fs.exists(*folder, ignored) && !ignored) fs.recursive_mkdir(*folder, ignored);
    }

    javaMainClass = BootstrapBuildConfig.javaMainClass;

    // Depends on workDir being settled, because a saved locale is read from there. The localizer
    // ends with the constructor, so every translated text is produced now.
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
    msgUnreachableInstall = localization.localize(
        "<game> could not be installed because the update server could not be reached. Connect to the internet and "
        "start <game> again.");
    msgUnreachableUpdate = localization.localize(
        "<game> could not be updated because the update server could not be reached. Connect to the internet and "
        "start <game> again to update it.");
    msgBrokenDownloadsInstall = localization.localize(
        "<game> could not be installed because the update server keeps sending damaged files. Please try again "
        "later.");
    msgBrokenDownloadsUpdate = localization.localize(
        "<game> could not be updated because the update server keeps sending damaged files. Please try again later.");
    msgNoSpace = localization.localize(
        "There is not enough free disk space for <game>: <space>. Free some space and start <game> again.");
    msgInstalledVersionStarts = localization.localize("The installed version of <game> is started now.");
    if (!workFolderProblem_.empty()) {
        // The reason first: the folder's name may hold anything, and is not searched again.
        const std::string text = localization.localize(
            "<game> cannot keep its files in the folder \"<folder>\": <reason>. Make sure that this folder belongs to "
            "you and that you can write to it, or start <game> with --workDir=FOLDER to use another folder.");
        // With a work folder named "/data/<reason>", filling in the folder first would let the
        // second call replace part of its name.
        msgWorkFolderUnusable =
            settings::fillIn(settings::fillIn(text, "<reason>", workFolderProblem_), "<folder>", workDir.toUnixyPath());
    }
}

void Settings::checkWorkFolder(const base_filesystem& fs) {
    std::error_code ec;
    // The query's error is not consulted: whatever is not reported as a directory goes on to the
    // creation attempt, and that attempt's error is the one shown.
    if (fs.status(workDir, ec).type != file_type::directory) {
        std::error_code mkdirError;
        if (!fs.recursive_mkdir(workDir, mkdirError)) {
            startDirectoryError = "Cannot start Tesselon in \"" + workDir.toUnixyPath() +
                                  "\": the specified path is not a valid directory.";
            if (mkdirError) startDirectoryError += " Error message: \"" + mkdirError.message() + "\"";
            // Creation can fail without an error code, so a fixed text keeps workFolderProblem_
            // non-empty; the constructor builds the player's message only when it is.
            workFolderProblem_ = mkdirError ? mkdirError.message() : "it cannot be created";
            return;
        }
    }
    // Everything the bootstrap installs and records lives below the work folder: one that
    // exists but cannot be written (made by another user, on a read-only disk) would fail
    // every update in its middle.
    std::error_code writeError;
    // Also reached by a folder that was just created. Below, an error means the check itself
    // failed and its message is used; a plain "no" carries no cause, so whyNotWritable looks for
    // one.
    if (fs.is_writable(workDir, writeError)) return;
    workFolderProblem_ = writeError ? writeError.message() : whyNotWritable(workDir);
    startDirectoryError = "Cannot start Tesselon in \"" + workDir.toUnixyPath() +
                          "\": the folder is not writable. Error message: \"" + workFolderProblem_ + "\"";
}

// Values are not skipped after use: "--workDir --repair" sets workDir to "--repair", and the next
// round then turns repair on. When an option is repeated, the last one with a value wins.
void Settings::scanOptions() {
    for (auto element = args.cbegin(); element != args.cend(); ++element) {
        // Only the copy used for matching is lower-cased; values come from the original element,
        // so paths keep their case.
        const std::string lower = util::toLower(*element);
        auto assignPath = [&](path& target) {
            // Without a value the target stays as it was, which leaves an unset folder to the
            // constructor's default.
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
            // Skip wins in either order: "--repair --skipUpdate" goes from Force to Skip, and
            // "--skipUpdate --repair" stays at Skip. The repair flag is set in both cases.
            if (updateBehaviour != UpdateBehaviour::Skip) updateBehaviour = UpdateBehaviour::Force;
            repair = true;
        } else if (util::startsWith(lower, "--launchercomponentdir")) {
            if (auto value = parseCommandLineArgument(element)) {
                launcherComponentDir = path::fromUnixyPath(*value);
                // A launcher folder given by option also turns updates off, overriding an earlier
                // Force, but only when the option really has a value.
                updateBehaviour = UpdateBehaviour::Skip;
            }
        }
    }
}

std::optional<std::string> Settings::parseCommandLineArgument(std::vector<std::string>::const_iterator element) const {
    std::size_t equals = element->find('=');
    // Splitting at the first "=" keeps later ones: "--workDir=/a=b" yields "/a=b". "--workDir="
    // yields an empty string, which is a value and not nullopt.
    if (equals != std::string::npos) return element->substr(equals + 1);
    // The element must be a valid position in args, not its end. With {"app", "--workDir"} given,
    // next has index 2, which is not below givenArguments_ (2), so there is no value.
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
        // Compared exactly, unlike the lower-cased prefix match of scanOptions: "--Repair" does
        // switch repair on, yet is still handed to Java.
        if (*it == "--repair" || *it == "--skipUpdate") continue;
        result.push_back(*it);
    }
    return result;
}

std::string Settings::getApplicationName() {
    return platform::shouldUseJar() ? "Legacy Java Launcher" : "Tesselon Launcher";
}

Settings::path Settings::getAppDataFolder() { return platform::getAppDataFolder(BootstrapBuildConfig.productId); }

// A saved choice comes first, then the system's first language, then the default. A settings file
// that cannot be read, or one without a string "locale", simply moves on to the next source.
std::string Settings::detectLocale(const base_filesystem& fs) const {
    Json::Value document;
    // The object test is needed because a strict-mode root may also be an array, and looking up a
    // member by name in one throws.
    if (settings::loadSettings(fs, workDir, document) && document.isObject()) {
        const Json::Value& locale = document["locale"];
        if (locale.isString()) return locale.asString();
    }
    std::vector<std::string> languages = platform::getOSLanguages();
    if (!languages.empty()) return languages.front();
    return DEFAULT_LOCALE;
}

namespace settings {

std::string fillIn(std::string text, std::string_view placeholder, std::string_view value) {
    // An empty placeholder is found at every position, so the loop below would never end.
    if (placeholder.empty()) return text;
    // Resumes behind the inserted text, so a value may contain the placeholder: replacing "<x>" by
    // "<x>!" in "a<x>b<x>" at 1 continues from 5, and gives "a<x>!b<x>!".
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

const char* preferenceFileFailure(velmora::filesystem::whole_file_step step) {
    switch (step) {
    case velmora::filesystem::whole_file_step::size: return "Failed to determine configuration file size: ";
    case velmora::filesystem::whole_file_step::open: return "Failed to open configuration file: ";
    case velmora::filesystem::whole_file_step::read: return "Failed to read configuration file: ";
    case velmora::filesystem::whole_file_step::close: return "Failed to close configuration file: ";
    }
    // Reached only by a value outside the four steps. Having no default label lets the compiler
    // warn when a step is added but not handled.
    return "Failed to read configuration file: ";
}

// The caller's out is assigned only after a complete parse; on each failure path it keeps its
// previous content.
bool loadSettings(const base_filesystem& fs, const path& dir, Json::Value& out) {
    const path file = dir / "launcher_settings.json";
    std::error_code ec;
    // Preset so that the log line has a defined step even if the read does not report one.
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
        // Parsed into a local value, so a document that breaks off halfway never reaches the
        // caller.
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
