/*
 * Turns the caller's values into one spawn request, starts the child from it and, when asked,
 * blocks until that child exits.
 */
#include "application/tasks/LaunchApplication.h"

#include <system_error>
#include <vector>

#include "application/platform/Process.h"
#include "logging/Log.h"

bool launchApplication(const velmora::filesystem::path& executable, const std::list<std::string>& arguments,
                       const std::string& workingDirectory, bool wait) {
    velmora::platform::SpawnRequest request;
    request.executable = executable.toUnixyPath();
    request.arguments.assign(arguments.begin(), arguments.end());
    // An empty string leaves the request's own default in place, and no directory line is logged.
    if (!workingDirectory.empty()) {
        LOG(Info) << "Launch directory " << workingDirectory;
        request.workingDirectory = workingDirectory;
    }
    LOG(Info) << "Launch file: " << request.executable;

    // A failed chdir or exec of the child is reported as the spawn's own failure.
    std::error_code ec;
    const pid_t pid = velmora::platform::spawnProcess(request, ec);
    // This return must come before the wait, so that waitForExit is only ever given the id of a
    // started child.
    if (pid < 0) {
        LOG(Error) << "Could not start " << executable;
        LOG(Error) << ec.message();
        return false;
    }
    if (wait) velmora::platform::waitForExit(pid);
    return true;
}
