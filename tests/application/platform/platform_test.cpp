// The Linux platform layer, driven through a FakeEnvironment.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "test_support/fake_environment.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Platform.h"
#include "application/platform/Process.h"
#include "test_support/temp_dir.h"

namespace platform = velmora::platform;
using velmora::filesystem::path;
using velmora::test_support::temp_dir;

namespace {

// One row of the folder table. The variables and the user database home are loaded into the fake
// environment, and appData and cache are the two paths expected back. A userDatabaseHome of
// nullopt means the database has no home to offer.
struct FolderCase {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> userDatabaseHome;
    std::string appData;  // getAppDataFolder("tesselon")
    std::string cache;    // getUserCacheFolder()
};

// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// FolderCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class AppDataFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(AppDataFolder, FollowsXdgThenHomeThenUserDatabase) {
    const FolderCase& c = GetParam();
    platform::FakeEnvironment env;
    env.variables = c.variables;
    env.userDatabaseHome = c.userDatabaseHome;
    // Declared after env, so it is destroyed first and the fake is still alive when the scope
    // ends.
    platform::ScopedEnvironment scope(env);
    EXPECT_EQ(platform::getAppDataFolder("tesselon").toUnixyPath(), c.appData);
    EXPECT_EQ(platform::getUserCacheFolder().toUnixyPath(), c.cache);
}

// An XDG variable counts only when it holds an absolute path. With XDG_DATA_HOME "rel/data" and
// HOME "/h" the data folder falls back to "/h/.local/share/tesselon". HOME is held to the same
// rule, and then the user database is asked. With no home at all both answers are ".", without the
// application name. The lambda makes each name part of a gtest test name, so names must be unique
// and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, AppDataFolder,
    ::testing::Values(
        FolderCase{"xdg_absolute", {{"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}},
                   std::nullopt, "/x/data/tesselon", "/x/cache"},
        FolderCase{"xdg_relative_is_ignored", {{"XDG_DATA_HOME", "rel/data"}, {"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}},
                   std::nullopt, "/h/.local/share/tesselon", "/h/.cache"},
        FolderCase{"xdg_empty_is_ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, std::nullopt,
                   "/h/.local/share/tesselon", "/h/.cache"},
        FolderCase{"home_missing_uses_user_database", {}, "/db/home", "/db/home/.local/share/tesselon",
                   "/db/home/.cache"},
        FolderCase{"home_relative_uses_user_database", {{"HOME", "relative"}}, "/db/home",
                   "/db/home/.local/share/tesselon", "/db/home/.cache"},
        FolderCase{"no_home_at_all", {}, std::nullopt, ".", "."}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the language table. The expected list is compared as a vector, so the order of
// preference is checked along with the content.
struct LanguageCase {
    const char* name;
    std::map<std::string, std::string> variables;
    std::vector<std::string> expected;
};

void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class OSLanguages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(OSLanguages, ReadsLocaleVariablesInGettextOrder) {
    platform::FakeEnvironment env;
    env.variables = GetParam().variables;
    platform::ScopedEnvironment scope(env);
    EXPECT_EQ(platform::getOSLanguages(), GetParam().expected);
}

// LANGUAGE is a colon-separated list that comes first, but it is dropped when the effective locale
// is C or POSIX, or when no locale is set. In c_utf8_counts_as_c, LC_ALL "C.UTF-8" decides, so
// fr_FR is dropped, C itself adds nothing, and LANG still gives "de-DE". Codesets and modifiers
// are cut off before duplicates are compared, so "en_US::en_US.UTF-8:de_DE" gives en-US once, then
// de-DE.
INSTANTIATE_TEST_SUITE_P(
    Rules, OSLanguages,
    ::testing::Values(
        LanguageCase{"nothing_set", {}, {}},
        LanguageCase{"lang_with_codeset", {{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
        LanguageCase{"modifier_and_codeset", {{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
        LanguageCase{"language_alone", {{"LANG", "bar"}}, {"bar"}},
        LanguageCase{"gettext_order", {{"LANGUAGE", "fr_CA:en_GB"}, {"LC_ALL", "it_IT"}, {"LC_MESSAGES", "es_ES"},
                                        {"LANG", "de_DE"}},
                     {"fr-CA", "en-GB", "it-IT", "es-ES", "de-DE"}},
        LanguageCase{"language_ignored_under_c_locale", {{"LANGUAGE", "fr_FR"}, {"LANG", "C"}}, {}},
        LanguageCase{"language_ignored_when_no_locale_is_set", {{"LANGUAGE", "fr_FR"}}, {}},
        LanguageCase{"c_utf8_counts_as_c", {{"LANGUAGE", "fr_FR"}, {"LC_ALL", "C.UTF-8"}, {"LANG", "de_DE"}},
                     {"de-DE"}},
        LanguageCase{"lc_all_decides_effective_locale", {{"LANGUAGE", "fr_FR"}, {"LC_ALL", "POSIX"}, {"LANG", "en_US"}},
                     {"en-US"}},
        LanguageCase{"duplicates_and_empty_entries", {{"LANGUAGE", "en_US::en_US.UTF-8:de_DE"}, {"LANG", "en_US.UTF-8"}},
                     {"en-US", "de-DE"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OSDescription, FriendlyNameComesFromOsReleaseThenKernel) {
    platform::FakeEnvironment env;
    env.kernelInfo = platform::KernelInfo{"Linux", "6.1.0-18-amd64", "x86_64"};
    platform::ScopedEnvironment scope(env);
    // With no os-release file in the fake, the name is "Linux " followed by kernel name and
    // release, which is why the word appears twice.
    EXPECT_EQ(platform::getOSFriendlyName(), "Linux Linux 6.1.0-18-amd64");

    // Files added after the scope was set up must be seen by the next call, so the scope has to
    // refer to env and the answer must not be cached. The NAME line ahead must not be taken for
    // PRETTY_NAME, and the single quotes are stripped.
    env.files["/usr/lib/os-release"] = "NAME=x\nPRETTY_NAME='Fallback OS 1'\n";
    EXPECT_EQ(platform::getOSFriendlyName(), "Linux Fallback OS 1");

    // Both files exist from here on and the one in /etc wins. The steps have to run in this order,
    // because with /etc present first the /usr/lib fallback could not be observed.
    env.files["/etc/os-release"] = "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n";
    EXPECT_EQ(platform::getOSFriendlyName(), "Linux Debian GNU/Linux 12 (bookworm)");
}

TEST(OSDescription, VersionIsTheFirstThreeKernelNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"}, {"5.15", "5.15.0"}, {"4.19.282+", "4.19.282"},
        {"6.8.12.3-x", "6.8.12"},    {"weird", "0.0.0"},  {"", "0.0.0"},
    };
    platform::FakeEnvironment env;
    platform::ScopedEnvironment scope(env);
    for (const auto& [release, expected] : cases) {
        env.kernelInfo = platform::KernelInfo{"Linux", release, "x86_64"};
        EXPECT_EQ(platform::getOSVersion(), expected) << "release " << release;
    }
    env.kernelInfo = platform::KernelInfo{"Linux", "1.2", "a"};
    EXPECT_EQ(platform::getOSArchitecture(), "a");
    // The parts in brackets are friendly name, version and architecture. The friendly name keeps
    // the raw release "1.2", while the version is padded to "1.2.0".
    EXPECT_EQ(platform::getUserAgent("P", "7"), "P/7(Linux Linux 1.2; 1.2.0; a)");
}

// No fake environment is installed here, so these answers must hold on whichever Linux machine
// runs the tests.
TEST(OSDescription, BranchFactsAreThoseOfLinux) {
    EXPECT_FALSE(platform::isWindows());
    EXPECT_FALSE(platform::isOSX());
    EXPECT_TRUE(platform::isLinux());
    EXPECT_FALSE(platform::shouldUseJar());
    EXPECT_FALSE(platform::shouldUseOriginalCEF());
    EXPECT_TRUE(platform::is64Compatible());
    EXPECT_EQ(platform::getJavaExecutablePath().toUnixyPath(), "bin/java");
}

TEST(ExecutableAndApplicationDir, OptionsWinOverTheSystemAnswer) {
    platform::FakeEnvironment env;
    // The link text and its resolved form differ on purpose in the "bin/../bin" part, so the
    // checks below can tell which of the two was returned.
    env.exeLink = "/opt/b/bin/../bin/tesselon-launcher";
    env.resolved["/opt/b/bin/../bin/tesselon-launcher"] = "/opt/b/bin/tesselon-launcher";
    platform::ScopedEnvironment scope(env);

    // The value after the option is returned as given, although the fake has no resolved entry for
    // /x/y.
    EXPECT_EQ(platform::getApplicationExecutableName({"app", "--nativeExecutable", "/x/y"}).toUnixyPath(), "/x/y");
    EXPECT_EQ(env.systemLogLines.back(), "Found executable path: /x/y");
    // Option last, or written in other letter case: the system's answer.
    for (std::vector<std::string> args : {std::vector<std::string>{"app", "--nativeExecutable"},
                                          std::vector<std::string>{"app", "--NativeExecutable", "/x/y"},
                                          std::vector<std::string>{}}) {
        EXPECT_EQ(platform::getApplicationExecutableName(args).toUnixyPath(), "/opt/b/bin/tesselon-launcher");
    }
    // This line was logged by the last pass of the loop, the one with no arguments. The number at
    // the end is the length of the link text, 35 characters, and not that of the resolved path,
    // which has 28.
    EXPECT_EQ(env.systemLogLines.back(),
              "Claimed it found a path: /opt/b/bin/../bin/tesselon-launcher (/opt/b/bin/tesselon-launcher) 35");

    EXPECT_EQ(platform::getApplicationDir({"app", "--nativeStartupPath", "/b/bin"}).toUnixyPath(), "/b/bin");
    // An option without a value after it is treated as absent, so the answer is the folder of the
    // resolved executable.
    EXPECT_EQ(platform::getApplicationDir({"app", "--nativeStartupPath"}).toUnixyPath(), "/opt/b/bin");
    EXPECT_EQ(platform::getApplicationDir({}).toUnixyPath(), "/opt/b/bin");
    // The application directory ignores --nativeExecutable: it is the running program's folder.
    EXPECT_EQ(platform::getApplicationDir({"app", "--nativeExecutable", "/x/y"}).toUnixyPath(), "/opt/b/bin");
}

TEST(ExecutableAndApplicationDir, SystemAnswerFallbacks) {
    platform::FakeEnvironment env;
    platform::ScopedEnvironment scope(env);
    // Not resolvable: the link text itself.
    env.resolveUnknownToItself = false;
    env.exeLink = "/gone/bin/tesselon-launcher";
    EXPECT_EQ(platform::getApplicationExecutableName({}).toUnixyPath(), "/gone/bin/tesselon-launcher");
    // Replaced by an update while running: the file now at that place.
    env.exeLink = "/b/bin/tesselon-launcher (deleted)";
    // Linux appends " (deleted)" to the link of a running program whose file was unlinked. The
    // suffix is not part of the file name and has to be cut before the path is used.
    EXPECT_EQ(platform::getApplicationExecutableName({}).toUnixyPath(), "/b/bin/tesselon-launcher");
    // Its bundle swapped out by an update, and the swapped-out folder removed or not yet: the
    // file now at that place in the bundle.
    env.exeLink = "/opt/.b.previous/bin/tesselon-launcher (deleted)";
    // The folder name ".b.previous" loses its leading dot and its suffix and becomes "b". The "
    // (deleted)" ending has to be handled in the same call. The next step uses ".b.update" without
    // that ending.
    EXPECT_EQ(platform::getApplicationExecutableName({}).toUnixyPath(), "/opt/b/bin/tesselon-launcher");
    env.exeLink = "/opt/.b.update/bin/tesselon-launcher";
    EXPECT_EQ(platform::getApplicationExecutableName({}).toUnixyPath(), "/opt/b/bin/tesselon-launcher");
    env.exeLink = "/opt/b.previous/bin/tesselon-launcher";
    // Without the leading dot, "b.previous" is an ordinary folder name and must come back
    // unchanged.
    EXPECT_EQ(platform::getApplicationExecutableName({}).toUnixyPath(), "/opt/b.previous/bin/tesselon-launcher")
        << "only the names an update gives";
    // Does not fit 4096 bytes, or cannot be read: the empty path.
    env.exeLink = "/" + std::string(4095, 'a');
    // The link text is 1 + 4095 = 4096 characters. readlink cuts a long result without reporting
    // it, so a completely filled buffer cannot be told from a shortened path and has to count as a
    // failure.
    EXPECT_TRUE(platform::getApplicationExecutableName({}).empty());
    env.exeLink.reset();
    EXPECT_TRUE(platform::getApplicationExecutableName({}).empty());
}

TEST(NetworkAccess, OnlyUpRunningNonLoopbackInterfacesWithAnIpAddressCount) {
    // Each row that must not count breaks exactly one condition: loopback, not running, not up, no
    // address, or a family that is not IP. The row with IFF_BROADCAST shows that further flags do
    // no harm, so flags have to be tested bit by bit and not compared as a whole.
    struct Case {
        unsigned flags;
        bool hasAddress;
        int family;
        bool counts;
    } cases[] = {
        {IFF_UP | IFF_RUNNING, true, AF_INET, true},
        {IFF_UP | IFF_RUNNING | IFF_BROADCAST, true, AF_INET6, true},
        {IFF_UP | IFF_RUNNING | IFF_LOOPBACK, true, AF_INET, false},
        {IFF_UP, true, AF_INET, false},
        {IFF_RUNNING, true, AF_INET, false},
        {IFF_UP | IFF_RUNNING, false, AF_INET, false},
        {IFF_UP | IFF_RUNNING, true, AF_PACKET, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::interfaceCounts(c.flags, c.hasAddress, c.family), c.counts)
            << "flags " << c.flags << " family " << c.family;
    }
}

TEST(InstallLayout, UpdaterHandOverArguments) {
    const path exe = path::fromUnixyPath("/opt/t/bin/tesselon-launcher");
    // The bundle is two levels above the executable, the parent of its bin folder.
    const path bundle = platform::getBundlePath(exe);
    EXPECT_EQ(bundle.toUnixyPath(), "/opt/t");
    EXPECT_EQ(platform::getUpdaterPath(bundle).toUnixyPath(), "/opt/t/libexec/tesselon-updater");
    // The value "/w x" contains a space and must reach the updater as one argument, so the list
    // must not pass through a joined command line.
    const char* argv[] = {"tesselon-launcher", "--workDir", "/w x", "--repair"};
    // The three options describing the bundle come first, then the launcher's own arguments in
    // their order. argv[0], the program name, is left out.
    EXPECT_EQ(platform::updaterArguments(bundle, exe, 4, const_cast<char**>(argv)),
              (std::vector<std::string>{"--nativePath", "/opt/t", "--nativeStartupPath", "/opt/t/bin",
                                        "--nativeExecutable", "/opt/t/bin/tesselon-launcher", "--workDir", "/w x",
                                        "--repair"}));
    // A count of 1 means there is just the program name, so nothing is left to pass on, whatever
    // else the array holds.
    EXPECT_TRUE(platform::argumentsAfterFirst(1, const_cast<char**>(argv)).empty());
}

TEST(InstallLayout, TheFoldersBesideTheBundleNameItAndNothingElse) {
    const path bundle = path::fromUnixyPath("/opt/t");
    EXPECT_EQ(platform::getUpdatingBundlePath(bundle).toUnixyPath(), "/opt/.t.update");
    EXPECT_EQ(platform::getPreviousBundlePath(bundle).toUnixyPath(), "/opt/.t.previous");
    // The reverse lookup has to undo both naming functions, so a change to either name pattern
    // must be made here as well.
    EXPECT_EQ(platform::getBundleOfSwappedFolder(platform::getUpdatingBundlePath(bundle)), bundle);
    EXPECT_EQ(platform::getBundleOfSwappedFolder(platform::getPreviousBundlePath(bundle)), bundle);
    // These do not fit the pattern of a dot, a bundle name and a suffix. "/opt/t.update" has no
    // leading dot, while "/opt/..update" and "/opt/.previous" leave no bundle name between dot and
    // suffix. The answer is then the empty path.
    for (const char* other : {"/opt/t", "/opt/t.update", "/opt/..update", "/opt/.previous", "/"})
        EXPECT_TRUE(platform::getBundleOfSwappedFolder(path::fromUnixyPath(other)).empty()) << other;
}

// The private temporary folder.
class TempFolder : public ::testing::Test {
protected:
    temp_dir tmp;
    platform::FakeEnvironment env;
    // Filled by SetUp once the variables are in place. Being the last member it is destroyed
    // first, before the env it refers to.
    std::optional<platform::ScopedEnvironment> scope;

    void SetUp() override {
        // Puts the user cache folder inside tmp, so that the folders created by the code under
        // test disappear with it.
        env.variables["XDG_CACHE_HOME"] = tmp.str("cache");
        scope.emplace(env);
    }
    // Uses lstat, so a symbolic link is judged as itself and not by its target. The mask drops the
    // file type and keeps the permission bits together with setuid, setgid and sticky. If the file
    // is missing the check fails and 0 is returned, because info starts zeroed.
    static unsigned mode(const std::string& file) {
        struct stat info {};
        EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
        return info.st_mode & 07777;
    }
    // tmp / "sys" takes the place of the system's temporary folder, where a fresh folder is made
    // when no fixed candidate is usable.
    platform::TempFolderChoice choose() { return platform::choosePrivateTempFolder(tmp / "sys", "TesselonLauncher"); }
};

TEST_F(TempFolder, WithoutTmpdirTheUserCacheFolderIsCreatedPrivate) {
    platform::TempFolderChoice choice = choose();
    EXPECT_EQ(choice.folder, tmp / "cache/TesselonLauncher");
    EXPECT_TRUE(choice.notes.empty());
    EXPECT_EQ(mode(tmp.str("cache/TesselonLauncher")), 0700u);
    // The cache folder did not exist either, so the parent created along the way has to be private
    // too, not just the last folder.
    EXPECT_EQ(mode(tmp.str("cache")), 0700u);
}

TEST_F(TempFolder, TmpdirIsUsedWhenItsFolderIsPrivate) {
    // TMP is set here and TMPDIR in the next test. Either one puts the folder it names ahead of
    // the user cache folder.
    env.variables["TMP"] = tmp.str("sys");
    tmp.mkdirs("sys");
    EXPECT_EQ(choose().folder, tmp / "sys/TesselonLauncher");
    EXPECT_EQ(mode(tmp.str("sys/TesselonLauncher")), 0700u);
    // An existing private folder is used again.
    EXPECT_EQ(choose().folder, tmp / "sys/TesselonLauncher");
}

TEST_F(TempFolder, FolderPreparedByOthersIsNotUsed) {
    env.variables["TMPDIR"] = tmp.str("sys");
    // prepare builds the bad folder just before the choice is made, and reason is a piece of text
    // expected in the first note. The modes are set with chmod because, unlike the mode given to
    // mkdir, it is not reduced by the umask.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    } cases[] = {
        {"writable by others", [&] { tmp.mkdirs("sys/TesselonLauncher"); ::chmod(tmp.str("sys/TesselonLauncher").c_str(), 0777); },
         "writable by group or others"},
        {"group-writable", [&] { tmp.mkdirs("sys/TesselonLauncher"); ::chmod(tmp.str("sys/TesselonLauncher").c_str(), 0770); },
         "writable by group or others"},
        {"a link", [&] { tmp.mkdirs("sys"); tmp.mkdirs("elsewhere"); tmp.symlink("sys/TesselonLauncher", tmp.str("elsewhere")); },
         "not a directory"},
        {"a file", [&] { tmp.write("sys/TesselonLauncher", "x"); }, "not a directory"},
        {"owned by someone else", [&] { tmp.mkdirs("sys/TesselonLauncher"); env.uid = ::getuid() + 1; }, "owned by user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A user id set by one case must not carry over, or the folders of the next case would
        // seem to belong to someone else as well.
        env.uid.reset();
        // The cache folder is removed too, so each case starts with neither candidate present. The
        // single quotes keep each path one word for the shell.
        std::string cleanup = "rm -rf '" + tmp.str("sys") + "' '" + tmp.str("cache") + "'";
        ASSERT_EQ(std::system(cleanup.c_str()), 0);
        c.prepare();
        platform::TempFolderChoice choice = choose();
        ASSERT_FALSE(choice.notes.empty());
        // The first note belongs to the first candidate tried, the prepared folder under TMPDIR.
        EXPECT_NE(choice.notes.front().find(c.reason), std::string::npos) << choice.notes.front();
        EXPECT_NE(choice.folder, tmp / "sys/TesselonLauncher");
        // Only the ownership case sets uid. It is one above the real id, so folders really owned
        // by this user look foreign in both places, and the cache folder is refused as well.
        if (!env.uid) {
            EXPECT_EQ(choice.folder, tmp / "cache/TesselonLauncher");
        } else {
            // Every fixed candidate belongs to "someone else": a fresh folder of our own.
            EXPECT_EQ(choice.folder.toUnixyPath().rfind(tmp.str("sys/TesselonLauncher-"), 0), 0u)
                << choice.folder.toUnixyPath();
            EXPECT_EQ(mode(choice.folder.toUnixyPath()), 0700u);
        }
    }
}

TEST_F(TempFolder, TheFreshFolderOfAnEarlierProcessIsTakenAgain) {
    // A plain file at this place makes it impossible to create the folder below it, which leaves a
    // fresh folder in sys as the last resort.
    tmp.write("cache", "a file where the cache folder belongs");
    tmp.mkdirs("sys");
    // Folders of the same form that are not private are passed over.
    tmp.mkdirs("sys/TesselonLauncher-000000");
    ::chmod(tmp.str("sys/TesselonLauncher-000000").c_str(), 0777);
    // The link's target is private and our own, so the link can be refused only for being a link.
    // Following it would wrongly accept the folder.
    tmp.mkdirs("elsewhere");
    ::chmod(tmp.str("elsewhere").c_str(), 0700);
    tmp.symlink("sys/TesselonLauncher-000001", tmp.str("elsewhere"));

    const platform::TempFolderChoice first = choose();
    ASSERT_FALSE(first.folder.empty());
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
    // ending of the name is not fixed.
    EXPECT_EQ(first.folder.toUnixyPath().rfind(tmp.str("sys/TesselonLauncher-"), 0), 0u) << first.folder.toUnixyPath();
    EXPECT_NE(first.notes.back().find("Using the new temporary folder"), std::string::npos) << first.notes.back();
    // The updater and the relaunched instance choose after it: the same folder, no new one.
    for (int process = 0; process < 2; ++process) {
        // Each further call stands for another process. It gets nothing from the first call, so
        // the folder has to be found again on disk.
        const platform::TempFolderChoice later = choose();
        EXPECT_EQ(later.folder, first.folder);
        EXPECT_NE(later.notes.back().find("again"), std::string::npos) << later.notes.back();
    }
    std::size_t folders = 0;
    // The link is left out of the count, so 2 is the open folder ending in 000000 plus the one
    // made. A third would mean that each process leaves a new folder behind.
    for (const auto& entry : std::filesystem::directory_iterator(tmp.str("sys"))) folders += !entry.is_symlink();
    EXPECT_EQ(folders, 2u) << "the open folder and the one made";
    EXPECT_EQ(mode(first.folder.toUnixyPath()), 0700u);
}

TEST(Process, RunAndWaitReportsExitStatusAndWorkingDirectory) {
    temp_dir tmp;
    EXPECT_EQ(platform::runAndWait("/bin/sh", {"-c", "exit 3"}), 3);
    // The output file has a relative name, so finding it in tmp shows that the shell really ran
    // there.
    EXPECT_EQ(platform::runAndWait("/bin/sh", {"-c", "pwd > out.txt"}, tmp.str()), 0);
    EXPECT_EQ(tmp.read("out.txt"), tmp.str() + "\n");
    // The shell kills itself, $$ being its own process id. Death by a signal is reported the way
    // shells do it, as 128 plus the signal number, here 137.
    EXPECT_EQ(platform::runAndWait("/bin/sh", {"-c", "kill -9 $$"}), 128 + 9);
    // A program that cannot be started gives an empty optional, which keeps it apart from a
    // program that ran and returned a failure status.
    EXPECT_FALSE(platform::runAndWait(tmp.str("missing"), {}).has_value());
    EXPECT_FALSE(platform::startDetached(tmp.str("missing"), {}));
}

TEST(MessageBox, GraphicalSessionRunsTheDialogWithoutAShell) {
    temp_dir tmp;
    // A stand-in zenity that records its arguments, one per line.
    tmp.write("bin/zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/../args.txt\"\n");
    ::chmod(tmp.str("bin/zenity").c_str(), 0755);
    platform::FakeEnvironment env;
    // The search path comes from the fake environment, so a zenity installed on the machine is not
    // started. The relative entry in front has to be skipped.
    env.variables["PATH"] = "relative:" + tmp.str("bin");
    platform::ScopedEnvironment scope(env);

    ::testing::internal::CaptureStderr();
    // The quotes, "$(x)" and "<b>" would be changed or interpreted by a shell or by a dialog that
    // reads markup, so they show whether the text arrives untouched.
    platform::showMessageBox("Path '$(x)' <b>", "Title");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Title: Path '$(x)' <b>\n");
    EXPECT_FALSE(tmp.exists("args.txt")) << "no DISPLAY: no dialog";

    // A Wayland display is enough, DISPLAY stays unset.
    env.variables["WAYLAND_DISPLAY"] = "wayland-0";
    ::testing::internal::CaptureStderr();
    platform::showMessageBox("Path '$(x)' <b>", "Title");
    ::testing::internal::GetCapturedStderr();
    // The file is read right after the call, so showMessageBox has to wait until the dialog
    // program has ended. The message takes up one line, which shows that it was passed as a single
    // argument.
    EXPECT_EQ(tmp.read("args.txt"), "--warning\n--no-markup\n--title\nTitle\n--text\nPath '$(x)' <b>\n");
}

TEST(MessageBox, FindOnPathTakesOnlyExecutableFilesFromAbsoluteFolders) {
    temp_dir tmp;
    // Written without execute permission, so this file must be passed over although its folder
    // comes before b.
    tmp.write("a/kdialog", "");
    tmp.write("b/kdialog", "#!/bin/sh\n");
    ::chmod(tmp.str("b/kdialog").c_str(), 0755);
    // A directory normally has its execute bit set, so a check of permission alone would accept
    // it. The entry must also be a regular file.
    tmp.mkdirs("c/kdialog");
    // The entries are tried in the order c, empty, a, b. An empty entry traditionally means the
    // current directory and is skipped because it is not an absolute folder.
    EXPECT_EQ(platform::findOnPath("kdialog", tmp.str("c") + "::" + tmp.str("a") + ":" + tmp.str("b")),
              tmp.str("b/kdialog"));
    EXPECT_EQ(platform::findOnPath("kdialog", ""), "");
}

} // namespace
