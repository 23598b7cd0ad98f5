#include "test_support/installed_bootstrap.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "filesystem/retry.h"
#include "test_support/temp_dir.h"

namespace velmora::test_support {

bool install_bootstrap(const std::string& prefix, const std::string& log) {
    const std::string install = std::string("'") + VELMORA_CMAKE_COMMAND + "' --install '" + VELMORA_BINARY_DIR +
                                "' --prefix '" + prefix + "' --component bootstrap > '" + log + "' 2>&1";
    return std::system(install.c_str()) == 0;
}

std::vector<std::string> sandbox_environment(const std::string& home) {
    return {
        "HOME=" + home,
        "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_CONFIG_HOME=" + home + "/.config",
        "PATH=/usr/bin:/bin",
        "https_proxy=http://127.0.0.1:1",
        "http_proxy=http://127.0.0.1:1",
    };
}

process_result run_process(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const std::string& folder,
                           std::optional<uid_t> user) {
    std::vector<std::string> envStrings = environment;
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string outFile = folder + "/stdout.txt", errFile = folder + "/stderr.txt";

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(folder.c_str()) != 0) _exit(120);
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) _exit(121);
        ::execve(exe.c_str(), argv.data(), envp.data());
        _exit(122);
    }
    process_result result;
    int status = 0;
    filesystem::retry_interrupted([&] { return ::waitpid(pid, &status, 0); });
    result.ended = std::chrono::steady_clock::now();
    result.exited = WIFEXITED(status);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(outFile);
    result.err = read_file(errFile);
    return result;
}

} // namespace velmora::test_support
