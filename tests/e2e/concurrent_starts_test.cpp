// Two and four starts at once against an outdated install, several rounds: each start's
// chain (the bootstrap, its updater, the relaunched instances) runs real installed
// bootstraps against a site published with the publishing library and served by the
// loopback server. Afterwards the bundle, the launcher core and the Java runtime are the
// published trees, every chain ran the core of the new bootstrap, and while all chains were
// alive not one of their logs was missing.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "filesystem/retry.h"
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

constexpr const char* kSite = "http://updates.tesselon.test/";
constexpr auto kRoundTimeout = std::chrono::seconds(150);

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One start whose whole chain writes into one pipe: the chain has ended when the pipe does.
struct Chain {
    pid_t pid = -1;
    int output = -1;
    std::string text;
    int status = -1;
};

class ConcurrentStarts : public ::testing::Test {
protected:
    temp_dir tmp;
    velmora::filesystem::posix_filesystem fs;
    loopback_server server{loopback_server::http};
    std::string home, bundle, appData;
    std::map<std::string, std::string> publishedBundle, publishedCore, publishedRuntime;

    void SetUp() override {
        ASSERT_NE(server.port(), 0);
        ferry::registerManifestTypes();
        home = tmp.str("home");
        bundle = home + "/.local/opt/tesselon-launcher";
        appData = home + "/.local/share/tesselon";

        // The published trees: the new bootstrap's bundle, the gated core, a small runtime.
        tmp.mkdirs("trees/bootstrap/bin");
        tmp.mkdirs("trees/bootstrap/libexec");
        for (const char* file : {"bin/tesselon-launcher", "libexec/tesselon-updater"})
            stdfs::copy_file(std::string(CONCURRENT_NEW_BUNDLE) + "/" + file, tmp.str("trees/bootstrap") + "/" + file);
        tmp.mkdirs("trees/core");
        stdfs::copy_file(CONCURRENT_CORE, tmp.str("trees/core/liblauncher.so"));
        for (int i = 0; i < 12; ++i)
            tmp.write("trees/jre/lib/module" + std::to_string(i % 4) + "/part" + std::to_string(i),
                      std::string(1000 + 97 * i, static_cast<char>('a' + i)));
        tmp.write("trees/jre/bin/java", "#!/bin/sh\necho java\n");
        stdfs::permissions(tmp.str("trees/jre/bin/java"), stdfs::perms::owner_exec, stdfs::perm_options::add);
        tmp.write("trees/jre/release", "JAVA_VERSION=17.0.1\n");
        tmp.symlink("trees/jre/lib/current", "module1");

        ASSERT_NO_FATAL_FAILURE(velmora::test_support::publish_chain_site(fs, tmp, kSite, CONCURRENT_MANIFEST_URL));
        publishedBundle = tree_of(tmp.str("trees/bootstrap"));
        publishedCore = tree_of(tmp.str("trees/core"));
        publishedRuntime = tree_of(tmp.str("trees/jre"));
        // The bootstraps ask the proxy for the site's absolute URLs.
        server.serve_folder(kSite, tmp.str("site"));
    }

    // Back to the install before the first start: bootstrap build 1, nothing else.
    void resetInstall() {
        stdfs::remove_all(home);
        tmp.mkdirs("home/.local/opt/tesselon-launcher");
        stdfs::copy(CONCURRENT_OLD_BUNDLE, bundle, stdfs::copy_options::recursive);
        tmp.mkdirs("home/.local/share/tesselon/runtime/jre-x64");
        stdfs::remove_all(tmp.str("running"));
        stdfs::remove(tmp.str("gate"));
        tmp.mkdirs("running");
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env = velmora::test_support::sandbox_environment(home, server.port());
        env.push_back("TESSELON_TEST_CORE_RUNNING=" + tmp.str("running"));
        env.push_back("TESSELON_TEST_CORE_GATE=" + tmp.str("gate"));
        return env;
    }

    Chain start() const {
        const velmora::test_support::started_process started = velmora::test_support::start_process(
            bundle + "/bin/tesselon-launcher", {}, environment(), tmp.str(), velmora::test_support::error_pipe::merged);
        Chain chain;
        chain.pid = started.pid;
        chain.output = started.out;
        return chain;
    }

    // Reads what the chains write; true once `done` holds, false at the deadline.
    template <typename Done>
    bool follow(std::vector<Chain>& chains, std::chrono::steady_clock::time_point deadline, Done done) const {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::vector<pollfd> polled;
            for (const Chain& c : chains)
                if (c.output >= 0) polled.push_back({c.output, POLLIN, 0});
            if (polled.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            ::poll(polled.data(), polled.size(), 20);
            for (Chain& c : chains) {
                if (c.output < 0) continue;
                pollfd one{c.output, POLLIN, 0};
                if (::poll(&one, 1, 0) <= 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(c.output, buffer, sizeof buffer);
                if (n > 0) {
                    c.text.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    ::close(c.output);
                    c.output = -1;
                }
            }
        }
        return true;
    }

    std::size_t coresRunning() const {
        std::size_t n = 0;
        for (auto it = stdfs::directory_iterator(tmp.str("running")); it != stdfs::directory_iterator(); ++it) ++n;
        return n;
    }

    // Every process of the sandbox's bundle that still runs, ended (only ones this test started).
    void stopLeftovers() const {
        for (const auto& entry : stdfs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            const stdfs::path exe = stdfs::read_symlink(entry.path() / "exe", ec);
            if (!ec && exe.string().rfind(home + "/", 0) == 0) ::kill(std::stoi(name), SIGKILL);
        }
    }

    // All launcher or updater logs of the sandbox, concatenated, and how many there are.
    std::pair<std::string, int> logs(const std::string& stem) const {
        std::string all;
        int files = 0;
        for (const auto& entry : stdfs::directory_iterator(appData)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(stem, 0) != 0) continue;
            all += read_file(entry.path().string());
            ++files;
        }
        return {all, files};
    }

    void round(int starts, int number) {
        SCOPED_TRACE(std::to_string(starts) + " starts at once, round " + std::to_string(number));
        resetInstall();
        const auto deadline = std::chrono::steady_clock::now() + kRoundTimeout;
        std::vector<Chain> chains;
        for (int i = 0; i < starts; ++i) chains.push_back(start());
        // No early return from here on: the gate is opened and every chain waited for.
        for (const Chain& c : chains) EXPECT_GT(c.pid, 0) << "a start could not be made";

        // Every chain ends in the core, which waits: all of them are alive now.
        auto allEnded = [&] {
            for (const Chain& c : chains)
                if (c.output >= 0) return false;
            return true;
        };
        const bool allRunning =
            follow(chains, deadline, [&] { return coresRunning() == static_cast<std::size_t>(starts) || allEnded(); });
        EXPECT_TRUE(allRunning) << "the chains did not reach the core in time";
        EXPECT_EQ(coresRunning(), static_cast<std::size_t>(starts));
        {
            // Not one log of a live chain is missing: one launcher log per bootstrap process
            // (the first of each chain and every relaunched one), one updater log per hand-over.
            const auto [launcher, launcherLogs] = logs("launcher_log");
            const auto [updater, updaterLogs] = logs("updater_log");
            EXPECT_EQ(count(launcher, "] Running launcher bootstrap (version "), launcherLogs) << launcher;
            EXPECT_EQ(launcherLogs, starts + count(launcher, "] Bootstrap is relaunching because of an update."))
                << launcher;
            EXPECT_EQ(updaterLogs, count(launcher, "] We need to update - starting the updater.")) << launcher;
            EXPECT_EQ(count(updater, "] Running launcher updater (version "), updaterLogs) << updater;
            EXPECT_EQ(count(launcher, "] Running launcher!"), starts) << launcher;
            EXPECT_EQ(count(launcher, "Updater failed"), 0) << launcher;
        }

        std::ofstream(tmp.str("gate")) << "open";
        const bool ended = follow(chains, deadline, allEnded);
        EXPECT_TRUE(ended) << "the chains did not end in time";
        if (!ended) stopLeftovers();
        for (Chain& c : chains) {
            if (c.output >= 0) ::close(c.output);
            if (c.pid <= 0) continue;
            int status = 0;
            velmora::filesystem::retry_interrupted([&] { return ::waitpid(c.pid, &status, 0); });
            c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            EXPECT_EQ(c.status, 0) << c.text;
            EXPECT_EQ(count(c.text, "Gated core: bootstrap version 2\n"), 1) << c.text;
        }

        // Compared whole; a difference is named without printing the executables.
        EXPECT_TRUE(tree_of(bundle) == publishedBundle) << "the bundle is not the published one";
        EXPECT_TRUE(tree_of(appData + "/launcher", {".version", "bootstrap.version"}) == publishedCore)
            << "the launcher folder is not the published core";
        EXPECT_EQ(tree_of(appData + "/runtime/jre-x64", {".version"}), publishedRuntime);
        EXPECT_EQ(read_file(appData + "/launcher/.version"), "1.0");
        EXPECT_EQ(read_file(appData + "/runtime/jre-x64/.version"), "17.0.1");
        EXPECT_FALSE(stdfs::exists(home + "/.cache/TesselonLauncher/FerryStaging")) << "staging folder left behind";
    }
};

TEST_F(ConcurrentStarts, TwoAndFourStartsAtOnceInstallThePublishedTreesAndKeepEveryChainsLogs) {
    for (int starts : {2, 4}) {
        for (int number = 1; number <= 3; ++number) {
            round(starts, number);
            if (HasFailure()) return;
        }
    }
}

} // namespace
