// commonMain, the updater's in-process sequence, handed scripted stages. On
// Linux it takes the macOS branch: it updates and never starts the launcher core. The
// Windows branch and the Java launcher are reached through the platform seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "application/Common.h"
#include "application/ConsoleProgressWindow.h"
#include "application/UpdateLock.h"
#include "application/platform/FileLock.h"
#include "test_support/fake_environment.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"
#include "scripted_stages.h"
#include "test_support/bootstrap_sandbox.h"
#include "test_support/failing_filesystem.h"

namespace platform = velmora::platform;

namespace {

using velmora::test_support::held_elsewhere;

// Runs commonMain in this process against a sandbox, with stages that follow a Script instead of
// updating or starting anything real. A test fills script(), calls run() and then compares four
// things: the return value, the text written to standard error, the calls recorded in
// script().calls and the lines found by logged(). The table suites feed rows through the same path
// after setting the platform seam, while UpdateLockTest adds a probe that looks at the lock files
// during each observed stage. The script must be set before run(), because the stages read their
// decisions and outcomes from it.
class CommonMainTest : public velmora::test_support::bootstrap_sandbox_test {
protected:
    // Must stay above window: members are constructed in declaration order, and window's
    // constructor is handed this stream.
    std::ostringstream windowOutput;
    ConsoleProgressWindow window{windowOutput};
    velmora::filesystem::posix_filesystem fs;
    ScriptedStages stages;

    // What the stages decide, and the record of their calls.
    Script& script() { return stages.script; }
    // Runs commonMain; the message boxes it showed (standard error) into `boxes`.
    int run(std::vector<std::string> args, std::string& boxes) { return run(fs, std::move(args), boxes); }
    // Takes the filesystem as a parameter so that a test can pass a failing_filesystem wrapped
    // around fs. The arguments are a copy, so changes commonMain makes to the vector do not reach
    // the caller. The script is not reset here: a test that runs twice assigns a new Script in
    // between, or the calls of both runs would add up.
    int run(const velmora::filesystem::base_filesystem& on, std::vector<std::string> args, std::string& boxes) {
        velmora::net::NetQueue queue;
        ::testing::internal::CaptureStderr();
        // Standard error is captured around this call alone. Callers compare the whole text, so
        // any stray output besides the message box would fail them too.
        int result = commonMain(on, queue, &window, args, stages);
        boxes = ::testing::internal::GetCapturedStderr();
        return result;
    }
};

// The player is told which folder cannot be used, why, and what to do; the log keeps the
// record's own text.
TEST_F(CommonMainTest, InvalidStartDirectoryIsReportedAndNothingIsDecided) {
    // A regular file where a folder is expected gives the "Not a directory" error without touching
    // permissions, so the result does not depend on the user running the test.
    tmp.write("file", "");
    // Were the run to get as far as the updates, this decision would record an UpdateBootstrap
    // call. The empty call list at the end therefore shows that the run stopped earlier.
    script().updateBootstrap = true;
    std::string boxes;
    EXPECT_EQ(run({"exe", "--workDir=" + tmp.str("file")}, boxes), 1);
    EXPECT_EQ(boxes, "Tesselon Launcher: Tesselon cannot keep its files in the folder \"" + tmp.str("file") +
                         "\": Not a directory. Make sure that this folder belongs to you and that you can write to it, "
                         "or start Tesselon with --workDir=FOLDER to use another folder.\n");
    EXPECT_TRUE(logged("Invalid start directory!"));
    EXPECT_TRUE(logged("Cannot start Tesselon in \"" + tmp.str("file") +
                       "\": the specified path is not a valid directory. Error message: \"Not a directory\""));
    EXPECT_TRUE(script().calls.empty());
}

// The folder "gone" is never created, hence "No such file or directory". As with an invalid work
// folder, the result is 1 and no stage call is recorded, although the script asks for a bootstrap
// update.
TEST_F(CommonMainTest, InaccessibleApplicationDirectoryIsReported) {
    script().updateBootstrap = true;
    std::string boxes;
    EXPECT_EQ(run({"exe", "--nativeStartupPath", tmp.str("gone")}, boxes), 1);
    EXPECT_EQ(boxes, "Tesselon Launcher: Cannot access application directory \"" + tmp.str("gone") +
                         "\". Error message: No such file or directory\n");
    EXPECT_TRUE(logged("Could not access application directory."));
    EXPECT_TRUE(script().calls.empty());
}

// One row of the sequence table: the script and the platform to simulate, then the expected return
// value, calls, message box and log line.
struct SequenceCase {
    const char* name;
    Script script;
    platform::SystemBranch branch;
    // Selects the legacy Java launcher. It changes the name of the launcher component and its
    // failure message, and on the Windows branch StartJar is called in place of StartLibrary.
    bool javaLauncher;
    int result;
    // Compared as a whole and in order, so a missing, extra or swapped call fails the row. An
    // empty list means that nothing was updated or started.
    std::vector<std::string> calls;  // "@" stands for the application-data folder, "#" for the temporary folder
    // Written without the "Tesselon Launcher: " prefix and the final line feed, which the test
    // adds. For "" the test demands that standard error stays empty.
    std::string box;                 // the message box, "" for none
    std::string logLine;             // a line that must have been logged, "" for none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface because CommonMainTest is already a test fixture; TestWithParam would
// bring in a second ::testing::Test base.
class Sequence : public CommonMainTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequence, UpdatesInOrderThenStartsWhatTheBranchStarts) {
    const SequenceCase& c = GetParam();
    script() = c.script;
    // The platform seam has to be set before run(), since commonMain picks its branch during the
    // call.
    env.branch = c.branch;
    env.javaLauncher = c.javaLauncher;
    std::string boxes;
    EXPECT_EQ(run({"exe"}, boxes), c.result);
    // The parameter is const and shared, so the marks are replaced in a copy.
    std::vector<std::string> expected = c.calls;
    for (std::string& call : expected) {
        for (auto [mark, folder] : {std::pair{'@', tmp.str("data/tesselon")}, std::pair{'#', tmp.str("cache/TesselonLauncher")}}) {
            // Each search starts again at the beginning of the call, so the loop ends only if the
            // inserted folder contains no mark itself. For example "@/launcher" becomes the
            // sandbox's "data/tesselon" path followed by "/launcher", and the next search finds no
            // '@'.
            for (std::size_t at; (at = call.find(mark)) != std::string::npos;) call.replace(at, 1, folder);
        }
    }
    EXPECT_EQ(script().calls, expected);
    EXPECT_EQ(boxes, c.box.empty() ? "" : "Tesselon Launcher: " + c.box + "\n");
    if (!c.logLine.empty()) {
        EXPECT_TRUE(logged(c.logLine)) << "no line: " << c.logLine;
    }
}

// Sets the three decisions and leaves the other Script fields at their defaults. The flags say
// what is outdated, not what will run: with all three true the table expects UpdateBootstrap
// alone.
Script decisions(bool bootstrap, bool launcher, bool runtime) {
    Script s;
    s.updateBootstrap = bootstrap;
    s.updateLauncher = launcher;
    s.updateRuntime = runtime;
    return s;
}
// The flags name the updates that fail, so each is inverted into its "succeeds" field. failing(s,
// false, true, false) makes the launcher update fail and the other two succeed. All three fields
// are overwritten, whatever s held before; the decisions in s are kept.
Script failing(Script s, bool bootstrap, bool launcher, bool runtime) {
    s.bootstrapUpdateSucceeds = !bootstrap;
    s.launcherUpdateSucceeds = !launcher;
    s.runtimeUpdateSucceeds = !runtime;
    return s;
}
// Makes both ways of starting fail, so one helper serves the rows with and without the Java
// launcher; the row's javaLauncher flag decides which start is tried.
Script failingStart(Script s) {
    s.startLibrarySucceeds = false;
    s.startJarSucceeds = false;
    return s;
}

constexpr platform::SystemBranch kLinux = platform::SystemBranch::Linux;
constexpr platform::SystemBranch kOSX = platform::SystemBranch::OSX;
constexpr platform::SystemBranch kWindows = platform::SystemBranch::Windows;
// Expected for a failed bootstrap update and for a failed update of the native launcher core
// alike. The Java launcher and the runtime have texts of their own.
const std::string kNativeFailed = "Unable to update the Tesselon Native Launcher.";
// The same box is expected for StartLibrary and StartJar; the log line tells the two apart.
const std::string kStartFailed =
    "Unable to start the Tesselon Runtime Environment. This is most likely caused by a corruption. Please try to "
    "reinstall Tesselon.";

// A recorded component update: the stage, the component's name, its target folder and the staging
// folder, joined by '|' and followed by a last field that is 1 in every expected call here.
const std::string kLauncherCall = "UpdateFerryComponent|Tesselon Launcher|@/launcher|#/FerryStaging|1";
// Differs from kLauncherCall in the component's name only: both launchers are installed into the
// same folder.
const std::string kJavaLauncherCall = "UpdateFerryComponent|Legacy Java Launcher|@/launcher|#/FerryStaging|1";
const std::string kRuntimeCall = "UpdateFerryComponent|Java runtime|@/runtime/jre-x64|#/FerryStaging|1";

// The rows pin three rules. A bootstrap update ends the run, successful or not, so no component
// follows it. Otherwise the launcher comes before the runtime, and the first failure stops the
// rest with result 1. A start call is expected on the Windows branch alone, and there only after
// the updates succeeded or none was needed. Row names become test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Sequence,
    ::testing::Values(
        SequenceCase{"nothing_to_update", decisions(false, false, false), kLinux, false, 0, {}, "", ""},
        SequenceCase{"bootstrap_first_and_alone", decisions(true, true, true), kLinux, false, 0, {"UpdateBootstrap"}, "",
                     "Updating bootstrap..."},
        SequenceCase{"bootstrap_update_fails", failing(decisions(true, true, true), true, false, false), kLinux, false,
                     1, {"UpdateBootstrap"}, kNativeFailed, "Updating bootstrap failed!"},
        SequenceCase{"launcher_then_runtime", decisions(false, true, true), kLinux, false, 0,
                     {kLauncherCall, kRuntimeCall}, "", "Runtime outdated!"},
        SequenceCase{"osx_like_linux", decisions(false, true, true), kOSX, false, 0, {kLauncherCall, kRuntimeCall}, "",
                     "Game launcher outdated!"},
        SequenceCase{"runtime_alone", decisions(false, false, true), kLinux, false, 0, {kRuntimeCall}, "",
                     "Runtime outdated!"},
        SequenceCase{"launcher_failure_stops_before_the_runtime", failing(decisions(false, true, true), false, true, false),
                     kLinux, false, 1, {kLauncherCall}, kNativeFailed, "Updating common component failed!"},
        SequenceCase{"runtime_failure", failing(decisions(false, true, true), false, false, true), kLinux, false, 1,
                     {kLauncherCall, kRuntimeCall}, "Unable to update the Tesselon Runtime Environment.",
                     "Updating common component failed!"},
        SequenceCase{"java_launcher_update_fails", failing(decisions(false, true, false), false, true, false), kLinux,
                     true, 1, {kJavaLauncherCall}, "Unable to update the Tesselon Game Launcher.",
                     "Updating common component failed!"},
        // The Windows branch starts what it updated.
        SequenceCase{"windows_updates_then_starts_the_core", decisions(false, true, true), kWindows, false, 0,
                     {kLauncherCall, kRuntimeCall, "StartLibrary"}, "", ""},
        SequenceCase{"windows_core_that_cannot_start", failingStart(decisions(false, false, false)), kWindows, false, 1,
                     {"StartLibrary"}, kStartFailed, "Start library failed!"},
        SequenceCase{"windows_java_launcher", decisions(false, true, false), kWindows, true, 0,
                     {kJavaLauncherCall, "StartJar"}, "", ""},
        SequenceCase{"windows_java_launcher_that_cannot_start", failingStart(decisions(false, false, false)), kWindows,
                     true, 1, {"StartJar"}, kStartFailed, "Start jar failed!"},
        SequenceCase{"windows_bootstrap_update", decisions(true, true, false), kWindows, false, 0, {"UpdateBootstrap"},
                     "", "Updating bootstrap..."},
        SequenceCase{"windows_bootstrap_update_fails", failing(decisions(true, false, false), true, false, false),
                     kWindows, false, 1, {"UpdateBootstrap"}, kNativeFailed, ""},
        SequenceCase{"windows_update_failure_starts_nothing", failing(decisions(false, true, false), false, true, false),
                     kWindows, false, 1, {kLauncherCall}, kNativeFailed, "Updating common component failed!"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each failure the player can meet, from the outcome the engine reports: what happened and
// what to do, told as an install when no core is installed yet; with a core installed, the
// updater's result (kUpdateFailedInstalledKept) has the bootstrap start it.
struct NoticeCase {
    const char* name;
    Script script;
    // When true, the test puts a file at the core's place before the run. The same unreachable
    // server then gives kUpdateFailedInstalledKept instead of 1, and a text about updating instead
    // of installing.
    bool coreInstalled;
    int result;
    // Without the prefix and line feed, as in SequenceCase, but never empty here: each of these
    // failures must show a box.
    std::string box;
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class FailureNotice : public CommonMainTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(FailureNotice, TellsWhatHappenedAndWhatToDo) {
    const NoticeCase& c = GetParam();
    script() = c.script;
    // The text "core" is no loadable library. That is enough, because the start is left to the
    // bootstrap and the updater merely returns a result.
    if (c.coreInstalled) tmp.write("data/tesselon/launcher/liblauncher.so", "core");
    std::string boxes;
    EXPECT_EQ(run({"exe"}, boxes), c.result);
    EXPECT_EQ(boxes, "Tesselon Launcher: " + c.box + "\n");
    // Checks both directions: the line must be logged when the installed core is kept for
    // starting, and must be absent otherwise, for instance after a cancel or a full disk with a
    // core installed.
    EXPECT_EQ(logged("The installed launcher core is left as it was and is started."),
              c.result == kUpdateFailedInstalledKept);
}

// The bootstrap is left up to date so that the run reaches the launcher update, which fails with
// the given failure and detail. The runtime is marked outdated as well, but its update is not
// reached.
Script launcherFailing(FerryFailure failure, std::string detail = {}) {
    Script s = failing(decisions(false, true, true), false, true, false);
    s.launcherOutcome = {failure, std::move(detail)};
    return s;
}
// The launcher update has to succeed here, because a failure there would end the run before the
// runtime's turn.
Script runtimeFailing(FerryFailure failure) {
    Script s = failing(decisions(false, true, true), false, false, true);
    s.runtimeOutcome = {failure, ""};
    return s;
}
// Marks everything as outdated; the failing bootstrap update comes first and decides the outcome
// alone.
Script bootstrapFailing(FerryFailure failure) {
    Script s = failing(decisions(true, true, true), true, false, false);
    s.bootstrapOutcome = {failure, ""};
    return s;
}

const std::string kUnreachableInstall = "Tesselon could not be installed because the update server could not be "
                                        "reached. Connect to the internet and start Tesselon again.";
const std::string kUnreachableUpdate = "Tesselon could not be updated because the update server could not be reached. "
                                       "Connect to the internet and start Tesselon again to update it.";
const std::string kBrokenInstall =
    "Tesselon could not be installed because the update server keeps sending damaged files. Please try again later.";
const std::string kBrokenUpdate =
    "Tesselon could not be updated because the update server keeps sending damaged files. Please try again later.";
// Starts with a space because it is appended to a complete sentence, as in kUnreachableUpdate +
// kStarted.
const std::string kStarted = " The installed version of Tesselon is started now.";
// Sample text that the scripted outcome carries into the message; the path need not exist and has
// nothing to do with the sandbox.
const std::string kSpaceDetail = "/home/p/.local/share/tesselon/launcher needs 120 MiB more free space";
// Has to follow kSpaceDetail, since these strings are initialised in the order of their
// definitions. The detail goes between a colon and a full stop; with an empty detail the colon
// disappears too, as the row no_space_without_a_detail shows.
const std::string kNoSpace = "There is not enough free disk space for Tesselon: " + kSpaceDetail +
                             ". Free some space and start Tesselon again.";

// With a core installed, an unreachable server or damaged downloads give
// kUpdateFailedInstalledKept, whichever of the tested components failed. Lack of space, a cancel
// and other failures give 1 even then, so that nothing is started.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureNotice,
    ::testing::Values(
        NoticeCase{"unreachable_on_a_first_install", launcherFailing(FerryFailure::Unreachable), false, 1,
                   kUnreachableInstall},
        NoticeCase{"unreachable_with_a_core_installed", launcherFailing(FerryFailure::Unreachable), true,
                   kUpdateFailedInstalledKept, kUnreachableUpdate + kStarted},
        NoticeCase{"damaged_downloads_on_a_first_install", launcherFailing(FerryFailure::Verification), false, 1,
                   kBrokenInstall},
        NoticeCase{"damaged_downloads_with_a_core_installed", launcherFailing(FerryFailure::Verification), true,
                   kUpdateFailedInstalledKept, kBrokenUpdate + kStarted},
        NoticeCase{"damaged_runtime_downloads", runtimeFailing(FerryFailure::Verification), true,
                   kUpdateFailedInstalledKept, kBrokenUpdate + kStarted},
        NoticeCase{"no_space_names_the_folder_and_how_much", launcherFailing(FerryFailure::NoSpace, kSpaceDetail),
                   false, 1, kNoSpace},
        // A disk may also fill up while the update is applied: nothing is started then.
        NoticeCase{"no_space_with_a_core_installed", launcherFailing(FerryFailure::NoSpace, kSpaceDetail), true, 1,
                   kNoSpace},
        NoticeCase{"no_space_without_a_detail", launcherFailing(FerryFailure::NoSpace), false, 1,
                   "There is not enough free disk space for Tesselon. Free some space and start Tesselon again."},
        NoticeCase{"bootstrap_update_unreachable", bootstrapFailing(FerryFailure::Unreachable), true,
                   kUpdateFailedInstalledKept, kUnreachableUpdate + kStarted},
        // A cancel or any other failure keeps the message of the component that failed.
        NoticeCase{"cancelled", launcherFailing(FerryFailure::Cancelled), true, 1, kNativeFailed},
        NoticeCase{"other_failure_of_the_runtime", runtimeFailing(FerryFailure::Other), true, 1,
                   "Unable to update the Tesselon Runtime Environment."}),
    [](const auto& info) { return std::string(info.param.name); });

// A bundle this user cannot replace (a system-wide install) leaves the bootstrap as it is and
// still updates the launcher core and the runtime; so does a build that leaves the bundle to
// a package manager.
TEST_F(CommonMainTest, SystemWideInstallSkipsTheBootstrapAndUpdatesTheRest) {
    // The first pass makes the bundle itself unwritable, the second, with the empty name, the
    // sandbox folder that contains it. Either one must be enough to skip the bootstrap.
    for (const std::string folder : {"bundle", ""}) {
        SCOPED_TRACE("not writable: " + tmp.str(folder));
        // Without this, lines logged by the first pass could satisfy the checks of the second.
        logLines.clear();
        // Assigning a whole new Script also drops the calls recorded in the previous pass.
        script() = decisions(true, true, true);
        velmora::test_support::failing_filesystem readOnly(fs);
        // The error is injected for this one query and path, and no permission bits change on
        // disk. The test therefore also works for root, whom such bits would not stop.
        readOnly.fail(velmora::test_support::fs_call::is_writable, EACCES, tmp / folder);
        std::string boxes;
        EXPECT_EQ(run(readOnly, {"exe"}, boxes), 0);
        // With the same decisions and a writable bundle, UpdateBootstrap would be the one call.
        // Here it is skipped and both components are updated in their usual order.
        EXPECT_EQ(script().calls, (std::vector<std::string>{
                                      "UpdateFerryComponent|Tesselon Launcher|" + tmp.str("data/tesselon/launcher") +
                                          "|" + tmp.str("cache/TesselonLauncher/FerryStaging") + "|1",
                                      "UpdateFerryComponent|Java runtime|" + tmp.str("data/tesselon/runtime/jre-x64") +
                                          "|" + tmp.str("cache/TesselonLauncher/FerryStaging") + "|1"}));
        EXPECT_EQ(boxes, "");
        EXPECT_TRUE(logged("System-wide install: ")) << "the mode is logged";
        EXPECT_TRUE(logged("launcher-bootstrap update skipped: this bundle does not update itself."));
        EXPECT_FALSE(logged("Updating bootstrap..."));
    }
}

// Each component's folder is inspected through its own hash cache beside the staging folder;
// "--repair" makes the update read every installed file.
TEST_F(CommonMainTest, ComponentUpdatesUseAHashCacheBesideTheStagingFolderUnlessRepairing) {
    for (const bool repairing : {false, true}) {
        SCOPED_TRACE(repairing ? "--repair" : "a plain start");
        script() = decisions(false, true, true);
        std::string boxes;
        std::vector<std::string> args{"exe"};
        if (repairing) args.push_back("--repair");
        EXPECT_EQ(run(fs, args, boxes), 0);
        // An ASSERT, because the two lines that index the vector would read past its end if an
        // inspection were missing.
        ASSERT_EQ(script().inspections.size(), 2u);
        const std::string cacheFolder = tmp.str("cache/TesselonLauncher/FerryHashCache");
        const FerryInspection& launcher = script().inspections[0];
        const FerryInspection& runtime = script().inspections[1];
        EXPECT_EQ(launcher.hashCache.parent_path().toUnixyPath(), cacheFolder);
        EXPECT_EQ(runtime.hashCache.parent_path().toUnixyPath(), cacheFolder);
        // The parent folders are equal, so this compares the file names: the launcher and the
        // runtime must not share a cache file.
        EXPECT_NE(launcher.hashCache, runtime.hashCache) << "one cache per folder";
        // Ties the flag to the argument in both passes: false for a plain start, true with
        // "--repair".
        EXPECT_EQ(launcher.readEverything, repairing);
        EXPECT_EQ(runtime.readEverything, repairing);
    }
}

// The function returns std::nullopt when the bundle can update itself and otherwise a reason fit
// for the log. The reason names the folder that failed the check and the system's error text.
TEST_F(CommonMainTest, WhyABundleCannotUpdateItself) {
    const velmora::filesystem::path bundle = tmp / "bundle";
    EXPECT_EQ(whyBundleCannotUpdateItself(fs, bundle, true), std::nullopt) << "a writable bundle in a writable folder";
    EXPECT_EQ(whyBundleCannotUpdateItself(fs, bundle, false),
              "this build leaves the bundle's updates to the package manager");
    velmora::test_support::failing_filesystem readOnly(fs);
    // The bundle itself stays writable; the folder around it is refused, and the reason must name
    // that folder.
    readOnly.fail(velmora::test_support::fs_call::is_writable, EROFS, tmp.path());
    EXPECT_EQ(whyBundleCannotUpdateItself(readOnly, bundle, true),
              tmp.str() + " is not writable by this user (Read-only file system)");
    // Removes the refusal of the outer folder, so the next reason can come from the bundle alone.
    readOnly.clear();
    readOnly.fail(velmora::test_support::fs_call::is_writable, EACCES, bundle);
    EXPECT_EQ(whyBundleCannotUpdateItself(readOnly, bundle, true),
              bundle.toUnixyPath() + " is not writable by this user (Permission denied)");
}

// "--clean" on Windows uninstalls: the listed names below the application folder (the
// working directory by then) go, anything else stays, nothing is decided.
TEST_F(CommonMainTest, WindowsCleanRemovesTheInstalledPiecesAndNothingElse) {
    env.branch = platform::SystemBranch::Windows;
    // Everything is marked outdated, so a run that went on to the updates would leave a recorded
    // call.
    script() = decisions(true, true, true);
    // Several names lie inside folders, "game/b/c" two levels down, so the removal has to be
    // recursive.
    const char* removed[] = {"tmp/a", "game/b/c", "runtime/x", "tools/t", "nativelog.txt", "launcherLog.txt",
                             "launcher.dll"};
    for (const char* name : removed) tmp.write(std::string("bundle/bin/") + name, "x");
    tmp.write("bundle/bin/keep.txt", "x");
    std::string boxes;
    EXPECT_EQ(run({"exe", "--clean"}, boxes), 0);
    // Looks at the top-level names rather than the files created above: a folder that was emptied
    // but left behind fails the test.
    for (const char* name : {"tmp", "game", "runtime", "tools", "nativelog.txt", "launcherLog.txt", "launcher.dll"})
        EXPECT_FALSE(tmp.exists(std::string("bundle/bin/") + name)) << name;
    EXPECT_TRUE(tmp.exists("bundle/bin/keep.txt"));
    EXPECT_TRUE(script().calls.empty());
    EXPECT_TRUE(logged("Uninstalling Tesselon Launcher"));
}

// Unlike on Linux, where "--repair" still runs the updates and has them read every file, the
// Windows branch returns 0 without a stage call.
TEST_F(CommonMainTest, WindowsRepairDecidesNothing) {
    env.branch = platform::SystemBranch::Windows;
    script() = decisions(true, true, true);
    std::string boxes;
    EXPECT_EQ(run({"exe", "--repair"}, boxes), 0);
    EXPECT_TRUE(script().calls.empty());
    EXPECT_TRUE(logged("Triggering Windows repair flow"));
}

// Probes the update locks from inside the stages, at the moments when they matter, and again once
// commonMain has returned.
class UpdateLockTest : public CommonMainTest {
protected:
    // The bundle's, the work folder's and the staging folder's lock files of the sandbox.
    std::vector<std::string> lockFiles() const {
        // The order fixes the order of the words in each observed entry: bundle, work folder,
        // staging folder. The staging lock lies beside its folder, not in it.
        return {tmp.str(".bundle.lock"), tmp.str("data/tesselon/.update.lock"),
                tmp.str("cache/TesselonLauncher/FerryStaging.lock")};
    }
    // Per stage: which lock files another process would find held.
    std::vector<std::string> observed;
    // Call this after assigning script(): the probe is stored in the Script, and a later
    // assignment would replace it.
    void observeLocks() {
        // The probe also sees the LauncherConfiguration stage, which script().calls does not list:
        // the row nothing_to_update expects no calls at all.
        script().observe = [this](const std::string& call) {
            std::string held;
            for (const std::string& file : lockFiles()) held += held_elsewhere(file) ? "held " : "free ";
            // Keeps the stage name up to the first '|'. A call without one, such as StartLibrary,
            // is kept whole, because find then returns npos. An entry reads "StartLibrary: free
            // free free ", with a space at the end.
            observed.push_back(call.substr(0, call.find('|')) + ": " + held);
        };
    }
};

TEST_F(UpdateLockTest, TheLocksAreHeldFromTheDecisionToTheEndOfTheUpdates) {
    script() = decisions(false, true, true);
    observeLocks();
    std::string boxes;
    EXPECT_EQ(run({"exe"}, boxes), 0);
    // The locks must already be held when the decision is made, otherwise another start could
    // change the installation between the decision and the update based on it.
    EXPECT_EQ(observed, (std::vector<std::string>{"LauncherConfiguration: held held held ",
                                                  "UpdateFerryComponent: held held held ",
                                                  "UpdateFerryComponent: held held held "}));
    // A lock that outlived the call would make later starts wait for an update that is already
    // over.
    for (const std::string& file : lockFiles()) EXPECT_FALSE(held_elsewhere(file)) << file << " after the updates";
}

TEST_F(UpdateLockTest, TheWindowsBranchStartsTheCoreWithoutTheLocks) {
    env.branch = platform::SystemBranch::Windows;
    script() = decisions(false, true, false);
    observeLocks();
    std::string boxes;
    EXPECT_EQ(run({"exe"}, boxes), 0);
    // The locks go between the last update and the start, so a running core does not block the
    // update of another start.
    EXPECT_EQ(observed, (std::vector<std::string>{"LauncherConfiguration: held held held ",
                                                  "UpdateFerryComponent: held held held ",
                                                  "StartLibrary: free free free "}));
}

TEST_F(UpdateLockTest, AnUpdaterThatWaitedInVainForAnotherUpdateDecidesNothingAndFails) {
    script() = decisions(true, true, true);
    // O_CREAT creates the lock file but not the folders above it.
    tmp.mkdirs("data/tesselon");
    // flock locks belong to the open file description, so this separate descriptor can stand in
    // for another process although it lives in the same one.
    const int other = ::open(tmp.str("data/tesselon/.update.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);  // another start's update
    std::vector<std::string> args{"exe"};
    velmora::net::NetQueue queue;
    // Uses the real file locks with waits of a few milliseconds, so that giving up does not slow
    // down the test.
    const UpdateLockSeams seams{&platform::systemFileLocks(),
                                LockWaitPolicy{std::chrono::milliseconds(60), std::chrono::milliseconds(5),
                                               std::chrono::milliseconds(20)}};
    // Called directly because run() has no parameter for the seams. Waiting in vain is a failure,
    // hence 1 rather than 0.
    EXPECT_EQ(commonMain(fs, queue, &window, args, stages, seams), 1);
    ::close(other);
    EXPECT_TRUE(script().calls.empty());
    EXPECT_TRUE(logged("Update lock: another start holds ")) << "the wait is logged when it begins";
    EXPECT_TRUE(logged("; nothing is updated in this start."));
    // The competing lock went with its descriptor just before, so a lock still held here would be
    // one that commonMain took and did not release when it gave up.
    for (const std::string& file : lockFiles()) EXPECT_FALSE(held_elsewhere(file)) << file;
}

// Calls commonSetup directly, without the stages, since its log output and its effect on the
// arguments are what is tested.
TEST_F(CommonMainTest, SetupLogsTheRuntimeInformation) {
    std::vector<std::string> args{"exe"};
    Settings settings = commonSetup(args, fs);
    const char* lines[] = {"Native Launcher Version: ", "Operating System: Linux", "Application Data directory: ",
                           "Executable Path: ", "App Directory dir: ", "Game data directory: ", "Launcher dir: ",
                           "Java dir: ", "TmpDir dir: ", "x64: true"};
    for (const char* line : lines) EXPECT_TRUE(logged(line)) << "no line: " << line;
    EXPECT_FALSE(logged("proxy")) << "no proxy is configured on Linux";
    // commonSetup works on the caller's vector: the single "exe" has grown to three arguments.
    EXPECT_EQ(args.size(), 3u);
}

TEST(NetworkLibrary, InitialisesOnceAndLeavesFailuresToTheCallerToReport) {
    std::vector<std::string> lines;
    // The handler refers to a local vector, so it must not be called any more once this test has
    // returned.
    logging::setLogHandler([&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_TRUE(velmora::net::initialize());
    EXPECT_TRUE(velmora::net::initialize()) << "a second call is a no-op that still succeeds";
    logging::testhooks::restart();
    // lines.front() is evaluated only when the expectation fails, that is, when there is a first
    // line; on success the empty vector is not touched.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

} // namespace
