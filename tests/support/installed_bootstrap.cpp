/*
 * Installs the bootstrap component with CMake, runs programs in a controlled environment and turns
 * folder trees into maps that tests can compare. Both launchers build exec_arguments before
 * forking, and the child goes straight into its exec, which reports setup failures through exit
 * codes. run_process waits and reads the output back from files; start_process returns at once
 * with pipes, leaving it to the caller to read, close and reap.
 */
#include "test_support/installed_bootstrap.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "filesystem/retry.h"
#include "test_support/temp_dir.h"

namespace velmora::test_support {

// The paths are put in single quotes for the shell, so they must not contain one themselves. True
// means the command exited with 0; its output and errors both go to the log.
bool install_bootstrap(const std::string& prefix, const std::string& log) {
    const std::string install = std::string("'") + VELMORA_CMAKE_COMMAND + "' --install '" + VELMORA_BINARY_DIR +
                                "' --prefix '" + prefix + "' --component bootstrap > '" + log + "' 2>&1";
    return std::system(install.c_str()) == 0;
}

// Programs that honour the proxy variables send their requests to port 1 on the loopback address,
// not out to the network.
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

std::vector<std::string> sandbox_environment(const std::string& home, int httpProxyPort) {
    std::vector<std::string> environment = sandbox_environment(home);
    // The prefix does not match the https_proxy entry, which differs at its fifth letter and so
    // keeps port 1.
    for (std::string& entry : environment)
        if (entry.rfind("http_proxy=", 0) == 0) entry = "http_proxy=http://127.0.0.1:" + std::to_string(httpProxyPort);
    return environment;
}

namespace {

namespace stdfs = std::filesystem;

// argv and envp for execve, made before fork: the child of a process with threads may only
// make async-signal-safe calls. Points into `exe` and `args`, which must outlive it.
class exec_arguments {
public:
    exec_arguments(const std::string& exe, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment)
        : envStrings_(environment) {
        argv_.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& arg : args) argv_.push_back(const_cast<char*>(arg.c_str()));
        argv_.push_back(nullptr);
        for (std::string& entry : envStrings_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    // A copy would hold envp_ pointers into the strings of the other object.
    exec_arguments(const exec_arguments&) = delete;
    exec_arguments& operator=(const exec_arguments&) = delete;

    // In the child: standard output to `out` and standard error to `err`, into `folder`, as
    // `user` where one is given, then `exe`; exits with 120, 121 or 122 where a step fails.
    [[noreturn]] void exec(int out, int err, const std::string& folder, std::optional<uid_t> user) {
        // dup2 leaves close-on-exec off on the copies, so descriptors 1 and 2 stay open through
        // execve.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(folder.c_str()) != 0) _exit(120);
        // Groups and gid go first: after setuid to an ordinary user the process may no longer
        // change them.
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) _exit(121);
        ::execve(argv_[0], argv_.data(), envp_.data());
        // Reached when execve fails. _exit skips the exit handlers and the stdio buffers copied
        // from the parent.
        _exit(122);
    }

private:
    std::vector<std::string> envStrings_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// The whole content of a (large) file; what could be read of it.
std::string content_of(const stdfs::path& file) {
    std::string content;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    content.resize(stdfs::file_size(file));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(done);
    return content;
}

} // namespace

process_result run_process(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const std::string& folder,
                           std::optional<uid_t> user) {
    exec_arguments arguments(exe, args, environment);
    // Files rather than pipes, so a child with much output cannot block while the parent just
    // waits.
    const std::string outFile = folder + "/stdout.txt", errFile = folder + "/stderr.txt";

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        arguments.exec(out, err, folder, user);
    }
    process_result result;
    int status = 0;
    filesystem::retry_interrupted([&] { return ::waitpid(pid, &status, 0); });
    result.ended = std::chrono::steady_clock::now();
    result.exited = WIFEXITED(status);
    // A child killed by signal 9 gives 128 + 9 = 137; the exited flag tells this from a plain exit
    // with 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(outFile);
    result.err = read_file(errFile);
    return result;
}

started_process start_process(const std::string& exe, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment, const std::string& folder,
                              error_pipe error, std::optional<uid_t> user) {
    exec_arguments arguments(exe, args, environment);
    int out[2], err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    if (error == error_pipe::separate && ::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    started_process started;
    started.pid = ::fork();
    if (started.pid == 0) arguments.exec(out[1], error == error_pipe::merged ? out[1] : err[1], folder, user);
    ::close(out[1]);
    // The parent keeps no write end, as otherwise a reader would not see end of file after the
    // child exits. For merged output err[0] stays -1.
    if (err[1] >= 0) ::close(err[1]);
    started.out = out[0];
    started.err = err[0];
    return started;
}

// Values read like "dir", "link ../lib" or "file x " followed by the content. An error while
// iterating ends the walk and returns what was gathered.
std::map<std::string, std::string> tree_of(const std::string& root, const std::vector<std::string>& ignored) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = stdfs::relative(it->path(), root).string();
        bool skip = false;
        // Compared with the full relative path, so entries below an ignored folder are still
        // listed.
        for (const std::string& name : ignored) skip = skip || relative == name;
        if (skip) continue;
        // symlink_status does not follow links, so a link is recorded by its target text, even a
        // dangling one.
        const stdfs::file_status status = it->symlink_status();
        if (stdfs::is_symlink(status)) {
            tree[relative] = "link " + stdfs::read_symlink(it->path()).string();
        } else if (stdfs::is_directory(status)) {
            tree[relative] = "dir";
        } else {
            const bool executable = (status.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
            tree[relative] = std::string("file ") + (executable ? "x " : "- ") + content_of(it->path());
        }
    }
    return tree;
}

} // namespace velmora::test_support
