// The run sequences shared by the two executables.
//
//   commonSetup           settings from the argument list, then the runtime-information lines
//   printRuntimeInfo      one config breadcrumb per start-up fact
//   printProxyInformation one config breadcrumb per proxy setting in use (never the values)
//   commonMain            the in-process update sequence of the updater: settings, folder
//                         checks, the update locks (UpdateLock.h: taken over from the
//                         bootstrap that handed over, or taken), update decisions, then the
//                         bootstrap update or the launcher and runtime updates behind the
//                         caller's progress window. The decisions, updates and starts are
//                         the stages it is handed (RunStages.h).
//                         On Linux it takes the branch of the macOS build: it updates and
//                         never starts the launcher core (the bootstrap that handed over does).
//                         The Windows branch (uninstall with "--clean", "--repair", updates,
//                         then the start of the core or the Java launcher) is taken only
//                         where the platform layer says Windows, as tests can make it say.
//   relaunch              starts a fresh, detached instance of the bootstrap with the
//                         arguments it was started with, and returns.
//
// A bundle that may not update itself (bundleMayUpdateItself: the build leaves it to a
// package manager, or this user cannot replace it, as with a bundle in /opt that belongs to
// root) is a system-wide install: the bootstrap's own update is skipped (logged), and the
// launcher core and the runtime are still kept current in the player's work folder.
//
// Results of commonMain: 0 for success (and for an unrecognised system), 1 for every failure
// that is reported to the user, and on macOS and Linux kUpdateFailedInstalledKept for a
// failure that left the installed launcher core as it was (the player was told that it is
// started now).
//
// Ownership: commonMain owns its settings and update configuration for the call; the
// filesystem, the queue, the window and the stages belong to the caller and outlive it.
// Threads: main thread only. Message boxes block until dismissed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "application/RunStages.h"
#include "application/UpdateLock.h"
#include "application/tasks/Window.h"
#include "application/platform/Process.h"
#include "application/tasks/FerryUpdate.h"
#include "application/utils/LauncherConfiguration.h"
#include "application/utils/Settings.h"
#include "filesystem/filesystem.h"
#include "net/NetQueue.h"

// The updater's exit status (commonMain's result) when an update failed before it changed
// what is installed (the server could not be reached, or kept sending damaged files: nothing
// is applied before every download is verified) while a launcher core is installed: the
// player was told, and the bootstrap starts the installed core.
inline constexpr int kUpdateFailedInstalledKept = 3;

// setlocale(LC_ALL, ""), Settings(args, fs) (which appends two elements to args),
// printRuntimeInfo.
Settings commonSetup(std::vector<std::string>& args, const velmora::filesystem::base_filesystem& fs);

void printRuntimeInfo(const Settings& settings);
void printProxyInformation();

// Every file access of the sequence (settings, decisions, updates, uninstall) goes through fs;
// the decisions, the updates and the starts through `stages`; the update locks through
// `locks` (the system's, waiting at most two minutes, by default). A wait for another
// start's update that reached its bound fails the sequence (1).
int commonMain(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window* window,
               std::vector<std::string>& args, RunStages& stages, const UpdateLockSeams& locks = {});

// Whether a launcher core (the legacy Java launcher where that is used) is installed in the
// settings' launcher folder.
bool hasInstalledCore(const velmora::filesystem::base_filesystem& fs, const Settings& settings);

// Why `bundle` may not update itself, or nullopt when it may: the build leaves its updates to
// a package manager (`buildAllows` false: TESSELON_SELF_UPDATE=OFF), or this user cannot
// write the bundle folder or the folder that holds it (a bootstrap update builds the new
// bundle beside the old one and swaps the two).
std::optional<std::string> whyBundleCannotUpdateItself(const velmora::filesystem::base_filesystem& fs,
                                                       const velmora::filesystem::path& bundle, bool buildAllows);
// The same with the build's setting; one log line says so when it may not. Call it once per
// run sequence.
bool bundleMayUpdateItself(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& bundle);

// needsUpdate() of the decisions, without the bootstrap's own update where `selfUpdate` is
// false (then logged as skipped).
bool needsUpdateHere(const LauncherConfiguration& configuration, bool selfUpdate);

// What the player is told after a failed update, and whether the installed core is started.
struct UpdateFailureNotice {
    std::string message;
    bool startInstalled = false;
};
// The notice for `outcome`: the server could not be reached or kept sending damaged files,
// told as an install when no core is installed and as an update (after which the installed
// core is started) when one is; a disk that lacks space (its detail says where and how
// much); any other failure gets `otherwise`, the message of the component that failed.
UpdateFailureNotice updateFailureNotice(const Settings& settings, const FerryOutcome& outcome,
                                        const std::string& otherwise, bool coreInstalled);

// Starts `bootstrap` (the path the running bootstrap was started from, which an update may
// have replaced meanwhile) detached, with argv[1..] and the `handed` descriptors.
void relaunch(int argc, char** argv, const velmora::filesystem::path& bootstrap,
              const std::vector<velmora::platform::HandedDescriptor>& handed = {});

// The hand-over of main: runs the updater of the bundle of `bootstrap` (the path the running
// bootstrap was started from), in the bundle folder, with the hand-over arguments
// ("--nativeExecutable" `executable`, the settings' executablePath), argv[1..] and the
// `handed` descriptors, and waits. Its exit status (0: updated), nullopt when it could not
// be started.
std::optional<int> runUpdater(const velmora::filesystem::path& bootstrap, const velmora::filesystem::path& executable, int argc,
                char** argv, const std::vector<velmora::platform::HandedDescriptor>& handed = {});
