// A system-wide install: the bundle belongs to root (as a package or an administrator puts
// it in /opt) and a player without rights to it starts it. Against a site where the
// bootstrap, the launcher core and the runtime are all newer, the bootstrap leaves its own
// update out (and says so in the log), installs the core and the runtime into the player's
// work folder, relaunches and runs the core; the bundle is not touched. The next start
// updates nothing and runs the core at once. Standard output and standard error carry only
// the manifest URLs, "OK", the updater's progress lines, "Symlink" lines and what the core
// prints.
//
// The bootstraps are the concurrent-start builds (tests/e2e), whose product manifest is
// fetched over plain HTTP through a proxy: the loopback server. Needs root, to own the bundle
// as another user than the player.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "test_support/chain_site.h"
#include "test_support/installed_bootstrap.h"
#include "test_support/loopback_server.h"
#include "test_support/temp_dir.h"

namespace stdfs = std::filesystem;
using velmora::test_support::loopback_server;
using velmora::test_support::read_file;
using velmora::test_support::temp_dir;
using velmora::test_support::tree_of;

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kSite = "http://updates.tesselon.test/";
constexpr auto kChainTimeout = std::chrono::seconds(120);

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a start and every process of its chain wrote, once the last of them has ended.
struct ChainResult {
    int status = -1;  // of the first process
    std::string out, err;
    bool ended = false;  // false: the chain outlived its deadline
};

class SystemWideInstall : public ::testing::Test {
protected:
    temp_dir tmp;
    velmora::filesystem::posix_filesystem fs;
    loopback_server server{loopback_server::http};
    std::string bundle, home, appData;
    std::map<std::string, std::string> installedBundle, publishedCore, publishedRuntime;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own the bundle as another user than the player";
        ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
        for (std::string folder = tmp.str(); folder.size() > 1; folder = folder.substr(0, folder.rfind('/'))) {
            struct stat info {};
            if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
                GTEST_SKIP() << "another user cannot reach " << folder << " (set TMPDIR to a folder they can)";
            if (folder.rfind('/') == 0) break;
        }
        ASSERT_NE(server.port(), 0);
        ferry::registerManifestTypes();

        // The installed bundle: build 1, root's, readable by everyone.
        bundle = tmp.str("opt/tesselon-launcher");
        layBundle(OLD_LAUNCHER, OLD_UPDATER, bundle);
        installedBundle = tree_of(bundle);

        // The player's folders: nobody's, with the runtime folder the game asked for.
        home = tmp.str("home");
        appData = home + "/.local/share/tesselon";
        tmp.mkdirs("home/.local/share/tesselon/runtime/jre-x64");
        ASSERT_EQ(std::system(("chown -R " + std::to_string(kNobody) + " '" + home + "'").c_str()), 0);

        // The site: bootstrap build 2, the demo core, a small runtime with a link.
        layBundle(NEW_LAUNCHER, NEW_UPDATER, tmp.str("trees/bootstrap"));
        tmp.mkdirs("trees/core");
        stdfs::copy_file(DEMO_CORE, tmp.str("trees/core/liblauncher.so"));
        for (int i = 0; i < 6; ++i)
            tmp.write("trees/jre/lib/part" + std::to_string(i), std::string(500 + 31 * i, static_cast<char>('a' + i)));
        tmp.write("trees/jre/bin/java", "#!/bin/sh\necho java\n");
        stdfs::permissions(tmp.str("trees/jre/bin/java"), stdfs::perms::owner_exec, stdfs::perm_options::add);
        tmp.symlink("trees/jre/lib/current", "part1");
        publishedCore = tree_of(tmp.str("trees/core"));
        publishedRuntime = tree_of(tmp.str("trees/jre"));

        ASSERT_NO_FATAL_FAILURE(velmora::test_support::publish_chain_site(fs, tmp, kSite, MANIFEST_URL));
        server.serve_folder(kSite, tmp.str("site"));
    }

    void layBundle(const std::string& launcher, const std::string& updater, const std::string& folder) {
        stdfs::create_directories(folder + "/bin");
        stdfs::create_directories(folder + "/libexec");
        stdfs::copy_file(launcher, folder + "/bin/tesselon-launcher");
        stdfs::copy_file(updater, folder + "/libexec/tesselon-updater");
        for (const std::string& dir : {folder, folder + "/bin", folder + "/libexec"}) ::chmod(dir.c_str(), 0755);
    }

    // Starts the bundle's bootstrap as nobody and reads what its whole chain writes (the
    // relaunched instance too), until every process of it has ended.
    ChainResult startChain() {
        const velmora::test_support::started_process started = velmora::test_support::start_process(
            bundle + "/bin/tesselon-launcher", {}, velmora::test_support::sandbox_environment(home, server.port()),
            tmp.str(), velmora::test_support::error_pipe::separate, kNobody);
        if (started.out < 0) return {};
        const pid_t pid = started.pid;
        ChainResult result;
        std::string* texts[] = {&result.out, &result.err};
        int fds[] = {started.out, started.err};
        const auto deadline = std::chrono::steady_clock::now() + kChainTimeout;
        while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
            pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (::poll(polled, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i] < 0 || polled[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                if (n > 0) {
                    texts[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
            }
        }
        result.ended = fds[0] < 0 && fds[1] < 0;
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }
};

TEST_F(SystemWideInstall, UpdatesTheCoreAndRuntimeInThePlayersFolderAndLeavesTheBundle) {
    ChainResult first = startChain();
    ASSERT_TRUE(first.ended) << "the chain did not end within its deadline\n" << first.err;
    EXPECT_EQ(first.status, 0) << first.err;

    EXPECT_EQ(tree_of(bundle), installedBundle) << "the bundle is the package's";
    std::map<std::string, std::string> core = tree_of(appData + "/launcher");
    EXPECT_EQ(core["liblauncher.so"], publishedCore["liblauncher.so"]);
    EXPECT_EQ(core[".version"], "file - 1.0");
    std::map<std::string, std::string> runtime = tree_of(appData + "/runtime/jre-x64");
    EXPECT_EQ(runtime[".version"], "file - 17.0.1");
    runtime.erase(".version");
    EXPECT_EQ(runtime, publishedRuntime);

    // Every process of the chain said why the bootstrap stayed as it is.
    const std::string firstLog = read_file(appData + "/launcher_log.1.txt");
    const std::string updaterLog = read_file(appData + "/updater_log.txt");
    const std::string relaunchedLog = read_file(appData + "/launcher_log.txt");
    for (const std::string* log : {&firstLog, &updaterLog, &relaunchedLog}) {
        EXPECT_NE(log->find("System-wide install: " + bundle + " is not writable by this user"), std::string::npos)
            << *log;
        EXPECT_NE(log->find("launcher-bootstrap update skipped: this bundle does not update itself."),
                  std::string::npos)
            << *log;
    }
    EXPECT_EQ(updaterLog.find("Updating bootstrap..."), std::string::npos) << updaterLog;
    EXPECT_NE(relaunchedLog.find("Launcher ended with 0"), std::string::npos) << relaunchedLog;

    // Standard output: the manifest URL of each decision, "OK" after each update, the core's
    // lines. Standard error: the updater's progress and the links it made.
    int urls = 0, oks = 0;
    for (const std::string& line : linesOf(first.out)) {
        if (line == MANIFEST_URL)
            ++urls;
        else if (line == "OK")
            ++oks;
        else
            EXPECT_EQ(line.rfind("Demo core: ", 0), 0u) << "not ours to print: " << line;
    }
    EXPECT_EQ(urls, 3) << first.out;
    EXPECT_EQ(oks, 2) << first.out;
    for (const std::string& line : linesOf(first.err))
        EXPECT_TRUE(line.rfind("tesselon-updater: ", 0) == 0 || line.rfind("Symlink ", 0) == 0)
            << "not ours to print: " << line;

    // The next start: nothing to update, the core at once, nothing on standard error.
    ChainResult second = startChain();
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(appData + "/launcher_log.txt").find("We need to update"), std::string::npos);
    EXPECT_EQ(tree_of(bundle), installedBundle);
}

} // namespace
