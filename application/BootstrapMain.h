// The run sequence of tesselon-launcher, the bootstrap the player starts (its main, main.cpp,
// hands in the real stages; tests hand in scripted ones: RunStages.h).
//
// "--help" and "--version" as the first argument are answered at once (StartPrologue.h).
// Otherwise it brings up error reporting, the log, the settings and the network queue, takes
// the update locks (UpdateLock.h), asks the update configuration whether anything must be
// updated, and then either hands the update and the locks over to
// <bundle>/libexec/tesselon-updater and, once it ended and the locks are released, relaunches
// itself, or releases the locks and starts the launcher core. A start that waited two
// minutes for another start's update in vain updates nothing and starts the installed core.
//
// On Linux a bundle that may not update itself (a system-wide install: Common.h) only skips
// its own update; what cannot go on is a work folder that cannot be made or written, where
// the core and the runtime live. A first start that finds no launcher core and cannot reach
// the update server says so, instead of failing to load a core that was never installed. An
// updater that failed but left the installed core as it was (kUpdateFailedInstalledKept) is
// followed by the start of that core.
//
// Exit status: 0 when the core ran (whatever it returned) or the update succeeded and a new
// instance was started; 1 when the updater failed or the core could not be started (the
// version files are then removed, so the next start installs the core again); 255 when the
// work folder cannot be used (on other systems: the executable is not writable) or the
// network library cannot be initialised.
//
// Ownership: the stages belong to the caller and outlive the call. Threads: main thread.
#pragma once

#include "application/RunStages.h"

// The whole start: argc and argv as main received them; decisions and the start of the
// core through `stages`. The exit status above.
int bootstrapMain(int argc, char** argv, RunStages& stages);
