// Settings: the command line, the folders it creates or cannot use, the Java arguments, the
// locale choice, and the reader of launcher_settings.json.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "application/utils/BootstrapConfig.h"
#include "test_support/fake_environment.h"
#include "application/utils/Settings.h"
#include "buildsettings/BuildSettings.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"
#include "test_support/bootstrap_sandbox.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

namespace platform = velmora::platform;
using velmora::filesystem::path;
using velmora::filesystem::posix_filesystem;
using velmora::test_support::failing_filesystem;
using velmora::test_support::fs_call;
using velmora::test_support::temp_dir;

namespace {

// The sandboxed start, plus "@" in arguments standing for the sandbox folder.
class SettingsTest : public velmora::test_support::bootstrap_sandbox_test {
protected:
    // Replaces "@" at the start of each argument by the sandbox folder.
    std::vector<std::string> arguments(std::vector<std::string> args) const {
        for (std::string& arg : args) {
            // Finds the first "@" wherever it stands, so "--tmpDir=@/t" is filled in just like
            // "@/t". Later ones stay, and an element without one, such as "--skipUpdate", passes
            // through unchanged.
            std::size_t at = arg.find('@');
            if (at != std::string::npos) arg.replace(at, 1, tmp.str());
        }
        return args;
    }
    // The work folder that Settings falls back to when --workDir is absent or empty.
    path appData() const { return tmp / "data/tesselon"; }

    posix_filesystem disk;
};

// One command line and the settings it must lead to. An empty string stands for a default that the
// test works out itself; the lock folder has no default, so it is optional, and nullopt means that
// it must stay unset.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;  // after the executable path; "@" is the sandbox
    std::string workDir;            // "" : the application-data folder
    std::string tmpDir;             // "" : the private default
    std::optional<std::string> lockDir;
    UpdateBehaviour behaviour;
    std::string launcherComponentDir;  // "" : <workDir>/launcher
};

// googletest calls this to show the parameter, so a failure names the case instead of dumping its
// bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// SettingsTest already brings in the googletest base class, so only the parameter interface is
// added here.
class CommandLine : public SettingsTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLine, OptionsGiveFoldersAndUpdateBehaviour) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> args = arguments(c.args);
    // The program's own path takes the first place, as in argv, and the options under test follow
    // it.
    args.insert(args.begin(), tmp.str("bundle/bin/tesselon-launcher"));
    // Settings keeps a reference to `args` and appends to it, so the vector must be a named,
    // changeable object that lives as long as `settings`.
    Settings settings(args, disk);

    // The expected text goes through the same "@" replacement as the arguments: "@/data/x" becomes
    // the folder data/x inside the sandbox on both sides.
    const path workDir = c.workDir.empty() ? appData() : path::fromUnixyPath(arguments({c.workDir})[0]);
    EXPECT_EQ(settings.workDir, workDir) << settings.workDir.toUnixyPath();
    const path tmpDir = c.tmpDir.empty() ? tmp / "cache/TesselonLauncher" : path::fromUnixyPath(arguments({c.tmpDir})[0]);
    EXPECT_EQ(settings.tmpDir, tmpDir) << settings.tmpDir.toUnixyPath();
    if (c.lockDir) {
        ASSERT_TRUE(settings.lockDir.has_value());
        EXPECT_EQ(*settings.lockDir, path::fromUnixyPath(arguments({*c.lockDir})[0]));
    } else {
        // The message is evaluated only when the check fails, which is when lockDir holds a value,
        // so the dereference is valid there.
        EXPECT_FALSE(settings.lockDir.has_value()) << settings.lockDir->toUnixyPath();
    }
    EXPECT_EQ(settings.updateBehaviour, c.behaviour);
    // The default follows the chosen work folder: with "--WORKDIR=@/w" it is "@/w/launcher", not a
    // folder below the application data.
    const path componentDir = c.launcherComponentDir.empty()
                                  ? workDir / "launcher"
                                  : path::fromUnixyPath(arguments({c.launcherComponentDir})[0]);
    EXPECT_EQ(settings.launcherComponentDir, componentDir) << settings.launcherComponentDir.toUnixyPath();
    // Depends on the work folder alone; a case that sets --launcherComponentDir must not move the
    // Java runtime.
    EXPECT_EQ(settings.javaRuntimeDir, workDir / "runtime/jre-x64");
    EXPECT_TRUE(settings.checkValidStartDirectory()) << settings.startDirectoryError;
    EXPECT_TRUE(settings.checkValidApplicationDirectory()) << settings.applicationDirectoryError;
}

// Option names match without regard to case and as prefixes, so "--tmpdirectory=" sets tmpDir and
// "--repairing" counts as repair. A value is what follows the first "=", or else the next element,
// which is still scanned as an option itself: "--lockDir --skipUpdate" sets the lock folder to
// "--skipUpdate" and also skips the update. Skip beats repair in either order. An option in last
// place without a value is ignored, so a bare --launcherComponentDir does not imply Skip. The case
// names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        CommandLineCase{"no_options", {}, "", "", std::nullopt, UpdateBehaviour::Normal, ""},
        CommandLineCase{"value_from_next_element_and_after_equals", {"--workDir", "@/data/x", "--tmpDir=@/t"},
                        "@/data/x", "@/t", std::nullopt, UpdateBehaviour::Normal, ""},
        CommandLineCase{"names_match_in_any_case_and_by_prefix", {"--WORKDIR=@/w", "--tmpdirectory=@/t"}, "@/w",
                        "@/t", std::nullopt, UpdateBehaviour::Normal, ""},
        CommandLineCase{"value_after_the_first_equals", {"--lockDir=@/a=b"}, "", "", "@/a=b",
                        UpdateBehaviour::Normal, ""},
        CommandLineCase{"empty_workdir_falls_back_to_app_data", {"--workDir="}, "", "", std::nullopt,
                        UpdateBehaviour::Normal, ""},
        CommandLineCase{"next_element_is_scanned_in_its_turn", {"--lockDir", "--skipUpdate"}, "", "",
                        "--skipUpdate", UpdateBehaviour::Skip, ""},
        CommandLineCase{"repair_alone_forces", {"--repair"}, "", "", std::nullopt, UpdateBehaviour::Force, ""},
        CommandLineCase{"longer_word_counts_as_repair", {"--repairing"}, "", "", std::nullopt,
                        UpdateBehaviour::Force, ""},
        CommandLineCase{"skip_after_repair_wins", {"--repair", "--skipUpdate"}, "", "", std::nullopt,
                        UpdateBehaviour::Skip, ""},
        CommandLineCase{"skip_before_repair_wins", {"--SkipUpdate", "--repair"}, "", "", std::nullopt,
                        UpdateBehaviour::Skip, ""},
        CommandLineCase{"component_dir_implies_skip", {"--launcherComponentDir", "@/c"}, "", "", std::nullopt,
                        UpdateBehaviour::Skip, "@/c"},
        CommandLineCase{"component_dir_last_without_value_changes_nothing", {"--repair", "--launcherComponentDir"},
                        "", "", std::nullopt, UpdateBehaviour::Force, ""},
        CommandLineCase{"workdir_last_without_value_changes_nothing", {"--workDir"}, "", "", std::nullopt,
                        UpdateBehaviour::Normal, ""},
        CommandLineCase{"lockdir_twice_the_later_wins", {"--lockDir=@/first", "--lockDir", "@/second"}, "", "",
                        "@/second", UpdateBehaviour::Normal, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, ConstructionAppendsTheVersionAndCreatesTheFolders) {
    std::vector<std::string> args{"exe", "--workDir=" + tmp.str("w")};
    Settings settings(args, disk);
    const std::string version = velmora::buildSettings().buildNumber;
    // The constructor adds two elements to the caller's own vector, the option and the build
    // number, after whatever was passed in.
    EXPECT_EQ(args, (std::vector<std::string>{"exe", "--workDir=" + tmp.str("w"), "--nativeLauncherVersion", version}));
    // Comparing addresses proves that Settings refers to the caller's vector and holds no copy;
    // the vector must therefore outlive it.
    EXPECT_EQ(&settings.args, &args);
    // The path comes from the sandboxed start and not from the first argument, which is just "exe"
    // here.
    EXPECT_EQ(settings.executablePath, tmp / "bundle/bin/tesselon-launcher");
    EXPECT_EQ(settings.applicationDir, tmp / "bundle/bin");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // Constructing Settings moves the whole process into the application folder, so relative paths
    // used after it resolve there.
    EXPECT_EQ(std::string(cwd), tmp.str("bundle/bin"));
    // The launcher folder is made inside the work folder, which did not exist before, so the
    // missing parent had to be created too.
    EXPECT_TRUE(tmp.exists("w/launcher"));
    EXPECT_TRUE(tmp.exists("cache/TesselonLauncher"));
    EXPECT_EQ(settings.launcherJarName, "launcher.jar");
    EXPECT_EQ(settings.javaMainClass, "net.tesselon.launcher.Main");
    EXPECT_EQ(settings.jreComponentName, "jre-x64");
    EXPECT_EQ(settings.msgTitle, "Tesselon Launcher");
    EXPECT_EQ(Settings::getApplicationName(), "Tesselon Launcher");
    EXPECT_EQ(Settings::getAppDataFolder(), appData());
}

TEST_F(SettingsTest, JavaArgumentsStartAtTheFirstOptionAndDropUpdateSwitches) {
    std::vector<std::string> args{"a", "b", "--foo", "--repair", "c", "--skipUpdate", "--Repair"};
    Settings settings(args, disk);
    // Everything before the first element that starts with "--" goes, here "a" and "b", while the
    // later plain "c" stays. The update switches are dropped only in their exact spelling:
    // "--Repair" stays, although the command line itself matches names in any case. The version
    // pair added by the constructor is passed on too.
    EXPECT_EQ(settings.getJavaArguments(),
              (std::vector<std::string>{"--foo", "c", "--Repair", "--nativeLauncherVersion",
                                        velmora::buildSettings().buildNumber}));
}

// What the player is told about a work folder that cannot be used: which, why, what to do.
std::string workFolderMessage(const std::string& folder, const std::string& reason) {
    // Written out in full here, so a change to the player's text must be made in this helper as
    // well; all the work folder tests compare against it.
    return "Tesselon cannot keep its files in the folder \"" + folder + "\": " + reason +
           ". Make sure that this folder belongs to you and that you can write to it, or start Tesselon with "
           "--workDir=FOLDER to use another folder.";
}

TEST_F(SettingsTest, WorkDirectoryThatCannotBeCreatedIsReported) {
    failing_filesystem fs(disk);
    // Given without a path, the failure applies to mkdir calls in general and not just to those
    // for the work folder.
    fs.fail(fs_call::mkdir, EACCES);
    std::vector<std::string> args{"exe", "--workDir", tmp.str("no/such")};
    Settings settings(args, fs);
    EXPECT_FALSE(settings.checkValidStartDirectory());
    EXPECT_EQ(settings.startDirectoryError, "Cannot start Tesselon in \"" + tmp.str("no/such") +
                                                "\": the specified path is not a valid directory. Error message: "
                                                "\"Permission denied\"");
    // The same failure gives two texts: startDirectoryError with the technical wording and this
    // one, which tells the player what to do.
    EXPECT_EQ(settings.msgWorkFolderUnusable, workFolderMessage(tmp.str("no/such"), "Permission denied"));
    // The two checks are independent: a bad work folder must not make the application folder look
    // bad.
    EXPECT_TRUE(settings.checkValidApplicationDirectory());
}

TEST_F(SettingsTest, FileInPlaceOfTheWorkDirectoryIsReported) {
    tmp.write("file", "x");
    std::vector<std::string> args{"exe", "--workDir=" + tmp.str("file")};
    // No failure is injected: the real filesystem meets a regular file where a folder is needed,
    // and ENOTDIR must come through as the reason.
    Settings settings(args, disk);
    EXPECT_EQ(settings.startDirectoryError, "Cannot start Tesselon in \"" + tmp.str("file") +
                                                "\": the specified path is not a valid directory. Error message: \"" +
                                                std::generic_category().message(ENOTDIR) + "\"");
    EXPECT_EQ(settings.msgWorkFolderUnusable,
              workFolderMessage(tmp.str("file"), std::generic_category().message(ENOTDIR)));
}

// A folder that exists but cannot be written (another user's, a read-only disk) fails the
// start as well, with the system's reason; one that can be written gives no message.
TEST_F(SettingsTest, WorkDirectoryThatCannotBeWrittenIsReportedWithTheReason) {
    tmp.mkdirs("w");
    for (const int error : {EACCES, EROFS}) {
        failing_filesystem fs(disk);
        // Limited to the work folder, so that the result cannot come from a check on some other
        // folder.
        fs.fail(fs_call::is_writable, error, tmp / "w");
        std::vector<std::string> args{"exe", "--workDir=" + tmp.str("w")};
        Settings settings(args, fs);
        const std::string reason = std::generic_category().message(error);
        EXPECT_EQ(settings.startDirectoryError, "Cannot start Tesselon in \"" + tmp.str("w") +
                                                    "\": the folder is not writable. Error message: \"" + reason +
                                                    "\"");
        EXPECT_EQ(settings.msgWorkFolderUnusable, workFolderMessage(tmp.str("w"), reason));
    }
    std::vector<std::string> args{"exe", "--workDir=" + tmp.str("w")};
    // The same folder without the injected error, which shows that the messages above came from
    // that error and not from the folder.
    Settings usable(args, disk);
    EXPECT_TRUE(usable.checkValidStartDirectory()) << usable.startDirectoryError;
    EXPECT_EQ(usable.msgWorkFolderUnusable, "");
}

// The folder's name is put in as it is: placeholders in it are not filled in again.
TEST_F(SettingsTest, WorkFolderNameIsNotReadForPlaceholders) {
    failing_filesystem fs(disk);
    fs.fail(fs_call::mkdir, EACCES);
    // If the folder were put in first and the template then searched again for the reason, the
    // "<reason>" in this name would turn into "Permission denied".
    std::vector<std::string> args{"exe", "--workDir=" + tmp.str("<reason> <game>")};
    Settings settings(args, fs);
    EXPECT_EQ(settings.msgWorkFolderUnusable, workFolderMessage(tmp.str("<reason> <game>"), "Permission denied"));
}

TEST(FillIn, ReplacesEveryPlaceholderOnceAndNeverTheInsertedText) {
    EXPECT_EQ(settings::fillIn("a <x> b <x>", "<x>", "1"), "a 1 b 1");
    // The search has to go on after the inserted text. Starting again at its beginning would find
    // "<x>" in the new "<x><x>" each time and never end.
    EXPECT_EQ(settings::fillIn("<x>", "<x>", "<x><x>"), "<x><x>");
    EXPECT_EQ(settings::fillIn("no placeholder", "<x>", "1"), "no placeholder");
    // An empty placeholder would match at every position, so the text must come back unchanged.
    EXPECT_EQ(settings::fillIn("x", "", "1"), "x");
}

TEST_F(SettingsTest, ApplicationDirectoryThatCannotBeEnteredIsReported) {
    failing_filesystem fs(disk);
    // The folder itself is fine and just entering it fails, so this covers the error of chdir
    // alone.
    fs.fail(fs_call::chdir, EACCES);
    std::vector<std::string> args{"exe"};
    Settings settings(args, fs);
    EXPECT_FALSE(settings.checkValidApplicationDirectory());
    EXPECT_EQ(settings.applicationDirectoryError, "Cannot access application directory \"" + tmp.str("bundle/bin") +
                                                      "\". Error message: Permission denied");

    // --nativeStartupPath replaces the folder of the executable as application folder. "gone" was
    // never created, so the real filesystem supplies the reason.
    std::vector<std::string> missing{"exe", "--nativeStartupPath", tmp.str("gone")};
    Settings other(missing, disk);
    EXPECT_EQ(other.applicationDirectoryError, "Cannot access application directory \"" + tmp.str("gone") +
                                                   "\". Error message: No such file or directory");
    // The counterpart of the work folder test: a missing application folder leaves the start
    // folder valid.
    EXPECT_TRUE(other.checkValidStartDirectory());
}

// For settingsFile, nullopt and "" differ: without a file its size cannot be read, while an empty
// file is read and then fails to parse. The locale is recognised by a message whose wording
// differs between the locales used.
struct LocaleCase {
    const char* name;
    std::optional<std::string> settingsFile;  // content of launcher_settings.json
    std::optional<std::string> lang;          // LANG
    std::string networkMessage;               // msgNetworkInitFailed in the chosen locale
    std::string logLine;                      // a line the choice must have logged
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.name; }

class LocaleChoice : public SettingsTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(LocaleChoice, SettingsFileThenFirstOsLanguageThenEnglish) {
    const LocaleCase& c = GetParam();
    // The file and LANG must be in place before Settings is constructed, because the constructor
    // already chooses the locale. No --workDir is given, so the file lies in the default work
    // folder.
    if (c.settingsFile) tmp.write("data/tesselon/launcher_settings.json", *c.settingsFile);
    if (c.lang) env.variables["LANG"] = *c.lang;
    std::vector<std::string> args{"exe"};
    Settings settings(args, disk);
    EXPECT_EQ(settings.msgNetworkInitFailed, c.networkMessage);
    // An empty logLine leaves the log unchecked; it does not demand silence.
    if (!c.logLine.empty()) {
        EXPECT_TRUE(logged(c.logLine)) << "no line with: " << c.logLine;
    }
}

// One message in three locales. The British and American texts differ in a single letter,
// "initialise" against "initialize", and that is enough to tell which English was chosen.
const std::string kGerman = "Die Netzwerkbibliothek konnte nicht initialisiert werden.";
const std::string kBritish = "Unable to initialise the network library.";
const std::string kAmerican = "Unable to initialize the network library.";

// A usable locale in the file beats LANG: "de-DE" gives German although LANG says en_GB. When the
// file is missing, does not parse, has an array as root or holds a number as locale, LANG decides,
// with or without ".UTF-8". With neither, American English is used. The unknown "xx-YY" is
// accepted as a choice, but no texts match it, so that is logged and the American ones serve
// instead.
INSTANTIATE_TEST_SUITE_P(
    Table, LocaleChoice,
    ::testing::Values(
        LocaleCase{"settings_file_wins", R"({"locale": "de-DE"})", "en_GB.UTF-8", kGerman, ""},
        LocaleCase{"no_settings_file_first_os_language", std::nullopt, "en_GB.UTF-8", kBritish,
                   "Failed to determine configuration file size: "},
        LocaleCase{"nothing_gives_en_us", std::nullopt, std::nullopt, kAmerican,
                   "Failed to determine configuration file size: "},
        LocaleCase{"locale_not_a_string", R"({"locale": 5})", "en_GB", kBritish, ""},
        LocaleCase{"root_not_an_object", R"(["de-DE"])", "en_GB", kBritish, ""},
        LocaleCase{"comments_are_rejected", "// x\n{\"locale\": \"de-DE\"}", "en_GB", kBritish,
                   "Failed to parse configuration file: "},
        LocaleCase{"empty_file", "", "en_GB", kBritish, "Failed to parse configuration file: "},
        LocaleCase{"unknown_locale_falls_back_to_english_texts", R"({"locale": "xx-YY"})", std::nullopt, kAmerican,
                   "No locale matching [xx-YY.json] found."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, LoadSettingsReportsEachFailingStep) {
    tmp.write("launcher_settings.json", R"({"locale": "de-DE"})");
    struct Case {
        fs_call call;
        const char* line;
    } cases[] = {
        {fs_call::file_size, "Failed to determine configuration file size: Input/output error"},
        {fs_call::open_file, "Failed to open configuration file: Input/output error"},
        {fs_call::read_file, "Failed to read configuration file: Input/output error"},
        {fs_call::close_file, "Failed to close configuration file: Input/output error"},
    };
    posix_filesystem disk;
    for (const Case& c : cases) {
        // A new wrapper for each case, so that just one call fails and the call counts start from
        // zero.
        failing_filesystem fs(disk);
        fs.fail(c.call, EIO);
        logLines.clear();
        Json::Value out;
        EXPECT_FALSE(settings::loadSettings(fs, tmp.path(), out));
        EXPECT_TRUE(logged(c.line)) << "no line: " << c.line;
        if (c.call == fs_call::read_file) {
            // A failed read must not leak the descriptor: the file was opened, so it has to be
            // closed once even though the load has already failed.
            EXPECT_EQ(fs.calls(fs_call::close_file), 1) << "the file is closed";
        }
    }
    Json::Value out;
    // The same file loads through the plain filesystem, so the failures above were due to the
    // injected errors and not to its content.
    ASSERT_TRUE(settings::loadSettings(disk, tmp.path(), out));
    EXPECT_EQ(out["locale"].asString(), "de-DE");

    // A file above the limit is unreadable and is not even opened.
    {
        temp_dir big;
        std::error_code ec;
        // Grows an empty file to one byte over the limit, the smallest size that must be refused.
        ASSERT_TRUE(disk.resize(big.write("launcher_settings.json", ""), settings::maxPreferenceFileSize + 1, ec));
        // No failure is set on this wrapper; it serves only to count calls.
        failing_filesystem counting(disk);
        logLines.clear();
        EXPECT_FALSE(settings::loadSettings(counting, big.path(), out));
        EXPECT_TRUE(logged("Failed to read configuration file: File too large"));
        // The size is compared with the limit before opening, so an oversized file costs neither a
        // descriptor nor a read.
        EXPECT_EQ(counting.calls(fs_call::open_file), 0);
    }

    // A folder with the file's name has no size to read.
    temp_dir other;
    other.mkdirs("launcher_settings.json");
    logLines.clear();
    EXPECT_FALSE(settings::loadSettings(disk, other.path(), out));
    EXPECT_TRUE(logged("Failed to determine configuration file size: Invalid argument"));
}

} // namespace

namespace {

TEST(BootstrapBuildConfig, DefaultsHaveTheirDocumentedForm) {
    const BootstrapConfig& c = BootstrapBuildConfig;
    // regex_match has to cover the whole text, so a prefix, a suffix or an empty version fails
    // without any anchors in the pattern.
    EXPECT_TRUE(std::regex_match(c.version, std::regex("[0-9]+"))) << c.version;
    // Date and time to the second, joined by "T" and ending in "Z" for UTC; a fraction or a
    // numeric offset would not match.
    EXPECT_TRUE(std::regex_match(c.buildDate, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
        << c.buildDate;
    // Exactly 40 lowercase hexadecimal digits, the full form of a SHA-1 commit hash; a shortened
    // one fails.
    EXPECT_TRUE(std::regex_match(c.gitHash, std::regex("[0-9a-f]{40}"))) << c.gitHash;
    // Requires https and a 40-digit hexadecimal folder before linux.json. The dot is escaped
    // because a bare one would match any character.
    EXPECT_TRUE(std::regex_match(c.productManifestUrl,
                                 std::regex("https://[^/]+/v1/products/launcher/[0-9a-f]{40}/linux\\.json")))
        << c.productManifestUrl;
    // Must stay equal to the class name that the construction test above expects in
    // Settings::javaMainClass.
    EXPECT_EQ(c.javaMainClass, "net.tesselon.launcher.Main");
    EXPECT_EQ(c.productId, "tesselon");
    EXPECT_EQ(c.secondProductId, "tesselon_dravosk");
}

} // namespace
