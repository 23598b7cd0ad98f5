// Command-line manners of the programs we ship: "--help" and "--version" print to standard
// output, exit 0 and do nothing else (no log, no folder, no lock file, no network); an
// unknown option of a tool is a short error and exit status 2. Each program runs as a child
// process in an empty sandbox, which must still be empty afterwards.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "buildsettings/BuildSettings.h"
#include "test_support/installed_bootstrap.h"
#include "test_support/temp_dir.h"

namespace {

using velmora::test_support::temp_dir;

struct CliCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string outStart;  // what standard output begins with; ending in a line feed: all of it
    std::string errStart;  // what standard error begins with ("" for nothing at all)
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// The entries of a folder, "." and ".." aside.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::string versionLine(const std::string& program) {
    const velmora::BuildSettings& build = velmora::buildSettings();
    return program + " build " + build.buildNumber + " (revision " + build.gitHash + ", built " + build.buildDate +
           ")\n";
}

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, AnswersAndDoesNothingElse) {
    const CliCase& c = GetParam();
    temp_dir tmp;
    tmp.mkdirs("home");
    tmp.mkdirs("run");
    const velmora::test_support::process_result r = velmora::test_support::run_process(
        c.program, c.args, velmora::test_support::sandbox_environment(tmp.str("home")), tmp.str("run"));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.outStart.empty() || c.outStart.back() == '\n')
        EXPECT_EQ(r.out, c.outStart);  // a whole line is all there is
    else
        EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart) << r.out;
    if (c.errStart.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
    EXPECT_EQ(entriesOf(tmp.str("home")), std::vector<std::string>{}) << "nothing is made in the player's folders";
    EXPECT_EQ(entriesOf(tmp.str("run")).size(), 2u) << "nothing but the test's stdout.txt and stderr.txt";
}

// tesselon-publish answers "--help" and refuses unknown options; its "--version" and
// "help <command>" are not in this table yet.
INSTANTIATE_TEST_SUITE_P(
    Table, Cli,
    ::testing::Values(
        CliCase{"launcher_help", VELMORA_LAUNCHER, {"--help"}, 0, "Usage: tesselon-launcher [OPTION]...", ""},
        CliCase{"launcher_version", VELMORA_LAUNCHER, {"--version"}, 0, versionLine("tesselon-launcher"), ""},
        CliCase{"updater_help", VELMORA_UPDATER, {"--help"}, 0, "Usage: tesselon-updater --nativePath BUNDLE", ""},
        CliCase{"updater_version", VELMORA_UPDATER, {"--version"}, 0, versionLine("tesselon-updater"), ""},
        CliCase{"logseal_help", VELMORA_LOGSEAL, {"--help"}, 0, "usage: logseal keygen", ""},
        CliCase{"logseal_version", VELMORA_LOGSEAL, {"--version"}, 0, versionLine("logseal"), ""},
        CliCase{"logseal_unknown_option", VELMORA_LOGSEAL, {"--bogus"}, 2, "", "logseal: unknown option --bogus\n"},
        CliCase{"publish_help", VELMORA_PUBLISH, {"--help"}, 0, "Usage: tesselon-publish COMMAND", ""},
        CliCase{"publish_unknown_option", VELMORA_PUBLISH, {"--bogus"}, 2, "",
                "tesselon-publish: unknown option --bogus\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The launcher's usage names every option it reads, and its exit statuses.
TEST(CliText, LauncherUsageNamesEveryOption) {
    temp_dir tmp;
    tmp.mkdirs("home");
    const velmora::test_support::process_result r = velmora::test_support::run_process(
        VELMORA_LAUNCHER, {"--help"}, velmora::test_support::sandbox_environment(tmp.str("home")), tmp.str());
    for (const char* option : {"--workDir=FOLDER", "--tmpDir=FOLDER", "--lockDir=FOLDER", "--skipUpdate", "--repair",
                               "--launcherComponentDir=FOLDER", "--launcherui", "--help", "--version", "Exit status"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing from\n" << r.out;
}

} // namespace
