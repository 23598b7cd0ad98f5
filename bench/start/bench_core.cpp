// The launcher core of the start benchmark: it takes every call a launcher core can be given
// (so the bootstrap does all the work it does for a real one, the credits and the log
// handle included), and when RunLauncher is called it adds one byte to
// <workDir>/core-ran, so that the benchmark can count the starts that really reached it,
// and ends the process at once: the bootstrap's whole run measures the way from process
// start to the core.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#define CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace logging {
struct LogHandle;
}

CORE_EXPORT int GetABIVersion() { return 1; }
CORE_EXPORT int SetLauncherType(const char*) { return 0; }
CORE_EXPORT void SetLogger(logging::LogHandle*) {}
CORE_EXPORT void SetBootstrapVersionInfo(const char*, const char*, const char*) {}
CORE_EXPORT void SetBootstrapLicenseInfo(const char*) {}
CORE_EXPORT void SetUpdateManifestURL(const char*) {}
CORE_EXPORT int RunLauncher(const char* workDir, const char*, const char*, int, char**) {
    const std::string marker = std::string(workDir) + "/core-ran";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, "1", 1) == 1;
    if (fd >= 0) ::close(fd);
    _exit(written ? 0 : 3);
}
