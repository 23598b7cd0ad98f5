// Starting the launcher: the core loaded from the launcher folder of a sandboxed start and
// run with what the bootstrap hands it, the failures the user is told about, and the
// legacy Java launcher started through a stand-in java.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "application/utils/BootstrapConfig.h"
#include "application/platform/Environment.h"
#include "application/platform/Platform.h"
#include "application/platform/PluginLibrary.h"
#include "application/tasks/StartLibrary.h"
#include "application/utils/Settings.h"
#include "filesystem/posix_filesystem.h"
#include "logging/LogTesting.h"
#include "test_support/bootstrap_sandbox.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

using velmora::filesystem::path;
using velmora::test_support::fs_call;
using velmora::test_support::read_file;

namespace {

// Options are added to args before a test builds its Settings, which are constructed from that
// list. The temporary folder, the environment and the collected log lines come from the base
// class.
class StartTest : public velmora::test_support::bootstrap_sandbox_test {
protected:
    velmora::filesystem::posix_filesystem disk;
    std::vector<std::string> args{"tesselon-launcher"};

    // Installs the stand-in core `fixture` as <folder>/liblauncher.so.
    std::string install(const std::string& fixture, const std::string& folder) {
        // copy_file creates no parent folders, so the folder comes first. It also throws when the
        // target exists, so a test can install one core per folder.
        tmp.mkdirs(folder);
        const std::string target = tmp.str(folder + "/liblauncher.so");
        std::filesystem::copy_file(fixture, target);
        return target;
    }
    // The index of the first collected log line containing `text`, or -1.
    long lineOf(const std::string& text) const {
        // Returns the earliest match, so a text that occurs twice is placed at its first line.
        for (std::size_t i = 0; i < logLines.size(); ++i)
            if (logLines[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1;
    }
    static std::string recorded(const velmora::platform::PluginLibrary& core) {
        // The record belongs to the loaded instance, so core must have been opened before the
        // start and still be held now; a library opened afterwards could begin with an empty
        // record.
        auto* calls = reinterpret_cast<const char* (*)()>(core.getSymbol("FixtureCalls"));
        return calls != nullptr ? calls() : "(not loaded)";
    }
};

TEST_F(StartTest, CoreIsHandedTheBuildTheLogAndTheFoldersAndItsResultIsOnlyLogged) {
    // Shows up again as the third argument of RunLauncher in the record.
    args.push_back("--lockDir=" + tmp.str("lock"));
    Settings settings(args, disk);
    // The launcher folder below the default work folder, where these settings look when no
    // --launcherComponentDir is given.
    const std::string core = install(FIXTURE_RECORDER, "data/tesselon/launcher");
    // Keeps the stand-in loaded after the start, so that its record can be read.
    velmora::platform::PluginLibrary keep(path::fromUnixyPath(core));
    ASSERT_TRUE(keep.loaded()) << keep.loadError();

    char arg0[] = "tesselon-launcher";
    char* argv[] = {arg0, nullptr};
    EXPECT_TRUE(StartLibrary(settings, 1, argv, disk)) << "a core returning 7 still counts as started";

    const BootstrapConfig& build = BootstrapBuildConfig;
    const std::string calls = recorded(keep);
    // Compared only up to the licence call, whose line holds the size of the credits. Were that
    // call missing, find would return npos, substr would keep the whole record, and the comparison
    // would fail on the lines that follow.
    EXPECT_EQ(calls.substr(0, calls.find("SetBootstrapLicenseInfo")),
              "GetABIVersion()\nSetLauncherType(tesselon)\nSetLogger(handle)\nSetBootstrapVersionInfo(" +
                  build.version + "|" + build.gitHash + "|" + build.buildDate + ")\n");
    // The record joins work folder, reserved argument, lock folder and argc with bars, so the two
    // bars in a row mean that the reserved argument is empty.
    EXPECT_NE(calls.find("SetUpdateManifestURL(" + build.productManifestUrl + ")\nRunLauncher(" + tmp.str("data/tesselon") +
                         "||" + tmp.str("lock") + "|1)\n"),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("SetBootstrapLicenseInfo(0 bytes)"), std::string::npos) << "the credits are handed over";

    const long starting = lineOf("Starting "), running = lineOf("] Running launcher!"),
               passing = lineOf("Logging is open, passing it to Launcher Core."), ended = lineOf("Launcher ended with 7");
    // A missing line has index -1. Checking that the first index is not negative and that each one
    // is larger than the one before therefore also proves that all four lines exist.
    EXPECT_TRUE(starting >= 0 && starting < running && running < passing && passing < ended)
        << starting << " " << running << " " << passing << " " << ended;
}

TEST_F(StartTest, WithoutAnOpenLogTheCoreIsNotGivenOneAndNoLockFolderIsEmpty) {
    Settings settings(args, disk);
    const std::string core = install(FIXTURE_RECORDER, "data/tesselon/launcher");
    // Opened before the start, so that the library and its record survive when StartLibrary lets
    // go of its own reference.
    velmora::platform::PluginLibrary keep(path::fromUnixyPath(core));
    logging::testhooks::restart();  // as with "--launcherui": no log was opened
    ASSERT_FALSE(logging::isOpen());

    // Zero arguments and a null argv are passed on as they are; the record below ends in 0.
    EXPECT_TRUE(StartLibrary(settings, 0, nullptr, disk));
    const std::string calls = recorded(keep);
    EXPECT_EQ(calls.find("SetLogger"), std::string::npos) << calls;
    // Without --lockDir both the reserved argument and the lock folder are empty, which leaves
    // three bars between the work folder and argc.
    EXPECT_NE(calls.find("RunLauncher(" + tmp.str("data/tesselon") + "|||0)"), std::string::npos) << calls;
    // No log is open, so the lines are searched in logBuffer instead of the collected logLines.
    for (const std::string& line : logging::logBuffer)
        EXPECT_EQ(line.find("Logging is open"), std::string::npos) << line;
}

TEST_F(StartTest, CoreThatCannotBeLoadedIsShownWithItsQuotedPathAndStatus) {
    // The space in the folder name shows why the message puts the path in quotes.
    args.push_back("--launcherComponentDir=" + tmp.str("core folder"));
    Settings settings(args, disk);
    install(FIXTURE_ABI2, "core folder");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(StartLibrary(settings, 0, nullptr, disk));
    const std::string err = testing::internal::GetCapturedStderr();
    // The text on stderr starts with the title from the settings and ends with the status name, so
    // an ABI mismatch can be told from a missing file.
    EXPECT_NE(err.find(settings.msgTitle + ": Couldn't load launcher core from '" + tmp.str("core folder") +
                       "/liblauncher.so': LoadErrorABIMismatch"),
              std::string::npos)
        << err;
    EXPECT_TRUE(logged("Couldn't load launcher core from ")) << "and the log says so";
    // A refused core must end the start before the line that announces the run.
    EXPECT_FALSE(logged("Running launcher!"));

    // No core at all; the other systems' builds look for their own file names.
    ASSERT_EQ(::remove(tmp.str("core folder/liblauncher.so").c_str()), 0);
    using velmora::platform::SystemBranch;
    for (const auto& [branch, file] : {std::pair{SystemBranch::Linux, "liblauncher.so"},
                                       std::pair{SystemBranch::Windows, "launcher.dll"},
                                       std::pair{SystemBranch::OSX, "launcher.bundle"}}) {
        // The branch alone changes between rounds. The folder is empty by now, so each round fails
        // as not present and the message reveals which file name was tried.
        env.branch = branch;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(StartLibrary(settings, 0, nullptr, disk));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string("/") + file + "': LoadErrorNotPresent"),
                  std::string::npos)
            << file;
    }
    // The loop ends on OSX, so the Linux branch is put back.
    env.branch = SystemBranch::Linux;
}

TEST_F(StartTest, FoldersThatCannotBeResolvedEndTheStart) {
    Settings settings(args, disk);
    struct Case {
        path folder;
        const char* message;
    };
    const std::vector<Case> cases{
        {settings.workDir, "Could not determine absolute path for GameDataDirectory!"},
        {settings.launcherComponentDir, "Could not determine absolute path for the core launcher component!"},
    };
    for (const Case& c : cases) {
        // A new wrapper for each case, so that the fault set for the work folder is gone when the
        // launcher folder is tested.
        velmora::test_support::failing_filesystem fs(disk);
        fs.fail(fs_call::absolute_path, EACCES, c.folder);
        // Cleared so that a line from the previous case can neither satisfy nor spoil the checks
        // below.
        logLines.clear();
        EXPECT_FALSE(StartLibrary(settings, 0, nullptr, fs));
        EXPECT_TRUE(logged(c.message)) << c.message;
        // Both folders are resolved before the start is announced, so neither failure may leave
        // this line in the log.
        EXPECT_FALSE(logged("Starting "));
    }
}

TEST_F(StartTest, JavaLauncherGetsItsCommandLineAndTheWorkFolder) {
    // Of these five, only --workDir and "two words" reach the Java command line expected below.
    // The space checks that an argument is handed over whole and not split.
    args.insert(args.end(), {"ignored", "--workDir=" + tmp.str("game data"), "--skipUpdate", "two words", "--repair"});
    Settings settings(args, disk);
    const std::string record = tmp.str("java-call.txt");
    const path java = tmp.write("game data/runtime/" + settings.jreComponentName + "/bin/java",
                                "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + record +
                                    "'\n");
    // The script is started as a program, which needs the execute permission.
    ASSERT_EQ(::chmod(java.toUnixyPath().c_str(), 0755), 0);

    // The record is read as soon as this returns, so the script must have finished writing by
    // then.
    EXPECT_TRUE(StartJar(settings));
    // The first line is the output of pwd and proves that the process runs in the work folder; the
    // rest are its arguments in order.
    std::string expected = tmp.str("game data") + "\n-cp\n" + tmp.str("game data") + "/launcher/launcher.jar\n" +
                           settings.javaMainClass + "\n--workDir=" + tmp.str("game data") +
                           "\ntwo words\n--nativeLauncherVersion\n" + BootstrapBuildConfig.version + "\n";
    EXPECT_EQ(read_file(record), expected);
    EXPECT_TRUE(logged("Launch directory " + tmp.str("game data")));

    // A system called "Windows 10" and a proxy with host and port: both come before the
    // bootstrap's own options.
    env.files["/etc/os-release"] = "PRETTY_NAME=\"Windows 10\"\n";
    velmora::platform::ProxyInformation& proxy = velmora::platform::ProxyInformation::instance;
    // The proxy settings are one object shared by the whole process, so a copy is kept to put
    // back.
    const velmora::platform::ProxyInformation saved = proxy;
    proxy.proxyHost = "proxy.example";
    proxy.proxyPort = "3128";
    // The result is stored and checked only after the proxy is restored, so the shared object is
    // already back to its old values when a check fails.
    const bool started = StartJar(settings);
    proxy = saved;
    EXPECT_TRUE(started);
    // Runs from the main class to the start of --workDir, so the order is checked as well: an
    // option in between or in another place would break the match.
    const std::string options = settings.javaMainClass + "\n--winTen\n--proxyHost\nproxy.example\n--proxyPort\n3128\n--workDir=";
    EXPECT_NE(read_file(record).find(options), std::string::npos) << read_file(record);

    // Without a runtime nothing starts, and the log says what and why.
    ASSERT_EQ(::remove(java.toUnixyPath().c_str()), 0);
    logLines.clear();
    EXPECT_FALSE(StartJar(settings));
    EXPECT_TRUE(logged("[Error: ") && logged("Could not start ") && logged("No such file or directory"));
}

} // namespace
