// An updater process killed with SIGKILL at a few moments of a larger update, then a normal
// run: the tree is the wanted one, and nothing outside the target and staging folders
// changed. And a bootstrap update killed at every one of its operations: the bundle still
// starts, old or new, and the next start converges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "application/platform/Process.h"
#include "update_fixture.h"

namespace {

using update_test::differences;
using update_test::UpdateFixture;
using velmora::platform::StreamRedirect;

// How `pid` ended, as the shell's number: the exit status, or 128 + the signal; -1 when it
// cannot be waited for.
int waitForChild(pid_t pid) {
    const std::optional<velmora::platform::ProcessExit> ended = velmora::platform::waitForExit(pid);
    return ended ? ended->shellStatus() : -1;
}

class KilledUpdater : public UpdateFixture {
protected:
    // Starts the driver; returns its pid (0 when it could not start).
    pid_t start(const update_test::PublishedRelease& release) {
        velmora::platform::SpawnRequest request;
        request.executable = FERRY_UPDATE_DRIVER;
        request.arguments = {"-", release.manifestUrl, release.manifestSha1, tmp.str("work/target"),
                             tmp.str("work/staging")};
        request.output = StreamRedirect::toNull();
        request.error = StreamRedirect::toNull();
        std::error_code ec;
        const pid_t pid = velmora::platform::spawnProcess(request, ec);
        return pid > 0 ? pid : 0;
    }
};

TEST_F(KilledUpdater, AKilledUpdateIsRepairedByTheNextRun) {
    // An installed release with files the wanted one deletes, changes or keeps.
    std::mt19937 random(20261219);
    auto content = [&](std::size_t size) {
        std::string s(size, '\0');
        for (char& c : s) c = static_cast<char>('a' + random() % 26);
        return s;
    };
    for (int i = 0; i < 30; ++i) file("old", "d" + std::to_string(i % 12) + "/f" + std::to_string(i), content(2048));
    for (int i = 0; i < 64; ++i)
        file("new", "d" + std::to_string(i % 16) + "/e" + std::to_string(i % 5) + "/g" + std::to_string(i),
             content(1024 + random() % 8192), i % 7 == 0);
    const update_test::PublishedRelease oldRelease = publish("old");
    const update_test::PublishedRelease newRelease = publish("new");
    tmp.write("work/outside/sentinel", "untouched");
    const update_test::TreeSnapshot outside = update_test::snapshot(tmp.str("work/outside"));

    // How long one whole run takes here, to spread the kills over it.
    auto install = [&](const update_test::PublishedRelease& release) {
        const pid_t pid = start(release);
        EXPECT_NE(pid, 0);
        return waitForChild(pid) == 0;
    };
    ASSERT_TRUE(install(oldRelease));
    // The installed old release, put back before every round.
    std::filesystem::copy(tmp.str("work/target"), tmp.str("installed-old"), std::filesystem::copy_options::recursive);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(install(newRelease));
    const auto whole = std::chrono::steady_clock::now() - t0;

    const unsigned seed = std::random_device{}();
    std::mt19937 moments(seed);
    for (double fraction : {0.2, 0.45, 0.7, 0.95}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", fraction " + std::to_string(fraction));
        std::filesystem::remove_all(tmp.str("work/target"));
        std::filesystem::copy(tmp.str("installed-old"), tmp.str("work/target"),
                              std::filesystem::copy_options::recursive);
        std::uniform_real_distribution<double> jitter(-0.1, 0.1);
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole * (fraction + jitter(moments)));
        const pid_t pid = start(newRelease);
        ASSERT_NE(pid, 0);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        waitForChild(pid);
        ASSERT_TRUE(install(newRelease));
        EXPECT_EQ(differences(release("new"), update_test::snapshot(tmp.str("work/target"))), "");
        EXPECT_EQ(differences(outside, update_test::snapshot(tmp.str("work/outside"))), "");
        std::vector<std::string> inWork;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.str("work")))
            inWork.push_back(entry.path().filename().string());
        std::sort(inWork.begin(), inWork.end());
        EXPECT_EQ(inWork, (std::vector<std::string>{"outside", "target"}));
    }
}

// A bootstrap update (bundle_update_driver) stopped at operation k and killed, for every k.
struct KillCase {
    const char* name;
    const char* mode;  // "swap" or "no-swap"
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledBundleUpdate : public UpdateFixture, public ::testing::WithParamInterface<KillCase> {
protected:
    struct Run {
        std::string told;  // what the driver wrote to fd 3 before it ended or was killed
        int status = 0;    // the shell's number: exit status, or 128 + the signal
    };

    // Runs the driver; with k >= 0 it is killed once it reports reaching operation k.
    Run run(const update_test::PublishedRelease& release, long k) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        velmora::platform::SpawnRequest request;
        request.executable = BUNDLE_UPDATE_DRIVER;
        request.arguments = {release.manifestUrl,      release.manifestSha1, tmp.str("bundles/bundle"),
                             tmp.str("bundles-staging"), std::to_string(k),   GetParam().mode};
        request.output = StreamRedirect::toNull();
        request.error = StreamRedirect::toNull();
        request.handed = {{fds[1], 3}};
        std::error_code ec;
        const pid_t pid = velmora::platform::spawnProcess(request, ec);
        ::close(fds[1]);
        Run result;
        if (pid < 0) {
            ADD_FAILURE() << "cannot start the driver: " << ec.message();
            ::close(fds[0]);
            return result;
        }
        // The driver's first line: it reached operation k, or it ended. Bounded, whatever it does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[256];
        while (result.told.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            result.told.append(buffer, static_cast<std::size_t>(n));
        }
        if (result.told.rfind("done", 0) != 0) ::kill(pid, SIGKILL);
        ::close(fds[0]);
        result.status = waitForChild(pid);
        return result;
    }

    // What an executable of the bundle prints when started; nullopt when it does not start.
    static std::optional<std::string> start(const std::string& executable) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        velmora::platform::SpawnRequest request;
        request.executable = executable;
        request.output = StreamRedirect::toDescriptor(fds[1]);
        std::error_code ec;
        const pid_t pid = velmora::platform::spawnProcess(request, ec);
        ::close(fds[1]);
        std::string out;
        char buffer[256];
        ssize_t n;
        while (pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        if (pid < 0) return std::nullopt;
        if (waitForChild(pid) != 0) return std::nullopt;
        return out;
    }

    // The entries of bundles/ (the bundle and whatever an update keeps beside it).
    std::vector<std::string> inBundles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.str("bundles")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_P(KilledBundleUpdate, AtEveryOperationLeavesABundleThatStartsAndTheNextStartConverges) {
    auto script = [](const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; };
    file("old", "bin/tesselon-launcher", script("old launcher"), true);
    file("old", "libexec/tesselon-updater", script("old updater"), true);
    file("old", "share/gone", "only in the old bundle");
    file("old", "share/kept", "in both");
    file("new", "bin/tesselon-launcher", script("new launcher"), true);
    file("new", "libexec/tesselon-updater", script("new updater"), true);
    file("new", "share/kept", "in both");
    file("new", "share/doc/readme", "only in the new bundle");
    const update_test::PublishedRelease newRelease = publish("new");
    const update_test::TreeSnapshot oldTree = release("old");
    const update_test::TreeSnapshot newTree = release("new");
    // The installed bundle, as laid out by an install.
    std::filesystem::copy(tmp.str("old"), tmp.str("installed-old"), std::filesystem::copy_options::recursive);
    auto reset = [&] {
        std::filesystem::remove_all(tmp.str("bundles"));
        std::filesystem::remove_all(tmp.str("bundles-staging"));
        tmp.mkdirs("bundles");
        std::filesystem::copy(tmp.str("installed-old"), tmp.str("bundles/bundle"), std::filesystem::copy_options::recursive);
    };

    // How many operations a whole update takes.
    reset();
    const Run whole = run(newRelease, -1);
    ASSERT_EQ(whole.told.rfind("done ", 0), 0u) << whole.told;
    const long operations = std::stol(whole.told.substr(5));
    ASSERT_GT(operations, 10);
    std::cout << "a whole bootstrap update takes " << operations << " operations\n";
    ASSERT_EQ(differences(newTree, update_test::snapshot(tmp.str("bundles/bundle"))), "");

    const bool swapped = std::string(GetParam().mode) == "swap";
    for (long k = 0; k < operations; ++k) {
        SCOPED_TRACE("killed at operation " + std::to_string(k) + " of " + std::to_string(operations));
        reset();
        run(newRelease, k);

        // The bundle starts, old or new.
        const std::optional<std::string> launcher = start(tmp.str("bundles/bundle/bin/tesselon-launcher"));
        const std::optional<std::string> updater = start(tmp.str("bundles/bundle/libexec/tesselon-updater"));
        ASSERT_TRUE(launcher && (*launcher == "old launcher\n" || *launcher == "new launcher\n"));
        ASSERT_TRUE(updater && (*updater == "old updater\n" || *updater == "new updater\n"));
        const update_test::TreeSnapshot now = update_test::snapshot(tmp.str("bundles/bundle"));
        if (*launcher == "new launcher\n") {
            EXPECT_EQ(differences(newTree, now), "") << "once the launcher is new, so is everything else";
        } else if (swapped) {
            EXPECT_EQ(differences(oldTree, now), "") << "until the swap the bundle is the old one, whole";
        }

        // The next start decides again (the launcher's version), and the bootstrap update after it cleans up.
        if (*launcher == "old launcher\n") {
            EXPECT_EQ(run(newRelease, -1).status, 0);
        }
        EXPECT_EQ(differences(newTree, update_test::snapshot(tmp.str("bundles/bundle"))), "");
        EXPECT_EQ(run(newRelease, -1).status, 0);
        EXPECT_EQ(inBundles(), std::vector<std::string>{"bundle"});
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledBundleUpdate,
                         ::testing::Values(KillCase{"swapped_in_whole", "swap"},
                                           KillCase{"moved_in_one_by_one", "no-swap"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
