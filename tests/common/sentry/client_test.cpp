// The report model and the client: texts, scrubbing, culprit and message, breadcrumbs,
// tags, event ids, the event JSON, the statements and parse-error reports.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <regex>
#include <set>
#include <thread>

#include "logging/LogTesting.h"
#include "sentry/SentryAPI.h"
#include "sentry_test_support.h"
#include "utils/PathSanitizer.h"

using sentry::SentryClient;
using sentry::details::Category;
using sentry::details::Severity;
using sentry_test::Recorder;
using sentry_test::recordingFactory;
using sentry_test::ScopedInstance;

namespace {

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors << "\n" << text;
    return value;
}

// A live client (valid configuration, recording transport) with the log collected.
class ClientTest : public ::testing::Test {
protected:
    // Must be declared before client: members are initialised in this order, and the client's
    // factory takes the recorder.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    SentryClient client{"launcher-bootstrap@7", "reports.example.com", "42", "0123456789abcdef0123456789abcdef",
                        recordingFactory(recorder)};
    std::vector<std::string> logLines;

    void SetUp() override {
        // The handler captures this fixture, so it must not be called after the fixture is
        // destroyed; TearDown, which restarts the logging, runs before that.
        logging::setLogHandler([this](std::string_view line) { logLines.emplace_back(line); });
    }
    void TearDown() override { logging::testhooks::restart(); }

    // Works on a snapshot, so the result is a copy that later breadcrumbs do not change. If there
    // is no "values" key yet, the result is an empty list instead of an exception.
    std::vector<sentry::details::SentryBreadCrumb> crumbs() const {
        auto event = client.eventSnapshot();
        auto found = event.breadcrumbs.find("values");
        return found == event.breadcrumbs.end() ? std::vector<sentry::details::SentryBreadCrumb>{} : found->second;
    }
};

TEST(SentryModelTest, SeverityAndCategoryTexts) {
    const std::vector<std::string> severities{"debug", "info", "warning", "error", "fatal"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sentry::details::severityToString(Severity(i)), severities[i]);
    EXPECT_EQ(sentry::details::severityToString(Severity(5)), "unknown");
    EXPECT_EQ(sentry::details::severityToString(Severity(-1)), "unknown");

    // Listed by enumerator number, 0 to 17. A new category needs its text here at the same
    // position, and the two 18s below raised with it.
    const std::vector<std::string> categories{"startup", "shutdown", "auth",   "messaging", "game",   "network",
                                              "analytics", "product", "skins", "thread", "modeldata", "config",
                                              "orvanet", "test", "update", "file", "parsing", "tesselonservices"};
    for (int i = 0; i < 18; ++i) EXPECT_EQ(sentry::details::categoryToString(Category(i)), categories[i]) << i;
    EXPECT_EQ(sentry::details::categoryToString(Category(18)), "unknown");
}

TEST(SentryModelTest, ConfigurationNeedsEverySetting) {
    sentry::details::Configuration full("https", "reports.example.com", "42", "key");
    EXPECT_TRUE(full.isValid);
    EXPECT_EQ(full.baseUrl, "https://reports.example.com");
    EXPECT_EQ(full.storeUrl, "https://reports.example.com/api/42/store/");
    EXPECT_FALSE(sentry::details::Configuration("", "h", "1", "k").isValid);
    EXPECT_FALSE(sentry::details::Configuration("https", "", "1", "k").isValid);
    EXPECT_FALSE(sentry::details::Configuration("https", "h", "", "k").isValid);
    EXPECT_FALSE(sentry::details::Configuration("https", "h", "1", "").isValid);
}

TEST(SentryModelTest, ReplaceAllNeverRescansItsReplacements) {
    struct Case {
        std::string text, from, to, expected;
    };
    // "aaaa" becomes "aa": two pairs are replaced and the resulting pair is not replaced again.
    // Turning "b" into "bb" would never end if replacements were searched, and an empty search
    // text leaves the input alone.
    const std::vector<Case> cases{
        {"a/b/a/b", "a/b", "...", ".../..."},
        {"aaaa", "aa", "a", "aa"},
        {"abc", "b", "bb", "abbc"},
        {"xyz", "", "...", "xyz"},
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sentry::replaceAll(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(SentryModelTest, CulpritAndMessageFromThePrefix) {
    struct Case {
        std::string text, culprit, message;
    };
    // The culprit runs from the last ": " before the first "]" up to that bracket. The message is
    // the culprit, a space and whatever follows the character after the bracket, so "[: ]ab" skips
    // the "a" and gives " b". One literal is split before "ab" because a and b are hex digits and
    // would otherwise extend the escape.
    const std::vector<Case> cases{
        {"[Error: 2020-05-01 08:00:00.000000: Foo(12)] it broke", "Foo(12)", "Foo(12) it broke"},
        // A statement's own prefix, and a log prefix behind it.
        {"[Error: main.cpp(7)] [Error: 2020-05-01 08:00:00.000000: main.cpp(7)] x", "main.cpp(7)",
         "main.cpp(7) [Error: 2020-05-01 08:00:00.000000: main.cpp(7)] x"},
        {"no bracket here", "", "no bracket here"},
        // Only one character after the "]": the text stays as it is.
        {"[Error: File.cpp(12)] ", "File.cpp(12)", "[Error: File.cpp(12)] "},
        {"key: value]", "value", "key: value]"},
        {"[: ]ab", "", " b"},
        {"]: x", "", "  x"},
        // The character after the "]" is skipped whole: "é" (2 bytes), "€" (3), then "😀" (4).
        {"[Error: Foo(12)]\xC3\xA9t\xC3\xA9", "Foo(12)", "Foo(12) t\xC3\xA9"},
        {"[Error: Foo(12)]\xE2\x82\xAC" "ab", "Foo(12)", "Foo(12) ab"},
        {"[Error: Foo(12)]\xF0\x9F\x98\x80!", "Foo(12)", "Foo(12) !"},
        // Only one character, of three bytes, after the "]": the text stays as it is.
        {"[Error: Foo(12)]\xE2\x82\xAC", "Foo(12)", "[Error: Foo(12)]\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        const std::string culprit = sentry::details::culpritOf(c.text);
        EXPECT_EQ(culprit, c.culprit) << c.text;
        EXPECT_EQ(sentry::details::messageOf(c.text, culprit), c.message) << c.text;
    }
    EXPECT_EQ(sentry::details::messageOf("", "Foo(1)"), "Foo(1)");
}

TEST(SentryModelTest, EventIdsAreVersion4HexAndDistinct) {
    const std::regex form("[0-9a-f]{32}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = sentry::generateId();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        // Without dashes, index 12 of a UUID is its version digit, and version 4 means random.
        EXPECT_EQ(id[12], '4') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST_F(ClientTest, ScrubsPathsInBothFormsAndIgnoresShortTexts) {
    EXPECT_EQ(client.blacklist("C:\\Users\\Ann"), "C:\\Users\\Ann");
    // One path gives two entries, as written and with every backslash doubled, the form it takes
    // inside quoted or JSON text.
    EXPECT_EQ(client.blacklistSnapshot(), (std::vector<std::string>{"C:\\Users\\Ann", "C:\\\\Users\\\\Ann"}));
    client.blacklist("abc");
    client.blacklist("/home/ann/x");
    client.blacklist("/home/ann/x");
    // The three calls add one entry: "abc" is too short, the path has no backslash so its two
    // forms are the same, and its repetition is ignored.
    EXPECT_EQ(client.blacklistSnapshot().size(), 3u);

    EXPECT_EQ(client.filter("in C:\\Users\\Ann\\x and \"C:\\\\Users\\\\Ann\\\\y\" abc /home/ann/x/z"),
              "in ...\\x and \"...\\\\y\" abc .../z");
}

TEST_F(ClientTest, ScrubsAndSendsTheSameValidUtf8Text) {
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        const char* name;
        std::string registered, text, sent;
    };
    // In the first case "<" is 0x3C, the low six bits of 0xBC, so a decoder that did not check
    // continuation bytes would read 0xC3 0x3C as "ü" and restore the registered name after
    // scrubbing had missed it. The stray byte has to become U+FFFD instead.
    const std::vector<Case> cases{
        // A stray lead byte before "<" is not the "ü" of the registered folder: the writer
        // must not make it one.
        {"stray byte next to a registered folder", "/home/j\xC3\xB6rg.m\xC3\xBCller",
         "in /home/j\xC3\xB6rg.m\xC3<ller/f", "in /home/j\xC3\xB6rg.m" + replacement + "<ller/f"},
        // A folder name that is not UTF-8 (Latin-1) is still found in the text it is part of.
        {"registered folder that is not UTF-8", "/home/j\xF6rg", "in /home/j\xF6rg/f", "in .../f"},
        {"cut-off sequence at the end", "/home/ann", "/home/ann/\xE2\x82", ".../" + replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case keeps one case's registered folder and breadcrumbs out of the
        // next; the recorder is shared, so only its last event is read.
        SentryClient fresh("r", "reports.example.com", "42", "key", recordingFactory(recorder));
        fresh.blacklist(c.registered);
        sentry::details::SentryBreadCrumb crumb("info", "file", "default");
        crumb.message = c.text;
        fresh.addBreadCrumb(std::move(crumb));
        fresh.captureMessage(Severity::Error, c.text);
        const Json::Value event = parse(recorder->sent().back());
        EXPECT_EQ(event["message"].asString(), c.sent);
        EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"].asString(), c.sent);
        EXPECT_EQ(fresh.filter(c.text), c.sent);
    }
    // Tags are not scrubbed, but they too are sent as they are kept.
    client.addTag("platform", "Debian \xC3<x>");
    client.captureMessage(Severity::Error, "t");
    EXPECT_EQ(parse(recorder->sent().back())["tags"][0][1].asString(), "Debian " + replacement + "<x>");
}

TEST_F(ClientTest, KeepsTheLatest300BreadcrumbsScrubbed) {
    client.blacklist("/home/ann");
    // Adds 301 breadcrumbs, numbered 0 to 300, one more than is kept, so number 0 drops out and
    // number 1 becomes the oldest.
    for (int i = 0; i <= 300; ++i) {
        sentry::details::SentryBreadCrumb crumb("info", "file", "default");
        crumb.message = "/home/ann/" + std::to_string(i);
        client.addBreadCrumb(std::move(crumb));
    }
    const auto kept = crumbs();
    ASSERT_EQ(kept.size(), 300u);
    EXPECT_EQ(kept.front().message, ".../1");
    EXPECT_EQ(kept.back().message, ".../300");
}

TEST_F(ClientTest, TagsNeedNameAndValue) {
    client.addTag("platform", "");
    client.addTag("", "x");
    client.addTag("a", "1");
    client.addTag("a", "2");
    // A tag with an empty name or value is dropped, but a repeated name is not merged: both values
    // stay, in the order they were added.
    EXPECT_EQ(client.eventSnapshot().tags, (std::vector<std::vector<std::string>>{{"a", "1"}, {"a", "2"}}));
}

TEST_F(ClientTest, EventJsonCarriesTheRecordAndScrubbedMessage) {
    client.blacklist("/home/ann");
    // The prefix has a level, a time and a place; only the place survives, as the culprit and at
    // the head of the message.
    client.captureMessage(Severity::Error, "[Error: 2020-05-01 08:00:00.000000: Foo.cpp(12)] lost /home/ann/f");
    ASSERT_EQ(recorder->sent().size(), 1u);
    Json::Value first = parse(recorder->sent()[0]);
    EXPECT_EQ(first["release"], "launcher-bootstrap@7");
    EXPECT_EQ(first["platform"], "");
    EXPECT_EQ(first["culprit"], "Foo.cpp(12)");
    EXPECT_EQ(first["message"], "Foo.cpp(12) lost .../f");
    EXPECT_EQ(first["level"], "error");
    EXPECT_NEAR(first["timestamp"].asInt64(), sentry::secondsSinceEpoch(), 5);
    EXPECT_TRUE(first["tags"].isArray());
    EXPECT_FALSE(first.isMember("breadcrumbs")) << "no breadcrumb yet";
    EXPECT_FALSE(first.isMember("extra"));

    client.addTag("platform", "Linux");
    client.addBreadCrumb(sentry::details::SentryBreadCrumb("warning", "config", "default"));
    client.captureMessage(Severity::Fatal, "plain text");
    Json::Value second = parse(recorder->sent().at(1));
    EXPECT_NE(second["event_id"], first["event_id"]);
    EXPECT_EQ(second["culprit"], "");
    EXPECT_EQ(second["message"], "plain text");
    EXPECT_EQ(second["level"], "fatal");
    EXPECT_EQ(second["tags"][0][1], "Linux");
    ASSERT_EQ(second["breadcrumbs"]["values"].size(), 1u);
    EXPECT_EQ(second["breadcrumbs"]["values"][0]["level"], "warning");
    EXPECT_EQ(second["breadcrumbs"]["values"][0]["type"], "default");
}

TEST_F(ClientTest, DropsEventsDuringABackoffAndWithoutConfiguration) {
    client.getBackoff().setBackOff(60);
    client.captureMessage(Severity::Error, "dropped");
    EXPECT_TRUE(recorder->sent().empty());
    // Ends the pause by moving its deadline one millisecond into the past, which spares a wait.
    // The count of 1 afterwards shows that the earlier event was discarded, not held back for
    // later.
    client.getBackoff().untilMs = sentry::millisSinceEpoch() - 1;
    client.captureMessage(Severity::Error, "flows");
    EXPECT_EQ(recorder->sent().size(), 1u);

    // Any setting empty: no transport is even made, so nothing is sent or waited for.
    for (const char* host : {"", "reports.example.com"}) {
        // Counts the calls. Returning a null transport is acceptable because the factory is
        // expected not to run at all.
        int made = 0;
        auto factory = [&made](const sentry::details::Configuration&, sentry::details::Backoff&) {
            ++made;
            return std::unique_ptr<sentry::details::Transport>();
        };
        // The first round has an empty host and project 42, the second a host and an empty
        // project.
        SentryClient incomplete("r", host, host[0] ? "" : "42", "key", factory);
        incomplete.captureMessage(Severity::Error, "dropped");
        incomplete.addBreadCrumb(sentry::details::SentryBreadCrumb("info", "startup", "default"));
        incomplete.finishUploads(std::chrono::seconds(2));
        EXPECT_EQ(made, 0) << host;
        EXPECT_EQ(incomplete.eventSnapshot().breadcrumbs.at("values").size(), 1u) << "breadcrumbs still kept";
    }
}

TEST_F(ClientTest, StatementsRecordTheirLogLine) {
    // Statements such as CRUMB find their client through the installed instance; without this
    // scope they would only write to the log.
    ScopedInstance scope(&client);
    // A folder the path sanitiser shows as it is: the scrub list still hides the user's part.
    util::PathSanitizer::getInstance().addFilter(velmora::filesystem::path::fromUnixyPath("/srv/velmora-shown"),
                                                 "/srv/velmora-shown");
    client.blacklist("/srv/velmora-shown/ann");
    // Refers to the line directly below, so CRUMB must stay there: a line put between the two
    // breaks the prefix check.
    const unsigned line = __LINE__ + 1;
    CRUMB(Warning, update) << "step " << 3 << " in "
                           << velmora::filesystem::path::fromUnixyPath("/srv/velmora-shown/ann/a/b.txt");
    ASSERT_EQ(logLines.size(), 1u);
    auto kept = crumbs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].message, logLines[0]) << "the breadcrumb is the log line, prefix included";
    EXPECT_EQ(logLines[0].rfind("[Warning: ", 0), 0u) << logLines[0];
    EXPECT_NE(logLines[0].find("client_test.cpp(" + std::to_string(line) + ")] step 3 in "), std::string::npos)
        << logLines[0];
    EXPECT_NE(logLines[0].find("step 3 in .../a/b.txt"), std::string::npos) << logLines[0];
    EXPECT_EQ(kept[0].level, "warning");
    EXPECT_EQ(kept[0].category, "update");
    EXPECT_EQ(kept[0].type, "default");

    CRUMB(Debug, update) << "muted";
    EXPECT_EQ(crumbs().size(), 1u);
    { sentry::SentryBreadCrumb inactive; inactive << "nothing"; }
    // The block above has ended, so the default-made statement has been destroyed as well, and
    // neither writing to it nor destroying it added a breadcrumb.
    EXPECT_EQ(crumbs().size(), 1u);
    EXPECT_TRUE(recorder->sent().empty());
}

TEST_F(ClientTest, LoggerStatementsSendEvents) {
    ScopedInstance scope(&client);
    { sentry::SentryLogger inactive; inactive << "nothing"; }
    REPORT(Debug) << "muted";
    EXPECT_TRUE(recorder->sent().empty());

    { auto bare = sentry::logMessage(Severity::Error, "some/dir/File.cpp", 12); }
    // By the end of the block the event is out, though nothing was written to the object. Only a
    // space follows the bracket, so the message keeps the whole prefix, and the directory is cut
    // from the file name.
    ASSERT_EQ(recorder->sent().size(), 1u);
    Json::Value bare = parse(recorder->sent()[0]);
    EXPECT_EQ(bare["message"], "[Error: File.cpp(12)] ");
    EXPECT_EQ(bare["culprit"], "File.cpp(12)");

    // As above, REPORT has to stay on the line directly below.
    const unsigned line = __LINE__ + 1;
    REPORT(Error) << "it broke: " << 42;
    ASSERT_EQ(recorder->sent().size(), 2u);
    // Two events but one log line: logMessage used directly sends without logging, while REPORT
    // does both.
    ASSERT_EQ(logLines.size(), 1u) << "written once, into the log";
    const std::string culprit = "client_test.cpp(" + std::to_string(line) + ")";
    Json::Value event = parse(recorder->sent()[1]);
    EXPECT_EQ(event["culprit"], culprit);
    EXPECT_EQ(event["message"], culprit + " it broke: 42");
}

TEST_F(ClientTest, WithoutAClientStatementsOnlyLog) {
    CRUMB(Info, startup) << "alone";
    REPORT(Error) << "alone too";
    EXPECT_EQ(logLines.size(), 2u);
    // The fixture's client exists but is not installed, so the statements must not reach it.
    EXPECT_TRUE(crumbs().empty());
    EXPECT_TRUE(recorder->sent().empty());
    EXPECT_EQ(sentry::safeFilter("/home/ann"), "/home/ann");
    EXPECT_EQ(sentry::safeBlacklist("/home/ann"), "/home/ann");
}

TEST_F(ClientTest, ParseErrorsBecomeBreadcrumbsAndOneEvent) {
    ScopedInstance scope(&client);
    using reflection::json::ParseContext;
    struct Case {
        std::vector<std::string> messages;
        unsigned maxCrumbs;
        bool result;
        std::size_t crumbs, events;
    };
    // An unknown key alone keeps the result true and sends no event. The last row mixes one with
    // three other errors under a limit of 2: the result is false, with three breadcrumbs and one
    // event, and the log gets 4 + 1 = 5 lines.
    const std::vector<Case> cases{
        {{}, 5, true, 0, 0},
        {{ParseContext::UNKNOWN_KEY}, 5, true, 1, 0},
        {{ParseContext::UNKNOWN_KEY, ParseContext::EXPECTED_STRING_VALUE, ParseContext::EXPECTED_OBJECT,
          ParseContext::EXPECTED_ARRAY},
         2, false, 3, 1},
    };
    // The client keeps breadcrumbs and events across the rows, so each row is measured against the
    // totals left by the one before; logLines is cleared instead.
    std::size_t crumbsBefore = 0, eventsBefore = 0;
    for (const Case& c : cases) {
        reflection::json::ParseRootContext root("doc.json");
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            // Each child gets its own path, /k0, /k1 and so on below doc.json, so the messages of
            // a row are stored under separate keys.
            ParseContext child([i] { return "/k" + std::to_string(i); }, root);
            child.storeError(c.messages[i]);
        }
        logLines.clear();
        EXPECT_EQ(sentry::reportParseErrors(root, "Manifest", c.maxCrumbs), c.result);
        const auto kept = crumbs();
        EXPECT_EQ(kept.size() - crumbsBefore, c.crumbs);
        EXPECT_EQ(recorder->sent().size() - eventsBefore, c.events);
        EXPECT_EQ(logLines.size(), c.messages.size() + c.events) << "every entry is logged";
        if (!c.messages.empty()) {
            EXPECT_NE(kept[crumbsBefore].message.find("Manifest: doc.json/k0: " + c.messages[0]), std::string::npos)
                << kept[crumbsBefore].message;
            EXPECT_EQ(kept[crumbsBefore].category, "parsing");
        }
        if (c.events) {
            EXPECT_EQ(kept[crumbsBefore + 1].level, "error");
            EXPECT_NE(parse(recorder->sent().back())["message"].asString().find("Failed json parsing"),
                      std::string::npos);
        }
        crumbsBefore = kept.size();
        eventsBefore = recorder->sent().size();
    }
}

TEST_F(ClientTest, ManyThreadsAtOnce) {
    ScopedInstance scope(&client);
    // Gives 8 * 50 = 400 breadcrumbs, above the limit of 300, and 10 events per thread, from
    // rounds 0, 5 and so on to 45, for 80 in all.
    constexpr int threads = 8, rounds = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < rounds; ++i) {
                // Comes first in the round, so the thread's own folder is known before its
                // breadcrumb mentions it; otherwise the check for /home/user below could fail.
                sentry::safeBlacklist("/home/user" + std::to_string(t));
                sentry::safeAddTag("thread", std::to_string(t));
                CRUMB(Info, thread) << "crumb " << t << "/" << i << " /home/user" << t;
                if (i % 5 == 0) REPORT(Error) << "event " << t << "/" << i;
            }
        });
    }
    // The workers use the installed client, so they must end before scope and client do.
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(recorder->sent().size(), std::size_t(threads * rounds / 5));
    const auto kept = crumbs();
    EXPECT_EQ(kept.size(), 300u);
    for (const auto& crumb : kept) EXPECT_EQ(crumb.message.find("/home/user"), std::string::npos) << crumb.message;
    for (const std::string& body : recorder->sent()) EXPECT_TRUE(parse(body).isObject());
}

}  // namespace
