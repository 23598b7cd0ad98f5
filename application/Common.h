// The run sequences shared by the two executables.
//
//   commonSetup           settings from the argument list, then the runtime-information lines
//   printRuntimeInfo      one config breadcrumb per start-up fact
//   printProxyInformation one config breadcrumb per proxy setting in use (never the values)
//   commonMain            the in-process update sequence of the updater: settings, folder
//                         checks, the update locks (UpdateLock.h: taken over from the
//                         bootstrap that handed over, or taken), update decisions, then the
//                         bootstrap update or the launcher and runtime updates behind the
//                         caller's progress window.
//                         On Linux it takes the branch of the macOS build: it updates and
//                         never starts the launcher core (the bootstrap that handed over does).
//                         The Windows branch (uninstall with "--clean", "--repair", updates,
//                         then the start of the core or the Java launcher) is taken only
//                         where the platform layer says Windows, as tests can make it say.
//   relaunch              starts a fresh, detached instance of the bootstrap with the
//                         arguments it was started with, and returns.
//
// Results of commonMain: 0 for success (and for an unrecognised system), 1 for every failure
// that is reported to the user.
//
// Ownership: commonMain owns its settings and update configuration for the call; the
// filesystem, the queue and the window belong to the caller and outlive it.
// Threads: main thread only. Message boxes block until dismissed.
#pragma once

#include <string>
#include <vector>

#include "application/UpdateLock.h"
#include "application/Window.h"
#include "application/platform/Process.h"
#include "application/utils/Settings.h"
#include "filesystem/filesystem.h"
#include "net/NetQueue.h"

// setlocale(LC_ALL, ""), Settings(args, fs) (which appends two elements to args),
// printRuntimeInfo.
Settings commonSetup(std::vector<std::string>& args, const velmora::filesystem::base_filesystem& fs);

void printRuntimeInfo(const Settings& settings);
void printProxyInformation();

// Every file access of the sequence (settings, decisions, updates, uninstall) goes through fs;
// the update locks through `locks` (the system's, waiting at most two minutes, by default).
// A wait for another start's update that reached its bound fails the sequence (1).
int commonMain(const velmora::filesystem::base_filesystem& fs, velmora::net::NetQueue& queue, Window* window,
               std::vector<std::string>& args, const UpdateLockSeams& locks = {});

// Starts `bootstrap` (the path the running bootstrap was started from, which an update may
// have replaced meanwhile) detached, with argv[1..] and the `handed` descriptors.
void relaunch(int argc, char** argv, const velmora::filesystem::path& bootstrap,
              const std::vector<velmora::platform::HandedDescriptor>& handed = {});

// The hand-over of main: runs the updater of the bundle of `bootstrap` (the path the running
// bootstrap was started from), in the bundle folder, with the hand-over arguments
// ("--nativeExecutable" `executable`, the settings' executablePath), argv[1..] and the
// `handed` descriptors, and waits. True when it exited with status 0.
bool runUpdater(const velmora::filesystem::path& bootstrap, const velmora::filesystem::path& executable, int argc,
                char** argv, const std::vector<velmora::platform::HandedDescriptor>& handed = {});
