// An updater process killed with SIGKILL at a few moments of a larger update, then a normal
// run: the tree is the wanted one, and nothing outside the target and staging folders
// changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "update_fixture.h"

// POSIX leaves this declaration to the program. It is passed on so that the driver runs with the
// test's own environment.
extern char** environ;

namespace {

using update_test::differences;
using update_test::UpdateFixture;

// The updater runs as a process of its own, since SIGKILL cannot be caught and would end the test
// as well.
class KilledUpdater : public UpdateFixture {
protected:
    // Starts the driver; returns its pid (0 when it could not start).
    pid_t start(const update_test::PublishedRelease& release) {
        std::vector<std::string> args{FERRY_UPDATE_DRIVER, "-", release.manifestUrl, release.manifestSha1,
                                      tmp.str("work/target"), tmp.str("work/staging")};
        // The pointers lead into the strings of args, which must stay unchanged until the spawn.
        // The null pointer added last marks the end of the list.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // posix_spawn returns the error number itself, and the pid has no defined value after a
        // failure, hence the explicit 0.
        const int rc = posix_spawn(&pid, FERRY_UPDATE_DRIVER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : 0;
    }
    static int wait(pid_t pid) {
        int status = 0;
        // A signal can interrupt the waiting, which is then taken up again. Collecting the status
        // also frees the process entry.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
};

TEST_F(KilledUpdater, AKilledUpdateIsRepairedByTheNextRun) {
    // An installed release with files the wanted one deletes, changes or keeps.
    std::mt19937 random(20261219);
    // The generator has a fixed seed, so both trees have the same content in each run. Only the
    // moments of the kills vary.
    auto content = [&](std::size_t size) {
        std::string s(size, '\0');
        for (char& c : s) c = static_cast<char>('a' + random() % 26);
        return s;
    };
    for (int i = 0; i < 30; ++i) file("old", "d" + std::to_string(i % 12) + "/f" + std::to_string(i), content(2048));
    // For i = 17 the file is d1/e2/g17. Sizes run from 1024 to 9215 bytes, and folders d12 to d15
    // are not among those of the old tree.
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
        const int status = wait(pid);
        // A process ended by a signal does not count as installed, nor does one with a nonzero
        // exit code.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_TRUE(install(oldRelease));
    // The installed old release, put back before every round.
    std::filesystem::copy(tmp.str("work/target"), tmp.str("installed-old"), std::filesystem::copy_options::recursive);
    const auto t0 = std::chrono::steady_clock::now();
    // Timed from the old release to the new one, the same work that the rounds below interrupt.
    ASSERT_TRUE(install(newRelease));
    const auto whole = std::chrono::steady_clock::now() - t0;

    const unsigned seed = std::random_device{}();
    std::mt19937 moments(seed);
    for (double fraction : {0.2, 0.45, 0.7, 0.95}) {
        // The seed is random, so a failure has to print it for the delays to be computed again.
        SCOPED_TRACE("seed " + std::to_string(seed) + ", fraction " + std::to_string(fraction));
        std::filesystem::remove_all(tmp.str("work/target"));
        std::filesystem::copy(tmp.str("installed-old"), tmp.str("work/target"),
                              std::filesystem::copy_options::recursive);
        std::uniform_real_distribution<double> jitter(-0.1, 0.1);
        // With a whole run of 2 s, fraction 0.45 and jitter 0.05 the kill comes after 1 s. At 0.95
        // the factor can reach 1.05, so the run may already be over. Its pid stays reserved until
        // wait(), so the signal cannot hit another process.
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole * (fraction + jitter(moments)));
        const pid_t pid = start(newRelease);
        ASSERT_NE(pid, 0);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        // The killed process must be gone before the next start, or two updaters could work on the
        // same folders.
        wait(pid);
        // Whatever the killed run left in target and staging is still there, and this run has to
        // cope with it.
        ASSERT_TRUE(install(newRelease));
        EXPECT_EQ(differences(release("new"), update_test::snapshot(tmp.str("work/target"))), "");
        EXPECT_EQ(differences(outside, update_test::snapshot(tmp.str("work/outside"))), "");
        std::vector<std::string> inWork;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.str("work")))
            inWork.push_back(entry.path().filename().string());
        // The directory iterator gives no fixed order. The expected list has no "staging", so the
        // finished run must have removed that folder.
        std::sort(inWork.begin(), inWork.end());
        EXPECT_EQ(inWork, (std::vector<std::string>{"outside", "target"}));
    }
}

} // namespace
