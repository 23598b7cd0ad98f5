// The preference files, the component version files and their removal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "application/utils/LauncherConfiguration.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

using ferry::SelectionStrategy;
using velmora::filesystem::path;
using velmora::test_support::fs_call;

namespace {

// Fixture for the readers of launcher preferences and version files. Each test works on real files
// in its own temporary folder through a real filesystem, while every log line lands in `lines`, so
// a test can check the returned value, the output parameters and the log together.
class PreferencesTest : public ::testing::Test {
protected:
    velmora::test_support::temp_dir tmp;
    velmora::filesystem::posix_filesystem disk;
    std::vector<std::string> lines;

    void SetUp() override {
        // The handler keeps a pointer to this fixture, so it must not be called after the fixture
        // is gone. The line arrives as a view that owns nothing, hence the copy into a string.
        logging::setLogHandler([this](std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override { logging::testhooks::restart(); }
    // Each line gets a newline appended, so an empty result means that nothing was logged, not
    // even an empty line.
    std::string log() const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
};

// Bundles the return value with the three output parameters, so that one comparison also covers
// outputs which a failed read has already changed or has left alone.
struct Outcome {
    PreferencesRead read;
    SelectionStrategy strategy;
    std::uint32_t clientNumber;
    std::string channel;
};
bool operator==(const Outcome& a, const Outcome& b) {
    return a.read == b.read && a.strategy == b.strategy && a.clientNumber == b.clientNumber && a.channel == b.channel;
}
// googletest finds this operator through the namespace of Outcome and uses it to show both sides
// of a failed comparison; the enums appear as their numbers.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{read " << static_cast<int>(o.read) << ", strategy " << static_cast<int>(o.strategy) << ", client "
              << o.clientNumber << ", channel \"" << o.channel << "\"}";
}

constexpr auto Stable = SelectionStrategy::StableVersions;
constexpr auto Snapshots = SelectionStrategy::Snapshots;
constexpr auto Experiment = SelectionStrategy::ControlledExperiment;
constexpr auto Ok = PreferencesRead::ReadOk;
constexpr auto Failed = PreferencesRead::ReadFailed;
// Expected whenever no client number can be had, for the settings file too, although its key is
// deviceId.
constexpr const char* kNoToken = "Failed to get clientToken from configuration";

TEST_F(PreferencesTest, ValuesReadFromEitherFile) {
    // `profiles` picks the format: true reads a hexadecimal clientToken and settings.channel,
    // false reads a numeric deviceId and a top-level channel.
    struct Case {
        const char* name;
        bool profiles;
        std::string content;  // "-" for no file
        Outcome expected;     // starting from {Snapshots, 99, "start"}
        std::string logged;   // a text some log line holds, or ""
    };
    // An odd last digit is ignored: "0a0b0" gives 1 just as "0a0b" does, and a lone "f" gives 0,
    // which still counts as a client number. Of deviceId only the low 32 bits stay: 4294967297 is
    // 2^32 + 1 and gives 1. Without updateStrategy, a client number means Experiment and none
    // means Stable. A read can fail halfway: without a channel, strategy and number are already
    // set while the channel keeps "start"; a syntax error changes nothing.
    const std::vector<Case> cases{
        {"no file", true, "-", {PreferencesRead::FileAbsent, Snapshots, 99, "start"}, ""},
        {"token pairs", true, R"({"clientToken":"0a0b","settings":{"channel":"beta"}})", {Ok, Experiment, 1, "beta"}, ""},
        {"odd last digit", true, R"({"clientToken":"0a0b0","updateStrategy":"snapshots","settings":{"channel":"x"}})",
         {Ok, Snapshots, 1, "x"}, ""},
        {"one digit", true, R"({"clientToken":"f","settings":{"channel":"x"}})", {Ok, Experiment, 0, "x"}, ""},
        {"empty token", true, R"({"clientToken":"","settings":{"channel":"release"}})", {Ok, Stable, 99, "release"},
         kNoToken},
        {"no settings", true, R"({"clientToken":"0a0b"})", {Failed, Experiment, 1, "start"}, ""},
        {"channel not text", true, R"({"settings":{"channel":5}})", {Failed, Stable, 99, "start"}, kNoToken},
        {"syntax", true, "{", {Failed, Snapshots, 99, "start"}, "Failed to parse configuration file: "},
        {"root array", true, "[1]", {Failed, Snapshots, 99, "start"}, "Failed to parse configuration file (LogicError): "},
        {"device above 2^32", false, R"({"deviceId":4294967297,"channel":"beta"})", {Ok, Experiment, 1, "beta"}, ""},
        {"experiment without device", false, R"({"updateStrategy":"controlled_experiment","channel":"release"})",
         {Ok, Stable, 99, "release"}, kNoToken},
        {"stable with device", false, R"({"deviceId":7,"updateStrategy":"stable_versions","channel":"c"})",
         {Ok, Stable, 7, "c"}, ""},
        {"null device", false, R"({"deviceId":null,"channel":"c"})", {Ok, Stable, 99, "c"}, kNoToken},
        {"device not a number", false, R"({"deviceId":"abc","channel":"c"})", {Failed, Snapshots, 99, "start"},
         "Failed to parse configuration file (LogicError): "},
        {"no channel", false, R"({"deviceId":3})", {Failed, Experiment, 3, "start"}, ""},
    };
    for (const Case& c : cases) {
        lines.clear();
        const path file = tmp / (std::string(c.name) + ".json");
        if (c.content != "-") tmp.write(std::string(c.name) + ".json", c.content);
        // No input contains 99 or "start", so finding them afterwards proves that the reader did
        // not write those outputs.
        Outcome got{Failed, Snapshots, 99, "start"};
        got.read = LauncherConfiguration::readUpdatePreferences(disk, file, c.profiles, got.strategy, got.clientNumber,
                                                                got.channel);
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.logged.empty()) {
            // Strict on purpose: a case without an expected text fails on any log line, while the
            // other branch accepts further lines beside the expected one.
            EXPECT_EQ(log(), "") << c.name;
        } else {
            EXPECT_NE(log().find(c.logged), std::string::npos) << c.name << "\n" << log();
        }
    }
}

TEST_F(PreferencesTest, UnreadableFilesFailAndOnlyTheSettingsFileSaysWhy) {
    tmp.mkdirs("folder.json");
    const path big = tmp / "big.json";
    int fd = ::open(big.toUnixyPath().c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // One byte over the limit is the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, LauncherConfiguration::maxPreferencesSize + 1), 0) << "sparse: costs no disk";
    ::close(fd);
    tmp.write("ok.json", R"({"deviceId":1,"channel":"c"})");

    // One wrapper for each failing call, so that every case breaks a single step and the rest
    // still reaches the real file.
    velmora::test_support::failing_filesystem failOpen(disk), failRead(disk), failClose(disk), failExists(disk);
    failOpen.fail(fs_call::open_file, EACCES);
    failRead.fail(fs_call::read_file, EIO);
    failClose.fail(fs_call::close_file, EIO);
    // When the existence check itself fails, the result must be ReadFailed and not FileAbsent,
    // since nobody knows whether the file is there.
    failExists.fail(fs_call::exists, EACCES);
    struct Case {
        // A reference, so `disk` and the wrappers must outlive the table.
        const velmora::filesystem::base_filesystem& fs;
        path file;
        PreferencesRead read;
        std::string settingsLine;  // logged for launcher_settings.json; nothing for profiles unless `both`
        bool both;
    };
    // For the profiles file, failures to get the size or to open stay silent; a file that is too
    // large, a failed read and a failed close are logged for both files.
    const std::vector<Case> cases{
        {disk, tmp / "folder.json", Failed, "Failed to determine configuration file size: Invalid argument", false},
        {disk, big, Failed, "Failed to read configuration file: File too large", true},
        {failOpen, tmp / "ok.json", Failed, "Failed to open configuration file: Permission denied", false},
        {failRead, tmp / "ok.json", Failed, "Failed to read configuration file: Input/output error", true},
        // A file read whole is used even when closing it fails.
        {failClose, tmp / "ok.json", Ok, "Failed to close configuration file: Input/output error", true},
        {failExists, tmp / "ok.json", Failed, "", false},
    };
    for (const Case& c : cases) {
        for (bool profiles : {false, true}) {
            lines.clear();
            SelectionStrategy strategy = Snapshots;
            std::uint32_t number = 0;
            std::string channel;
            PreferencesRead read =
                LauncherConfiguration::readUpdatePreferences(c.fs, c.file, profiles, strategy, number, channel);
            // The profiles file of "ok.json" has no "settings": it never reads as ReadOk.
            EXPECT_EQ(read, profiles ? Failed : c.read) << c.file << " " << profiles;
            const bool expectLine = !c.settingsLine.empty() && (!profiles || c.both);
            // Searching for an empty text succeeds at position 0, so the emptiness test keeps a
            // case without a line from counting as a match.
            EXPECT_EQ(log().find(c.settingsLine) != std::string::npos && !c.settingsLine.empty(), expectLine)
                << c.file << " profiles=" << profiles << "\n" << log();
            if (expectLine) {
                EXPECT_NE(log().find("[Error: "), std::string::npos) << "logged as an error";
            }
        }
    }
}

TEST_F(PreferencesTest, VersionFileIsReadWholeUpTo128BytesOrLeftAlone) {
    tmp.write("plain", "core-2");
    tmp.write("newline", "core-2\n");
    tmp.write("empty", "");
    tmp.write("long", std::string(200, 'v'));
    struct Case {
        const char* name;
        std::string version;
    };
    // The reader trims nothing, so "core-2\n" keeps its newline, and 200 bytes are cut to 128. An
    // empty file sets the version to "", whereas a missing one leaves the caller's "unknown".
    for (const Case& c : std::vector<Case>{{"plain", "core-2"}, {"newline", "core-2\n"}, {"empty", ""},
                                           {"long", std::string(128, 'v')}, {"missing", "unknown"}}) {
        std::string version = "unknown";
        LauncherConfiguration::readComponentVersionFile(disk, tmp / c.name, version);
        EXPECT_EQ(version, c.version) << c.name;
    }
    // The log is not cleared between the cases; these texts come from "missing", the one file that
    // cannot be opened.
    EXPECT_NE(log().find("Error opening: "), std::string::npos);
    EXPECT_NE(log().find(", Error message: No such file or directory"), std::string::npos) << log();

    velmora::test_support::failing_filesystem failRead(disk);
    failRead.fail(fs_call::read_file, EIO);
    std::string version = "unknown";
    // "plain" exists and opens, so here the read alone fails, and the caller's value must survive
    // that as well.
    LauncherConfiguration::readComponentVersionFile(failRead, tmp / "plain", version);
    EXPECT_EQ(version, "unknown");
    EXPECT_NE(log().find("Error reading component version from: "), std::string::npos) << log();
}

} // namespace
