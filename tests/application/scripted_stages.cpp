#include "scripted_stages.h"

#include "application/utils/LauncherConfiguration.h"
#include "application/tasks/UpdateTasks.h"
#include "application/tasks/StartLibrary.h"

Script& script() {
    static Script instance;
    return instance;
}

namespace {
UpdateEntry entry(const std::string& version) { return UpdateEntry{version, "https://example.com/" + version, "", {}}; }
} // namespace

LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue&, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs, const std::string&)
    : settings(startSettings), filesystem(fs) {
    Script& s = script();
    if (s.updateBootstrap) bootstrapEntry = entry("bootstrap-2");
    updateBootstrap = s.updateBootstrap;
    if (s.updateLauncher) launcherEntry = entry("core-2");
    updateLauncher = s.updateLauncher;
    if (s.updateLauncher) javaLauncherEntry = entry("java-2");
    updateJavaLauncher = s.updateLauncher;
    if (s.updateRuntime) javaRuntimeEntry = entry("jre-2");
    updateJavaRuntime = s.updateRuntime;
}

bool UpdateBootstrap(const velmora::filesystem::base_filesystem&, velmora::net::NetQueue&, const UpdateEntry&, Window&,
                     Settings&, const FerryTransferOptions&, FerryOutcome*) {
    script().calls.push_back("UpdateBootstrap");
    return script().bootstrapUpdateSucceeds;
}

bool UpdateFerryComponent(const velmora::filesystem::base_filesystem&, velmora::net::NetQueue&,
                          const std::vector<UpdateEntry>& entries, const std::string& displayName,
                          const velmora::filesystem::path& targetDir, const velmora::filesystem::path& stagingDir,
                          Window&, const FerryTransferOptions&, FerryOutcome*) {
    script().calls.push_back("UpdateFerryComponent|" + displayName + "|" + targetDir.toUnixyPath() + "|" +
                             stagingDir.toUnixyPath() + "|" + std::to_string(entries.size()));
    return displayName == "Java runtime" ? script().runtimeUpdateSucceeds : script().launcherUpdateSucceeds;
}

bool StartLibrary(Settings&, int, char**, const velmora::filesystem::base_filesystem&) {
    script().calls.push_back("StartLibrary");
    return script().startLibrarySucceeds;
}

bool StartJar(Settings&) {
    script().calls.push_back("StartJar");
    return script().startJarSucceeds;
}
