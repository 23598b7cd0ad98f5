// The parts of LauncherConfiguration that do not depend on how decisions are made.
#include "application/pending/LauncherConfiguration.h"

#include "sentry/SentryAPI.h"
#include "application/platform/Platform.h"
#include "filesystem/posix_filesystem.h"

namespace {

// Deletes the .version file from the launcher and Java runtime folders, and picks the update flag
// that fits the platform. A failure is logged with the component's name and goes no further, so
// the caller of invalidateVersions() gets no sign of it.
void invalidateVersionFile(const velmora::filesystem::path& folder, const std::string& name) {
    static const velmora::filesystem::posix_filesystem fs;
    std::error_code ec;
    velmora::filesystem::path absolute = fs.absolute_path(folder, ec);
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
    // The two folders are handled independently: a failure on the launcher's leaves the runtime's
    // still to be tried.
    invalidateVersionFile(settings.launcherComponentDir, "launcher");
    invalidateVersionFile(settings.javaRuntimeDir, "jre");
}
