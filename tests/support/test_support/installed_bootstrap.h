// The installed bootstrap started as a child process in a sandbox: the bundle laid out by
// `cmake --install` of this build, its own HOME and XDG folders, no graphical session, and
// every transfer sent to a proxy on 127.0.0.1 that refuses it.
//
//   velmora::test_support::temp_dir tmp;
//   ASSERT_TRUE(install_bootstrap(tmp.str("bundle"), tmp.str("install.log")));
//   process_result r = run_process(tmp.str("bundle/bin/tesselon-launcher"), {"--skipUpdate"},
//                                  sandbox_environment(tmp.str("home")), tmp.str());
//
// Ownership: nothing is kept; the files named belong to the caller. Threads: one test
// thread (run_process forks).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test_support {

// What a finished child process left behind.
struct process_result {
    int status = -1;      // the exit status, or 128 + the signal that ended it
    bool exited = false;  // whether it ended through exit rather than a signal
    std::chrono::steady_clock::time_point ended;  // when the wait for it returned
    std::string out;      // its standard output
    std::string err;      // its standard error
};

// Installs the bootstrap component of this build below `prefix`, cmake's output going to the
// file `log`; whether that succeeded.
bool install_bootstrap(const std::string& prefix, const std::string& log);

// The environment of a bootstrap whose home folder is `home`: HOME and the XDG data, cache
// and config folders below it, PATH=/usr/bin:/bin, and http(s)_proxy set to a proxy on
// 127.0.0.1 that refuses every transfer (the build's services are not ours to reach).
std::vector<std::string> sandbox_environment(const std::string& home);
// The same, but with http_proxy at the HTTP proxy on 127.0.0.1 port `httpProxyPort` (a
// loopback server the test serves the site's absolute URLs from); https_proxy still refuses.
std::vector<std::string> sandbox_environment(const std::string& home, int httpProxyPort);

// Runs `exe` with `args` (after argv[0]) and exactly `environment` ("NAME=value" entries) in
// the folder `folder`, as the user `user` where one is given (which needs root), and waits
// for it. Its output passes through stdout.txt and stderr.txt in `folder`. A child that
// cannot set itself up exits with 120 (output or folder), 121 (user) or 122 (exec).
process_result run_process(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, const std::string& folder,
                           std::optional<uid_t> user = std::nullopt);

// Where start_process sends standard error: to a pipe of its own, or into the output's pipe.
enum class error_pipe { separate, merged };

// A child started by start_process and not waited for. Its standard output and standard
// error go to pipes whose read ends are `out` and `err` (`err` is -1 when merged). Every
// process the child starts inherits the write ends, so a pipe ends once the child and all
// it started have ended. The caller reads and closes the read ends and waits for `pid`.
struct started_process {
    pid_t pid = -1;  // -1: the child could not be started (with out -1 too: no pipes)
    int out = -1;
    int err = -1;
};

// Starts `exe` as run_process does (the same arguments, environment, folder, user and exit
// codes of a child that cannot set itself up), with its output to pipes.
started_process start_process(const std::string& exe, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment, const std::string& folder,
                              error_pipe error, std::optional<uid_t> user = std::nullopt);

// Every entry below `root` but the relative paths in `ignored`: relative path -> "dir",
// "link <target>" or "file <x|-> <content>" (x: the owner may execute it).
std::map<std::string, std::string> tree_of(const std::string& root, const std::vector<std::string>& ignored = {});

} // namespace velmora::test_support
