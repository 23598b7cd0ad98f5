// The update engine's model reports its failures: a rejected manifest sends one event per
// error, a damaged hash cache leaves an error breadcrumb of the "file" category, an
// unreadable one also sends an event.
#include <gtest/gtest.h>

#include <json/reader.h>

#include "ferry/Manifests.h"
#include "ferry/Sha1Cacher.h"
#include "filesystem/posix_filesystem.h"
#include "logging/LogTesting.h"
#include "sentry/SentryAPI.h"
#include "sentry_test_support.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

using sentry::SentryClient;
using sentry_test::Recorder;
using sentry_test::recordingFactory;
using sentry_test::ScopedInstance;
using velmora::test_support::fs_call;

namespace {

// The level and the text come back joined by one space, so a single string shows both: level
// "error" with message "Manifests.cpp(9) x" gives "error Manifests.cpp(9) x". A body that is not
// JSON marks the test failed but does not end it.
std::string messageOf(const std::string& body) {
    Json::Value value;
    std::istringstream in(body);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) << body;
    return value["level"].asString() + " " + value["message"].asString();
}

// Each test gets a new client whose transport writes to `recorder`. The recorder is shared with
// the transport, so the bodies stay readable whatever the client does with its transport.
class EngineReportsTest : public ::testing::Test {
protected:
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    SentryClient client{"launcher-bootstrap@7", "reports.example.com", "42", "0123456789abcdef0123456789abcdef",
                        recordingFactory(recorder)};
    // Declared after `client` so that it is destroyed first: the previous process-wide client is
    // back in place before this one goes.
    ScopedInstance scope{&client};
    velmora::test_support::temp_dir tmp;
    velmora::filesystem::posix_filesystem disk;

    void SetUp() override {
        logging::setLogHandler([](std::string_view) {});
    }
    void TearDown() override { logging::testhooks::restart(); }

    // Works on a snapshot of the client's event and returns a copy of its list. Before the first
    // breadcrumb the "values" key may be absent, which counts as an empty list.
    std::vector<sentry::details::SentryBreadCrumb> crumbs() const {
        auto event = client.eventSnapshot();
        auto found = event.breadcrumbs.find("values");
        return found == event.breadcrumbs.end() ? std::vector<sentry::details::SentryBreadCrumb>{} : found->second;
    }
};

TEST_F(EngineReportsTest, EveryManifestErrorIsAnEvent) {
    ferry::registerManifestTypes();
    EXPECT_FALSE(ferry::readProductManifest("{ not json"));
    ASSERT_EQ(recorder->sent().size(), 1u);
    const std::string first = messageOf(recorder->sent()[0]);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The line number after the bracket is left open.
    EXPECT_EQ(first.rfind("error Manifests.cpp(", 0), 0u) << first;
    EXPECT_NE(first.find(") Error parsing manifest: ProductManifest.json: "), std::string::npos) << first;

    // Two wrong value types: two events, and a document without errors sends none.
    EXPECT_FALSE(ferry::readReleaseManifest(R"({"files": 5, "other": 1})"));
    // One event from the first manifest and at least one for each of the two wrong values make
    // three.
    EXPECT_GE(recorder->sent().size(), 3u);
    for (const std::string& body : recorder->sent())
        EXPECT_NE(messageOf(body).find("Error parsing manifest: "), std::string::npos) << body;
    const std::size_t sent = recorder->sent().size();
    EXPECT_TRUE(ferry::readReleaseManifest(R"({"files": {}})"));
    EXPECT_EQ(recorder->sent().size(), sent);
    EXPECT_EQ(sentry_test::schemaViolations(recorder->sent()), "");
}

TEST_F(EngineReportsTest, HashCacheProblemsAreFileBreadcrumbs) {
    const auto damaged = tmp.write("damaged.txt", "not a cache line\n");
    { ferry::Sha1Cacher cache(disk, damaged); }
    auto kept = crumbs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].category, "file");
    EXPECT_EQ(kept[0].level, "error");
    EXPECT_NE(kept[0].message.find("Error reading cached SHA-1: not a cache line"), std::string::npos);
    EXPECT_TRUE(recorder->sent().empty()) << "a damaged cache is only a breadcrumb";

    // The file exists and has content, so the EIO set below is what fails, not a missing file.
    const auto unreadable = tmp.write("unreadable.txt", "x\n");
    velmora::test_support::failing_filesystem failing(disk);
    failing.fail(fs_call::read_file, EIO, unreadable);
    { ferry::Sha1Cacher cache(failing, unreadable); }
    kept = crumbs();
    // The client still holds the crumb of the damaged file, so the new one is at index 1. No event
    // had been sent until now, so the single body below belongs to the failed read.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].category, "file");
    EXPECT_NE(kept[1].message.find("Error while reading file "), std::string::npos) << kept[1].message;
    ASSERT_EQ(recorder->sent().size(), 1u);
    EXPECT_NE(messageOf(recorder->sent()[0]).find("Failed to read sha1 cache file"), std::string::npos);
}

}  // namespace
