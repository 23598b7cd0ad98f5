/*
 * Ends the bootstrap's work by running the launcher, either inside this process as a plugin or as
 * a Java child process. The plugin route makes its folders absolute, picks a library name for the
 * running system, loads it, hands over its settings and then blocks in the run call; a step that
 * fails returns false before the next one starts. The Java route only builds an argument list and
 * leaves starting and waiting to launchApplication. The two routes share the settings and do not
 * call each other.
 */
#include "application/tasks/StartLibrary.h"

#include <list>
#include <sstream>
#include <string>

#include "application/utils/BootstrapConfig.h"
#include "application/platform/LauncherPlugin.h"
#include "application/platform/Platform.h"
#include "application/tasks/Credits.h"
#include "application/tasks/LaunchApplication.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"

using velmora::filesystem::path;
using velmora::platform::LauncherPlugin;
using velmora::platform::LoadStatus;
namespace platform = velmora::platform;

bool StartLibrary(Settings& settings, int argc, char** argv, const velmora::filesystem::base_filesystem& fs) {
    std::error_code ec;
    const path workDir = fs.absolute_path(settings.workDir, ec);
    if (ec) {
        REPORT(Error) << "Could not determine absolute path for GameDataDirectory!";
        return false;
    }
    const path componentDir = fs.absolute_path(settings.launcherComponentDir, ec);
    if (ec) {
        REPORT(Error) << "Could not determine absolute path for the core launcher component!";
        return false;
    }
    path library;
    // The file name depends on the system, the folder does not: with a component folder of
    // /opt/core, Linux gives /opt/core/liblauncher.so.
    if (platform::isWindows())
        library = componentDir / "launcher.dll";
    else if (platform::isOSX())
        library = componentDir / "launcher.bundle";
    else if (platform::isLinux())
        library = componentDir / "liblauncher.so";
    else {
        REPORT(Error) << "StartLibrary: No suitable branch for this OS";
        return false;
    }

    CRUMB(Info, startup) << "Starting " << library;
    // The plugin is a local object, so it has to stay in scope until RunLauncher has returned. Its
    // status is checked before anything else is called on it.
    LauncherPlugin plugin(library, LauncherPlugin::LauncherType::Tesselon);
    if (plugin.status() != LoadStatus::Loaded) {
        const std::string_view status = platform::loadStatusText(plugin.status());
        // The log gets the path in its sanitised form; the user sees it in full.
        CRUMB(Error, startup) << "Couldn't load launcher core from " << library << ": " << status;
        std::ostringstream text;
        text << "Couldn't load launcher core from " << library << ": " << status;
        platform::showMessageBox(text.str(), settings.msgTitle);
        return false;
    }

    CRUMB(Info, startup) << "Running launcher!";
    // With a closed log SetLogger is skipped altogether and the launcher still runs.
    if (logging::isOpen()) {
        LOG(Info) << "Logging is open, passing it to Launcher Core.";
        plugin.SetLogger(&logging::share());
    }
    const BootstrapConfig& build = BootstrapBuildConfig;
    plugin.SetBootstrapVersionInfo(build.version, build.gitHash, build.buildDate);
    plugin.SetBootstrapLicenseInfo(getSerializedCredits());
    plugin.SetUpdateManifestURL(build.productManifestUrl);
    // This call blocks, so the setters above have to come first. A missing lock folder is passed
    // as an empty string.
    const int result = plugin.RunLauncher(workDir.toUnixyPath(), "",
                                          settings.lockDir ? settings.lockDir->toUnixyPath() : std::string(), argc,
                                          argv);
    CRUMB(Info, shutdown) << "Launcher ended with " << result;
    return true;
}

bool StartJar(Settings& settings) {
    // Order matters to Java: -cp and its value must stand before the main class, and whatever
    // follows the class name reaches that class as its own arguments, not the virtual machine.
    std::list<std::string> arguments{"-cp", (settings.launcherComponentDir / settings.launcherJarName).toUnixyPath(),
                                      settings.javaMainClass};
    // This is a substring search, so a longer name such as "Windows 10 Pro" matches as well.
    if (platform::getOSFriendlyName().find("Windows 10") != std::string::npos) arguments.push_back("--winTen");
    const platform::ProxyInformation& proxy = platform::ProxyInformation::instance;
    // Host and port go together: a host with an empty port adds none of the four arguments.
    if (!proxy.proxyHost.empty() && !proxy.proxyPort.empty()) {
        arguments.insert(arguments.end(), {"--proxyHost", proxy.proxyHost, "--proxyPort", proxy.proxyPort});
    }
    for (const std::string& argument : settings.getJavaArguments()) arguments.push_back(argument);
    return launchApplication(settings.javaRuntimeDir / platform::getJavaExecutablePath(), arguments,
                             settings.workDir.toUnixyPath(), true);
}
