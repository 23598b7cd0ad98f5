// Starting child processes without a shell: the one spawner and the one wait of the program.
//
// spawnProcess starts a child from an argument vector and says where its standard streams
// go and which of our descriptors it gets; waitForExit waits for it. Arguments are passed as
// they are: nothing is parsed or expanded by a shell, and the executable is run as named (no
// PATH search; findOnPath finds one first). A child inherits no descriptor but the standard
// ones and those handed to it on purpose, each at the number the child looks for (every other
// descriptor of ours is close-on-exec). The hand-over to the updater waits for the child; the
// relaunch after an update starts a detached instance (its own session) and does not wait.
//
// Ownership: no state; a descriptor the caller passes stays the caller's, open and as it was.
// Threads: callable from any thread; the waits block the caller.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora::platform {

// The parent's descriptor `from` becomes the child's descriptor `as` (which is not
// close-on-exec there). `from` stays open, and as it was, in the parent.
struct HandedDescriptor {
    int from = -1;
    int as = -1;
};

// Where one of the child's standard streams comes from or goes to.
struct StreamRedirect {
    enum class Kind {
        inherited,   // ours
        null,        // /dev/null
        file,        // `file`: read for the input; created or emptied (mode 0600) for an output
        descriptor,  // our descriptor `descriptor`, e.g. the end of a pipe whose other end we keep
    };
    Kind kind = Kind::inherited;
    std::string file;
    int descriptor = -1;

    static StreamRedirect toNull() { return {Kind::null, {}, -1}; }
    static StreamRedirect toFile(std::string name) { return {Kind::file, std::move(name), -1}; }
    static StreamRedirect toDescriptor(int fd) { return {Kind::descriptor, {}, fd}; }
};

// What to start, and how.
struct SpawnRequest {
    std::string executable;              // argv[0], run as it stands
    std::vector<std::string> arguments;  // argv[1] on
    std::string workingDirectory;        // the child's; empty: ours
    bool newSession = false;             // its own session (setsid), so it outlives our terminal
    std::vector<HandedDescriptor> handed;
    StreamRedirect input, output, error;
    // Every descriptor from 3 on closed in the child, whether close-on-exec or not: for a
    // program that is not ours. Not with `handed` (EINVAL).
    bool closeOtherDescriptors = false;
};

// Starts the child: its pid, or -1 with `ec` set (a failed chdir, open or exec in the child
// is reported here too, and a descriptor redirect from a descriptor that is none as EBADF).
pid_t spawnProcess(const SpawnRequest& request, std::error_code& ec);

// How a child ended.
struct ProcessExit {
    int status = 0;  // its exit status (0 to 255) when it exited
    int signal = 0;  // the signal that killed it, else 0
    bool exited() const { return signal == 0; }
    // The shell's number: the exit status, or 128 + the signal number.
    int shellStatus() const { return signal != 0 ? 128 + signal : status; }
};

// Reap::later waits for the end but leaves the child unreaped, so its pid cannot be taken by
// another process while the caller may still signal it; a later waitForExit reaps it.
enum class Reap { now, later };

// Waits until the child `pid` has ended (retrying EINTR); how it ended, or nullopt when it
// cannot be waited for (not our child, or reaped already).
std::optional<ProcessExit> waitForExit(pid_t pid, Reap reap = Reap::now);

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
