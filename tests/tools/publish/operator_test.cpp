// The operator's whole job on a site made by the tool: list, diff, gc, dry runs, the lock,
// warnings, faults while publishing, and text from a site on the terminal.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "ferry/Release.h"
#include "ferry/UpdateSolution.h"
#include "publish_fixture.h"
#include "utils/SHA1.h"

namespace {

using namespace publish_test;
using velmora::filesystem::path;
using velmora::test_support::fs_call;

// True when text holds a byte a terminal may obey: C0, DEL, or a C1 control in UTF-8.
bool holdsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Newline and tab lie below 0x20 too, so text passed here must be a single line without
        // its line end.
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F. U+009B, bytes C2 9B, is caught, while C2
        // A0, the no-break space, passes. The length test comes first so that a C2 at the very end
        // is not read past.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    }
    return false;
}

// Adds the operator's commands to the publishing fixture. They work on the shared fs and site and
// leave the reason of a refusal in the shared error, which is why the assertions print it. The
// helpers below turn releases into names relative to the site, the form in which snapshot, listing
// and gc name files.
class Operating : public Publishing {
public:
    // Rollout is filled in the order group, progress: {0, 30} offers the release to group 0 at 30
    // percent.
    bool promote(const std::string& channel, const std::string& component, const std::string& version,
                 publish::Rollout rollout = {}) {
        return publish::promoteRelease(fs, site, channel, component, version, rollout, error);
    }
    bool withdraw(const std::string& channel, const std::string& component, const std::string& version) {
        return publish::withdrawRelease(fs, site, channel, component, version, error);
    }
    // The release manifest of a published version, as the client reads it.
    ferry::ReleaseManifest manifestOf(const publish::PublishedRelease& published) {
        auto manifest = ferry::readReleaseManifest(served(published.manifest.url));
        // ASSERT_TRUE cannot be used in a function that returns a value. A manifest that does not
        // parse is recorded as a failure here, and the caller goes on with an empty one instead of
        // dereferencing nothing.
        EXPECT_TRUE(manifest);
        return manifest ? *manifest : ferry::ReleaseManifest{};
    }
    // Every file of objects/ and manifests/.
    std::set<std::string> stored() {
        std::set<std::string> names;
        // rfind with position 0 matches only at the start, so this is a prefix test; site.json and
        // the product manifests outside the two folders are left out.
        for (const auto& [name, content] : snapshot())
            if (name.rfind("objects/", 0) == 0 || name.rfind("manifests/", 0) == 0) names.insert(name);
        return names;
    }
    // The files a release's manifest and downloads are at.
    std::set<std::string> filesOf(const publish::PublishedRelease& published) {
        // Cutting off the length of kBase, which ends in a slash, turns a URL into a name such as
        // "manifests/x.json". That holds only for URLs that begin with kBase.
        std::set<std::string> names{published.manifest.url.substr(std::string(kBase).size())};
        // One file may have several downloads, and files of equal content name the same object;
        // the set folds those duplicates.
        for (const auto& [key, entry] : manifestOf(published).files)
            for (const auto& [kind, download] : entry.downloads) names.insert(download.url.substr(std::string(kBase).size()));
        return names;
    }
};

TEST_F(Operating, aReleaseManifestThatCannotBeWrittenFailsThePublishAndLeavesNoSiteRecord) {
    writeTree("tree");
    velmora::test_support::failing_filesystem failing(fs);
    // Only making the manifests folder fails, with EACCES; calls on other paths pass through to
    // fs.
    failing.fail(fs_call::mkdir, EACCES, site.folder / "manifests");
    publish::ReleaseOptions options = optionsFor("jre-x64", "1");
    EXPECT_FALSE(publish::publishRelease(failing, site, tmp / "tree", options, error));
    EXPECT_NE(error.find("manifests"), std::string::npos) << error;
    // The record is what makes a release known to the site, so it must not exist when the manifest
    // it would point to was never written.
    EXPECT_FALSE(tmp.exists("site/site.json"));
    EXPECT_FALSE(tmp.exists("site/manifests"));
}

TEST_F(Operating, promotingAReleaseWhoseManifestIsMissingIsRefused) {
    tmp.write("tree/a.txt", "a");
    auto published = publish("tree", "jre-x64", "1");
    ASSERT_TRUE(published) << error;
    // Removed directly on disk, so the site record still lists the release while its manifest is
    // gone. The result is asserted because a failed unlink would leave an ordinary, promotable
    // release.
    ASSERT_EQ(::unlink(tmp.str("site/" + published->manifest.url.substr(std::string(kBase).size())).c_str()), 0);
    EXPECT_FALSE(promote("release", "jre-x64", "1"));
    EXPECT_NE(error.find("is missing from"), std::string::npos) << error;
    // The refusal must come before the channel is written: no client may be offered a release
    // whose manifest cannot be fetched.
    EXPECT_FALSE(tmp.exists("site/" + publish::defaultProductManifestPath()));
}

TEST_F(Operating, textFromASiteReachesMessagesEscaped) {
    tmp.write("tree/a.txt", "a");
    ASSERT_TRUE(publish("tree", "jre-x64", "1")) << error;
    ASSERT_TRUE(promote("release", "jre-x64", "1")) << error;
    // A product manifest for another channel naming keys and URLs with terminal controls.
    std::string problem;
    // Asks only where the beta manifest belongs. Nothing is promoted there, so the document
    // written below is the channel's whole content.
    auto beta = publish::productManifestFile(site, "beta", problem);
    ASSERT_TRUE(beta) << problem;
    // The doubled backslashes keep the escapes as text in the file. The JSON parser turns them
    // into ESC, BEL and U+009B, so the controls appear only after reading.
    const std::string evil = "\\u001b]0;owned\\u0007\\u009b2J";  // as JSON writes them
    // The path is absolute and tmp.write takes one relative to the temporary folder, so the
    // folder's name and the slash after it are cut off.
    tmp.write(beta->toUnixyPath().substr(tmp.str().size() + 1),
              R"({"jre-x64)" + evil + R"(": [{"availability": {"group": 0, "progress": 100},
                  "manifest": {"sha1": ")" + evil + R"(", "size": 5, "url": ")" + kBase + "manifests/" + evil +
                  R"(.json"}, "version": {"name": ")" + evil + R"(", "released": "x"}}]})");
    const publish::CheckReport report = publish::checkSite(fs, site);
    ASSERT_FALSE(report.problems.empty());
    std::string all;
    for (const std::string& line : report.problems) {
        // Checked line by line before the newline is joined on, since holdsControl would count
        // that newline as a control.
        EXPECT_FALSE(holdsControl(line)) << line;
        all += line + "\n";
    }
    // Escaping goes byte by byte: ESC becomes \x1B, and U+009B becomes its two UTF-8 bytes,
    // \xC2\x9B. The printable rest, such as "2J", stays as it is, so the operator can still
    // recognise the name.
    EXPECT_NE(all.find("\\x1B]0;owned\\x07\\xC2\\x9B2J"), std::string::npos) << all;

    // A record whose base URL holds controls: opening it elsewhere names it escaped.
    std::string record = tmp.read("site/site.json");
    const std::string base = std::string("\"baseUrl\" : \"") + kBase + "\"";
    // The search text depends on how the record is laid out, down to the spaces around the colon.
    // Without this assertion a change of layout would make replace throw on npos.
    ASSERT_NE(record.find(base), std::string::npos) << record;
    record.replace(record.find(base), base.size(), "\"baseUrl\" : \"https://h/\\u001b[31m/\"");
    tmp.write("site/site.json", record);
    // kBase now differs from the recorded base URL, so opening is refused and the message has to
    // quote the URL from the record.
    EXPECT_FALSE(publish::openSite(fs, site.folder, kBase, "", error));
    EXPECT_FALSE(holdsControl(error)) << error;
    EXPECT_NE(error.find("https://h/\\x1B[31m/"), std::string::npos) << error;
}

TEST_F(Operating, listNamesEveryReleaseItsOffersAndTheFilesItUses) {
    writeTree("one", 1);
    writeTree("two", 2);
    auto one = publish("one", "jre-x64", "1");
    auto two = publish("two", "jre-x64", "2");
    tmp.write("core/lib.so", text(4000, 7));
    auto core = publish("core", "launcher-core-v2", "5");
    ASSERT_TRUE(one && two && core) << error;
    // The chain stops at the first promotion that fails, so error still holds its reason. Version
    // 2 ends up in two channels with different rollouts, which lets the listing be checked for
    // mixing them up.
    ASSERT_TRUE(promote("release", "jre-x64", "1") && promote("release", "jre-x64", "2", {0, 30}) &&
                promote("beta", "jre-x64", "2", {4, 100}))
        << error;

    auto listing = publish::listSite(fs, site, error);
    ASSERT_TRUE(listing) << error;
    // Sizes are asserted before indexing, here and below, so that a short listing fails the test
    // instead of reading past its end.
    ASSERT_EQ(listing->channels.size(), 2u);
    EXPECT_EQ(listing->channels[0].name, "release");
    EXPECT_EQ(listing->channels[0].url, publish::productManifestUrl(site, "release"));
    const auto& offers = listing->channels[0].offers.at("jre-x64");
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].first, "2");  // newest first
    EXPECT_EQ(offers[0].second.progress, 30);
    EXPECT_EQ(listing->channels[1].name, "beta");
    EXPECT_EQ(listing->channels[1].offers.at("jre-x64")[0].second.group, 4u);

    ASSERT_EQ(listing->releases.size(), 3u);
    // Keyed by component and version, so the loop does not depend on the order of the listing. The
    // pointers refer to the optionals above, which live to the end of the test; at() throws for a
    // release that was never published.
    std::map<std::string, const publish::PublishedRelease*> published = {
        {"jre-x64 1", &*one}, {"jre-x64 2", &*two}, {"launcher-core-v2 5", &*core}};
    for (const publish::ListedRelease& release : listing->releases) {
        const publish::PublishedRelease& p = *published.at(release.component + " " + release.version);
        EXPECT_TRUE(release.manifestPresent);
        EXPECT_EQ(release.manifest.sha1, p.manifest.sha1);
        EXPECT_EQ(release.files, p.files);
        EXPECT_EQ(release.bytes, p.bytes);
        // The objects are those its manifest names, with the sizes of the files served.
        std::set<std::string> names;
        std::uint64_t bytes = 0;
        for (const publish::ListedObject& object : release.objects) {
            names.insert(object.name);
            EXPECT_EQ(object.size, tmp.read("site/" + object.name).size()) << object.name;
            bytes += object.size;
        }
        std::set<std::string> expected = filesOf(p);
        // filesOf includes the manifest itself, while the listing counts only downloaded objects,
        // so it is taken out before comparing.
        expected.erase(p.manifest.url.substr(std::string(kBase).size()));
        EXPECT_EQ(names, expected) << release.component << " " << release.version;
        EXPECT_EQ(release.objectBytes, bytes);
    }
    // From here the order of the listing matters: the version is asserted first, so that the
    // offers counted are those of version 2, one from release and one from beta.
    const publish::ListedRelease& two2 = listing->releases[1];
    ASSERT_EQ(two2.version, "2");
    ASSERT_EQ(two2.offers.size(), 2u);
    EXPECT_TRUE(listing->releases[2].offers.empty());  // the core is not promoted
}

TEST_F(Operating, diffNamesTheChangesAndTheBytesTheClientsSolutionDownloads) {
    // Both trees start out the same, so the edits to v2 below are the only differences the diff
    // may report.
    writeTree("v1");
    writeTree("v2");
    tmp.write("v2/lib/new.txt", text(9000, 11));                       // added
    tmp.write("v2/lib/deep/er/text file.txt", text(300000, 12));      // changed content
    ::chmod(tmp.str("v2/bin/run").c_str(), 0644);                      // changed mode
    ::unlink(tmp.str("v2/lib/current").c_str());
    // The old link is unlinked first because a symlink cannot be made over an existing name.
    tmp.symlink("v2/lib/current", "noise.bin");                        // changed target
    ::unlink(tmp.str("v2/empty").c_str());                             // removed
    tmp.write("v2/copy of noise.bin", noise(70000, 1));                // added, content already there
    auto v1 = publish("v1", "jre-x64", "1");
    auto v2 = publish("v2", "jre-x64", "2");
    ASSERT_TRUE(v1 && v2) << error;

    auto diff = publish::diffReleases(fs, site, "jre-x64", "1", "2", error);
    ASSERT_TRUE(diff) << error;
    // The lists are expected in sorted order, whatever the order of the edits above. A file whose
    // content the old release already holds still counts as added, since its path is new.
    EXPECT_EQ(diff->added, (std::vector<std::string>{"copy of noise.bin", "lib/new.txt"}));
    EXPECT_EQ(diff->changed, (std::vector<std::string>{"bin/run", "lib/current", "lib/deep/er/text file.txt"}));
    EXPECT_EQ(diff->removed, (std::vector<std::string>{"empty"}));

    // The client's own solution on the two manifests.
    const ferry::release from = ferry::release::fromFerryManifest(manifestOf(*v1));
    const ferry::release to = ferry::release::fromFerryManifest(manifestOf(*v2));
    // The root "/s" is only a base for the computed paths; nothing is installed there.
    const ferry::update_solution solution = ferry::computeUpdateSolution(path::fromUnixyPath("/s"), from, to);
    ASSERT_TRUE(solution.valid);
    std::uint64_t bytes = 0;
    for (const auto& d : solution.downloads) bytes += d.size;
    // The diff must agree with what a client would really fetch, so the expected numbers are
    // computed from the served manifests rather than written down by hand.
    EXPECT_EQ(diff->downloads, solution.downloads.size());
    EXPECT_EQ(diff->downloadBytes, bytes);
    // Without this, the two comparisons above would also hold if both sides found nothing to
    // download.
    EXPECT_GT(diff->downloadBytes, 0u);

    auto same = publish::diffReleases(fs, site, "jre-x64", "2", "2", error);
    ASSERT_TRUE(same) << error;
    EXPECT_TRUE(same->added.empty() && same->changed.empty() && same->removed.empty());
    EXPECT_EQ(same->downloadBytes, 0u);
    EXPECT_FALSE(publish::diffReleases(fs, site, "jre-x64", "1", "3", error));
    EXPECT_NE(error.find("has not been published"), std::string::npos) << error;
}

// One history of a site, and what gc must remove after it.
struct GcCase {
    // Becomes the end of the test's name, so it must be unique and use only letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    // Publishes and moves releases; returns the names gc must remove (relative to the site).
    std::function<std::set<std::string>(Operating&)> history;
};

// GcCase is declared before this class, so its history takes an Operating& and casts it down to
// reach release() and only(). The cast is valid because the test passes *this, which is a
// GarbageCollection.
class GarbageCollection : public Operating, public ::testing::WithParamInterface<GcCase> {
public:
    // Releases of one component "c": version n holds a shared file and one of its own.
    publish::PublishedRelease release(const std::string& version) {
        // The same seed in each version gives identical content, so the releases share its
        // objects.
        tmp.write("tree" + version + "/shared.txt", text(20000, 1));
        // Version "2" uses seed 102, which keeps clear of the shared seed 1. The version must be a
        // number, or stoi throws.
        tmp.write("tree" + version + "/own.txt", text(20000, 100 + std::stoi(version)));
        auto published = publish("tree" + version, "c", version);
        EXPECT_TRUE(published) << error;
        return published ? *published : publish::PublishedRelease{};
    }
    // The files only this release uses, among `others`.
    std::set<std::string> only(const publish::PublishedRelease& r, std::initializer_list<publish::PublishedRelease> others) {
        // Starts from all files of r and takes away those the others also name. For versions 1 and
        // 2 this leaves the manifest of 1 and the objects of its own.txt; those of shared.txt drop
        // out.
        std::set<std::string> names = filesOf(r);
        for (const auto& o : others)
            for (const std::string& n : filesOf(o)) names.erase(n);
        return names;
    }
};

TEST_P(GarbageCollection, removesWhatNoReleaseInUseNamesAndNothingElse) {
    // The history works out the expected names while the manifests are still there to be read,
    // before gc can remove them.
    const std::set<std::string> expected = GetParam().history(*this);
    // Every channel is signed: the documents beside a product manifest are never touched.
    std::array<unsigned char, signing::kSeedBytes> seed{};
    // A fixed seed gives the same key in each run.
    seed.fill(7);
    const signing::SigningKey key = *signing::SigningKey::fromSeed(seed);
    publish::SigningOptions signing;
    signing.key = &key;
    auto listing = publish::listSite(fs, site, error);
    ASSERT_TRUE(listing) << error;
    for (const publish::ListedChannel& channel : listing->channels) {
        // A listed channel may have no product manifest on disk, and then there is nothing to
        // sign.
        if (!tmp.exists("site/" + channel.url.substr(std::string(kBase).size()))) continue;
        ASSERT_TRUE(publish::signChannel(fs, site, channel.name, signing, error)) << channel.name << ": " << error;
    }
    // Taken after signing, so the signing documents are part of what must stay unchanged.
    const auto before = snapshot();

    auto dry = publish::collectGarbage(fs, site, true, error);
    ASSERT_TRUE(dry) << error;
    std::set<std::string> listed;
    std::uint64_t bytes = 0;
    for (const auto& f : dry->files) {
        listed.insert(f.name);
        // at() throws if gc names a file that is not on the site.
        EXPECT_EQ(f.size, before.at(f.name).size()) << f.name;
        bytes += f.size;
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(dry->bytes, bytes);
    EXPECT_EQ(snapshot(), before);  // a dry run touches nothing
    // check reports the same files as orphans, as warnings only.
    const std::vector<signing::PublicKey> trusted{key.publicKey()};
    // The channels are signed by now, so check is given the matching public key.
    const publish::CheckReport report = publish::checkSite(fs, site, 0, {}, trusted);
    EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.problems);
    std::size_t orphans = 0;
    // The comparison adds 1 for a warning about an orphan and 0 for another one, so unrelated
    // warnings do not disturb the count.
    for (const std::string& w : report.warnings) orphans += w.find("an orphan") != std::string::npos;
    EXPECT_EQ(orphans, expected.size()) << ::testing::PrintToString(report.warnings);

    auto done = publish::collectGarbage(fs, site, false, error);
    ASSERT_TRUE(done) << error;
    const auto after = snapshot();
    for (const auto& [name, content] : before) {
        if (expected.contains(name)) {
            EXPECT_FALSE(after.contains(name)) << name << " is still there";
        } else if (name != "site.json") {
            // Files outside the expected set must keep their exact bytes. site.json alone is
            // exempt, as gc may rewrite the record when it drops releases.
            EXPECT_TRUE(after.contains(name) && after.at(name) == content) << name << " was touched";
        }
    }
    // The site still checks clean, and nothing more is garbage.
    EXPECT_TRUE(publish::checkSite(fs, site, 0, {}, trusted).ok());
    auto again = publish::collectGarbage(fs, site, true, error);
    ASSERT_TRUE(again) << error;
    // The message is evaluated only when the assertion fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(again->files.empty()) << again->files.front().name;
}

INSTANTIATE_TEST_SUITE_P(
    Operating, GarbageCollection,
    ::testing::Values(
        GcCase{"nothingWithdrawn",
               [](Operating& t) {
                   auto& g = static_cast<GarbageCollection&>(t);
                   g.release("1");
                   g.release("2");
                   EXPECT_TRUE(g.promote("release", "c", "1") && g.promote("release", "c", "2"));
                   return std::set<std::string>{};
               }},
        GcCase{"withdrawnFromTheOnlyChannel",
               [](Operating& t) {
                   auto& g = static_cast<GarbageCollection&>(t);
                   auto one = g.release("1");
                   auto two = g.release("2");
                   EXPECT_TRUE(g.promote("release", "c", "1") && g.promote("release", "c", "2"));
                   EXPECT_TRUE(g.withdraw("release", "c", "1"));
                   // Version 2 still names the objects of shared.txt, so only the manifest of 1
                   // and the objects of its own.txt may go.
                   return g.only(one, {two});  // the shared content stays
               }},
        GcCase{"stillListedInAnotherChannel",
               [](Operating& t) {
                   auto& g = static_cast<GarbageCollection&>(t);
                   g.release("1");
                   g.release("2");
                   EXPECT_TRUE(g.promote("release", "c", "1") && g.promote("beta", "c", "1") &&
                               g.promote("release", "c", "2"));
                   // Beta still offers version 1, so leaving one channel does not make its files
                   // garbage.
                   EXPECT_TRUE(g.withdraw("release", "c", "1"));
                   return std::set<std::string>{};
               }},
        GcCase{"publishedAndNotPromotedYet",
               [](Operating& t) {
                   auto& g = static_cast<GarbageCollection&>(t);
                   g.release("1");
                   g.release("2");
                   // Version 2 was never in a channel. It must be kept all the same, or a gc
                   // between publish and promote would destroy a release about to go out.
                   EXPECT_TRUE(g.promote("release", "c", "1"));
                   return std::set<std::string>{};
               }},
        GcCase{"aPromotionThatReplacedTheLastReference",
               [](Operating& t) {
                   // 2 replaces 1 in the channel: promoted, then 1 withdrawn; 3 replaces 2 the same way.
                   auto& g = static_cast<GarbageCollection&>(t);
                   auto one = g.release("1");
                   auto two = g.release("2");
                   auto three = g.release("3");
                   EXPECT_TRUE(g.promote("release", "c", "1") && g.promote("release", "c", "2"));
                   EXPECT_TRUE(g.withdraw("release", "c", "1"));
                   EXPECT_TRUE(g.promote("release", "c", "3") && g.withdraw("release", "c", "2"));
                   // Only version 3 is left in the channel, so both older releases are compared
                   // with it alone; a file shared just by 1 and 2 would be garbage too.
                   std::set<std::string> gone = g.only(one, {three});
                   for (const std::string& n : g.only(two, {three})) gone.insert(n);
                   return gone;
               }},
        GcCase{"everythingWithdrawn",
               [](Operating& t) {
                   auto& g = static_cast<GarbageCollection&>(t);
                   auto one = g.release("1");
                   EXPECT_TRUE(g.promote("release", "c", "1") && g.withdraw("release", "c", "1"));
                   // No release is left to share anything with, so the objects of shared.txt go as
                   // well, along with the manifest.
                   return g.filesOf(one);
               }},
        GcCase{"leftoversOfAnInterruptedRun",
               [](Operating& t) {
                   auto& g = static_cast<GarbageCollection&>(t);
                   g.release("1");
                   EXPECT_TRUE(g.promote("release", "c", "1"));
                   // Named by the SHA-1 of its content like a real object, so only the lack of a
                   // manifest naming it marks it as garbage.
                   const std::string orphan = "objects/" + SHA1::from_string("never published");
                   g.tmp.write("site/" + orphan, "never published");
                   g.tmp.write("site/objects/abc.savefile0", "half");
                   g.tmp.write("site/manifests/def.json.savefile3", "half");
                   // Lies outside objects/ and manifests/ and is missing from the returned set, so
                   // the test demands that gc leaves it alone.
                   g.tmp.write("site/README.txt", "the operator's own file");
                   return std::set<std::string>{orphan, "objects/abc.savefile0", "manifests/def.json.savefile3"};
               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Operating, gcRefusesWhenAManifestInUseCannotBeRead) {
    tmp.write("tree/a.txt", text(5000, 1));
    auto published = publish("tree", "c", "1");
    ASSERT_TRUE(published) << error;
    ASSERT_TRUE(promote("release", "c", "1")) << error;
    // Gives gc an object it could remove; without it, an unchanged site would prove nothing.
    tmp.write("site/objects/" + SHA1::from_string("x"), "x");
    // The release is still promoted, but its manifest no longer parses, so the objects it needs
    // cannot be known. Removing anything now could take files that clients still download.
    tmp.write("site/" + published->manifest.url.substr(std::string(kBase).size()), "{ damaged");
    const auto before = snapshot();
    EXPECT_FALSE(publish::collectGarbage(fs, site, false, error));
    EXPECT_NE(error.find("nothing is removed"), std::string::npos) << error;
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Operating, aDryRunSaysWhatAPublishWritesAndTouchesNothing) {
    writeTree("tree");
    publish::ReleaseOptions options = optionsFor("jre-x64", "1");
    options.released = "2026-12-19T00:00:00Z";
    options.dryRun = true;
    auto planned = publish::publishRelease(fs, site, tmp / "tree", options, error);
    ASSERT_TRUE(planned) << error;
    // Not even the site folder may be made by a dry run.
    EXPECT_FALSE(tmp.exists("site"));
    EXPECT_TRUE(planned->dryRun);
    auto published = publish("tree", "jre-x64", "1");
    ASSERT_TRUE(published) << error;
    EXPECT_EQ(planned->contentsStored, published->contentsStored);
    EXPECT_EQ(planned->bytesStored, published->bytesStored);
    EXPECT_EQ(planned->contents, published->contents);
    // Only an upper bound is asked for: the plan counts contents to encode, and not each of them
    // has to end up with a stored LZMA copy.
    EXPECT_GE(planned->contentsToEncode, published->lzmaCopiesStored);
    // Only the uncompressed objects are looked for in the plan; compressed copies and manifests
    // are left out of the comparison.
    for (const std::string& name : published->written)
        if (name.rfind("objects/", 0) == 0 && name.find(".lzma") == std::string::npos) {
            EXPECT_NE(std::find(planned->written.begin(), planned->written.end(), name), planned->written.end()) << name;
        }

    // Once everything is there, a dry run knows the manifest and that nothing would change.
    const auto before = snapshot();
    // The options still ask for a dry run, now against the site that the real publish filled.
    auto again = publish::publishRelease(fs, site, tmp / "tree", options, error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(again->unchanged);
    EXPECT_EQ(again->manifest.sha1, published->manifest.sha1);
    EXPECT_TRUE(again->written.empty()) << again->written.front();
    EXPECT_EQ(snapshot(), before);
    // Other content under the same version is refused in a dry run as well.
    tmp.write("tree/lib/noise.bin", "other");
    EXPECT_FALSE(publish::publishRelease(fs, site, tmp / "tree", options, error));
    EXPECT_NE(error.find("already published"), std::string::npos) << error;
}

TEST_F(Operating, aSecondLockOnTheSiteIsRefusedWithTheHoldersPid) {
    auto first = publish::SiteLock::acquire(site.folder, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(tmp.read("site/site.lock"), std::to_string(::getpid()) + "\n");
    // The second attempt comes from the same process, so the lock does not let its own holder in
    // twice, and the pid in the message is this test's own.
    EXPECT_FALSE(publish::SiteLock::acquire(site.folder, error));
    EXPECT_NE(error.find("is being written by another tesselon-publish (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << error;
    // Destroying the lock object releases the lock, so the next acquire must succeed.
    first.reset();
    EXPECT_TRUE(publish::SiteLock::acquire(site.folder, error)) << error;
}

TEST_F(Operating, warningsNameWhatLooksWrongWithoutRefusingIt) {
    tmp.mkdirs("empty");
    auto empty = publish("empty", "jre-x64", "1");
    ASSERT_TRUE(empty) << error;
    ASSERT_EQ(empty->warnings.size(), 1u);
    EXPECT_NE(empty->warnings[0].find("holds no file"), std::string::npos) << empty->warnings[0];

    tmp.write("odd/bell\x07.txt", "ring");
    auto odd = publish("odd", "jre-x64", "2");
    ASSERT_TRUE(odd) << error;
    ASSERT_EQ(odd->warnings.size(), 1u);
    // The message holds a backslash followed by x07 as plain text, not the bell itself.
    EXPECT_NE(odd->warnings[0].find("\"bell\\x07.txt\" holds a control character"), std::string::npos)
        << odd->warnings[0];

    // The flag says whether a warning is due. Lowercase letters, digits, dash, underscore and dot
    // pass; a capital, a leading dash, a space or an empty name is warned about.
    const std::vector<std::pair<std::string, bool>> names = {
        {"launcher-core-v2", false}, {"jre-x64", false}, {"beta_2.1", false},
        {"Beta", true}, {"-x", true}, {"a b", true}, {"", true}};
    for (const auto& [name, warned] : names)
        EXPECT_EQ(publish::nameWarnings("channel", name).empty(), !warned) << name;
    // A copy is changed, so the fixture's own site is still there for the last check, which
    // expects no warning.
    publish::Site plain = site;
    plain.baseUrl = "http://updates.example.com/";
    ASSERT_EQ(publish::siteWarnings(plain).size(), 1u);
    EXPECT_NE(publish::siteWarnings(plain)[0].find("plain http://"), std::string::npos);
    EXPECT_TRUE(publish::siteWarnings(site).empty());
}

}  // namespace
