// ferryUpdate against a loopback server, with releases published into a site folder.
#include "application/tasks/FerryUpdate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <json/json.h>

#include "test_support/fake_environment.h"
#include "application/tasks/UpdateTasks.h"
#include "ferry/Sha1Cacher.h"
#include "lzma_fixture.h"
#include "recording_window.h"
#include "test_support/failing_filesystem.h"
#include "update_fixture.h"
#include "utils/SHA1.h"

namespace {

using update_test::differences;
using update_test::PublishedRelease;
using update_test::UpdateFixture;
using velmora::test_support::fs_call;
using velmora::test_support::loopback_server;
using velmora::test_support::reply;

// Twenty thousand equal characters compress to very little, so the LZMA copy becomes the smallest
// source of files built from this. Tests that need a compressed download rely on that.
const std::string kText(20000, 'x');

// A tree with every kind of entry: nested folders, a link, execute bits, an empty file, and
// files with LZMA as well as raw sources.
void makeTree(UpdateFixture& f, const std::string& release) {
    // The execute bit is set on this file alone, so a tree comparison shows both a lost bit and
    // one given to the wrong file.
    f.file(release, "bin/run", "#!/bin/sh\necho run\n", true);
    // This file and the next hold the same bytes at two paths, so that one download has to serve
    // both.
    f.file(release, "lib/deep/er/data.txt", kText + "data");
    f.file(release, "lib/copy-of-data.txt", kText + "data");
    f.file(release, "lib/raw.bin", "raw bytes");
    f.file(release, "empty", "");
    // Made directly in the release folder, because a folder that holds no file would not come into
    // being through file().
    std::filesystem::create_directories(f.tmp.str(release + "/share/empty-folder"));
    // The target is relative to the link's own folder: lib/link leads to lib/deep/er/data.txt.
    f.tmp.symlink(release + "/lib/link", "deep/er/data.txt");
}

// Runs the same fixture against a server that speaks HTTPS, so the whole path from manifest to
// installed tree is also taken over TLS. The other fixtures here use the fixture's default server.
class FerryUpdateHttps : public UpdateFixture {
protected:
    FerryUpdateHttps() : UpdateFixture(loopback_server::https) {}
};

TEST_F(FerryUpdateHttps, FreshInstallGivesThePublishedTreeAndWritesTheVersionFile) {
    makeTree(*this, "r1");
    const PublishedRelease r1 = publish("r1");
    UpdateEntry entry = entryFor(r1, "7.1");
    // The version file lies inside the target although no release contains it. It therefore shows
    // up in the snapshot below and has to be checked and taken out before the trees are compared.
    entry.versionFile = tmp.path() / "target" / ".version";
    update_test::RecordingWindow window;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = UpdateFerryComponent(fs, *queue, {entry}, "Java runtime", tmp.path() / "target",
                                         tmp.path() / "staging", window);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OK\n");
    update_test::TreeSnapshot installed = target();
    // Asserted before the lookup by key, since operator[] on a missing name would quietly insert
    // an empty entry.
    ASSERT_EQ(installed.count(".version"), 1u);
    EXPECT_EQ(installed[".version"].content, "7.1");
    installed.erase(".version");
    EXPECT_EQ(differences(release("r1"), installed), "");
    // A successful update removes its staging folder; a failed one leaves it, as the bad stream
    // test below checks.
    EXPECT_FALSE(tmp.exists("staging"));
    // One compressed download for the two copies of the same content.
    EXPECT_EQ(requestsFor(contentPath("r1", "lib/deep/er/data.txt")), 1u);
    EXPECT_TRUE(logged("Decompress("));
}

class FerryUpdate : public UpdateFixture {
protected:
    // The bootstrap's own update of `release`, as the bootstrap at bundle/bin/tesselon-launcher
    // runs it, with its data, cache and home folders in tmp; the working folder it changes is
    // restored afterwards.
    bool updateBootstrap(const PublishedRelease& release) {
        // The environment is filled in completely before it is put in force, and it stays in force
        // until the function returns, so both Settings and UpdateBootstrap run under it.
        velmora::platform::FakeEnvironment env;
        env.exeLink = tmp.str("bundle/bin/tesselon-launcher");
        env.variables["XDG_DATA_HOME"] = tmp.str("data");
        env.variables["XDG_CACHE_HOME"] = tmp.str("cache");
        env.variables["HOME"] = tmp.str("home");
        velmora::platform::ScopedEnvironment scope(env);
        char cwd[4096];
        // The folder has to be read before Settings and the update run, because it is what the
        // chdir at the end goes back to. ADD_FAILURE is used since the ASSERT macros return
        // without a value and cannot stand in a function that returns bool.
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            ADD_FAILURE() << "the working folder could not be read";
            return false;
        }
        std::vector<std::string> args{"exe"};
        Settings settings(args, fs);
        update_test::RecordingWindow window;
        const bool updated = UpdateBootstrap(fs, *queue, entryFor(release), window, settings);
        // Done whatever the update returned. Otherwise relative paths in later tests of the same
        // process would resolve from the folder the update had moved to.
        EXPECT_EQ(::chdir(cwd), 0);
        return updated;
    }
};

TEST_F(FerryUpdate, UpdateTouchesOnlyWhatChanged) {
    makeTree(*this, "r1");
    ASSERT_TRUE(update({entryFor(publish("r1"))}));
    const update_test::TreeSnapshot before = target();

    // r2 starts as an equal tree and then gets one changed, one added and one removed file, so
    // each kind of difference occurs once and everything else must stay as it is.
    makeTree(*this, "r2");
    file("r2", "lib/raw.bin", "changed bytes");
    file("r2", "new/file", "new");
    std::filesystem::remove(tmp.str("r2/empty"));
    const PublishedRelease r2 = publish("r2");
    // The server's request list keeps growing through the test. This mark separates the first
    // install's requests from those of the second update.
    const std::size_t seen = server->requests().size();
    ASSERT_TRUE(update({entryFor(r2)}));
    EXPECT_EQ(differences(release("r2"), target()), "");

    std::set<std::string> fetched;
    const auto requests = server->requests();
    for (std::size_t i = seen; i < requests.size(); ++i) fetched.insert(requests[i].path);
    // The removed file and the unchanged ones cost no request. Comparing sets leaves the order of
    // the two downloads open, since they may finish either way round.
    EXPECT_EQ(fetched, (std::set<std::string>{urlPath(r2.manifestUrl), contentPath("r2", "lib/raw.bin"),
                                              contentPath("r2", "new/file")}));
    const update_test::TreeSnapshot after = target();
    for (const char* unchanged : {"bin/run", "lib/deep/er/data.txt", "lib/copy-of-data.txt"}) {
        // An equal inode shows the file was not replaced by a new one, and the equal time below
        // shows it was not rewritten in place. Equal content alone would prove neither.
        EXPECT_EQ(after.at(unchanged).inode, before.at(unchanged).inode) << unchanged;
        EXPECT_EQ(after.at(unchanged).mtimeNs, before.at(unchanged).mtimeNs) << unchanged;
    }
}

// A component update reads an installed file only when its stamp changed since the hash
// cache saw it; a repair reads every one.
TEST_F(FerryUpdate, ComponentUpdatesTrustTheHashCacheAndARepairReadsEveryFile) {
    makeTree(*this, "r1");
    const UpdateEntry entry = entryFor(publish("r1"));
    FerryInspection inspection;
    // The cache file is kept outside the target, so it does not count as a difference when the
    // installed tree is compared with the release.
    inspection.hashCache = tmp.path() / "hashes" / "target.txt";
    const std::set<std::string> everyFile{"bin/run", "lib/deep/er/data.txt", "lib/copy-of-data.txt", "lib/raw.bin",
                                          "empty"};
    // The installed files opened (for reading: the update writes through temporaries).
    velmora::test_support::failing_filesystem counting(fs);
    std::mutex mutex;
    std::set<std::string> read;
    // The hook sees each call before it is carried out and keeps only opens of release files below
    // the target. For example, target/lib/raw.bin is recorded as "lib/raw.bin", while an open in
    // staging or of a temporary name is ignored.
    counting.before_each([&](fs_call call, const velmora::filesystem::path& p) {
        const std::string text = p.toUnixyPath();
        // The closing slash keeps a sibling whose name merely begins like the target's from
        // matching.
        const std::string prefix = targetDir.toUnixyPath() + "/";
        if (call != fs_call::open_file || text.rfind(prefix, 0) != 0) return;
        if (!everyFile.count(text.substr(prefix.size()))) return;
        // File system calls can come from more than one thread, so the set is guarded.
        std::lock_guard<std::mutex> lock(mutex);
        read.insert(text.substr(prefix.size()));
    });
    // Runs one component update through the counting file system and returns the release files it
    // opened. The set is cleared first, so each result belongs to one run; the result is a copy,
    // which the next run's clear does not touch.
    auto updateReading = [&](const FerryInspection& how) {
        read.clear();
        update_test::RecordingWindow window;
        ::testing::internal::CaptureStdout();
        const bool ok = UpdateFerryComponent(counting, *queue, {entry}, "Java runtime", targetDir, stagingDir, window,
                                             {}, &outcome, how);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        return read;
    };
    updateReading(inspection);  // installs
    // A file written within the cache's margin before it is read is not trusted: wait it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * ferry::Sha1Cacher::kRacyMargin / 1'000'000));
    // The installing run leaves no hash that this one could use, so all five files are opened
    // here, and their hashes are what the next run is answered from.
    EXPECT_EQ(updateReading(inspection), everyFile) << "the first inspection through the cache reads everything";
    EXPECT_EQ(updateReading(inspection), std::set<std::string>{}) << "an unchanged tree is answered by the cache";

    file("target", "lib/raw.bin", "wrong bytes");  // damaged behind the cache's back
    // The margin is in nanoseconds: dividing by 1,000,000 gives milliseconds, and the factor two
    // leaves room. A margin of 10,000,000 would mean a wait of 20 ms. Without the wait, the
    // damaged file's new stamp would still be too fresh for the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * ferry::Sha1Cacher::kRacyMargin / 1'000'000));
    // The new stamp invalidates this one entry, and the other four are still answered from the
    // cache. The comparison below shows that the damage found this way was also put right.
    EXPECT_EQ(updateReading(inspection), std::set<std::string>{"lib/raw.bin"});
    EXPECT_EQ(differences(release("r1"), target()), "");

    // The copy keeps the same cache file, which could answer for each file by now. That all are
    // read again is thus the work of readEverything alone.
    FerryInspection repair = inspection;
    repair.readEverything = true;
    EXPECT_EQ(updateReading(repair), everyFile);
    EXPECT_TRUE(logged("Repair: every installed file is read"));
}

TEST_F(FerryUpdate, AnInstalledTreeThatMatchesNeedsNothing) {
    makeTree(*this, "r1");
    const PublishedRelease r1 = publish("r1");
    ASSERT_TRUE(update({entryFor(r1)}));
    const std::size_t seen = server->requests().size();
    // The first install logged its own operations. Without this, the check for "CopyFile(" would
    // look at those lines too.
    logLines.clear();
    EXPECT_TRUE(update({entryFor(r1)}));
    EXPECT_EQ(stdoutText, "OK\n");
    EXPECT_EQ(server->requests().size(), seen + 1) << "only the manifest";
    EXPECT_FALSE(logged("CopyFile("));
}

// One fault of the server per row, on the content of "lib/raw.bin".
struct FaultCase {
    // One row of the table. The replies are given in order and the last one repeats, so a single
    // bad reply means that each attempt fails. A content is tried four times before it is given
    // up, hence 4 requests in the failing rows and 2 where the second reply is good.
    const char* name;
    std::vector<reply> replies;
    bool succeeds;
    std::int64_t timeoutMs;
    std::size_t requests;  // of that content
};

// Makes the test framework name a failing row instead of dumping the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public UpdateFixture, public ::testing::WithParamInterface<FaultCase> {};

// The scripted replies carry these bytes as they are, so the test needs this content to be fetched
// from its raw source, not from an LZMA copy.
const std::string kRaw = "raw bytes of the one file the faults are scripted for";

std::vector<FaultCase> faultCases() {
    std::string corrupt = kRaw;
    // Flips the lowest bit of the fourth character: the space (0x20) becomes '!' (0x21). The
    // length stays the same, so a size check cannot notice it and only the hash can.
    corrupt[3] ^= 1;
    // The cut rows stop after 10 of the 53 bytes. The stalled row sends 4 bytes at a time with
    // 2000 ms between pieces against a timeout of 150 ms, so each attempt runs out of time long
    // before the body is complete.
    return {
        {"a_500_then_success", {reply{.status = 500}, reply{.body = kRaw}}, true, 0, 2},
        {"corrupt_bytes_on_every_attempt", {reply{.body = corrupt}}, false, 0, 4},
        {"a_body_cut_short", {reply{.body = kRaw, .cut_after = 10}}, false, 0, 4},
        {"a_body_cut_short_once", {reply{.body = kRaw, .cut_after = 10}, reply{.body = kRaw}}, true, 0, 2},
        {"a_body_longer_than_declared", {reply{.body = kRaw + std::string(100000, 'z')}}, false, 0, 4},
        {"a_stalled_body",
         {reply{.body = kRaw, .piece_size = 4, .piece_delay = std::chrono::milliseconds(2000)}},
         false, 150, 4},
    };
}

TEST_P(Faults, EndWithTheLogLinesAndATargetCompleteOrUntouched) {
    const FaultCase& c = GetParam();
    // An older release goes in first, so that "untouched" means a real installed tree and not just
    // an empty folder.
    file("r1", "keep.txt", "installed before");
    ASSERT_TRUE(update({entryFor(publish("r1"))}));
    const update_test::TreeSnapshot before = target();

    file("r2", "keep.txt", "installed before");
    file("r2", "lib/raw.bin", kRaw);
    // This download meets no fault. In the failing rows it must still not be installed, because
    // one failed content holds back the whole update.
    file("r2", "other.txt", "another file");
    const PublishedRelease r2 = publish("r2");
    const std::string path = contentPath("r2", "lib/raw.bin");
    // Set after publishing, since the path of the content is known only then, and before the
    // update that is to meet the faults.
    server->on(path, c.replies);
    FerryTransferOptions options;
    options.timeoutMs = c.timeoutMs;
    ProgressLog progress;
    EXPECT_EQ(update({entryFor(r2)}, progress.callback(), nullptr, options), c.succeeds);
    EXPECT_EQ(requestsFor(path), c.requests);
    EXPECT_EQ(progress.firstStepBack(), "") << "an attempt that starts again does not set the bar back";
    if (c.succeeds) {
        EXPECT_EQ(differences(release("r2"), target()), "");
    } else {
        EXPECT_TRUE(logged("Download of " + server->url(path) + " failed."));
        EXPECT_TRUE(logged("Some downloads failed, update will not proceed."));
        // Compared with the snapshot from before the update and not with r1, so a file rewritten
        // with other content, added or removed would show.
        EXPECT_EQ(differences(before, target()), "") << "nothing is applied";
        EXPECT_EQ(stdoutText, "");
        // Nothing beyond the declared size reached the disk.
        const std::string staged = tmp.str("staging/" + path.substr(path.rfind('/') + 1));
        // The file may be missing altogether, depending on how the last attempt ended, so its size
        // is checked only when it is there.
        if (std::filesystem::exists(staged)) {
            EXPECT_LE(std::filesystem::file_size(staged), kRaw.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// LZMA streams the publishing tool never makes, served with a manifest edited to match them,
// so that only the decoding can notice.
struct BadStreamCase {
    // The expected error is the system's text for an errno value: "No data available" belongs to
    // ENODATA and "Bad message" to EBADMSG.
    const char* name;
    std::string stream;
    const char* error;
};

void PrintTo(const BadStreamCase& c, std::ostream* os) { *os << c.name; }

class BadStream : public UpdateFixture, public ::testing::WithParamInterface<BadStreamCase> {};

TEST_P(BadStream, FailsItsDecompressionAndInstallsNothingThere) {
    const BadStreamCase& c = GetParam();
    file("r1", "a.txt", kText);
    const PublishedRelease r1 = publish("r1");
    Json::Value manifest;
    ASSERT_TRUE(Json::Reader().parse(update_test::readAll(r1.manifestFile), manifest));
    // A reference into the parsed manifest, so the assignments below change the document that is
    // written out again.
    Json::Value& lzma = manifest["files"]["a.txt"]["downloads"]["lzma"];
    ASSERT_TRUE(lzma.isObject()) << "the tool offers an LZMA copy of a compressible file";
    // Turns the URL of the LZMA copy into the file the server reads it from: what follows /site/
    // in the URL is the path below the site folder.
    const std::string served = tmp.str("site/" + lzma["url"].asString().substr(server->url("/site/").size()));
    update_test::writeAll(served, c.stream);
    // Hash and size of the download now describe the bad stream, so it passes the check after the
    // transfer. The hash of the unpacked file is left alone, and this is what the decoded bytes
    // are held against.
    lzma["sha1"] = SHA1::from_string(c.stream);
    lzma["size"] = static_cast<Json::UInt64>(c.stream.size());
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), manifest);
    update_test::writeAll(tmp.str("site/edited.json"), text);
    // The edited manifest needs an entry of its own, because its bytes and therefore its SHA-1
    // differ from the published one.
    const UpdateEntry entry{"1", server->url("/site/edited.json"), SHA1::from_string(text), {}};
    EXPECT_FALSE(update({entry}));
    EXPECT_TRUE(logged("Update failed for: "));
    EXPECT_TRUE(logged(std::string("a.txt, Error: ") + c.error));
    // The download itself succeeded, so the failure comes while applying. Not even a partly
    // decoded file may be left under the final name.
    EXPECT_FALSE(tmp.exists("target/a.txt"));
    EXPECT_TRUE(tmp.exists("staging")) << "left for the next run";
}

// The first stream holds the right text but lacks the marker that ends it. The second ends
// properly and decodes to the right length, 20000 characters, but begins with 'y', so only the
// hash of the result gives it away.
INSTANTIATE_TEST_SUITE_P(
    Table, BadStream,
    ::testing::Values(BadStreamCase{"without_end_marker", update_test::lzmaCompress(kText, false), "No data available"},
                      BadStreamCase{"decoding_to_other_bytes", update_test::lzmaCompress("y" + kText.substr(1)), "Bad message"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FerryUpdate, AManifestWhoseSha1NeverMatchesTouchesNothing) {
    file("r1", "a.txt", "a");
    UpdateEntry entry = entryFor(publish("r1"));
    // Forty hex digits, so the value has the form of a SHA-1 and fails only by comparison with
    // what arrives.
    entry.manifestSha1 = std::string(40, 'a');
    EXPECT_FALSE(update({entry}));
    // A mismatch counts as a failed attempt like a transfer error does, so the manifest is fetched
    // four times before the update gives up.
    EXPECT_EQ(requestsFor(urlPath(entry.manifestUrl)), 4u);
    EXPECT_TRUE(logged("Could not get manifest from ferry backend."));
    EXPECT_TRUE(logged("Specified file is not a valid manifest or there was an error while reading the file."));
    EXPECT_FALSE(tmp.exists("target"));
}

TEST_F(FerryUpdate, EmptyEntryListIsNotAManifest) {
    EXPECT_FALSE(update({}));
    EXPECT_TRUE(logged("Specified file is not a valid manifest or there was an error while reading the file."));
}

// Order in the entry list decides: for a/b the first manifest wins, while c, which only the second
// has, is still installed. The folder a occurs in both and brings the logged warning without
// failing the update.
TEST_F(FerryUpdate, TwoManifestsClaimingOnePathInstallTheFirstOnesFile) {
    file("one", "a/b", "first");
    file("two", "a/b", "second");
    file("two", "c", "only in two");
    ProgressLog progress;
    EXPECT_TRUE(update({entryFor(publish("one")), entryFor(publish("two"))}, progress.callback()));
    EXPECT_EQ(tmp.read("target/a/b"), "first");
    EXPECT_EQ(tmp.read("target/c"), "only in two");
    EXPECT_TRUE(logged("Manifest merge contains duplicate entry for folder: "));
    EXPECT_EQ(progress.firstStepBack(), "") << "the second manifest does not set the bar back";
}

// Two releases, each valid alone, that cannot be installed together.
struct MergeCase {
    // Each row makes two releases that publish without complaint; the rule is broken only by their
    // union, so the check has to run after the merge.
    const char* name;
    std::function<void(UpdateFixture&)> makeReleases;  // into the folders "one" and "two"
    const char* entry;                                  // named by the Error
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merges : public UpdateFixture, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(Merges, ThatBreakTheRulesOfOneReleaseFailBeforeAnythingIsDownloaded) {
    const MergeCase& c = GetParam();
    c.makeReleases(*this);
    const PublishedRelease one = publish("one");
    const PublishedRelease two = publish("two");
    // A file next to the target that a link climbing out could reach. It must read the same
    // afterwards.
    tmp.write("outside/keep", "keep");
    EXPECT_FALSE(update({entryFor(one), entryFor(two)}));
    EXPECT_TRUE(logged(std::string("Manifest merge gives a release that cannot be installed, at \"") + c.entry + "\""));
    EXPECT_TRUE(logged("Specified file is not a valid manifest or there was an error while reading the file."));
    // Both manifests must be read before they can be merged, and the merge is refused before any
    // content is asked for.
    EXPECT_EQ(server->requests().size(), 2u) << "the two manifests and nothing else";
    EXPECT_FALSE(tmp.exists("target"));
    EXPECT_EQ(tmp.read("outside/keep"), "keep");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Merges,
    ::testing::Values(
        MergeCase{"a_link_climbing_out_through_the_other_release_s_link",
                  [](UpdateFixture& f) {
                      f.tmp.mkdirs("one");
                      // In "two" alone, y/.. reads as the release's own root. Once y is a link to
                      // ".", following y stays in the root and the ".." then leads to the folder
                      // above the target.
                      f.tmp.symlink("one/y", ".");
                      f.tmp.mkdirs("two");
                      f.tmp.symlink("two/z", "y/..");
                  },
                  "z"},
        MergeCase{"a_file_of_one_that_is_a_folder_of_the_other",
                  [](UpdateFixture& f) {
                      // The path a would have to be a file and a folder at once, so there is no
                      // order of operations that could install both.
                      f.file("one", "a", "a file");
                      f.file("two", "a/b", "below it");
                  },
                  "a"},
        MergeCase{"files_of_one_below_a_link_of_the_other",
                  [](UpdateFixture& f) {
                      // The link l leads to the folder d, while "two" needs l as a real folder.
                      // Writing l/x would land in d/x, a path that neither release lists.
                      f.tmp.mkdirs("one/d");
                      f.tmp.symlink("one/l", "d");
                      f.file("two", "l/x", "written through the link");
                  },
                  "l"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FerryUpdate, StagedContentFromAnEarlierRunIsNotTrusted) {
    file("r1", "a.txt", "the real content");
    const PublishedRelease r1 = publish("r1");
    // Staged contents are named by their SHA-1, which lets the test put something in the place the
    // update is going to use.
    const std::string sha1 = SHA1::from_string("the real content");
    // A stale wrong file under the content's name, and a link under another's.
    tmp.write("staging/" + sha1, "stale, wrong bytes");
    // The stale file has the right name but the wrong bytes, so the update has to compare content
    // and not merely look for the name.
    EXPECT_TRUE(update({entryFor(r1)}));
    EXPECT_EQ(tmp.read("target/a.txt"), "the real content");

    file("r2", "b.txt", "second content");
    tmp.write("outside/victim", "keep");
    // The successful run above removed the staging folder, so it is made anew for the second half.
    tmp.mkdirs("staging");
    // If the download were written through this link, it would overwrite outside/victim. The link
    // must give way to a regular file instead.
    tmp.symlink("staging/" + SHA1::from_string("second content"), tmp.str("outside/victim"));
    EXPECT_TRUE(update({entryFor(publish("r2"))}));
    EXPECT_EQ(tmp.read("target/b.txt"), "second content");
    EXPECT_EQ(tmp.read("outside/victim"), "keep");
}

TEST_F(FerryUpdate, ALinkPlantedWhereTheReleaseHasAFolderCannotCarryWritesOutside) {
    file("r1", "lib/inner/file", "content");
    file("r1", "lib/other", "other");
    tmp.write("outside/existing", "keep");
    tmp.mkdirs("target");
    tmp.symlink("target/lib", tmp.str("outside"));
    // Taken before the update, so that a file added to the outside folder is noticed as well as a
    // changed one.
    const update_test::TreeSnapshot outside = update_test::snapshot(tmp.str("outside"));
    // The update succeeds: the link is replaced by a real folder, and lib/inner/file and lib/other
    // are written below that one.
    EXPECT_TRUE(update({entryFor(publish("r1"))}));
    EXPECT_EQ(differences(release("r1"), target()), "");
    EXPECT_EQ(differences(outside, update_test::snapshot(tmp.str("outside"))), "");
}

TEST_F(FerryUpdate, AFolderTurnedIntoALinkOutsideTheMomentItIsMadeCarriesNoWrite) {
    file("r1", "sub/file", "content");
    file("r1", "sub/deeper/other", "other");
    file("r1", "top", "top");
    tmp.write("outside/existing", "keep");
    const update_test::TreeSnapshot outside = update_test::snapshot(tmp.str("outside"));
    const PublishedRelease r1 = publish("r1");

    // Right after sub is created, whatever comes next finds it replaced by a link to outside.
    velmora::test_support::failing_filesystem racing(fs);
    const velmora::filesystem::path sub = tmp.path() / "target" / "sub";
    // The hook may run on several threads, so both flags are atomic.
    std::atomic<bool> created{false}, swapped{false};
    racing.before_each([&](fs_call call, const velmora::filesystem::path& p) {
        // The hook runs before the call, so sub does not exist yet at this point. The mkdir is
        // only noted here, and the swap waits for the next call of any kind.
        if (call == fs_call::mkdir && p == sub) {
            created = true;
        } else if (created && !swapped.exchange(true)) {
            // This works because the folder is still empty: the swap comes before the first call
            // that could put something into it.
            std::filesystem::remove(tmp.str("target/sub"));
            std::filesystem::create_directory_symlink(tmp.str("outside"), tmp.str("target/sub"));
        }
    });
    EXPECT_FALSE(update({entryFor(r1)}, nullptr, nullptr, {}, &racing));
    // Shows that the swap took place; without it the update might have failed for some other
    // reason and the test would prove nothing.
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(logged("its folder lies outside")) << "the apply step noticed the link";
    EXPECT_EQ(differences(outside, update_test::snapshot(tmp.str("outside"))), "");

    // The next run replaces the link by the folder.
    EXPECT_TRUE(update({entryFor(r1)}));
    EXPECT_EQ(differences(release("r1"), target()), "");
    EXPECT_EQ(differences(outside, update_test::snapshot(tmp.str("outside"))), "");
}

// The apply step fails at one operation; the next run repairs whatever it left.
struct ConvergenceCase {
    // Describes which call fails: matching calls are counted, the first `skip` of them pass, and
    // the next `times` fail. With skip 1 and times 1, the first copy succeeds and the second one
    // fails.
    const char* name;
    fs_call call;
    const char* path;  // below target; "" for any
    int skip;
    int times;         // -1: every matching call
};

void PrintTo(const ConvergenceCase& c, std::ostream* os) { *os << c.name; }

class Convergence : public UpdateFixture, public ::testing::WithParamInterface<ConvergenceCase> {};

TEST_P(Convergence, ARunAfterAFailedApplyGivesTheWantedTree) {
    const ConvergenceCase& c = GetParam();
    makeTree(*this, "r1");
    file("r1", "old/gone.txt", "removed by r2");
    // The content is the same in both releases and only the execute bit differs, which calls for a
    // change of permissions without a download.
    file("r1", "lib/mode", "made executable by r2");
    ASSERT_TRUE(update({entryFor(publish("r1"))}));

    makeTree(*this, "r2");
    file("r2", "lib/raw.bin", "changed");
    file("r2", "bin/run", "changed too", true);
    file("r2", "lib/mode", "made executable by r2", true);
    file("r2", "fresh/a/b.txt", kText + "fresh");
    // Two paths share one staged content, so it cannot simply be moved to the first of them. This
    // gives the two copy_file rows their calls.
    file("r2", "fresh/dup1", "one content at two paths");
    file("r2", "fresh/dup2", "one content at two paths");
    std::filesystem::remove(tmp.str("r2/empty"));
    tmp.symlink("r2/fresh/link", "a/b.txt");
    const PublishedRelease r2 = publish("r2");

    velmora::test_support::failing_filesystem failing(fs);
    // An empty path in the row stays empty here and matches the call wherever it happens;
    // otherwise the row's path is placed below the target.
    const std::string where = std::string(c.path).empty() ? "" : tmp.str(std::string("target/") + c.path);
    failing.fail(c.call, EIO, where.empty() ? velmora::filesystem::path() : velmora::filesystem::path::fromUnixyPath(where),
                 c.skip, c.times);
    // Only this run sees the failing file system. The repeat below uses the ordinary one and
    // starts from whatever half-applied tree this one left.
    EXPECT_FALSE(update({entryFor(r2)}, nullptr, nullptr, {}, &failing));
    EXPECT_TRUE(logged("Update failed for: ")) << "the failure is in the apply step";
    EXPECT_TRUE(update({entryFor(r2)}));
    // The outcome must be the full release, not merely a run without errors: leftovers of r1 or of
    // the broken run would show up as differences.
    EXPECT_EQ(differences(release("r2"), target()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Convergence,
    ::testing::Values(ConvergenceCase{"first_deletion", fs_call::remove_impl, "", 0, 1},
                      ConvergenceCase{"folder_removal", fs_call::rmdir, "old", 0, -1},
                      ConvergenceCase{"folder_creation", fs_call::mkdir, "fresh/a", 0, -1},
                      // A staged file read once is moved into place, with a copy to fall back on.
                      ConvergenceCase{"moved_file", fs_call::rename, "lib/raw.bin", 0, -1},
                      ConvergenceCase{"first_copy_of_a_shared_content", fs_call::copy_file, "", 0, 1},
                      ConvergenceCase{"second_copy_of_a_shared_content", fs_call::copy_file, "", 1, 1},
                      ConvergenceCase{"decompression", fs_call::rename, "fresh/a/b.txt", 0, -1},
                      ConvergenceCase{"link", fs_call::symlink, "fresh/link", 0, -1},
                      ConvergenceCase{"permissions", fs_call::set_executable, "lib/mode", 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FerryUpdate, ProgressAfterEachOfFourOperations) {
    // The folder d and the three files make the four operations.
    file("r1", "d/a", "a");
    file("r1", "b", "b");
    file("r1", "c", "c");
    std::mutex mutex;
    std::vector<double> values;
    EXPECT_TRUE(update({entryFor(publish("r1"))}, [&](double v) {
        // Progress may be reported from more than one thread, so the vector is guarded.
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(v);
    }));
    // The last reports: one after each operation, then -1 for the clean-up.
    ASSERT_GE(values.size(), 5u);
    // Applying takes the last 15 points of the bar, so four operations move it by 15 / 4 = 3.75
    // each, starting at 85. The fourth report is therefore 96.25, and 100 is not among them.
    EXPECT_EQ(std::vector<double>(values.end() - 5, values.end()), (std::vector<double>{85, 88.75, 92.5, 96.25, -1}));
    for (double v : values) EXPECT_TRUE(v == -1 || (v >= 0 && v <= 100)) << v;
}

// cancelled() turns true at its n-th poll once `anchor` has been logged `times` times (from
// the start when the anchor is empty). Waits poll too, as often as they last, so each
// checkpoint is counted from a log line after which only checkpoints poll.
struct CancelCase {
    // One row per checkpoint. `downloadsFail` makes both contents fail, for the row whose anchor
    // is a line logged about failed downloads.
    const char* name;
    const char* anchor;
    std::size_t times;
    int poll;
    bool downloadsFail;
    const char* warning;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class Cancellation : public UpdateFixture, public ::testing::WithParamInterface<CancelCase> {
protected:
    // Counts lines, not occurrences within a line. The lock is needed because the log can grow on
    // another thread while the update polls.
    std::size_t loggedTimes(const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex);
        std::size_t n = 0;
        for (const std::string& line : logLines) n += line.find(text) != std::string::npos;
        return n;
    }
};

TEST_P(Cancellation, StopsAtItsCheckpointBeforeAnythingIsApplied) {
    const CancelCase& c = GetParam();
    file("r1", "a.txt", "a");
    file("r1", "b.txt", "b");
    const PublishedRelease r1 = publish("r1");
    if (c.downloadsFail) {
        // The single reply repeats, so all attempts at this content fail and its failure is logged
        // once they are used up.
        server->on(contentPath("r1", "a.txt"), reply{.status = 500});
        server->on(contentPath("r1", "b.txt"), reply{.status = 500});
    }
    std::atomic<int> polls{0};
    std::atomic<int> progressCalls{0};
    // The answer stays true once it has become true, as a user's cancel would. In the row
    // "after_computing", polls before the "Staging path: " line are not counted, the first one
    // after it gives 1 >= 2, false, and the second stops the update.
    bool ok = update({entryFor(r1)}, [&](double) { ++progressCalls; }, [&] {
        // An empty anchor starts with the terminating zero, so this test is skipped and counting
        // begins with the very first poll.
        if (*c.anchor && loggedTimes(c.anchor) < c.times) return false;
        return ++polls >= c.poll;
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged(c.warning)) << c.warning;
    EXPECT_FALSE(tmp.exists("target/a.txt"));
    // Every request has completed: nothing reports any more.
    const int after = progressCalls.load();
    // A request still running in the background would have a chance to report in this pause and
    // change the counter. It would then be calling into objects that belong to a finished test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(progressCalls.load(), after);
}

// Unlike the checkpoints above, this cancel falls between two operations of the apply step. What
// was already done stays in place and is not undone.
TEST_F(Cancellation, NothingMoreIsAppliedOnceTheUserCancelledWhileApplying) {
    file("r1", "d/a.txt", "a");
    file("r1", "d/b.txt", "b");
    const PublishedRelease r1 = publish("r1");
    // Turns true as soon as the first folder is logged. The folder has to come before the files
    // inside it, so at that moment neither a.txt nor b.txt has been written.
    bool ok = update({entryFor(r1)}, nullptr, [&] { return loggedTimes("Mkdir(") >= 1; });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logged("User requested to abort ferry update while applying it"));
    EXPECT_TRUE(tmp.exists("target/d")) << "the folder was made before the cancel";
    EXPECT_FALSE(tmp.exists("target/d/a.txt"));
    EXPECT_FALSE(tmp.exists("target/d/b.txt"));
}

// The first two rows count from the start, the next four step through successive polls after the
// same log line, and the last needs two failures logged before its first poll counts.
INSTANTIATE_TEST_SUITE_P(
    Table, Cancellation,
    ::testing::Values(
        CancelCase{"before_it_started", "", 0, 1, false, "User requested to abort ferry update before it started"},
        CancelCase{"during_manifest_retrieval", "", 0, 2, false, "User request to abort during manifest retrieval"},
        CancelCase{"after_preparing", "Staging path: ", 1, 1, false,
                   "User requested to abort ferry update after preparing for update"},
        CancelCase{"after_computing", "Staging path: ", 1, 2, false,
                   "User requested to abort ferry update after computing update"},
        CancelCase{"after_start_downloads", "Staging path: ", 1, 3, false,
                   "User requested to abort ferry update after start downloads"},
        CancelCase{"during_downloads", "Staging path: ", 1, 4, false,
                   "User requested to abort ferry update during downloads"},
        // Both downloads have been waited for once both are logged as failed.
        CancelCase{"after_downloads", "Download of ", 2, 1, true, "User requested to abort ferry update after downloads"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST_F(FerryUpdate, SingleFileArrivesDecodedAndOnlyRegularFilesAreLookedUp) {
    // Compressible, so it is offered as LZMA. The result must nevertheless be the plain text,
    // which shows that the download was decoded on its way.
    file("r1", "lib/big.txt", kText + "single");
    file("r1", "lib/small", "s");
    tmp.symlink("r1/lib/link", "small");
    const PublishedRelease r1 = publish("r1");
    const std::string lzmaPath = contentPath("r1", "lib/big.txt");
    ASSERT_EQ(lzmaPath.substr(lzmaPath.size() - 5), ".lzma") << "the smallest source is the LZMA copy";
    std::vector<double> values;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ferryGetSingleFile(fs, *queue, entryFor(r1), velmora::filesystem::path::fromAbstractPath("lib/big.txt"),
                                   tmp.path() / "out.txt", [&](double v) { values.push_back(v); }, nullptr, nullptr));
    EXPECT_EQ(tmp.read("out.txt"), kText + "single");
    EXPECT_EQ(requestsFor(lzmaPath), 1u) << "the compressed source, which is the smaller";
    // Asserted because front() on an empty vector is undefined.
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0);
    // There is no clean-up step here, so the -1 that a full update reports at its end must not
    // occur.
    for (double v : values) EXPECT_TRUE(v >= 0 && v <= 100) << v;

    // A folder, a link to a regular file and a path that does not exist all get the same answer.
    // The link is not followed to lib/small.
    for (const char* notAFile : {"lib", "lib/link", "missing"}) {
        EXPECT_FALSE(ferryGetSingleFile(fs, *queue, entryFor(r1), velmora::filesystem::path::fromAbstractPath(notAFile),
                                        tmp.path() / "other", nullptr, nullptr, nullptr));
        EXPECT_TRUE(logged("The manifest does not contain the requested file (")) << notAFile;
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(tmp.exists("other"));
    EXPECT_FALSE(tmp.exists("target")) << "no installed folder is touched";
}

TEST_F(FerryUpdate, VersionFilesAreWrittenInOrderAndTheFirstFailureStopsTheTask) {
    file("one", "a", "a");
    file("two", "b", "b");
    // The second argument is the version, which is the text that ends up in the entry's version
    // file.
    UpdateEntry first = entryFor(publish("one"), "1.0");
    UpdateEntry second = entryFor(publish("two"), "2.0");
    first.versionFile = tmp.path() / "versions" / "first";
    second.versionFile = tmp.path() / "versions" / "second";
    // The folder has to exist beforehand, since writing a version file does not create it. The
    // second half of the test depends on this.
    tmp.mkdirs("versions");
    update_test::RecordingWindow window;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(UpdateFerryComponent(fs, *queue, {first, second}, "Two", tmp.path() / "target",
                                     tmp.path() / "staging", window));
    EXPECT_EQ(tmp.read("versions/first"), "1.0");
    EXPECT_EQ(tmp.read("versions/second"), "2.0");

    // Removed so that its absence at the end shows that the second run did not write it.
    std::filesystem::remove(tmp.str("versions/second"));
    // Opening a file in a missing folder fails. The tree itself already matches, so the task's
    // failure comes from this version file alone.
    first.versionFile = tmp.path() / "no-such-folder" / "first";
    EXPECT_FALSE(UpdateFerryComponent(fs, *queue, {first, second}, "Two", tmp.path() / "target",
                                      tmp.path() / "staging", window));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logged("Error opening: "));
    EXPECT_FALSE(tmp.exists("versions/second")) << "not attempted after the first failed";
}

TEST_F(FerryUpdate, BootstrapUpdateReplacesTheFolderAboveTheApplicationDirectory) {
    file("r1", "bin/tesselon-launcher", "new bootstrap", true);
    file("r1", "libexec/tesselon-updater", "new updater", true);
    const PublishedRelease r1 = publish("r1");
    // The executable is taken to be bundle/bin/tesselon-launcher, so the folder to replace is
    // bundle. One file there is overwritten by the release, and the other is unknown to it and has
    // to vanish.
    tmp.write("bundle/bin/tesselon-launcher", "old");
    tmp.write("bundle/stale", "removed");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(updateBootstrap(r1));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(differences(release("r1"), update_test::snapshot(tmp.str("bundle"))), "");
    EXPECT_FALSE(tmp.exists("cache/TesselonLauncher/FerryStaging"));
    // These would be siblings of bundle: the new tree under one name and the old one set aside
    // under the other. Neither may remain after a successful swap.
    EXPECT_FALSE(tmp.exists(".bundle.update") || tmp.exists(".bundle.previous")) << "built beside, swapped, gone";
}

TEST_F(FerryUpdate, AStagingFolderThatIsNotPrivateFailsTheUpdateBeforeAnyFetch) {
    file("r1", "a.txt", "content");
    const PublishedRelease r1 = publish("r1");
    // Each row prepares the staging path in one unsuitable way. The last uses chmod because the
    // mode of a newly made folder is cut down by the umask, while chmod sets 0777 exactly.
    const struct {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    } cases[] = {
        {"a link to another folder", [&] { tmp.mkdirs("elsewhere"); tmp.symlink("staging", tmp.str("elsewhere")); },
         "not a directory"},
        {"a file", [&] { tmp.write("staging", "x"); }, "not a directory"},
        {"writable by others", [&] { tmp.mkdirs("staging"); ::chmod(tmp.str("staging").c_str(), 0777); },
         "writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's staging path. A link is removed without being followed, so the
        // folder elsewhere outlives its row and is used again further down.
        std::filesystem::remove_all(tmp.str("staging"));
        c.prepare();
        update_test::RecordingWindow window;
        FerryOutcome outcome;
        EXPECT_FALSE(UpdateFerryComponent(fs, *queue, {entryFor(r1)}, "Java runtime", tmp.path() / "target",
                                          tmp.path() / "staging", window, {}, &outcome));
        EXPECT_EQ(outcome.failure, FerryFailure::Other);
        EXPECT_TRUE(logged(std::string("/staging is not used: ") + c.reason));
        // No update has got as far as a request in this test, so the whole list must be empty and
        // not just unchanged.
        EXPECT_TRUE(server->requests().empty()) << "nothing is fetched";
        EXPECT_FALSE(tmp.exists("target"));
    }
    // In the first row the staging path led to elsewhere, where the content would have been stored
    // under its SHA-1.
    EXPECT_FALSE(tmp.exists("elsewhere/" + SHA1::from_string("content")));

    // The bootstrap's own update, in <tmpDir>/FerryStaging, by the same rule.
    tmp.write("bundle/bin/tesselon-launcher", "old");
    tmp.mkdirs("cache/TesselonLauncher");
    // The link is planted where updateBootstrap has its staging folder, as its cache folder is
    // tmp's cache.
    tmp.symlink("cache/TesselonLauncher/FerryStaging", tmp.str("elsewhere"));
    EXPECT_FALSE(updateBootstrap(r1));
    EXPECT_TRUE(logged("/FerryStaging is not used: not a directory"));
    EXPECT_TRUE(server->requests().empty());
}

} // namespace
