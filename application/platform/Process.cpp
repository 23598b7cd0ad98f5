// Child processes through posix_spawn: no shell, arguments passed as they are.
#include "application/platform/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velmora::platform {

namespace {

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
        for (const HandedDescriptor& h : placed) posix_spawn_file_actions_adddup2(&actions, h.from, h.as);
    }

private:
    std::vector<HandedDescriptor> placed;
};

// Starts the child; its pid, or -1.
pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments,
            const std::string& workingDirectory, bool newSession, const std::vector<HandedDescriptor>& handed,
            const std::string& outputFile = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    const HandOverCopies copies(handed);
    copies.addTo(actions);
    if (!outputFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    if (newSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv = argumentVector(executable, arguments);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

std::optional<int> runAndWait(const std::string& executable, const std::vector<std::string>& arguments,
                              const std::string& workingDirectory, const std::vector<HandedDescriptor>& handed,
                              const std::string& outputFile) {
    pid_t pid = spawn(executable, arguments, workingDirectory, false, handed, outputFile);
    if (pid < 0) return std::nullopt;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
}

bool startDetached(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::vector<HandedDescriptor>& handed) {
    return spawn(executable, arguments, {}, true, handed) >= 0;
}

std::string findOnPath(const std::string& name, const std::string& searchPath) {
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string folder = searchPath.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the current folder; a dialog program is never taken from there.
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace velmora::platform
