// Starting child processes without a shell.
//
// The hand-over to the updater waits for the child; the relaunch after an update starts a
// detached instance (its own session) and does not wait. Arguments are passed as they are:
// nothing is parsed or expanded by a shell. A child inherits no descriptor but the standard
// ones and those handed to it on purpose, each at the number the child looks for.
//
// Ownership: no state. Threads: callable from any thread; runAndWait blocks the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// The parent's descriptor `from` becomes the child's descriptor `as` (which is not
// close-on-exec there). `from` stays open, and as it was, in the parent.
struct HandedDescriptor {
    int from = -1;
    int as = -1;
};

// Starts `executable` with argv[0] = executable and then `arguments`, in `workingDirectory`
// when it is not empty, and waits for it. The exit status (0 to 255), 128 + the signal number
// when it was killed; nullopt when it could not be started. With `outputFile`, the child's
// standard output goes to that file (created or emptied, mode 0600) instead of ours.
std::optional<int> runAndWait(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::string& workingDirectory = {},
                              const std::vector<HandedDescriptor>& handed = {}, const std::string& outputFile = {});

// Starts `executable` in a new session and returns at once; true when it was started.
bool startDetached(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::vector<HandedDescriptor>& handed = {});

// The first executable file called `name` in the folders of `searchPath` (PATH syntax);
// the empty string when there is none.
std::string findOnPath(const std::string& name, const std::string& searchPath);

} // namespace velmora::platform
