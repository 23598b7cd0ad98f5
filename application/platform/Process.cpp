// Child processes through posix_spawn: no shell, arguments passed as they are.
#include "application/platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/retry.h"

// Starts programs, waits for them and finds them on a search path. spawnProcess turns a
// SpawnRequest into a list of actions that the child carries out in order before the program runs:
// place handed descriptors, redirect the standard streams, close the rest, change folder.
// runAndWait follows it with waitForExit, while startDetached returns as soon as the program has
// started. The child gets this process's environment through environ.
extern char** environ;

namespace velmora::platform {

namespace {

// The vector holds pointers into the given strings, so they must outlive it unchanged. The two
// extra places are for the program's name and the null that ends the list.
std::vector<char*> argumentVector(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Copies of the handed descriptors above every target number, so that placing one at its
// number in the child never closes another that is still to be placed (or is its own
// number, which dup2 would leave close-on-exec). The copies are close-on-exec and closed
// by the destructor once the child has been started.
class HandOverCopies {
public:
    explicit HandOverCopies(const std::vector<HandedDescriptor>& handed) {
        int above = 0;
        // Finds one more than the highest target: targets 3 and 5 give 6, so the copies get
        // numbers from 6 up.
        for (const HandedDescriptor& h : handed) above = h.as >= above ? h.as + 1 : above;
        for (const HandedDescriptor& h : handed) {
            const int copy = ::fcntl(h.from, F_DUPFD_CLOEXEC, above);
            if (copy >= 0) placed.push_back({copy, h.as});
        }
    }
    ~HandOverCopies() {
        for (const HandedDescriptor& h : placed) ::close(h.from);
    }
    HandOverCopies(const HandOverCopies&) = delete;
    HandOverCopies& operator=(const HandOverCopies&) = delete;

    void addTo(posix_spawn_file_actions_t& actions) const {
        // dup2 leaves its new descriptor without close-on-exec, so the child keeps h.as while the
        // copy disappears when the program starts.
        for (const HandedDescriptor& h : placed) posix_spawn_file_actions_adddup2(&actions, h.from, h.as);
    }

private:
    std::vector<HandedDescriptor> placed;
};

// Where `redirect` puts the child's descriptor `target` (0, 1 or 2); 0, or the error of a
// redirect that cannot be set up (EBADF for a descriptor that is none).
int addRedirect(posix_spawn_file_actions_t& actions, const StreamRedirect& redirect, int target) {
    const bool input = target == STDIN_FILENO;
    switch (redirect.kind) {
    case StreamRedirect::Kind::inherited: return 0;
    case StreamRedirect::Kind::null:
        return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
    case StreamRedirect::Kind::file:
        // The | operators bind tighter than the conditional, so creating and emptying apply to
        // output only, and an input file must exist already. A new output file is open to its
        // owner alone.
        return posix_spawn_file_actions_addopen(&actions, target, redirect.file.c_str(),
                                                input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    case StreamRedirect::Kind::descriptor:
        return posix_spawn_file_actions_adddup2(&actions, redirect.descriptor, target);
    }
    return EINVAL;
}

} // namespace

pid_t spawnProcess(const SpawnRequest& request, std::error_code& ec) {
    // Closing everything from 3 up would also close descriptors just handed over, so the
    // combination is refused before anything is set up.
    if (request.closeOtherDescriptors && !request.handed.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Lives until the function returns, so the copies are still open when posix_spawn runs.
    const HandOverCopies copies(request.handed);
    copies.addTo(actions);
    int rc = addRedirect(actions, request.input, STDIN_FILENO);
    if (rc == 0) rc = addRedirect(actions, request.output, STDOUT_FILENO);
    if (rc == 0) rc = addRedirect(actions, request.error, STDERR_FILENO);
    if (rc != 0) {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ec = std::error_code(rc, std::generic_category());
        return -1;
    }
    // Comes after the redirects, because one of them may duplicate a descriptor above 2 that would
    // be closed otherwise.
    if (request.closeOtherDescriptors) posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!request.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
    if (request.newSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv = argumentVector(request.executable, request.arguments);
    pid_t pid = -1;
    rc = posix_spawn(&pid, request.executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ec = std::error_code(rc, std::generic_category());
        return -1;
    }
    ec.clear();
    return pid;
}

std::optional<ProcessExit> waitForExit(pid_t pid, Reap reap) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child waitable, so its status can be collected again later; without
    // it the child is reaped and its pid may be reused.
    const int options = WEXITED | (reap == Reap::later ? WNOWAIT : 0);
    if (filesystem::retry_interrupted([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, options); }) != 0)
        return std::nullopt;
    // si_status holds the exit code or the signal number, depending on si_code: exit 3 gives {3,
    // 0}, a kill by signal 9 gives {0, 9}.
    if (info.si_code == CLD_EXITED) return ProcessExit{info.si_status, 0};
    return ProcessExit{0, info.si_status};  // CLD_KILLED or CLD_DUMPED
}

std::optional<int> runAndWait(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::string& workingDirectory, const std::vector<HandedDescriptor>& handed,
                              const std::string& outputFile) {
    SpawnRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.workingDirectory = workingDirectory;
    request.handed = handed;
    if (!outputFile.empty()) request.output = StreamRedirect::toFile(outputFile);
    std::error_code ec;
    const pid_t pid = spawnProcess(request, ec);
    if (pid < 0) return std::nullopt;
    const std::optional<ProcessExit> ended = waitForExit(pid);
    if (!ended) return std::nullopt;
    return ended->shellStatus();
}

bool startDetached(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::vector<HandedDescriptor>& handed) {
    SpawnRequest request;
    request.executable = executable;
    request.arguments = arguments;
    request.newSession = true;
    request.handed = handed;
    std::error_code ec;
    // True means only that the program started; its pid is not handed on.
    return spawnProcess(request, ec) >= 0;
}

std::string findOnPath(const std::string& name, const std::string& searchPath) {
    std::size_t start = 0;
    // For "/usr/bin:bin::/bin" the folders tried are /usr/bin and /bin; an empty search path
    // yields one empty entry, which is skipped.
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string folder = searchPath.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the current folder; a dialog program is never taken from there.
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + "/" + name;
        struct stat info {};
        // stat follows links, so a link to a program counts. The S_ISREG test is needed because
        // access with X_OK also succeeds for a folder that may be searched.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace velmora::platform
