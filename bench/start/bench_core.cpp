// The launcher core of the start benchmark: it ends the process the moment RunLauncher is
// called, so the bootstrap's whole run measures the way from process start to the core.
#include <unistd.h>

#define CORE_EXPORT extern "C" __attribute__((visibility("default")))

CORE_EXPORT int GetABIVersion() { return 1; }
CORE_EXPORT void SetBootstrapVersionInfo(const char*, const char*, const char*) {}
CORE_EXPORT int RunLauncher(const char*, const char*, const char*, int, char**) { _exit(0); }
