#include "application/tasks/LaunchApplication.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "logging/Log.h"

extern char** environ;

bool launchApplication(const velmora::filesystem::path& executable, const std::list<std::string>& arguments,
                       const std::string& workingDirectory, bool wait) {
    const std::string file = executable.toUnixyPath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingDirectory.empty()) {
        LOG(Info) << "Launch directory " << workingDirectory;
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(file.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    LOG(Info) << "Launch file: " << file;

    pid_t pid = -1;
    // posix_spawn reports a failed chdir or exec of the child as its own result.
    const int rc = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        LOG(Error) << "Could not start " << executable;
        LOG(Error) << std::generic_category().message(rc);
        return false;
    }
    if (wait) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return true;
}
