// Deciding per component: the decision table for one component, and whole decisions of a
// sandboxed start against a product manifest served over HTTPS on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/utils/BootstrapConfig.h"
#include "application/utils/LauncherConfiguration.h"
#include "application/utils/Settings.h"
#include "filesystem/posix_filesystem.h"
#include "net/NetQueue.h"
#include "test_support/bootstrap_sandbox.h"
#include "test_support/loopback_server.h"

using ferry::SelectionStrategy;
using velmora::filesystem::path;
using velmora::test_support::loopback_server;
using velmora::test_support::reply;

namespace {

ferry::Release release(const std::string& version, std::int32_t progress = 100) {
    ferry::Release r;
    r.availability.progress = progress;
    r.manifest = {std::string(40, 'a'), 10, "https://example.com/" + version + ".json"};
    r.version = {version, "2024-01-01T00:00:00Z"};
    return r;
}

// The product manifest text listing `versions` (component, version name) in that order.
std::string productManifest(const std::vector<std::pair<std::string, std::string>>& versions) {
    // The text is one character long until the first component is added, so the size check below
    // puts a comma before the second and later components but not before the first. An empty list
    // gives "{}". Names are inserted without JSON escaping, so they must not contain quotes or
    // backslashes.
    std::string text = "{";
    for (const auto& [component, version] : versions) {
        if (text.size() > 1) text += ",";
        text += "\"" + component + "\":[{\"availability\":{\"group\":0,\"progress\":100},\"manifest\":{\"sha1\":\"" +
                std::string(40, 'b') + "\",\"size\":10,\"url\":\"https://example.com/" + version +
                ".json\"},\"version\":{\"name\":\"" + version + "\",\"released\":\"2024-01-01T00:00:00Z\"}}]";
    }
    return text + "}";
}

class DecideForTest : public velmora::test_support::bootstrap_sandbox_test {};

// Each case makes one call and checks three things: the decision, whether a release was selected
// at all, and the log messages with their order.
TEST_F(DecideForTest, BehaviourAndVersionsGiveTheDecisionAndItsMessages) {
    // "core" offers v1 at progress 0 and v2 at 100, and each entry made from it must name v2.
    // "empty" is listed without releases while "missing" is not listed, since the two are logged
    // with different messages.
    const ferry::ProductManifest product{{"core", {release("v1", 0), release("v2")}}, {"empty", {}}};
    struct Case {
        std::string component;
        UpdateBehaviour behaviour;
        std::string current;
        bool decision;
        // Kept apart from the decision: a current or skipped component gets an entry although
        // nothing is to be updated, while a component without a release gets none, and then even
        // Force decides against an update.
        bool entry;
        std::vector<std::string> messages;  // in order
    };
    const std::vector<Case> cases{
        {"core", UpdateBehaviour::Normal, "v1", true, true,
         {"Deciding on update with strategy 0 and clientID 5", "We should change core from v1 to v2",
          "core update is needed."}},
        {"core", UpdateBehaviour::Normal, "v2", false, true,
         {"Version of core is current, no action is necessary.", "] Bootstrap is current"}},
        // A version file ending in a line feed never matches.
        {"core", UpdateBehaviour::Normal, "v2\n", true, true, {"core update is needed."}},
        {"core", UpdateBehaviour::Skip, "v1", false, true,
         {"core update ignored because of command line options or previous update failure."}},
        {"core", UpdateBehaviour::Force, "v2", true, true,
         {"Version of core is current, no action is necessary.", "core update forced"}},
        {"missing", UpdateBehaviour::Force, "v1", false, false,
         {"[Warning: ", "Remote manifest has no missing component.", "[Error: ",
          "We cannot update missing because the manifest is not known."}},
        {"empty", UpdateBehaviour::Force, "v1", false, false,
         {"There is no empty release to change to.", "We cannot update empty because the manifest is not known."}},
    };
    for (const Case& c : cases) {
        // Without this, a message logged by an earlier case could satisfy the search of this one.
        logLines.clear();
        // Starts as the opposite of the expected value, so a call that leaves the output untouched
        // fails the case.
        bool decision = !c.decision;
        std::optional<UpdateEntry> entry;
        // The 5 is the client number that the first case expects in the log as "clientID 5". The
        // path is only handed through to the entry's versionFile; the installed version is passed
        // separately as c.current.
        LauncherConfiguration::determineUpdateFor(product, SelectionStrategy::StableVersions, c.behaviour, 5, c.component,
                                                  c.current, decision, entry, tmp / "v");
        EXPECT_EQ(decision, c.decision) << c.component << " " << c.current;
        ASSERT_EQ(entry.has_value(), c.entry) << c.component;
        if (entry) {
            EXPECT_EQ(entry->version, "v2");
            EXPECT_EQ(entry->manifestUrl, "https://example.com/v2.json");
            EXPECT_EQ(entry->manifestSha1, std::string(40, 'a'));
            EXPECT_EQ(entry->versionFile, tmp / "v");
        }
        std::string text;
        for (const std::string& line : logLines) text += line + "\n";
        // Each search starts where the previous message was found, which enforces the order: in
        // the "missing" case, "[Error: " must come at or after the text about the missing
        // component. The position is the start of the match, not its end, so two equal messages in
        // a row would match the same place. A message that is not found leaves the position alone,
        // and the rest are still checked.
        std::size_t at = 0;
        for (const std::string& message : c.messages) {
            std::size_t found = text.find(message, at);
            EXPECT_NE(found, std::string::npos) << c.component << " " << c.current << ": " << message << "\n" << text;
            if (found != std::string::npos) at = found;
        }
    }
}

// A sandboxed start whose product manifest comes from a loopback HTTPS server.
class DecisionsTest : public velmora::test_support::bootstrap_sandbox_test {
protected:
    loopback_server server{loopback_server::https};
    velmora::filesystem::posix_filesystem disk;
    std::vector<std::string> args{"tesselon-launcher"};
    // Optional because the arguments are complete only inside a test; decide() and the loops over
    // cases build it anew with emplace.
    std::optional<Settings> settings;
    // Declared after disk and settings, which its constructor is given, so it is destroyed before
    // them at the end of a test.
    std::unique_ptr<LauncherConfiguration> configuration;
    std::string printed;  // standard output of the decisions
    const std::string manifestPath = "/v1/products/launcher/" + std::string(40, '0') + "/linux.json";

    static void SetUpTestSuite() { ASSERT_TRUE(velmora::net::initialize()); }

    // Relative to the sandbox folder, so the result fits both tmp.write() and tmp / path.
    std::string data(const std::string& relative) const { return "data/tesselon/" + relative; }
    void serve(const std::vector<std::pair<std::string, std::string>>& versions) {
        server.on(manifestPath, reply{.body = productManifest(versions)});
    }
    // Builds the settings from `extra` and decides, with `url` as the default manifest URL.
    void decide(const std::vector<std::string>& extra, std::string url = {}) {
        if (url.empty()) url = server.url(manifestPath);
        args.insert(args.end(), extra.begin(), extra.end());
        settings.emplace(args, disk);
        // The server has a certificate of its own, so the queue is given its CA file. The first
        // argument is the User-Agent that a test later looks for in the request.
        velmora::net::NetQueue queue("DecisionsTest/1", server.ca_file());
        testing::internal::CaptureStdout();
        configuration = std::make_unique<LauncherConfiguration>(queue, *settings, disk, url);
        printed = testing::internal::GetCapturedStdout();
    }
    std::string text() const {
        std::string all;
        for (const std::string& line : logLines) all += line + "\n";
        return all;
    }
    // needsUpdate() is also false when all components are current or skipped. The four empty
    // entries are what show that no release was selected.
    void expectNothingDecided() const {
        EXPECT_FALSE(configuration->needsUpdate());
        EXPECT_FALSE(configuration->bootstrapEntry || configuration->launcherEntry || configuration->javaRuntimeEntry ||
                     configuration->javaLauncherEntry);
    }
};

// The bootstrap's file holds exactly the served name, so it gets an entry but no update. The
// launcher's file holds "core-2" plus a line feed, which differs from "core-2" and therefore
// updates. The runtime is offered by the manifest but has no folder in the sandbox.
TEST_F(DecisionsTest, CurrentVersionsStayAndALineFeedInAVersionFileUpdates) {
    tmp.write(data("launcher/bootstrap.version"), "boot-2");
    tmp.write(data("launcher/.version"), "core-2\n");
    serve({{"launcher-bootstrap", "boot-2"}, {"launcher-core-v2", "core-2"}, {"jre-x64", "jre-2"}});
    decide({});

    EXPECT_EQ(printed, server.url(manifestPath) + "\n");
    EXPECT_FALSE(configuration->shouldUpdateBootstrap());
    ASSERT_TRUE(configuration->bootstrapEntry);
    EXPECT_EQ(configuration->bootstrapEntry->versionFile, tmp / data("launcher/bootstrap.version"));
    EXPECT_TRUE(configuration->shouldUpdateLauncher());
    ASSERT_TRUE(configuration->launcherEntry);
    EXPECT_EQ(configuration->launcherEntry->version, "core-2");
    EXPECT_EQ(configuration->launcherEntry->versionFile, tmp / data("launcher/.version"));
    // No runtime folder yet: the runtime is not decided, not even mentioned.
    EXPECT_FALSE(configuration->shouldUpdateJavaRuntime());
    EXPECT_FALSE(configuration->javaRuntimeEntry);
    EXPECT_EQ(text().find("jre-x64"), std::string::npos) << text();

    // No preference files: both are looked for, neither is reported as failed.
    std::size_t first = text().find("Using update preferences at path: ");
    ASSERT_NE(first, std::string::npos);
    // Searching from one past the first match finds a second line, which shows that two preference
    // files were looked for.
    EXPECT_NE(text().find("Using update preferences at path: ", first + 1), std::string::npos);
    EXPECT_EQ(text().find("Failed to read update preferences"), std::string::npos) << text();
    EXPECT_NE(text().find("Deciding on update with strategy 0 and clientID 0"), std::string::npos);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "DecisionsTest/1");
}

TEST_F(DecisionsTest, AManifestOfExactlyTheSizeLimitAndTheLongestVersionNameAreDecidedOn) {
    const std::string longest(LauncherConfiguration::maxVersionSize, 'v');
    tmp.write(data("launcher/.version"), longest);
    std::string body = productManifest({{"launcher-core-v2", longest}, {"launcher-bootstrap", "boot-2"}});
    // Makes sure that the resize below pads the text and does not cut it. Blanks after the closing
    // brace are valid JSON, so the padded body is still a manifest, now exactly as long as the
    // limit.
    ASSERT_LT(body.size(), LauncherConfiguration::maxManifestSize);
    body.resize(LauncherConfiguration::maxManifestSize, ' ');
    server.on(manifestPath, reply{.body = body});
    decide({});
    ASSERT_TRUE(configuration->launcherEntry) << text();
    // The recorded and the offered name are both maxVersionSize characters long. Reading back even
    // one character fewer would make them differ and decide an update.
    EXPECT_FALSE(configuration->shouldUpdateLauncher()) << "the recorded name reads back whole";
    // No bootstrap.version was written, so the version of the build itself is compared with
    // "boot-2".
    EXPECT_TRUE(configuration->shouldUpdateBootstrap());
}

TEST_F(DecisionsTest, SkipUpdateKeepsTheEntriesAndAComponentMissingFromTheManifestIsLeftAlone) {
    tmp.write(data("launcher/.version"), "core-1");
    // This file also creates the runtime folder, which is what makes the runtime take part in the
    // decisions. The manifest below has no jre-x64, so the lookup fails and leaves no entry.
    tmp.write(data("runtime/jre-x64/.version"), "jre-1");
    tmp.write(data("launcher_settings.json"), "{");  // unusable: reported, and the defaults stand
    // The bootstrap is offered in the build's own version, so it can be found current without a
    // version file.
    serve({{"launcher-bootstrap", BootstrapBuildConfig.version}, {"launcher-core-v2", "core-2"}});
    decide({"--skipUpdate"});

    // The closing bracket before the text and the full stop and line feed after it pin the whole
    // message. The form that goes on with "from" and a path would not match.
    const std::size_t reported = text().find("] Failed to read update preferences.\n");
    ASSERT_NE(reported, std::string::npos) << text();
    // The last line break before the message must be the very one that is followed by "[Warning:
    // ", so the prefix belongs to this line and not to an earlier one.
    EXPECT_EQ(text().rfind("\n[Warning: ", reported), text().rfind('\n', reported)) << "logged as a warning";
    EXPECT_EQ(printed, server.url(manifestPath) + "\n") << "the release channel";

    EXPECT_FALSE(configuration->needsUpdate());
    ASSERT_TRUE(configuration->launcherEntry) << "the release is still selected";
    EXPECT_EQ(configuration->launcherEntry->version, "core-2");
    EXPECT_NE(text().find("launcher-core-v2 update ignored because of command line options"), std::string::npos);
    EXPECT_NE(text().find("Version of launcher-bootstrap is current"), std::string::npos)
        << "no bootstrap.version: the build's own version counts";
    EXPECT_FALSE(configuration->javaRuntimeEntry);
    EXPECT_NE(text().find("Remote manifest has no jre-x64 component."), std::string::npos) << text();
}

// All three version files match the manifest, so without the option nothing would be updated. The
// runtime is included because its version file brings its folder into being.
TEST_F(DecisionsTest, RepairForcesCurrentComponents) {
    tmp.write(data("launcher/bootstrap.version"), "boot-2");
    tmp.write(data("launcher/.version"), "core-2");
    tmp.write(data("runtime/jre-x64/.version"), "jre-2");
    serve({{"launcher-bootstrap", "boot-2"}, {"launcher-core-v2", "core-2"}, {"jre-x64", "jre-2"}});
    decide({"--repair"});

    EXPECT_TRUE(configuration->shouldUpdateBootstrap());
    EXPECT_TRUE(configuration->shouldUpdateLauncher());
    EXPECT_TRUE(configuration->shouldUpdateJavaRuntime());
    ASSERT_TRUE(configuration->javaRuntimeEntry);
    EXPECT_EQ(configuration->javaRuntimeEntry->versionFile, tmp / data("runtime/jre-x64/.version"));
    for (const char* forced : {"launcher-bootstrap update forced", "launcher-core-v2 update forced", "jre-x64 update forced"})
        EXPECT_NE(text().find(forced), std::string::npos) << forced;
}

TEST_F(DecisionsTest, ProfilesWithoutSettingsAreDiscardedAndAnotherChannelIsDerivedAndPrinted) {
    // There is a profiles file without settings in it, and its token would give a client number
    // other than 0. The 0 expected below shows that nothing from this file was kept, while the
    // channel from the settings file still counts.
    tmp.write(data("launcher_profiles.json"), R"({"clientToken":"0a0b"})");
    tmp.write(data("launcher_settings.json"), R"({"channel":"beta"})");
    const std::string derived = ferry::getManifestUrlForChannel("launcher", server.url(manifestPath), "beta");
    // Cuts the scheme, host and port off the derived URL, since the server registers replies by
    // path. Only the derived path gets a reply, so a request for the default manifest could not
    // lead to a decision.
    const std::string derivedPath = derived.substr(server.url("").size());
    server.on(derivedPath, reply{.body = productManifest({{"launcher-core-v2", "core-9"}})});
    decide({});

    EXPECT_EQ(printed, derived + "\n");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, derivedPath);
    EXPECT_NE(text().find("Failed to read update preferences from "), std::string::npos);
    // The token's client number was dropped with the profiles file; the settings file has none.
    EXPECT_NE(text().find("Deciding on update with strategy 0 and clientID 0"), std::string::npos) << text();
    // No launcher version is recorded in this sandbox, so the offered "core-9" is an update.
    EXPECT_TRUE(configuration->shouldUpdateLauncher());
}

// Five ways to fail, each with the same outcome: no update, no entry and one of two messages.
// "Could not get" stands for a manifest that did not arrive, "was not valid" for one that arrived
// and was refused. The 404 carries a usable manifest as its body, so only the status can be the
// reason to turn it down.
TEST_F(DecisionsTest, ManifestThatCannotBeHadDecidesNothing) {
    tmp.write(data("launcher/.version"), "core-1");
    struct Case {
        const char* name;
        std::optional<reply> answer;  // none: nothing listens
        const char* message;
    };
    const std::vector<Case> cases{
        {"404", reply{.status = 404, .body = productManifest({{"launcher-core-v2", "core-2"}})},
         "Could not get manifest from ferry backend."},
        {"not a manifest", reply{.body = R"({"launcher-core-v2": 5})"},
         "Launcher manifest was not valid while checking for updates."},
        {"refused", std::nullopt, "Could not get manifest from ferry backend."},
        // A manifest with trailing blanks would parse: only the size limit refuses it.
        {"beyond the size limit",
         reply{.body = productManifest({{"launcher-core-v2", "core-2"}}) +
                       std::string(LauncherConfiguration::maxManifestSize, ' ')},
         "Could not get manifest from ferry backend."},
        // Recorded, it would read back cut and be decided on at every start.
        {"a version name longer than a version file holds",
         reply{.body = productManifest({{"launcher-core-v2", std::string(LauncherConfiguration::maxVersionSize + 1, 'v')}})},
         "Launcher manifest was not valid while checking for updates."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        args = {"tesselon-launcher"};
        // Each case gets a new server, so stopping one or changing its reply does not affect the
        // next. The URL is taken while the server still runs; after stop() it points to a port
        // where this server no longer answers.
        loopback_server one(loopback_server::https);
        std::string url = one.url(manifestPath);
        if (c.answer) one.on(manifestPath, *c.answer);
        else one.stop();
        settings.emplace(args, disk);
        {
            // The CA file has to come from this case's server, not from the fixture's. The block
            // ends the queue before the results are checked.
            velmora::net::NetQueue queue("DecisionsTest/1", one.ca_file());
            configuration = std::make_unique<LauncherConfiguration>(queue, *settings, disk, url);
        }
        expectNothingDecided();
        EXPECT_NE(text().find(c.message), std::string::npos) << text();
    }

    // A core that then cannot start invalidates both versions; a folder that is gone is reported.
    tmp.write(data("runtime/jre-x64/.version"), "jre-1");
    // The configuration is the one left by the last case, which selected no release. Both files go
    // all the same, so the removal does not depend on entries.
    configuration->invalidateVersions();
    EXPECT_FALSE(tmp.exists(data("launcher/.version")));
    EXPECT_FALSE(tmp.exists(data("runtime/jre-x64/.version")));
    // rmdir() removes only empty folders, so its success also shows that nothing but the version
    // file was in there.
    ASSERT_EQ(::rmdir(tmp.str(data("runtime/jre-x64")).c_str()), 0);
    logLines.clear();
    configuration->invalidateVersions();
    EXPECT_NE(text().find("Couldn't find absolute path to jre component: No such file or directory"), std::string::npos)
        << text();
    EXPECT_EQ(text().find("launcher component"), std::string::npos) << "a version already gone is no failure";
}

// A server that trickles, stalls or redirects for ever holds the start only until the
// request's deadline (here 300 ms instead of the production 20 s); the start then goes on
// as when the manifest cannot be had.
TEST_F(DecisionsTest, ASlowOrEndlessManifestIsGivenUpOnAtItsDeadline) {
    tmp.write(data("launcher/.version"), "core-1");
    std::string manifest = productManifest({{"launcher-core-v2", "core-2"}});
    // Pads the manifest to 1500 bytes: 300 bytes of text would get 1200 blanks. The min() keeps
    // the unsigned subtraction from wrapping round if the text is already longer, in which case
    // nothing is added.
    manifest += std::string(1500 - std::min<std::size_t>(manifest.size(), 1500), ' ');
    struct Case {
        const char* name;
        reply answer;
    };
    // Trickle and stall carry a manifest that would decide an update if it were waited for, so an
    // empty result means that the request was given up. The redirect points back to its own path
    // and never reaches a manifest.
    const std::vector<Case> cases{
        // 100 bytes a second: the whole would arrive after 15 s, and would decide an update.
        {"trickle", reply{.body = manifest, .piece_size = 10, .piece_delay = std::chrono::milliseconds(100)}},
        {"stall", reply{.body = manifest, .delay = std::chrono::seconds(60)}},
        {"redirect loop", reply{.status = 302, .headers = {{"Location", manifestPath}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logLines.clear();
        args = {"tesselon-launcher"};
        loopback_server one(loopback_server::https);
        one.on(manifestPath, c.answer);
        settings.emplace(args, disk);
        {
            velmora::net::NetQueue queue("DecisionsTest/1", one.ca_file());
            // The constructor prints the manifest URL. It is captured only to keep it out of the
            // test output, and the text is dropped.
            testing::internal::CaptureStdout();
            // The last argument is the request's deadline in milliseconds. It is far below the 15
            // s of the trickle and the 60 s of the stall, so neither can finish in time.
            configuration = std::make_unique<LauncherConfiguration>(queue, *settings, disk, one.url(manifestPath), 300);
            testing::internal::GetCapturedStdout();
        }
        expectNothingDecided();
        EXPECT_NE(text().find("Could not get manifest from ferry backend."), std::string::npos) << text();
        // The first request plus ten redirects make 11. This is an upper bound because the
        // deadline may end the loop sooner.
        EXPECT_LE(one.requests().size(), 11u) << "at most ten redirects are followed";
    }
}

} // namespace
