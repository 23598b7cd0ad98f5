// A demo launcher core: the smallest library the bootstrap can load and run.
//
// The bootstrap opens liblauncher.so from the launcher component folder, checks
// GetABIVersion, and calls the other functions in this order (see
// application/platform/LauncherPlugin.h for the whole contract):
//
//   SetLauncherType -> SetLogger (only when the bootstrap has a log) ->
//   SetBootstrapVersionInfo -> SetBootstrapLicenseInfo -> SetUpdateManifestURL ->
//   RunLauncher (returns when the launcher is done)
//
// Strings are only valid during a call, so everything worth keeping is copied. The log
// handle may be kept while RunLauncher runs; the library is closed right after it returns,
// so no thread of ours may outlive it.
//
// This core writes a few lines into the bootstrap's log and prints what it was handed.
#include <json/reader.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "logging/Log.h"

// Only the seven interface functions leave the library.
#define CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// What the bootstrap told us, copied out of its strings.
struct Handed {
    std::string version, gitHash, buildDate;
    std::string launcherType = "(none)";
    std::string manifestUrl = "(none)";
    int creditsEntries = -1;
    bool logShared = false;
};
Handed handed;

int countCredits(const char* json) {
    Json::CharReaderBuilder builder;
    Json::Value document;
    std::string errors;
    std::istringstream in(json);
    if (!Json::parseFromStream(builder, in, &document, &errors) || !document["libraries"].isArray()) return -1;
    return static_cast<int>(document["libraries"].size());
}

} // namespace

CORE_EXPORT int GetABIVersion() { return 1; }

CORE_EXPORT int SetLauncherType(const char* name) {
    handed.launcherType = name;
    return 0;
}

CORE_EXPORT void SetLogger(logging::LogHandle* log) {
    // From now on this library's log statements go into the bootstrap's log file, from any
    // of our threads: the handle serialises every line.
    logging::open(*log);
    handed.logShared = true;
}

CORE_EXPORT void SetBootstrapVersionInfo(const char* version, const char* gitHash, const char* buildDate) {
    handed.version = version;
    handed.gitHash = gitHash;
    handed.buildDate = buildDate;
}

CORE_EXPORT void SetBootstrapLicenseInfo(const char* creditsJson) { handed.creditsEntries = countCredits(creditsJson); }

CORE_EXPORT void SetUpdateManifestURL(const char* url) { handed.manifestUrl = url; }

CORE_EXPORT int RunLauncher(const char* workDir, const char* reserved, const char* lockDir, int argc, char** argv) {
    LOG(Info) << "Demo core: started for bootstrap " << handed.version;

    std::cout << "Demo core: bootstrap version " << handed.version << " (" << handed.gitHash << ", "
              << handed.buildDate << ")\n"
              << "Demo core: launcher type " << handed.launcherType << "\n"
              << "Demo core: update manifest URL " << handed.manifestUrl << "\n"
              << "Demo core: credits entries " << handed.creditsEntries << "\n"
              << "Demo core: log " << (handed.logShared ? "shared" : "not given") << "\n"
              << "Demo core: work folder '" << workDir << "', reserved '" << reserved << "', lock folder '"
              << lockDir << "'\n"
              << "Demo core: " << argc << " arguments, the first " << (argc > 0 ? argv[0] : "(none)") << std::endl;

    // A real core runs its user interface here. Threads of its own may log; they end before
    // RunLauncher returns.
    std::thread worker([] { LOG(Info) << "Demo core: a line from a thread of the core"; });
    worker.join();

    LOG(Info) << "Demo core: done";
    return 0;
}
