// A published release on a loopback server and a place to install it: the fixture of the
// ferryUpdate tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "application/tasks/FerryUpdate.h"
#include "ferry/Manifests.h"
#include "ferry/Release.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "logging/LogTesting.h"
#include "net/NetQueue.h"
#include "test_support/loopback_server.h"
#include "test_support/temp_dir.h"
#include "tree_snapshot.h"
#include "update_site.h"

namespace update_test {

// Publishes releases from a temporary folder to a loopback server and installs them through
// ferryUpdate, so that a test can compare the result with its source. A test writes files with
// file(), turns them into a served release with publish(), passes entryFor() of it to update(),
// and then checks target(), the log lines, stdoutText or the server's requests. SetUp builds
// server, queue and log handler afresh for each test, and TearDown takes them down in the reverse
// order of their dependence.
class UpdateFixture : public ::testing::Test {
public:
    velmora::test_support::temp_dir tmp;
    velmora::filesystem::posix_filesystem fs;
    std::unique_ptr<velmora::test_support::loopback_server> server;
    std::unique_ptr<velmora::net::NetQueue> queue;
    // Guards logLines, which the log handler may append to from another thread while a test reads;
    // mutable because logged() is const.
    mutable std::mutex logMutex;
    std::vector<std::string> logLines;
    std::string stdoutText;
    // Where update() installs and stages (tmp/target and tmp/staging unless a test moves them),
    // and why its last call failed.
    velmora::filesystem::path targetDir;
    velmora::filesystem::path stagingDir;
    FerryOutcome outcome;

    explicit UpdateFixture(velmora::test_support::loopback_server::scheme_kind scheme =
                               velmora::test_support::loopback_server::http)
        : scheme_(scheme) {}

    void SetUp() override {
        ASSERT_TRUE(velmora::net::initialize());
        ferry::registerManifestTypes();
        server = std::make_unique<velmora::test_support::loopback_server>(scheme_);
        // Maps /site/ to the folder publish() writes to, so releases published later in the test
        // are served without further setup.
        server->serve_folder("/site/", tmp.str("site"));
        // Needs the server to exist already, since its CA file comes from there.
        queue = std::make_unique<velmora::net::NetQueue>("update-test/1", server->ca_file());
        targetDir = tmp.path() / "target";
        stagingDir = tmp.path() / "staging";
        // The handler holds a pointer to this fixture, so it must not be called after the fixture
        // is destroyed.
        logging::setLogHandler([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    // UPDATE_TEST_LOG=1 prints the log of a failed test.
    void TearDown() override {
        if (HasFailure() && std::getenv("UPDATE_TEST_LOG"))
            for (const std::string& line : logLines) std::cerr << line << "\n";
        // The queue goes before the server it talks to. Both end here rather than with the
        // members, because logLines and logMutex are declared after them and would be destroyed
        // first, while shutdown may still log.
        queue.reset();
        server.reset();
        logging::testhooks::restart();
    }

    // Writes a file of the release folder `release` (parents created).
    void file(const std::string& release, const std::string& relative, const std::string& content,
              bool executable = false) {
        tmp.write(release + "/" + relative, content);
        // Sets the exact mode whatever the umask, as snapshots compare the owner's execute bit.
        std::filesystem::permissions(tmp.str(release + "/" + relative),
                                     executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    }
    PublishedRelease publish(const std::string& release) {
        PublishedRelease published = publishRelease(fs, tmp.str(release), tmp.str("site"), server->url("/site/"), release);
        // Kept for contentPath(), whose at() throws for a release that was not published through
        // here.
        published_[release] = published;
        return published;
    }
    static UpdateEntry entryFor(const PublishedRelease& published, const std::string& version = "1") {
        return UpdateEntry{version, published.manifestUrl, published.manifestSha1, {}};
    }
    // The server path of a URL of the server.
    std::string urlPath(const std::string& url) const { return url.substr(server->url("").size()); }
    // The server path of the content a release serves for `relative` (its smallest source).
    std::string contentPath(const std::string& release, const std::string& relative) {
        // Parsing the manifest from disk leaves no entry in the server's request list, so request
        // counts stay unaffected.
        const ferry::release r = ferry::release::fromFerryManifestContents(readAll(published_.at(release).manifestFile));
        const auto& f = r.files.at(velmora::filesystem::path::fromAbstractPath(relative));
        const std::string url = r.sources.at(f.sha1).begin()->url;
        return urlPath(url);
    }

    bool update(const std::vector<UpdateEntry>& entries, ProgressCallback progress = nullptr,
                CancelledCallback cancelled = nullptr, const FerryTransferOptions& options = {},
                const velmora::filesystem::base_filesystem* filesystem = nullptr) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // GoogleTest allows one capture per stream at a time, so a test must not be capturing
        // stdout or stderr itself when it calls update().
        const bool ok = ferryUpdate(filesystem ? *filesystem : fs, *queue,
                                    {.entries = entries, .targetDir = targetDir, .stagingDir = stagingDir,
                                     .progress = std::move(progress), .cancelled = std::move(cancelled),
                                     .options = options, .outcome = &outcome});
        ::testing::internal::GetCapturedStderr();
        stdoutText = ::testing::internal::GetCapturedStdout();
        return ok;
    }

    // Records the values of the progress callback, from whichever thread calls it.
    struct ProgressLog {
        std::mutex mutex;
        std::vector<double> values;
        ProgressCallback callback() {
            // The callback points to this log, which must outlive the update using it.
            return [this](double v) {
                std::lock_guard<std::mutex> lock(mutex);
                values.push_back(v);
            };
        }
        // "" when, -1 aside, no value is below one before it; else where it went down.
        std::string firstStepBack() {
            std::lock_guard<std::mutex> lock(mutex);
            double highest = 0;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // -1 is skipped and leaves the highest value alone: 0, 5, -1, 5 passes, while a
                // following 3 gives "value 4 is 3.000000 after 5.000000".
                if (values[i] == -1) continue;
                if (values[i] < highest)
                    return "value " + std::to_string(i) + " is " + std::to_string(values[i]) + " after " +
                           std::to_string(highest);
                highest = values[i];
            }
            return "";
        }
    };

    bool logged(const std::string& text) const {
        std::lock_guard<std::mutex> lock(logMutex);
        // The text must lie within one log line; a match across two lines is not found.
        for (const std::string& line : logLines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Requests the server saw for `path` so far.
    std::size_t requestsFor(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& r : server->requests()) count += r.path == path;
        return count;
    }
    // Reads tmp/target even when a test has moved targetDir; a folder that does not exist gives an
    // empty snapshot.
    TreeSnapshot target() const { return snapshot(tmp.str("target")); }
    TreeSnapshot release(const std::string& name) const { return snapshot(tmp.str(name)); }

private:
    velmora::test_support::loopback_server::scheme_kind scheme_;
    std::map<std::string, PublishedRelease> published_;
};

} // namespace update_test
