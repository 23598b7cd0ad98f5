/*
 * Drives the publishing library end to end against a site in a temporary folder: it publishes
 * trees, promotes, re-rolls and withdraws releases in channels, and reads the result back with the
 * client's own readers and selection rule. A publish stores contents, a manifest and an entry in
 * site.json; a promotion needs that entry, so each test publishes before it promotes. The
 * fixture's site, file system and error string are shared by the steps of one test. Faults come
 * from wrapping the file system or from editing the site's files directly, after which either the
 * error text, the bytes on disk or the report of checkSite is compared.
 */
#include "publish_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "ferry/Release.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/posix_filesystem.h"
#include "test_support/cpu_affinity.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"
#include "utils/LZMADecoder.h"
#include "utils/SHA1.h"

namespace {

using namespace publish_test;
using velmora::filesystem::path;
using velmora::test_support::fs_call;

TEST_F(Publishing, aTreeReadsBackWithTheClientsReadersAndEveryCopyDecodesToItsContent) {
    writeTree("tree");
    auto published = publish("tree", "jre-x64", "17.0.1");
    ASSERT_TRUE(published) << error;
    EXPECT_EQ(published->files, 5u);
    EXPECT_EQ(published->links, 2u);
    // The five folders are bin, lib, lib/deep, lib/deep/er and "empty folder"; the root of the
    // tree is not counted.
    EXPECT_EQ(published->directories, 5u);

    // The manifest is served under its own SHA-1 with the size printed.
    const std::string manifestText = served(published->manifest.url);
    // A client can verify the manifest from what the publish returned: hash and size are
    // recomputed from the served bytes, and the URL must contain the hash.
    EXPECT_EQ(SHA1::from_string(manifestText), published->manifest.sha1);
    EXPECT_EQ(manifestText.size(), published->manifest.size);
    EXPECT_NE(published->manifest.url.find(published->manifest.sha1), std::string::npos);

    auto manifest = ferry::readReleaseManifest(manifestText);
    ASSERT_TRUE(manifest);
    // The published manifest and the source folder are both turned into the client's release
    // model, so the comparison covers what a client would install rather than the wording of the
    // JSON.
    const ferry::release release = ferry::release::fromFerryManifest(*manifest);
    ASSERT_TRUE(release.valid);

    std::error_code ec;
    const ferry::release folder = ferry::release::fromInspectedFolder(fs, tmp / "tree", ec);
    ASSERT_TRUE(folder.valid);
    EXPECT_EQ(release.directories, folder.directories);
    EXPECT_EQ(release.links, folder.links);
    // With equal counts, finding each file of the folder in the release proves the two sets of
    // paths are the same. It is an ASSERT because the loop relies on it for that conclusion.
    ASSERT_EQ(release.files.size(), folder.files.size());
    for (const auto& [p, file] : folder.files) {
        auto found = release.files.find(p);
        ASSERT_NE(found, release.files.end()) << p.toUnixyPath();
        EXPECT_EQ(found->second.sha1, file.sha1) << p.toUnixyPath();
        EXPECT_EQ(found->second.size, file.size) << p.toUnixyPath();
        EXPECT_EQ(found->second.permissions, file.permissions) << p.toUnixyPath();
    }
    // Checked against the fixture's chmod 0755 as well, since the comparison above would also pass
    // if both sides had lost the executable bit.
    EXPECT_EQ(release.files.at(path::fromUnixyPath("bin/run")).permissions, ferry::permissions::executable);
    EXPECT_TRUE(release.directories.contains(path::fromUnixyPath("empty folder")));

    // Every download is served as the manifest says; every LZMA copy decodes to its content.
    std::size_t lzmaCopies = 0;
    for (const auto& [key, entry] : manifest->files) {
        // Links and directories are entries too, but at("raw") below needs an entry with
        // downloads.
        if (entry.type != ferry::SourceType::File) continue;
        const std::string raw = served(entry.downloads.at("raw").url);
        EXPECT_EQ(raw, tmp.read("tree/" + key)) << key;
        for (const auto& [kind, download] : entry.downloads) {
            const std::string bytes = served(download.url);
            EXPECT_EQ(SHA1::from_string(bytes), download.sha1) << key << " " << kind;
            EXPECT_EQ(bytes.size(), download.size) << key << " " << kind;
            if (kind == "lzma") {
                ++lzmaCopies;
                EXPECT_EQ(decoded(bytes), raw) << key;
                // The dictionary a client allocates: the content's size rounded up, at most 8 MiB.
                std::uint32_t dictionary = 0;
                // Bytes 1 to 4 are little-endian, so the loop starts at the highest one and shifts
                // it up. The cast to unsigned char keeps a byte of 0x80 or more from being
                // sign-extended over the other bits.
                for (int i = 4; i >= 1; --i) dictionary = dictionary << 8 | static_cast<unsigned char>(bytes[i]);
                // A dictionary smaller than the content would lose matches, and one far larger
                // wastes client memory. For the 300000 byte text the accepted range is 300000 to
                // 600000; for the 5000 byte one the upper bound is the floor of 65536.
                EXPECT_GE(dictionary, std::min<std::size_t>(raw.size(), 8u << 20)) << key;
                EXPECT_LE(dictionary, std::max<std::size_t>(raw.size() * 2, 1u << 16)) << key;
                // A copy has to save at least a tenth: for 5000 bytes of content it may take up
                // 4500 at most.
                EXPECT_LE(bytes.size() * 10, raw.size() * 9) << key;
            }
        }
    }
    // The two text files shrink; the noise, the script and the empty file do not.
    EXPECT_EQ(lzmaCopies, 2u);
    EXPECT_FALSE(manifest->files.at("lib/noise.bin").downloads.contains("lzma"));

    const publish::CheckReport check = publish::checkSite(fs, site);
    EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
}

TEST_F(Publishing, sharedContentIsStoredOnceAndRepublishingChangesNoByte) {
    writeTree("one");
    // The same default seed gives both trees identical contents, so new.txt is the one difference
    // between them.
    writeTree("two");
    tmp.write("two/lib/new.txt", text(2000, 9));
    auto first = publish("one", "launcher-core-v2", "1");
    ASSERT_TRUE(first) << error;
    EXPECT_GT(first->contentsStored, 0u);
    auto second = publish("two", "jre-x64", "1");
    ASSERT_TRUE(second) << error;
    // Only the new file's content is new.
    EXPECT_EQ(second->contentsStored, 1u);
    EXPECT_EQ(second->lzmaCopiesStored, 1u);
    // Promoted before the snapshot is taken, so that the product manifest is among the files that
    // the second promotion must leave byte for byte the same.
    ASSERT_TRUE(publish::promoteRelease(fs, site, "release", "jre-x64", "1", {}, error)) << error;

    // Snapshot every file of the site, publish again, compare.
    auto snapshot = [&] {
        // This local lambda hides the fixture's method of the same name; its keys keep the full
        // path, which does no harm as the maps are compared with one another only.
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (velmora::filesystem::recursive_directory_iterator it(fs, site.folder, ec), end; it != end; ++it)
            if (it->status.type == velmora::filesystem::file_type::regular)
                files[it->path.toUnixyPath()] = tmp.read(it->path.toUnixyPath().substr(tmp.str().size() + 1));
        return files;
    };
    const auto before = snapshot();
    auto again = publish("two", "jre-x64", "1");
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(again->unchanged);
    EXPECT_EQ(again->manifest.sha1, second->manifest.sha1);
    // The manifest is identical and every content is present, so nothing is stored and the release
    // counts as unchanged.
    EXPECT_EQ(again->contentsStored, 0u);
    ASSERT_TRUE(publish::promoteRelease(fs, site, "release", "jre-x64", "1", {}, error)) << error;
    EXPECT_EQ(snapshot(), before);

    // The same version with other content is refused, and nothing of it is written.
    tmp.write("two/lib/new.txt", "changed");
    EXPECT_FALSE(publish("two", "jre-x64", "1"));
    EXPECT_NE(error.find("already published"), std::string::npos) << error;
    // Compared after the refusal: an object for the changed content, stored before the version
    // conflict was noticed, would show up here as an extra file.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Publishing, republishingPutsBackWhatIsMissingFromTheSiteUnderTheSameManifest) {
    writeTree("tree");
    auto first = publish("tree", "jre-x64", "1");
    ASSERT_TRUE(first) << error;
    auto manifest = ferry::readReleaseManifest(served(first->manifest.url));
    ASSERT_TRUE(manifest);
    // Both references point into the manifest held by this test, so they stay valid after the
    // files are deleted from the site.
    const ferry::SourceEntry& text = manifest->files.at("lib/deep/er/text file.txt");
    const ferry::SourceEntry& noiseFile = manifest->files.at("lib/noise.bin");
    ASSERT_TRUE(text.downloads.contains("lzma"));
    // Cutting kBase off a download's URL leaves its name below the site folder, the same mapping
    // that served() uses.
    const std::string lzmaName = "site/" + text.downloads.at("lzma").url.substr(std::string(kBase).size());
    const std::string rawName = "site/" + noiseFile.downloads.at("raw").url.substr(std::string(kBase).size());
    const auto before = snapshot();
    // The victims are of different kinds: the LZMA copy of one file, whose raw content stays, and
    // the raw content of another, which has no LZMA copy. The two counters below must therefore
    // each show exactly 1.
    ASSERT_EQ(::unlink(tmp.str(lzmaName).c_str()), 0);
    ASSERT_EQ(::unlink(tmp.str(rawName).c_str()), 0);

    auto again = publish("tree", "jre-x64", "1");
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->manifest.sha1, first->manifest.sha1);
    EXPECT_EQ(again->contentsStored, 1u);
    EXPECT_EQ(again->lzmaCopiesStored, 1u);
    // An equal manifest is not enough for "unchanged": two files had to be written again.
    EXPECT_FALSE(again->unchanged);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Publishing, hashesFilesOfEverySizeAroundAReadPieceAndNoticesAChangeOfTheSameSize) {
    // The reader hands on pieces of 256 KiB: sizes on both sides of one and two pieces.
    const std::vector<std::size_t> sizes = {0, 1, 4095, (256 << 10) - 1, 256 << 10, (256 << 10) + 1, (512 << 10) + 7};
    std::map<std::string, std::string> contents;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Each size has its own seed, so the contents differ and none can stand in for another
        // when it is read back by hash.
        contents["f" + std::to_string(sizes[i])] = noise(sizes[i], static_cast<unsigned>(i + 1));
        tmp.write("tree/f" + std::to_string(sizes[i]), contents["f" + std::to_string(sizes[i])]);
    }
    auto published = publish("tree", "jre-x64", "1");
    ASSERT_TRUE(published) << error;
    auto manifest = ferry::readReleaseManifest(served(published->manifest.url));
    ASSERT_TRUE(manifest);
    for (const auto& [name, content] : contents) {
        const ferry::Downloadable& raw = manifest->files.at(name).downloads.at("raw");
        EXPECT_EQ(raw.sha1, SHA1::from_string(content)) << name;
        EXPECT_EQ(raw.size, content.size()) << name;
        EXPECT_EQ(served(raw.url), content) << name;
    }

    // Other bytes of the same size (and the same modification time) are other content.
    const std::string name = "f" + std::to_string((256 << 10) + 1);
    struct stat before {};
    ASSERT_EQ(::stat(tmp.str("tree/" + name).c_str(), &before), 0);
    std::string changed = contents[name];
    changed[changed.size() - 1] ^= 1;
    tmp.write("tree/" + name, changed);
    // Writing moved the modification time, so the old one is put back. Size and time now match the
    // first publish, and just the bytes can reveal the change.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.str("tree/" + name).c_str(), times, 0), 0);
    EXPECT_FALSE(publish("tree", "jre-x64", "1"));
    EXPECT_NE(error.find("already published with other content"), std::string::npos) << error;
    // Under a new version the same tree is accepted, and the one altered file is the one content
    // to store.
    auto next = publish("tree", "jre-x64", "2");
    ASSERT_TRUE(next) << error;
    EXPECT_EQ(next->contentsStored, 1u);
}

TEST_F(Publishing, startsNoMoreThreadsThanTheCoresItMayUse) {
    writeTree("tree");
    // Thirty more files give the workers plenty to do, so the thread count is limited by the cores
    // and not by a lack of work.
    for (int i = 0; i < 30; ++i) tmp.write("tree/many/f" + std::to_string(i), text(3000, 100 + i));
    const std::size_t allowed = velmora::test_support::allowed_cpus().size();
    // Capped at 2 so the bound is tight on large machines, and lower still where the process may
    // use a single core.
    const std::size_t cores = std::min<std::size_t>(allowed, 2);
    // Every thread of a stage exists while any of them opens a file.
    velmora::test_support::failing_filesystem counting(fs);
    std::atomic<std::size_t> most{0};
    counting.before_each([&](fs_call call, const path&) {
        if (call != fs_call::open_file) return;
        const std::size_t now = velmora::test_support::process_thread_count();
        // Raises the maximum without a lock, as several workers may get here at once. If another
        // thread changed it first, the exchange fails and reloads seen: with now at 5 and a rival
        // storing 4 the loop tries again, with a rival storing 6 it ends.
        for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
    });
    std::size_t before = 0;
    std::optional<publish::PublishedRelease> published;
    velmora::test_support::run_on_cpus(cores, [&] {
        // Measured inside the restricted run, right before the publish, so threads that exist by
        // then are not taken for workers.
        before = velmora::test_support::process_thread_count();
        publish::ReleaseOptions options = optionsFor("jre-x64", "1");  // no --jobs: one per core
        published = publish::publishRelease(counting, site, tmp / "tree", options, error);
    });
    ASSERT_TRUE(published) << error;
    // Shows that the callback saw workers at all, without which the upper bound would prove
    // nothing. The next check subtracts unsigned counts: 3 threads before and 5 at the peak make 2
    // workers.
    EXPECT_GT(most.load(), before) << "no worker thread seen";
    EXPECT_LE(most.load() - before, cores) << "worker threads of a publish allowed " << cores << " cores";
}

TEST_F(Publishing, channelsSitWhereTheClientLooksAndRolloutsChangeInPlace) {
    tmp.write("v1/a.txt", "one");
    tmp.write("v2/a.txt", "two");
    ASSERT_TRUE(publish("v1", "launcher-core-v2", "1.0")) << error;
    ASSERT_TRUE(publish("v2", "launcher-core-v2", "2.0")) << error;
    ASSERT_TRUE(publish::promoteRelease(fs, site, "beta", "launcher-core-v2", "1.0", {0, 100}, error)) << error;
    // The pair is group and progress: 2.0 goes out to 30 percent, while 1.0 above is fully rolled
    // out.
    ASSERT_TRUE(publish::promoteRelease(fs, site, "beta", "launcher-core-v2", "2.0", {3, 30}, error)) << error;

    // The client's own rule finds the beta manifest, beside the default one.
    const std::string releaseUrl = std::string(kBase) + publish::defaultProductManifestPath();
    EXPECT_EQ(publish::productManifestUrl(site, "release"), releaseUrl);
    const std::string betaUrl = ferry::getManifestUrlForChannel("launcher", releaseUrl, "beta");
    EXPECT_EQ(publish::productManifestUrl(site, "beta"), betaUrl);
    auto beta = ferry::readProductManifest(served(betaUrl));
    ASSERT_TRUE(beta);
    // Refers into beta, which is assigned anew further down, so the later checks call at() again
    // instead of using this reference.
    const auto& releases = beta->at("launcher-core-v2");
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].version.name, "2.0");  // newest first
    EXPECT_EQ(releases[0].availability.group, 3u);
    EXPECT_EQ(releases[0].availability.progress, 30);
    EXPECT_EQ(releases[0].version.released, "2026-12-19T00:00:00Z");
    EXPECT_EQ(SHA1::from_string(served(releases[1].manifest.url)), releases[1].manifest.sha1);
    // A promotion to beta must not create the manifest of the default channel.
    EXPECT_FALSE(tmp.exists("site/" + publish::defaultProductManifestPath()));

    // Stable clients get 1.0 until 2.0 is fully rolled out; then 2.0.
    EXPECT_EQ(ferry::selectSuitableRelease(releases, ferry::SelectionStrategy::StableVersions, 0)->version.name, "1.0");
    ASSERT_TRUE(publish::setRollout(fs, site, "beta", "launcher-core-v2", "2.0", std::nullopt, 100, error)) << error;
    beta = ferry::readProductManifest(served(betaUrl));
    ASSERT_TRUE(beta);
    // The nullopt passed to setRollout left the group at 3 while progress went from 30 to 100.
    EXPECT_EQ(beta->at("launcher-core-v2")[0].availability.group, 3u);
    EXPECT_EQ(ferry::selectSuitableRelease(beta->at("launcher-core-v2"), ferry::SelectionStrategy::StableVersions, 0)
                  ->version.name,
              "2.0");

    // Withdrawn: 1.0 is left; withdrawing the last one removes the component.
    ASSERT_TRUE(publish::withdrawRelease(fs, site, "beta", "launcher-core-v2", "2.0", error)) << error;
    beta = ferry::readProductManifest(served(betaUrl));
    ASSERT_TRUE(beta);
    ASSERT_EQ(beta->at("launcher-core-v2").size(), 1u);
    EXPECT_EQ(beta->at("launcher-core-v2")[0].version.name, "1.0");
    ASSERT_TRUE(publish::withdrawRelease(fs, site, "beta", "launcher-core-v2", "1.0", error)) << error;
    beta = ferry::readProductManifest(served(betaUrl));
    ASSERT_TRUE(beta);
    // The component's key has gone with its last release; an empty list left under it would fail
    // here.
    EXPECT_TRUE(beta->empty());

    // Refusals.
    EXPECT_FALSE(publish::withdrawRelease(fs, site, "beta", "launcher-core-v2", "1.0", error));
    EXPECT_FALSE(publish::promoteRelease(fs, site, "beta", "launcher-core-v2", "3.0", {}, error));
    EXPECT_NE(error.find("has not been published"), std::string::npos) << error;
    EXPECT_FALSE(publish::promoteRelease(fs, site, "beta", "launcher-core-v2", "1.0", {0, -1}, error));
    // 1.0 is still published but no longer in this channel, so there is no entry whose rollout
    // could be changed.
    EXPECT_FALSE(publish::setRollout(fs, site, "beta", "launcher-core-v2", "1.0", 1u, std::nullopt, error));
    EXPECT_TRUE(publish::checkSite(fs, site).ok());
}

// One way to make a folder unpublishable, together with the complaint expected for it.
struct RefusedCase {
    // Becomes the suffix of the test's name, so it must be unique and consist of letters, digits
    // and underscores.
    const char* name;
    // Adds the offending entry below "bad", which already holds a good file when this runs.
    std::function<void(velmora::test_support::temp_dir&)> make;
    // A part of the error text, looked up with find, so the message may say more around it.
    const char* message;
};

// Joins the fixture with a RefusedCase parameter, so every case runs on a fresh site of its own.
class RefusedFolders : public Publishing, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFolders, stopBeforeAnythingIsWritten) {
    // A promoted release in the channel already; the refused one must not disturb it.
    tmp.write("good/a.txt", "good");
    ASSERT_TRUE(publish("good", "jre-x64", "1")) << error;
    ASSERT_TRUE(publish::promoteRelease(fs, site, "release", "jre-x64", "1", {}, error)) << error;
    const std::string productFile = "site/" + publish::defaultProductManifestPath();
    const std::string product = tmp.read(productFile);
    const std::string record = tmp.read("site/site.json");

    // A perfectly publishable file next to the bad entry. Its object would appear in the site if
    // contents were stored before the whole folder had been examined.
    tmp.write("bad/fine.txt", text(100000, 3));
    GetParam().make(tmp);
    EXPECT_FALSE(publish("bad", "jre-x64", "2"));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    // The refused version was not recorded, so it cannot be promoted either, and the attempt must
    // leave the product manifest alone.
    EXPECT_FALSE(publish::promoteRelease(fs, site, "release", "jre-x64", "2", {}, error));
    EXPECT_EQ(tmp.read(productFile), product);
    EXPECT_EQ(tmp.read("site/site.json"), record);
    // Nothing of the refused folder reached the site.
    EXPECT_FALSE(tmp.exists("site/objects/" + SHA1::from_string(text(100000, 3))));
}

INSTANTIATE_TEST_SUITE_P(
    Publishing, RefusedFolders,
    ::testing::Values(
        RefusedCase{"absoluteLink", [](auto& t) { t.symlink("bad/etc", "/etc/passwd"); },
                    "the link \"etc\" has the absolute target \"/etc/passwd\""},
        RefusedCase{"linkOutOfTheFolder",
                    [](auto& t) {
                        t.mkdirs("bad/sub");
                        // Seen from bad/sub, the first ".." is bad and the second its parent, so
                        // the target lies one level outside.
                        t.symlink("bad/sub/up", "../../x");
                    },
                    "the link \"sub/up\" points to \"../../x\", outside the folder"},
        RefusedCase{"linkOutThroughALink",
                    [](auto& t) {
                        t.symlink("bad/here", ".");
                        // By its text "here/.." leads back to bad itself, but "here" is a link to
                        // ".", so following it and then going up ends in the parent of bad. The
                        // text alone does not give this away, hence the different message.
                        t.symlink("bad/out", "here/..");
                    },
                    "the client's release model refuses"},
        RefusedCase{"notUtf8Name", [](auto& t) { t.write("bad/\xff\xfe.txt", "x"); }, "is not UTF-8 text"},
        RefusedCase{"fifo", [](auto& t) { ::mkfifo(t.str("bad/pipe").c_str(), 0600); },
                    "\"pipe\" is neither a file, a folder nor a symbolic link"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Publishing, anUnreadableFileIsNamedAndNothingIsWritten) {
    tmp.write("tree/ok.txt", "fine");
    tmp.write("tree/secret.bin", "locked");
    velmora::test_support::failing_filesystem failing(fs);
    failing.fail(fs_call::open_file, EACCES, tmp / "tree/secret.bin");
    const publish::ReleaseOptions options = optionsFor("jre-x64", "1");
    EXPECT_FALSE(publish::publishRelease(failing, site, tmp / "tree", options, error));
    // Compared whole: the name is relative to the published folder, and the system's reason
    // follows it.
    EXPECT_EQ(error, "cannot read \"secret.bin\": Permission denied");
    // ok.txt was readable, yet not even the site folder exists: a read error surfaces before the
    // first write.
    EXPECT_FALSE(tmp.exists("site"));
}

TEST_F(Publishing, aFullDiskLeavesNoHalfWrittenFile) {
    writeTree("tree");
    velmora::test_support::failing_filesystem failing(fs);
    failing.fail(fs_call::write_file, ENOSPC, {}, 3);
    publish::ReleaseOptions options = optionsFor("jre-x64", "1");
    options.threads = 2;
    EXPECT_FALSE(publish::publishRelease(failing, site, tmp / "tree", options, error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    // Neither record nor manifest may exist after the failure, or the site would list a release
    // whose contents are incomplete.
    EXPECT_FALSE(tmp.exists("site/site.json"));
    EXPECT_FALSE(tmp.exists("site/manifests"));
    // Every content that made it is whole: the site checks clean once published.
    failing.clear();
    ASSERT_TRUE(publish::publishRelease(failing, site, tmp / "tree", options, error)) << error;
    std::error_code ec;
    // Looks for leftovers of interrupted writes, which carry ".savefile" in their names.
    for (velmora::filesystem::recursive_directory_iterator it(fs, site.folder, ec), end; it != end; ++it)
        EXPECT_EQ(it->path.toUnixyPath().find(".savefile"), std::string::npos) << it->path.toUnixyPath();
    EXPECT_TRUE(publish::checkSite(fs, site).ok());
}

TEST_F(Publishing, checkFindsWhatTheClientWouldStumbleOn) {
    writeTree("tree");
    auto published = publish("tree", "jre-x64", "1");
    ASSERT_TRUE(published) << error;
    ASSERT_TRUE(publish::promoteRelease(fs, site, "release", "jre-x64", "1", {}, error)) << error;
    ASSERT_TRUE(publish::checkSite(fs, site).ok());
    auto manifest = ferry::readReleaseManifest(served(published->manifest.url));
    ASSERT_TRUE(manifest);
    const auto& text = manifest->files.at("lib/deep/er/text file.txt").downloads;
    // Objects are named by the SHA-1 of the raw content. The LZMA copy takes the same name plus a
    // suffix, not the hash of its own bytes.
    const std::string rawName = "site/objects/" + text.at("raw").sha1;
    const std::string lzmaName = "site/objects/" + text.at("raw").sha1 + ".lzma";
    const std::string noiseName = "site/objects/" + manifest->files.at("lib/noise.bin").downloads.at("raw").sha1;

    // A corrupted LZMA copy (same size), a missing object, and a raw copy with other bytes.
    std::string lzma = tmp.read(lzmaName);
    // XOR with a nonzero value is certain to change the byte while the size stays, so the hash has
    // to catch it.
    lzma[lzma.size() / 2] ^= 0x55;
    tmp.write(lzmaName, lzma);
    ::unlink(tmp.str(noiseName).c_str());
    std::string raw = tmp.read(rawName);
    raw[0] ^= 1;
    tmp.write(rawName, raw);
    // A product manifest the client refuses, for another channel.
    std::string problem;
    auto beta = publish::productManifestFile(site, "beta", problem);
    ASSERT_TRUE(beta) << problem;
    // The file's full path is cut down to a name below the temporary folder, as tmp.write expects.
    // The JSON has a negative progress and a key the reader does not know.
    tmp.write(beta->toUnixyPath().substr(tmp.str().size() + 1), R"({"jre-x64": [{"availability": {"progress": -1, "extra": 1}}]})");

    const publish::CheckReport report = publish::checkSite(fs, site);
    std::string all;
    for (const std::string& line : report.problems) all += line + "\n";
    // Four kinds of damage, four lines: the altered raw content must not bring a second complaint
    // about its LZMA copy.
    ASSERT_EQ(report.problems.size(), 4u) << all;
    EXPECT_NE(all.find(text.at("lzma").url + " (" + published->manifest.url + " \"lib/deep/er/text file.txt\"): SHA-1"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(text.at("raw").url), std::string::npos) << all;
    EXPECT_NE(all.find("noise.bin\"): missing"), std::string::npos) << all;
    EXPECT_NE(all.find("the client cannot read it"), std::string::npos) << all;
    EXPECT_NE(all.find("Unknown key"), std::string::npos) << all;
}

TEST_F(Publishing, checkDecodesEveryLzmaCopyAndReadsItsHeader) {
    // Copies served exactly as a manifest says (SHA-1 and size match), wrong all the same:
    // one holds another content, one asks clients for a 128 MiB dictionary.
    tmp.write("a/a.txt", text(50000, 4));
    // Same length as a.txt but another seed, so the swapped copy decodes to the right size and a
    // comparison of the bytes is needed to expose it.
    tmp.write("b/b.txt", text(50000, 5));
    ASSERT_TRUE(publish("a", "jre-x64", "1") && publish("b", "jre-x64", "2")) << error;
    const std::string aSha1 = SHA1::from_string(text(50000, 4));
    const std::string bSha1 = SHA1::from_string(text(50000, 5));
    std::string bigDictionary = tmp.read("site/objects/" + aSha1 + ".lzma");
    // Together with the next line this makes the size bytes 00 00 00 08, read from the last to the
    // first as 0x08000000, which is 134217728 bytes or 128 MiB.
    bigDictionary[4] = 0x08;  // properties byte, then the dictionary size, little-endian
    bigDictionary[3] = bigDictionary[2] = bigDictionary[1] = 0;
    tmp.write("site/objects/big.lzma", bigDictionary);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"objects/" + bSha1 + ".lzma", "decodes to other bytes than the raw content " + aSha1},
        {"objects/big.lzma", "its dictionary of 128 MiB is more than a client allocates"},
    };
    for (const auto& [copy, message] : cases) {
        const std::string bytes = tmp.read("site/" + copy);
        // The manifest takes hash and size from the copy actually served, so those two checks pass
        // and the fault can be found just by reading the stream.
        const std::string forged = R"({"files": {"a.txt": {"downloads": {"raw": {"sha1": ")" + aSha1 +
                                   R"(", "size": 50000, "url": ")" + kBase + "objects/" + aSha1 +
                                   R"("}, "lzma": {"sha1": ")" + SHA1::from_string(bytes) + R"(", "size": )" +
                                   std::to_string(bytes.size()) + R"(, "url": ")" + kBase + copy + R"("}}}}})";
        const std::string forgedSha1 = SHA1::from_string(forged);
        tmp.write("site/manifests/" + forgedSha1 + ".json", forged);
        Json::Value record;
        ASSERT_TRUE(Json::Reader().parse(tmp.read("site/site.json"), record));
        // The record's entry for version 1 is pointed at the forged manifest. Hash, size and URL
        // have to change together, or the check would complain about the manifest itself.
        Json::Value& manifest = record["releases"]["jre-x64"]["1"]["manifest"];
        manifest["sha1"] = forgedSha1;
        manifest["size"] = static_cast<Json::UInt64>(forged.size());
        manifest["url"] = std::string(kBase) + "manifests/" + forgedSha1 + ".json";
        tmp.write("site/site.json", Json::FastWriter().write(record));

        const publish::CheckReport report = publish::checkSite(fs, site);
        // Exactly one problem also in the second round: the record then refers to the second
        // forgery, and the first one, still on disk, is not reported.
        ASSERT_EQ(report.problems.size(), 1u) << ::testing::PrintToString(report.problems);
        EXPECT_NE(report.problems[0].find(message), std::string::npos) << report.problems[0];
    }
}

TEST_F(Publishing, siteSettingsAreCheckedAndKept) {
    tmp.write("tree/a.txt", "a");
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"127.0.0.1/", "is not an absolute URL"},
        {"https://127.0.0.1", "does not end in \"/\""},
        {"https://127.0.0.1/a b/", "holds characters"},
    };
    for (const auto& [url, message] : bad) {
        // Works on a copy, so the fixture's own site stays valid for the publish further down.
        publish::Site other = site;
        other.baseUrl = url;
        EXPECT_FALSE(publish::publishRelease(fs, other, tmp / "tree", optionsFor("c", "1"), error));
        EXPECT_NE(error.find(message), std::string::npos) << url << ": " << error;
    }
    publish::Site shallow = site;
    // A path with a single folder, "x", where two are required.
    shallow.productManifestPath = "x/linux.json";
    EXPECT_FALSE(publish::publishRelease(fs, shallow, tmp / "tree", optionsFor("c", "1"), error));
    EXPECT_NE(error.find("needs at least two folders"), std::string::npos) << error;
    EXPECT_FALSE(publish::publishRelease(fs, site, tmp / "tree", optionsFor("c\n", "1"), error));
    EXPECT_NE(error.find("holds a control character"), std::string::npos) << error;

    ASSERT_TRUE(publish::publishRelease(fs, site, tmp / "tree", optionsFor("c", "1"), error)) << error;
    // The site remembers where it is served; another URL would leave its manifests wrong.
    auto reopened = publish::openSite(fs, site.folder, "", "", error);
    // The reopened site must return the base URL and product manifest path it was first published
    // with.
    ASSERT_TRUE(reopened) << error;
    EXPECT_EQ(reopened->baseUrl, site.baseUrl);
    EXPECT_EQ(reopened->productManifestPath, site.productManifestPath);
    EXPECT_FALSE(publish::openSite(fs, site.folder, "https://example.com/", "", error));
    EXPECT_NE(error.find("is served at https://127.0.0.1:8443/"), std::string::npos) << error;
    EXPECT_FALSE(publish::openSite(fs, tmp / "new", "", "", error));
    EXPECT_NE(error.find("give the base URL"), std::string::npos) << error;
    // A site inside the folder would publish itself.
    publish::Site inside = site;
    // The site would sit in the very tree being published, so its objects would become content of
    // the release.
    inside.folder = tmp / "tree/site";
    EXPECT_FALSE(publish::publishRelease(fs, inside, tmp / "tree", optionsFor("c", "2"), error));
    EXPECT_NE(error.find("lie inside one another"), std::string::npos) << error;
}

}  // namespace
