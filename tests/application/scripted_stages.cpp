#include "scripted_stages.h"

#include "application/utils/LauncherConfiguration.h"
#include "application/tasks/UpdateTasks.h"
#include "application/tasks/StartLibrary.h"

Script& script() {
    static Script instance;
    return instance;
}

namespace {
void record(const std::string& call) {
    if (script().observe) script().observe(call);
    if (call != "LauncherConfiguration") script().calls.push_back(call);
}
UpdateEntry entry(const std::string& version) { return UpdateEntry{version, "https://example.com/" + version, "", {}}; }
} // namespace

LauncherConfiguration::LauncherConfiguration(velmora::net::NetQueue&, Settings& startSettings,
                                             const velmora::filesystem::base_filesystem& fs, const std::string&)
    : settings(startSettings), filesystem(fs) {
    record("LauncherConfiguration");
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

// The task's result, with the outcome the script gives a failure.
bool finish(bool succeeds, const FerryOutcome& failure, FerryOutcome* outcome) {
    if (outcome) *outcome = succeeds ? FerryOutcome{} : failure;
    return succeeds;
}

bool UpdateBootstrap(const velmora::filesystem::base_filesystem&, velmora::net::NetQueue&, const UpdateEntry&, Window&,
                     Settings&, const FerryTransferOptions&, FerryOutcome* outcome) {
    record("UpdateBootstrap");
    return finish(script().bootstrapUpdateSucceeds, script().bootstrapOutcome, outcome);
}

bool UpdateFerryComponent(const velmora::filesystem::base_filesystem&, velmora::net::NetQueue&,
                          const std::vector<UpdateEntry>& entries, const std::string& displayName,
                          const velmora::filesystem::path& targetDir, const velmora::filesystem::path& stagingDir,
                          Window&, const FerryTransferOptions&, FerryOutcome* outcome,
                          const FerryInspection& inspection) {
    script().inspections.push_back(inspection);
    record("UpdateFerryComponent|" + displayName + "|" + targetDir.toUnixyPath() + "|" + stagingDir.toUnixyPath() + "|" +
           std::to_string(entries.size()));
    const Script& s = script();
    return displayName == "Java runtime" ? finish(s.runtimeUpdateSucceeds, s.runtimeOutcome, outcome)
                                         : finish(s.launcherUpdateSucceeds, s.launcherOutcome, outcome);
}

bool StartLibrary(Settings&, int, char**, const velmora::filesystem::base_filesystem&) {
    record("StartLibrary");
    return script().startLibrarySucceeds;
}

bool StartJar(Settings&) {
    record("StartJar");
    return script().startJarSucceeds;
}
