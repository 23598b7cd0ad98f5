// Interim tasks: see Tasks.h.
#include "application/pending/Tasks.h"

#include "sentry/SentryAPI.h"

using velmora::filesystem::path;

// Puts the caller's window into its starting state, then reports an error and returns false on
// every path, so no caller can take an update for installed. The queue and settings parameters are
// unnamed because neither function reads them.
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
    // With no entries the description stays empty; one entry for version 7 adds " (<manifestUrl>
    // to version 7)".
    for (const UpdateEntry& entry : entries) description += " (" + entry.manifestUrl + " to version " + entry.version + ")";
    CRUMB(Info, update) << "Ferry update in folder " << targetDir << " will now run." << description;
    REPORT(Error) << "The update engine is not built yet: " << displayName << " cannot be updated.";
    return false;
}
