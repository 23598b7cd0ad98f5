// Handing control to the launcher: the launcher core library in this process
// (StartLibrary), or the legacy Java launcher as a child process (StartJar).
//
// StartLibrary loads <launcher component folder>/liblauncher.so (LauncherPlugin.h), hands
// it the log (when open), the build's version, date and revision, the credits document and
// the default product-manifest URL, and runs it on the calling thread until it returns.
// When the core cannot be loaded, the user sees "Couldn't load launcher core from <path>:
// <status>" in a message box and the result is false; what the core returns is only logged.
//
// StartJar runs <runtime folder>/bin/java -cp <launcher folder>/<jar> <main class> [proxy
// options] <the bootstrap's own options> in the work folder and waits for it.
//
// Ownership: the loaded core lives for the call only. The settings and the filesystem
// belong to the caller. Threads: main thread; both block until the launcher has ended.
#pragma once

#include "application/utils/Settings.h"
#include "filesystem/filesystem.h"

// True when the core was loaded and its RunLauncher has returned, whatever it returned. The
// folders are resolved through `fs`.
bool StartLibrary(Settings& settings, int argc, char** argv, const velmora::filesystem::base_filesystem& fs);

// True when the Java process was started and has ended.
bool StartJar(Settings& settings);
