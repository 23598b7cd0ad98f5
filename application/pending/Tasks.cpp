// Interim tasks: see Tasks.h.
#include "application/pending/Tasks.h"

#include <sstream>

#include "sentry/SentryAPI.h"
#include "application/platform/Platform.h"
#include "filesystem/posix_filesystem.h"

using velmora::filesystem::path;

namespace {
const velmora::filesystem::posix_filesystem& posixFilesystem() {
    static const velmora::filesystem::posix_filesystem fs;
    return fs;
}
} // namespace

bool UpdateBootstrap(velmora::net::NetQueue&, const UpdateEntry&, Window& window, Settings&) {
    window.show();
    window.setProgress(0);
    window.setTitle("Updating launcher bootstrap...");
    window.setStatus("");
    REPORT(Error) << "The update engine is not built yet: the bootstrap cannot be updated.";
    return false;
}

bool UpdateFerryComponent(velmora::net::NetQueue&, const std::vector<UpdateEntry>& entries,
                          const std::string& displayName, const path& targetDir, const path&, Window& window) {
    window.show();
    window.setProgress(0);
    window.setTitle("Updating " + displayName + "...");
    window.setStatus("");
    std::string description;
    for (const UpdateEntry& entry : entries) description += " (" + entry.manifestUrl + " to version " + entry.version + ")";
    CRUMB(Info, update) << "Ferry update in folder " << targetDir << " will now run." << description;
    REPORT(Error) << "The update engine is not built yet: " << displayName << " cannot be updated.";
    return false;
}

bool StartLibrary(Settings& settings, int, char**) {
    const auto& fs = posixFilesystem();
    std::error_code ec;
    path workDir = fs.absolute_path(settings.workDir, ec);
    if (ec) {
        REPORT(Error) << "Could not determine absolute path for GameDataDirectory!";
        return false;
    }
    path componentDir = fs.absolute_path(settings.launcherComponentDir, ec);
    if (ec) {
        REPORT(Error) << "Could not determine absolute path for the core launcher component!";
        return false;
    }
    path library = componentDir / "liblauncher.so";
    CRUMB(Info, startup) << "Starting " << library;
    LOG(Info) << "The launcher core loader is not built yet: the core counts as not present.";
    const char* status = "LoadErrorNotPresent";
    // The log gets the path in its sanitised form; the user sees it in full.
    CRUMB(Error, startup) << "Couldn't load launcher core from " << library << ": " << status;
    std::ostringstream text;
    text << "Couldn't load launcher core from " << library << ": " << status;
    velmora::platform::showMessageBox(text.str(), settings.msgTitle);
    return false;
}

bool StartJar(Settings&) {
    LOG(Error) << "The Java launcher start is not built yet.";
    return false;
}
