// The launcher core's C interface, seen from the bootstrap.
//
// The launcher core is a shared library (liblauncher.so in the launcher component folder)
// exporting these C functions (all strings NUL-terminated UTF-8):
//
//   int  GetABIVersion(void);                                  required, must return 1
//   int  RunLauncher(const char* workDir, const char* reserved,
//                    const char* lockDir, int argc, char** argv);  required
//   void SetBootstrapVersionInfo(const char* version, const char* gitHash,
//                                const char* buildDate);          required
//   void SetBootstrapLicenseInfo(const char* creditsJson);        optional
//   void SetLogger(logging::LogHandle* log);                      optional
//   int  SetLauncherType(const char* name);                       optional, result ignored
//   void SetUpdateManifestURL(const char* url);                   optional
//
// Order of the calls: GetABIVersion, then SetLauncherType("tesselon") while binding; then
// from the start sequence SetLogger (only when the log is open), SetBootstrapVersionInfo,
// SetBootstrapLicenseInfo, SetUpdateManifestURL, and RunLauncher, which returns when the
// launcher is done. All calls come from the bootstrap's main thread.
//
// What a core may keep:
//   - nothing of the strings it is handed: they are valid only during the call (copy them);
//     argv belongs to the process and lives as long as it;
//   - the log handle, until RunLauncher returns. The core writes into the bootstrap's log
//     by calling logging::open(*log) in its own copy of the log module (before its own
//     threads log) and then logging as usual. Every line is handed to the bootstrap's log
//     file under the log's own mutex, so any thread of the core may log at any time while
//     RunLauncher runs;
//   - no thread of its own beyond RunLauncher's return: the bootstrap closes the library
//     right afterwards, and code still running in it would then crash.
//
// LauncherPlugin loads such a library, checks and binds the interface, and offers the
// functions as members. Its constructor never logs; the caller reports status().
//
// Ownership: LauncherPlugin owns the library for its whole lifetime; its destructor closes
// the library before the bindings are destroyed.
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "application/platform/PluginLibrary.h"
#include "filesystem/path.h"

namespace logging {
class LogHandle;
}

namespace velmora::platform {

// The only ABI version this bootstrap drives.
inline constexpr int kLauncherAbiVersion = 1;

enum class LoadStatus : std::int32_t {
    NotLoaded = 0,
    LoadErrorNotPresent = 1,   // the library could not be opened
    LoadErrorABIMismatch = 2,  // wrong ABI version, or a required function is missing
    LoadErrorBadType = 3,      // not produced by this loader
    Loaded = 4,
};

// "NotLoaded", "LoadErrorNotPresent", ...; "INVALID" for any other value.
std::string_view loadStatusText(LoadStatus status);

class LauncherPlugin {
public:
    enum class LauncherType : std::int32_t { Tesselon = 0 };

    // Loads and binds `library`. A wrong ABI version or a missing required function closes
    // the library again, and later functions are not looked up.
    LauncherPlugin(const filesystem::path& library, LauncherType type);
    ~LauncherPlugin();
    LauncherPlugin(const LauncherPlugin&) = delete;
    LauncherPlugin& operator=(const LauncherPlugin&) = delete;

    LoadStatus status() const { return loadStatus; }

    // Only while status() is Loaded. Each passes the strings' characters to the core's
    // function and returns its result.
    int GetABIVersion() const;
    int RunLauncher(const std::string& workDir, const std::string& reserved, const std::string& lockDir, int argc,
                    char** argv) const;
    void SetBootstrapVersionInfo(const std::string& version, const std::string& gitHash,
                                 const std::string& buildDate) const;
    void SetBootstrapLicenseInfo(const std::string& creditsJson) const;
    void SetUpdateManifestURL(const std::string& url) const;
    void SetLogger(logging::LogHandle* log) const;
    LauncherType GetLauncherType() const { return launcherType; }

private:
    LauncherType launcherType = LauncherType::Tesselon;
    std::function<int(const char*, const char*, const char*, int, char**)> runLauncherFn;
    std::function<void(const char*, const char*, const char*)> setBootstrapVersionInfoFn;
    std::function<void(const char*)> setBootstrapLicenseInfoFn;
    std::function<void(const char*)> setUpdateManifestUrlFn;
    std::function<int()> getAbiVersionFn;
    std::function<void(logging::LogHandle*)> setLoggerFn;
    LoadStatus loadStatus = LoadStatus::NotLoaded;
    std::optional<PluginLibrary> library;
};

} // namespace velmora::platform
