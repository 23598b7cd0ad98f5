// Starting a program as a child process, without a shell.
//
// Used to start the legacy Java launcher with the installed Java runtime. The arguments are
// handed to the program exactly as given (nothing is parsed or expanded); its working
// directory is set in the child only, so the bootstrap's own stays as it is.
//
// Ownership: no state. Threads: any thread; with `wait` the caller blocks until the child
// has exited.
#pragma once

#include <list>
#include <string>

#include "filesystem/path.h"

// Starts `executable` (argv[0] is its unixy form) with `arguments`, in `workingDirectory`
// when it is not empty, and with `wait` waits for it to exit. True when it was started (and
// has exited); its exit status is not examined. False, with two Error lines (what could not
// be started, and why), when it could not be started.
bool launchApplication(const velmora::filesystem::path& executable, const std::list<std::string>& arguments,
                       const std::string& workingDirectory, bool wait);
