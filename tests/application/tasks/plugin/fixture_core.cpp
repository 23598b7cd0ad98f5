// Stand-in launcher cores for the loader tests, one library per variant:
//   FIXTURE_ABI=<n>               what GetABIVersion returns (default 1)
//   FIXTURE_WITHOUT_VERSION_INFO  SetBootstrapVersionInfo (required) is not exported
//   FIXTURE_WITHOUT_OPTIONAL      none of the four optional functions is exported
// Every call is recorded; FixtureCalls() returns the record, one "Name(arguments)" per line.
// RunLauncher returns 7.
#include <cstdio>
#include <string>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef FIXTURE_ABI
#define FIXTURE_ABI 1
#endif

namespace logging {
class LogHandle;
}

namespace {
std::string calls;
void record(const std::string& call) { calls += call + "\n"; }
// Decimal text without std::to_string, whose digit table would be a process-wide unique
// symbol that keeps the first library defining it loaded for good.
std::string decimal(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lu", value);
    return text;
}
} // namespace

FIXTURE_EXPORT const char* FixtureCalls() { return calls.c_str(); }

FIXTURE_EXPORT int GetABIVersion() {
    record("GetABIVersion()");
    return FIXTURE_ABI;
}

FIXTURE_EXPORT int RunLauncher(const char* workDir, const char* reserved, const char* lockDir, int argc, char**) {
    record("RunLauncher(" + std::string(workDir) + "|" + reserved + "|" + lockDir + "|" + decimal(static_cast<unsigned long>(argc)) + ")");
    return 7;
}

#ifndef FIXTURE_WITHOUT_VERSION_INFO
FIXTURE_EXPORT void SetBootstrapVersionInfo(const char* version, const char* gitHash, const char* buildDate) {
    record("SetBootstrapVersionInfo(" + std::string(version) + "|" + gitHash + "|" + buildDate + ")");
}
#endif

#ifndef FIXTURE_WITHOUT_OPTIONAL
FIXTURE_EXPORT void SetBootstrapLicenseInfo(const char* creditsJson) {
    record("SetBootstrapLicenseInfo(" + decimal(std::string(creditsJson).size()) + " bytes)");
}
FIXTURE_EXPORT void SetLogger(logging::LogHandle* log) { record(log != nullptr ? "SetLogger(handle)" : "SetLogger(null)"); }
FIXTURE_EXPORT int SetLauncherType(const char* name) {
    record("SetLauncherType(" + std::string(name) + ")");
    return 0;
}
FIXTURE_EXPORT void SetUpdateManifestURL(const char* url) { record("SetUpdateManifestURL(" + std::string(url) + ")"); }
#endif
