/*
 * Plays the stages of a run from a script instead of doing their work. The decision turns the
 * script's flags into update flags and made-up entries; updates and starts touch nothing and
 * return the success set for them. Each stage reports itself through record before it reads its
 * flags or result, so an observer that changes the script during the call still affects that same
 * stage.
 */
#include "scripted_stages.h"

namespace {
UpdateEntry entry(const std::string& version) { return UpdateEntry{version, "https://example.com/" + version, "", {}}; }

// The task's result, with the outcome the script gives a failure.
bool finish(bool succeeds, const FerryOutcome& failure, FerryOutcome* outcome) {
    // A caller may pass no outcome. On success a default outcome is written, so one left from an
    // earlier failure does not survive.
    if (outcome) *outcome = succeeds ? FerryOutcome{} : failure;
    return succeeds;
}
} // namespace

void ScriptedStages::record(const std::string& call) {
    if (script.observe) script.observe(call);
    // The decision reaches the observer but not the list, so a test compares only updates and
    // starts.
    if (call != "LauncherConfiguration") script.calls.push_back(call);
}

LauncherConfiguration ScriptedStages::decide(velmora::net::NetQueue&, Settings& settings,
                                             const velmora::filesystem::base_filesystem& fs) {
    record("LauncherConfiguration");
    // Every update flag is overwritten below, false as well as true, so the script decides
    // whatever the settings and folders led to. The launcher flag alone sets two updates, core-2
    // and java-2.
    LauncherConfiguration decided(settings, fs);
    const Script& s = script;
    if (s.updateBootstrap) decided.bootstrapEntry = entry("bootstrap-2");
    decided.updateBootstrap = s.updateBootstrap;
    if (s.updateLauncher) decided.launcherEntry = entry("core-2");
    decided.updateLauncher = s.updateLauncher;
    if (s.updateLauncher) decided.javaLauncherEntry = entry("java-2");
    decided.updateJavaLauncher = s.updateLauncher;
    if (s.updateRuntime) decided.javaRuntimeEntry = entry("jre-2");
    decided.updateJavaRuntime = s.updateRuntime;
    return decided;
}

bool ScriptedStages::updateBootstrap(const velmora::filesystem::base_filesystem&, velmora::net::NetQueue&,
                                     const UpdateEntry&, Window&, Settings&, const FerryTransferOptions&,
                                     FerryOutcome* outcome) {
    record("UpdateBootstrap");
    return finish(script.bootstrapUpdateSucceeds, script.bootstrapOutcome, outcome);
}

bool ScriptedStages::updateComponent(const velmora::filesystem::base_filesystem&, velmora::net::NetQueue&,
                                     const std::vector<UpdateEntry>& entries, const std::string& displayName,
                                     const velmora::filesystem::path& targetDir,
                                     const velmora::filesystem::path& stagingDir, Window&,
                                     const FerryTransferOptions&, FerryOutcome* outcome,
                                     const FerryInspection& inspection) {
    // Stored before the call is recorded, so an observer of this stage already finds its
    // inspection last in the list.
    script.inspections.push_back(inspection);
    record("UpdateFerryComponent|" + displayName + "|" + targetDir.toUnixyPath() + "|" + stagingDir.toUnixyPath() + "|" +
           std::to_string(entries.size()));
    const Script& s = script;
    // Only this exact display name selects the runtime's result; any other counts as a launcher
    // update.
    return displayName == "Java runtime" ? finish(s.runtimeUpdateSucceeds, s.runtimeOutcome, outcome)
                                         : finish(s.launcherUpdateSucceeds, s.launcherOutcome, outcome);
}

bool ScriptedStages::startLibrary(Settings&, int, char**, const velmora::filesystem::base_filesystem&) {
    record("StartLibrary");
    return script.startLibrarySucceeds;
}

bool ScriptedStages::startJar(Settings&) {
    record("StartJar");
    return script.startJarSucceeds;
}
