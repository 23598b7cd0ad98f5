// The installed bootstrap, started as a child process in a sandbox: its own HOME and XDG
// folders, the bundle laid out by `cmake --install`, no graphical session.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "buildsettings/BuildSettings.h"
#include "test_support/installed_bootstrap.h"
#include "test_support/temp_dir.h"

using velmora::test_support::temp_dir;
using RunResult = velmora::test_support::process_result;
using velmora::test_support::read_file;

namespace {

constexpr uid_t kNobody = 65534;

bool exists(const std::string& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether `pid` still runs (a zombie that nobody has reaped yet does not).
bool isRunning(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SandboxTest : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string bundle, home, appData;

    void SetUp() override {
        ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
        bundle = tmp.str("bundle");
        home = tmp.str("home");
        appData = home + "/.local/share/tesselon";
        tmp.mkdirs("home");
        ASSERT_TRUE(velmora::test_support::install_bootstrap(bundle, tmp.str("install.log")))
            << read_file(tmp.str("install.log"));
        ASSERT_TRUE(exists(bundle + "/bin/tesselon-launcher"));
        ASSERT_TRUE(exists(bundle + "/libexec/tesselon-updater"));
    }

    // Starts the installed bootstrap with `args` (after argv[0]) and waits for it.
    RunResult run(const std::vector<std::string>& args, std::optional<uid_t> asUser = std::nullopt) {
        return start(bundle + "/bin/tesselon-launcher", args, asUser);
    }
    // The build's manifest service is not ours to reach: every transfer goes to a proxy on
    // 127.0.0.1 that refuses it, so the start goes on without a manifest.
    RunResult start(const std::string& exe, const std::vector<std::string>& args, std::optional<uid_t> asUser) {
        return velmora::test_support::run_process(exe, args, velmora::test_support::sandbox_environment(home), tmp.str(),
                                                  asUser);
    }

    std::string log() const { return read_file(appData + "/launcher_log.txt"); }
};

// A core that cannot be loaded: the player sees why, and the versions are invalidated so
// that the next start installs it again.
TEST_F(SandboxTest, NormalStartLogsFirstThenReportsTheCoreThatCannotBeLoaded) {
    tmp.write("home/.local/share/tesselon/launcher/liblauncher.so", "");
    tmp.write("home/.local/share/tesselon/launcher/.version", "core-1");
    tmp.write("home/.local/share/tesselon/runtime/jre-x64/.version", "jre-1");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines = linesOf(log());
    ASSERT_FALSE(lines.empty());
    const std::string first = std::string("] Running launcher bootstrap (version ") + velmora::buildSettings().buildNumber + ")";
    EXPECT_NE(lines.front().find(first), std::string::npos) << lines.front();
    EXPECT_NE(r.err.find("Tesselon Launcher: Couldn't load launcher core from " + appData +
                         "/launcher/liblauncher.so: LoadErrorNotPresent"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(appData + "/launcher/.version")) << "the versions are invalidated";
    EXPECT_FALSE(exists(appData + "/runtime/jre-x64/.version"));
    // The private temporary folder in the sandbox's cache folder.
    struct stat info {};
    ASSERT_EQ(::stat((home + "/.cache/TesselonLauncher").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A first start that cannot reach the update server says so, instead of failing to load a
// core that was never installed. Standard output has the manifest URL, standard error the
// message, and nothing else.
TEST_F(SandboxTest, FirstStartWithoutTheServerSaysToConnectToTheInternet) {
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Tesselon Launcher: Tesselon could not be installed because the update server could not be "
                     "reached. Connect to the internet and start Tesselon again.\n");
    EXPECT_EQ(r.out, std::string(velmora::buildSettings().productManifestUrl) + "\n");
    EXPECT_EQ(log().find("Couldn't load launcher core"), std::string::npos) << log();
    EXPECT_NE(log().find("No launcher core is installed, and the update server gave none to install."),
              std::string::npos)
        << log();
}

// The demo core installed in the launcher folder, started without updating.
TEST_F(SandboxTest, InstalledCoreRunsWithTheSharedLogAndTheFoldersItIsHanded) {
    tmp.mkdirs("home/.local/share/tesselon/launcher");
    ASSERT_EQ(std::system(("cp '" + std::string(VELMORA_DEMO_CORE) + "' '" + appData + "/launcher/liblauncher.so'").c_str()), 0);
    tmp.write("home/.local/share/tesselon/launcher/.version", "core-1");

    RunResult r = run({"--skipUpdate", "--lockDir=" + tmp.str("lock")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing failed that the player must hear of";
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), std::string(velmora::buildSettings().productManifestUrl) + "\n")
        << "the manifest URL first, then only what the core printed";
    const std::string text = log();
    std::size_t at = 0;
    // The manifest service cannot be reached from the sandbox: the installed core is started.
    for (const char* line : {"] Could not get manifest from ferry backend.", "] Running launcher!", "] Logging is open, passing it to Launcher Core.",
                             "] Demo core: started for bootstrap ", "] Demo core: a line from a thread of the core",
                             "] Demo core: done", "] Launcher ended with 0"}) {
        std::size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(r.out.find("Demo core: work folder '" + appData + "', reserved '', lock folder '" + tmp.str("lock") + "'"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Demo core: launcher type tesselon\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Demo core: log shared"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Demo core: credits entries -1"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(appData + "/launcher/.version")) << "a core that ran keeps its version";

    // Without a log, the core is not given one; without a lock folder, it gets "".
    r = run({"--skipUpdate", "--launcherui"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Demo core: log not given"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("', reserved '', lock folder ''"), std::string::npos) << r.out;
}

TEST_F(SandboxTest, LauncherUiSwitchSuppressesTheLogFileOnlyWhenWrittenExactly) {
    RunResult r = run({"--launcherui"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(exists(appData + "/launcher_log.txt"));
    EXPECT_TRUE(exists(appData + "/launcher")) << "everything else runs unchanged";

    r = run({"--LauncherUI"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(exists(appData + "/launcher_log.txt"));
}

// Runs as nobody when the test runs as root (permission bits stop nothing for root), with
// the sandbox's home nobody's own; false (the test skipped) when nobody cannot reach it.
bool asAnotherUser(const std::string& tmpDir, const std::string& home, std::optional<uid_t>& asUser) {
    for (std::string folder = tmpDir; folder.size() > 1; folder = folder.substr(0, folder.rfind('/'))) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
        if (folder.rfind('/') == 0) break;
    }
    std::string chown = "chown -R " + std::to_string(kNobody) + " '" + home + "'";
    if (std::system(chown.c_str()) != 0) return false;
    asUser = kNobody;
    return true;
}

// A bundle the player cannot write (root's, in /opt): no word of dragging to Applications;
// the bootstrap's own update is left out and the start goes on in the player's folders.
TEST_F(SandboxTest, BundleThePlayerCannotWriteIsASystemWideInstall) {
    std::optional<uid_t> asUser;
    if (::geteuid() == 0) {
        if (!asAnotherUser(tmp.str(), home, asUser))
            GTEST_SKIP() << "another user cannot reach " << tmp.str() << " (set TMPDIR to a folder they can)";
    } else {
        ASSERT_EQ(::chmod(bundle.c_str(), 0555), 0);
    }
    RunResult r = run({}, asUser);
    if (!asUser) ::chmod(bundle.c_str(), 0755);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("dmg"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Tesselon could not be installed because the update server could not be reached."),
              std::string::npos)
        << r.err;
    EXPECT_NE(log().find("System-wide install: " + bundle + " is not writable by this user"), std::string::npos)
        << log();
    EXPECT_EQ(log().find("main executable is not writable: "), std::string::npos);
}

// A work folder the player cannot write is what cannot go on: exit status 255, and the player
// is told which folder, why and what to do, before anything is fetched.
TEST_F(SandboxTest, WorkFolderThePlayerCannotWriteStopsWith255) {
    tmp.mkdirs("shared");
    std::optional<uid_t> asUser;
    std::string reason = "Permission denied";
    if (::geteuid() == 0) {
        if (!asAnotherUser(tmp.str(), home, asUser))
            GTEST_SKIP() << "another user cannot reach " << tmp.str() << " (set TMPDIR to a folder they can)";
        reason += " (the folder belongs to root)";
    } else {
        ASSERT_EQ(::chmod(tmp.str("shared").c_str(), 0555), 0);
        reason = "Permission denied";
    }
    RunResult r = run({"--workDir=" + tmp.str("shared")}, asUser);
    if (!asUser) ::chmod(tmp.str("shared").c_str(), 0755);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err, "Tesselon Launcher: Tesselon cannot keep its files in the folder \"" + tmp.str("shared") +
                         "\": " + reason +
                         ". Make sure that this folder belongs to you and that you can write to it, or start Tesselon "
                         "with --workDir=FOLDER to use another folder.\n");
    EXPECT_EQ(r.out, "") << "stopped before the manifest was asked for";
    EXPECT_NE(log().find("Invalid start directory!"), std::string::npos) << log();
    EXPECT_EQ(log().find("NetQueue"), std::string::npos) << "stopped before any network activity";
}

TEST_F(SandboxTest, UpdaterHostRunsTheUpdateSequenceBehindItsProgressWindow) {
    const std::vector<std::string> handOver{"--nativePath", bundle, "--nativeStartupPath", bundle + "/bin",
                                            "--nativeExecutable", bundle + "/bin/tesselon-launcher"};
    // Nothing to update yet: success, logged into its own file beside the bootstrap's log.
    RunResult r = start(bundle + "/libexec/tesselon-updater", handOver, std::nullopt);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(appData + "/updater_log.txt");
    EXPECT_NE(log.find("] Running launcher updater (version "), std::string::npos) << log;
    EXPECT_NE(log.find("App Directory dir: "), std::string::npos) << log;

    // A work directory that cannot be used is reported and fails the update.
    tmp.write("file", "");
    std::vector<std::string> args = handOver;
    args.push_back("--workDir=" + tmp.str("file"));
    r = start(bundle + "/libexec/tesselon-updater", args, std::nullopt);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Tesselon Launcher: Tesselon cannot keep its files in the folder \"" + tmp.str("file") + "\""),
              std::string::npos)
        << r.err;
}

// The scripted bootstrap (it always finds itself outdated) with a stand-in updater that
// records its working directory, parent and arguments, and exits with the status the test
// chose for the first call and 1 for every later one.
class HandOverTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        std::string copy = std::string("cp '") + VELMORA_SCRIPTED_LAUNCHER + "' '" + bundle + "/bin/tesselon-launcher'";
        ASSERT_EQ(std::system(copy.c_str()), 0);
        tmp.mkdirs("records");
        const std::string updater = bundle + "/libexec/tesselon-updater";
        std::ofstream(updater) << "#!/bin/sh\n"
                               << "dir='" << tmp.str("records") << "'\n"
                               << "n=$(ls \"$dir\" | grep -c '^call')\n"
                               // What the updater was handed, what another process finds
                               // locked, and which chain logs its bootstrap keeps.
                               << "{ for fd in 200 201 202 209; do printf '%s=%s\\n' $fd \"$(readlink /proc/$$/fd/$fd)\"; done\n"
                               << "  for f in '" << tmp.str(".bundle.lock") << "' '" << appData << "/.update.lock' '"
                               << home << "/.cache/TesselonLauncher/FerryStaging.lock'; do\n"
                               << "    flock -n \"$f\" true && echo free || echo held; done\n"
                               << "  for fd in 210 211 212; do printf 'parent %s=%s\\n' $fd \"$(readlink /proc/$PPID/fd/$fd)\"; done\n"
                               << "} > \"$dir/fds$n\"\n"
                               << "{ printf 'cwd=%s\\n' \"$PWD\"; printf 'ppid=%s\\n' \"$PPID\";\n"
                               << "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$dir/.tmp\"\n"
                               << "mv \"$dir/.tmp\" \"$dir/call$n\"\n"
                               << "[ \"$n\" = 0 ] && exit $(cat '" << tmp.str("first-status") << "')\n"
                               << "exit 1\n";
        ASSERT_EQ(::chmod(updater.c_str(), 0755), 0);
    }
    std::vector<std::string> call(int n) const { return linesOf(read_file(tmp.str("records/call" + std::to_string(n)))); }
    std::vector<std::string> expectedCall(const std::vector<std::string>& args, std::string executable = {}) const {
        if (executable.empty()) executable = bundle + "/bin/tesselon-launcher";
        std::vector<std::string> expected{"--nativePath", bundle, "--nativeStartupPath", bundle + "/bin",
                                          "--nativeExecutable", executable};
        expected.insert(expected.end(), args.begin(), args.end());
        return expected;
    }
    static std::vector<std::string> arguments(std::vector<std::string> lines) {
        return std::vector<std::string>(lines.begin() + std::min<std::size_t>(2, lines.size()), lines.end());
    }
};

TEST_F(HandOverTest, SuccessfulUpdaterIsFollowedByARelaunchWithTheSameArguments) {
    tmp.write("first-status", "0");
    const std::vector<std::string> args{"--workDir=" + tmp.str("w x"), "two words", "--repair"};
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> first = call(0);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "cwd=" + bundle);
    EXPECT_EQ(arguments(first), expectedCall(args));

    // The relaunched instance runs on its own; it hands over again, which shows its arguments.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exists(tmp.str("records/call1")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> second = call(1);
    ASSERT_GE(second.size(), 2u) << "no relaunched instance started the updater";
    EXPECT_EQ(arguments(second), expectedCall(args)) << "relaunched with other arguments";

    // Let the relaunched instance finish before the sandbox goes away.
    pid_t relaunched = static_cast<pid_t>(std::stol(second[1].substr(5)));
    while (isRunning(relaunched) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The updater gets the held locks and the log its bootstrap began, at the known numbers;
// the relaunched instance keeps the chain's logs; no process gets anything else.
TEST_F(HandOverTest, TheUpdaterGetsTheLocksAndItsLogAndTheRelaunchedInstanceTheChainsLogs) {
    tmp.write("first-status", "0");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> first = linesOf(read_file(tmp.str("records/fds0")));
    const std::string bundleLock = tmp.str(".bundle.lock"), workLock = appData + "/.update.lock",
                      stagingLock = home + "/.cache/TesselonLauncher/FerryStaging.lock";
    // The three lock files in the order of their paths: <tmp>/.bundle.lock, <tmp>/home/.cache/...,
    // <tmp>/home/.local/...
    EXPECT_EQ(first, (std::vector<std::string>{"200=" + bundleLock, "201=" + stagingLock, "202=" + workLock,
                                               "209=" + appData + "/updater_log.txt", "held", "held", "held",
                                               "parent 210=", "parent 211=", "parent 212="}));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exists(tmp.str("records/call1")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The relaunched instance holds its locks again, and keeps the first instance's log
    // (moved to .1 by its own start) and the updater's log alive.
    const std::vector<std::string> second = linesOf(read_file(tmp.str("records/fds1")));
    EXPECT_EQ(second, (std::vector<std::string>{"200=" + bundleLock, "201=" + stagingLock, "202=" + workLock,
                                                "209=" + appData + "/updater_log.txt", "held", "held", "held",
                                                "parent 210=" + appData + "/launcher_log.1.txt",
                                                "parent 211=" + appData + "/updater_log.1.txt", "parent 212="}));
    std::vector<std::string> call = this->call(1);
    ASSERT_GE(call.size(), 2u);
    pid_t relaunched = static_cast<pid_t>(std::stol(call[1].substr(5)));
    while (isRunning(relaunched) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The second updater failed: the relaunched instance ended, and with it every lock.
    for (const std::string& file : {bundleLock, workLock, stagingLock})
        EXPECT_EQ(std::system(("flock -n '" + file + "' true").c_str()), 0) << file << " is still locked";
}

TEST_F(HandOverTest, FailedUpdaterEndsTheRunWithStatus1) {
    tmp.write("first-status", "1");
    RunResult r = run({"--skipUpdate"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(arguments(call(0)), expectedCall({"--skipUpdate"}));
    EXPECT_NE(log().find("Updater failed for some reason... exiting with error."), std::string::npos) << log();
    EXPECT_EQ(log().find("relaunching"), std::string::npos);
    EXPECT_NE(log().find("We need to update - starting the updater."), std::string::npos);
}

// An updater that failed but left the installed core as it was (it told the player so): the
// bootstrap starts that core instead of relaunching or failing.
TEST_F(HandOverTest, UpdaterThatLeftTheInstalledCoreIsFollowedByItsStart) {
    tmp.write("first-status", "3");
    tmp.write("home/.local/share/tesselon/launcher/liblauncher.so", "core");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(log().find("The update failed and left the installed launcher core as it was: starting it."),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("relaunching"), std::string::npos);
    EXPECT_EQ(log().find("Updater failed"), std::string::npos);
    EXPECT_FALSE(exists(tmp.str("records/call1"))) << "no relaunched instance";
}

TEST_F(HandOverTest, UpdaterOfTheRunningBundleIsStartedWhateverNativeExecutableSays) {
    tmp.write("first-status", "1");
    tmp.write("elsewhere/bin/tesselon-launcher", "");
    const std::vector<std::string> args{"--nativeExecutable", tmp.str("elsewhere/bin/tesselon-launcher")};
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_TRUE(exists(tmp.str("records/call0"))) << "the bundle's updater did not run:\n" << log();
    std::vector<std::string> first = call(0);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "cwd=" + bundle);
    EXPECT_EQ(arguments(first), expectedCall(args, args[1]));
}

} // namespace
