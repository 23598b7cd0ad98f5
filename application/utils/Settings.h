// Settings: the one record of start-up facts every later stage reads.
//
// Built once from the process argument list (commonSetup): where the bootstrap lives, where
// game data, launcher components, the Java runtime and temporary files go, the update
// behaviour asked for on the command line, and the user-visible failure texts already
// translated. Building it creates the folders it names, makes the application directory the
// current directory, chooses the locale and records two start-up failures as texts
// (startDirectoryError, applicationDirectoryError) for the run sequence to report. It never
// throws for bad input and never stops the process.
//
// The work folder must be a folder this user can write: one that cannot be made, or that
// exists but cannot be written (another user's, a read-only disk), is a start-directory
// failure, and msgWorkFolderUnusable then tells the player which folder, why and what to do.
//
// Command line: every element of args (the executable path first, the two appended
// elements last) is matched, lower-cased, against the option names by prefix, in the order
// --workDir, --tmpDir, --lockDir, --skipUpdate, --repair, --launcherComponentDir; the first
// match applies. A value is the text after the first "=", else the next element (which is
// still scanned in its turn, and never one of the two appended elements); an option
// without a value is skipped entirely.
//
// Ownership: Settings refers to the argument list it was built from (args), which must
// outlive it; it is not copied after construction.
// Threads: built and read on the main thread; read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

enum class UpdateBehaviour : std::int32_t {
    Skip = 0,    // nothing is updated; a needed update is logged as ignored
    Normal = 1,  // a component is updated when its installed version differs (default)
    Force = 2,   // every component with a known release is updated
};

class Settings {
public:
    using path = velmora::filesystem::path;

    // Builds the settings, every folder check and creation going through `fs` (main's
    // filesystem; tests pass one that fails chosen calls). Appends "--nativeLauncherVersion"
    // and the build number to args.
    Settings(std::vector<std::string>& args, const velmora::filesystem::base_filesystem& fs);

    Settings(Settings&&) = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    Settings& operator=(Settings&&) = delete;

    path applicationDir;
    path workDir;
    path executablePath;
    std::string launcherJarName;
    std::string javaMainClass;
    path launcherComponentDir;
    path javaRuntimeDir;
    std::string jreComponentName;
    path tmpDir;
    std::optional<path> lockDir;
    bool is64Bit = false;
    UpdateBehaviour updateBehaviour = UpdateBehaviour::Normal;
    // "--repair" was given: an update reads every installed file, trusting no hash cache.
    bool repair = false;
    std::string msgUpdateNativeLauncherFailed;
    std::string msgUpdateGameLauncherFailed;
    std::string msgUpdateRuntimeFailed;
    std::string msgStartRuntimeFailed;
    std::string msgStartFromDmg;
    std::string msgNetworkInitFailed;
    std::string startDirectoryError;        // not translated
    std::string applicationDirectoryError;  // not translated
    std::string msgTitle;
    // The failures a player can meet beyond the ones above, translated like them. "<space>"
    // in msgNoSpace stands for the folders that lack space and how much more each needs;
    // msgInstalledVersionStarts follows a failure after which the installed core runs.
    std::string msgUnreachableInstall;
    std::string msgUnreachableUpdate;
    std::string msgBrokenDownloadsInstall;
    std::string msgBrokenDownloadsUpdate;
    std::string msgNoSpace;
    std::string msgInstalledVersionStarts;
    // Empty, or what the player is told when the work folder cannot be used: the folder, why,
    // and what to do (set together with startDirectoryError).
    std::string msgWorkFolderUnusable;
    std::vector<std::string>& args;

    // The value of the option at `element`: the text after the first "=" (possibly empty),
    // else the next element of args; nullopt for the last given element without "=". The
    // two appended elements are never taken as a value: "--workDir" given last has none.
    std::optional<std::string> parseCommandLineArgument(std::vector<std::string>::const_iterator element) const;

    // The arguments for the legacy Java launcher: from the first element that begins with
    // "--" to the end, without elements exactly "--repair" or "--skipUpdate".
    std::vector<std::string> getJavaArguments() const;

    bool checkValidStartDirectory() const { return startDirectoryError.empty(); }
    bool checkValidApplicationDirectory() const { return applicationDirectoryError.empty(); }

    // "Legacy Java Launcher" when the Java launcher is used, else "Tesselon Launcher".
    static std::string getApplicationName();
    // The per-user application-data folder of the product (productId of the build).
    static path getAppDataFolder();

    static constexpr const char* DEFAULT_LOCALE = "en-US";

private:
    // Elements of args before the two appended ones.
    std::size_t givenArguments_ = 0;
    // Why the work folder cannot be used, for msgWorkFolderUnusable; empty when it can.
    std::string workFolderProblem_;

    void scanOptions();
    // Makes the work folder where it is missing and checks that it can be written; records
    // startDirectoryError and the reason the player is shown when not.
    void checkWorkFolder(const velmora::filesystem::base_filesystem& fs);
    std::string detectLocale(const velmora::filesystem::base_filesystem& fs) const;
};

namespace settings {

// `text` with every `placeholder` ("<folder>") replaced by `value`; the inserted text is
// never searched again.
std::string fillIn(std::string text, std::string_view placeholder, std::string_view value);

// The largest preference file (launcher_settings.json, launcher_profiles.json) that is read:
// a larger one is unreadable ("File too large", EFBIG), with the fallbacks of any unreadable
// file. Read them with base_filesystem::read_whole_file(file, maxPreferenceFileSize, ...).
inline constexpr std::uint64_t maxPreferenceFileSize = 16 * 1024 * 1024;

// The start of the log line for a preference file whose read_whole_file failed at `step`
// ("Failed to read configuration file: "); the error's message follows it.
const char* preferenceFileFailure(velmora::filesystem::whole_file_step step);

// Reads dir/"launcher_settings.json" into `out` with the JSON library's strict mode. False,
// with the cause in the log, when the file cannot be sized, opened, read, closed or parsed,
// or is above maxPreferenceFileSize.
bool loadSettings(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& dir,
                  Json::Value& out);

} // namespace settings
