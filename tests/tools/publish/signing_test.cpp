// Signed channels: signing, check's verdicts on what a server could change, and resign.

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "publish_fixture.h"
#include "signing/SignedRelease.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace {

using namespace publish_test;
using velmora::filesystem::path;

// The seed is one byte repeated, so the same fill gives the same key in each run, while
// fixedKey(1) and fixedKey(2) are two different signers.
signing::SigningKey fixedKey(unsigned char fill) {
    std::array<unsigned char, signing::kSeedBytes> seed{};
    seed.fill(fill);
    return *signing::SigningKey::fromSeed(seed);
}

// The system clock ticks finer than a second, and such a time does not convert to sys_seconds by
// itself, so it is rounded down explicitly.
std::chrono::sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Starts a test with one release published and promoted to the "release" channel but not yet
// signed, so that a test chooses the key and the time of the first signature. The signature files
// lie beside the product manifest: the tests reach them by adding ".sha256" or ".sig" to the
// product manifest's relative name.
class SignedSite : public Publishing {
public:
    // The order matters: a release must be published before it can be promoted, and the product
    // manifest is looked up after the promotion. A failed ASSERT here keeps the test body from
    // running on a half-built site.
    void SetUp() override {
        Publishing::SetUp();
        writeTree("tree");
        auto published = publish("tree", "jre-x64", "1");
        ASSERT_TRUE(published) << error;
        manifestUrl = published->manifest.url;
        ASSERT_TRUE(publish::promoteRelease(fs, site, "release", "jre-x64", "1", {}, error)) << error;
        auto file = publish::productManifestFile(site, "release", error);
        ASSERT_TRUE(file) << error;
        // Cuts off the site folder and the slash after it: /t/site/a/linux.json becomes
        // a/linux.json when the site is /t/site. The tests put "site/" back in front for tmp, and
        // compare the bare form with the names signChannel returns.
        product = file->toUnixyPath().substr(tmp.str("site").size() + 1);
    }

    // Without arguments this signs "release" with the key that check() trusts. Another key gives
    // an untrusted signature, and a time in the past or the future gives a signature that is old
    // or ahead.
    std::optional<publish::SignedChannel> sign(const std::string& channel = "release",
                                               const signing::SigningKey* with = nullptr,
                                               std::optional<std::chrono::sys_seconds> at = std::nullopt) {
        publish::SigningOptions options;
        options.key = with ? with : &key;
        options.now = at;
        // Cleared first, so that a message found after a failed call comes from this call and not
        // from an earlier step.
        error.clear();
        return publish::signChannel(fs, site, channel, options, error);
    }
    // Trusts the fixture's key alone, so a channel signed with another key is reported as a
    // problem.
    publish::CheckReport check() { return publish::checkSite(fs, site, 2, {}, {key.publicKey()}); }
    // The statement of the channel's signature document.
    signing::ReleaseStatement statement() {
        signing::ReadErrors errors;
        auto document = signing::readSignatureDocument(tmp.read("site/" + product + ".sig"), errors);
        EXPECT_TRUE(document) << signing::describeErrors(errors);
        auto read = document ? signing::readReleaseStatement(document->statement, errors) : std::nullopt;
        EXPECT_TRUE(read) << signing::describeErrors(errors);
        // A function that returns a value cannot use ASSERT, so a read failure is recorded by
        // EXPECT and the caller goes on with an empty statement.
        return read.value_or(signing::ReleaseStatement{});
    }

    // The channel's content digests changed by `change`, and signed again with the trusted
    // key: what a key holder could sign, or what a SHA-1 collision would look like.
    void signOtherDigests(const std::function<void(signing::ContentDigests&)>& change) {
        // The channel must have been signed before, since both the digests and the statement are
        // read back from the site. Signing again here bypasses signChannel, which would compute
        // the digests from the real files.
        signing::ReadErrors errors;
        auto digests = signing::readContentDigests(tmp.read("site/" + product + ".sha256"), errors);
        ASSERT_TRUE(digests);
        change(*digests);
        const std::string text = *signing::writeContentDigests(*digests, error);
        tmp.write("site/" + product + ".sha256", text);
        // The old statement is kept except for the hash of the digests. The product manifest's
        // hash and the expiry therefore still hold, and the changed pins are the only thing left
        // for check to find.
        signing::ReleaseStatement s = statement();
        s.digestsSha256 = SHA256::from_string(text);
        tmp.write("site/" + product + ".sig", *signing::writeSignatureDocument(s, {&key}, error));
    }
    // The SHA-1 of the release's largest download.
    std::string largestDownload() {
        std::string sha1;
        // Raw and compressed downloads compete alike. The comparison is strict, so the first of
        // several equally large ones is kept, and the result is empty if no download is larger
        // than 0 bytes.
        std::uint64_t size = 0;
        const ferry::ReleaseManifest read = ferry::readReleaseManifest(served(manifestUrl)).value();
        for (const auto& [name, entry] : read.files)
            for (const auto& [kind, download] : entry.downloads)
                if (download.size > size) std::tie(sha1, size) = std::make_pair(download.sha1, download.size);
        return sha1;
    }

    // Both sign() by default and check() use this key, which is why a plain sign() followed by
    // check() is trusted.
    const signing::SigningKey key = fixedKey(1);
    std::string manifestUrl;
    std::string product;  // relative name of the "release" product manifest
};

TEST_F(SignedSite, signingPinsEveryReleaseManifestAndDownloadAndChecksClean) {
    auto signedChannel = sign();
    ASSERT_TRUE(signedChannel) << error;
    EXPECT_EQ(signedChannel->signatureFile, product + ".sig");
    // The vectors are compared in order: digests first, then the signature, whose statement
    // contains the hash of the digests text.
    EXPECT_EQ(signedChannel->written, (std::vector<std::string>{product + ".sha256", product + ".sig"}));
    EXPECT_EQ(signedChannel->keyId, key.publicKey().id());

    const signing::ReleaseStatement s = statement();
    EXPECT_EQ(s.channel, "release");
    EXPECT_EQ(s.manifest, "linux.json");
    EXPECT_EQ(s.manifestSha256, SHA256::from_string(tmp.read("site/" + product)));
    EXPECT_EQ(s.digestsSha256, SHA256::from_string(tmp.read("site/" + product + ".sha256")));
    // Sequence and expiry are on the same scale of seconds, and a day has 86400 of them. A
    // validity of 2 days would give a difference of 172800.
    EXPECT_EQ(s.expires - s.sequence, publish::kDefaultValidDays * 86400);

    signing::ReadErrors errors;
    auto digests = signing::readContentDigests(tmp.read("site/" + product + ".sha256"), errors);
    ASSERT_TRUE(digests) << signing::describeErrors(errors);
    // The digests are keyed by SHA-1, so a content used by several files is one entry, and the
    // reported count has to be that of the entries.
    EXPECT_EQ(digests->size(), signedChannel->pinned);
    // The release manifest and each download (raw and LZMA) by the SHA-256 of its file.
    const std::string manifest = served(manifestUrl);
    // The key is the SHA-1 by which manifests name a content, and the value is the SHA-256 of the
    // same bytes.
    EXPECT_EQ(digests->at(SHA1::from_string(manifest)), SHA256::from_string(manifest));
    const std::optional<ferry::ReleaseManifest> read = ferry::readReleaseManifest(manifest);
    ASSERT_TRUE(read);
    // The loop's key is a file name from the manifest and hides the fixture's signing key inside
    // the loop.
    for (const auto& [key, entry] : read->files)
        for (const auto& [kind, download] : entry.downloads)
            EXPECT_EQ(digests->at(download.sha1), SHA256::from_string(served(download.url))) << key << " " << kind;

    const publish::CheckReport report = check();
    EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.problems);
    EXPECT_TRUE(report.warnings.empty()) << ::testing::PrintToString(report.warnings);
}

// What a server, a mirror or someone with the hosting account could change, and what check
// then says.
struct Tampering {
    // Used as the suffix of the test's name, so it has to be unique in the list and made of
    // characters GoogleTest accepts there.
    const char* name;
    // Runs on a site that is already signed, and may damage files, sign again or promote.
    std::function<void(SignedSite&)> change;
    const char* problem;  // a part of the one problem check reports
};

class SignedSiteTampering : public SignedSite, public ::testing::WithParamInterface<Tampering> {};

TEST_P(SignedSiteTampering, isAProblemOfCheck) {
    ASSERT_TRUE(sign()) << error;
    // An ASSERT that fails inside the change leaves only the lambda. It still marks the test as
    // failed, but the check below runs anyway.
    GetParam().change(*this);
    const publish::CheckReport report = check();
    ASSERT_FALSE(report.ok());
    bool found = false;
    // A substring is enough, so a problem may also name the file or the channel, and other
    // problems may stand beside the expected one.
    for (const std::string& problem : report.problems) found = found || problem.find(GetParam().problem) != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(report.problems);
}

INSTANTIATE_TEST_SUITE_P(
    Check, SignedSiteTampering,
    ::testing::Values(
        Tampering{"productManifestEdited",
                  [](SignedSite& t) {
                      std::string text = t.tmp.read("site/" + t.product);
                      // The searched text has 16 characters: 10 for the quoted name, 3 for the
                      // colon with its spaces and 3 for 100. The result is still valid JSON, so
                      // only the hash gives the edit away. The search depends on the spacing the
                      // manifest is written with.
                      text.replace(text.find("\"progress\" : 100"), 16, "\"progress\" : 99");
                      t.tmp.write("site/" + t.product, text);
                  },
                  "the product manifest is not the one that was signed"},
        Tampering{"digestsEdited",
                  [](SignedSite& t) { t.tmp.write("site/" + t.product + ".sha256", "{}\n"); },
                  "the content digests are not the signed ones"},
        Tampering{"digestsMissing",
                  [](SignedSite& t) { std::remove(t.tmp.str("site/" + t.product + ".sha256").c_str()); },
                  "the content digests are not the signed ones"},
        Tampering{"signatureDocumentDamaged",
                  [](SignedSite& t) { t.tmp.write("site/" + t.product + ".sig", "{\"signatures\": []}"); },
                  "the signature document is malformed"},
        Tampering{"signedByAnotherKey",
                  [](SignedSite& t) {
                      // The signature itself is valid and covers the right content. Only the
                      // signer differs from the key that check() trusts.
                      const signing::SigningKey other = fixedKey(2);
                      ASSERT_TRUE(t.sign("release", &other)) << t.error;
                  },
                  "is not signed by a trusted key"},
        Tampering{"expired",
                  [](SignedSite& t) { ASSERT_TRUE(t.sign("release", nullptr, now() - std::chrono::days(15))); },
                  "the signature document has expired"},
        Tampering{"aDownloadPinnedWithAnotherSha256",
                  [](SignedSite& t) {
                      const std::string sha1 = t.largestDownload();
                      // 64 hex digits have the form of a SHA-256, so the digests can still be
                      // read, and the mismatch shows only against the file's real hash.
                      t.signOtherDigests([&](signing::ContentDigests& d) { d[sha1] = std::string(64, 'e'); });
                  },
                  ", the signed content digests say eeee"},
        Tampering{"aDownloadNotPinned",
                  [](SignedSite& t) {
                      const std::string sha1 = t.largestDownload();
                      // The shortened digests are signed again, so their hash agrees with the
                      // statement and the missing pin itself has to be noticed.
                      t.signOtherDigests([&](signing::ContentDigests& d) { d.erase(sha1); });
                  },
                  "does not pin the download"},
        Tampering{"anotherChannelUnsigned",
                  [](SignedSite& t) { ASSERT_TRUE(publish::promoteRelease(t.fs, t.site, "beta", "jre-x64", "1", {}, t.error)); },
                  "not signed (no .sig beside it), while other channels of the site are"},
        Tampering{"aReleaseManifestPromotedWithoutSigning",
                  [](SignedSite& t) {
                      t.tmp.write("tree2/a.txt", "two");
                      ASSERT_TRUE(t.publish("tree2", "launcher-core-v2", "2")) << t.error;
                      // Promoting rewrites the product manifest, and the statement still has the
                      // hash of the former one. A signed channel therefore has to be signed again
                      // after a promotion.
                      ASSERT_TRUE(publish::promoteRelease(t.fs, t.site, "release", "launcher-core-v2", "2", {}, t.error));
                  },
                  "the product manifest is not the one that was signed"}),
    [](const ::testing::TestParamInfo<Tampering>& info) { return std::string(info.param.name); });

TEST_F(SignedSite, aContentWhoseFileIsNotTheNamedOneIsNeverSigned) {
    // The comma makes sign() finish before statement() reads the document it wrote. The result of
    // sign() is dropped.
    const signing::ReleaseStatement before = (sign(), statement());
    const auto files = snapshot();
    // An object replaced on the server: its SHA-1 no longer matches its name.
    for (const auto& [name, content] : files)
        if (name.rfind("objects/", 0) == 0 && name.find(".lzma") == std::string::npos) {
            // One more byte changes the content's SHA-1 while the file keeps its name. One raw
            // object is enough, and the compressed ones are skipped.
            tmp.write("site/" + name, content + "x");
            break;
        }
    EXPECT_FALSE(sign());
    EXPECT_NE(error.find("does not hold the content its manifest names"), std::string::npos) << error;
    // A successful signing would have raised the sequence, so an equal one shows that the earlier
    // document is still in place.
    EXPECT_EQ(statement().sequence, before.sequence);  // nothing written
}

TEST_F(SignedSite, resignRenewsSequenceAndExpiryAndChangesNothingElse) {
    // After 13 days the signature is still valid but near its end, which gives a warning. The
    // tampering case with 15 days is already past it.
    ASSERT_TRUE(sign("release", nullptr, now() - std::chrono::days(13))) << error;
    ASSERT_TRUE(publish::promoteRelease(fs, site, "beta", "jre-x64", "1", {}, error)) << error;
    ASSERT_TRUE(sign("beta")) << error;
    const signing::ReleaseStatement before = statement();
    const publish::CheckReport soon = check();
    // Only "release" is near its expiry. "beta" was signed just now and must not add a second
    // warning.
    ASSERT_EQ(soon.warnings.size(), 1u) << ::testing::PrintToString(soon.warnings);
    EXPECT_NE(soon.warnings[0].find("run resign"), std::string::npos) << soon.warnings[0];
    auto files = snapshot();

    publish::SigningOptions options;
    options.key = &key;
    // An empty channel name stands for the signed channels of the site, here "release" and "beta".
    auto resigned = publish::resignChannels(fs, site, "", options, error);
    ASSERT_TRUE(resigned) << error;
    ASSERT_EQ(resigned->size(), 2u);
    const signing::ReleaseStatement after = statement();
    EXPECT_GT(after.sequence, before.sequence);
    EXPECT_GT(after.expires, before.expires);
    EXPECT_EQ(after.manifestSha256, before.manifestSha256);
    EXPECT_EQ(after.digestsSha256, before.digestsSha256);
    // Only the signature documents changed (the digests are written only when they differ).
    for (const auto& [name, content] : snapshot()) {
        // The length test comes first because size() is unsigned: for a name shorter than 4
        // characters the subtraction would wrap around to a huge position.
        const bool signature = name.size() > 4 && name.compare(name.size() - 4, 4, ".sig") == 0;
        // Works in both directions: a signature document must differ and any other file must be
        // equal. A file that was not there before compares with an empty string, so a new one with
        // content counts as changed.
        EXPECT_EQ(content != files[name], signature) << name;
    }
    for (const publish::SignedChannel& channel : *resigned)
        EXPECT_EQ(channel.written, std::vector<std::string>{channel.signatureFile}) << channel.channel;
    const publish::CheckReport report = check();
    EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.problems);
    EXPECT_TRUE(report.warnings.empty()) << ::testing::PrintToString(report.warnings);

    // A sequence always grows, also past one from the future, and past a lost document.
    ASSERT_TRUE(sign("release", nullptr, now() + std::chrono::days(30))) << error;
    // Signing 30 days ahead puts the sequence beyond the present time. The next signing cannot
    // take its sequence from the clock without going back, so it takes the previous one plus 1.
    const std::uint64_t ahead = statement().sequence;
    ASSERT_TRUE(sign()) << error;
    EXPECT_EQ(statement().sequence, ahead + 1);
}

TEST_F(SignedSite, resignOfASiteWithoutSignedChannelsSaysHowToStart) {
    publish::SigningOptions options;
    options.key = &key;
    // With no channel named and none signed there is nothing to renew, so the call fails and the
    // message points to the option that names a channel.
    EXPECT_FALSE(publish::resignChannels(fs, site, "", options, error));
    EXPECT_NE(error.find("resign --channel"), std::string::npos) << error;
    // Naming the channel makes resign give it its first signature.
    auto one = publish::resignChannels(fs, site, "release", options, error);
    ASSERT_TRUE(one) << error;
    EXPECT_TRUE(publish::channelSigned(fs, site, "release"));
    // Nothing was promoted to "nightly", so there is no product manifest, and naming the channel
    // does not help.
    EXPECT_FALSE(publish::resignChannels(fs, site, "nightly", options, error));
    EXPECT_NE(error.find("has no product manifest to sign"), std::string::npos) << error;
}

TEST_F(SignedSite, withoutTrustedKeysCheckSaysSoAndStillChecksTheRest) {
    ASSERT_TRUE(sign()) << error;
    // No keys are passed, so the signature cannot be verified. That is one warning and not a
    // problem, and the site still counts as ok.
    publish::CheckReport report = publish::checkSite(fs, site);
    EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.problems);
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_NE(report.warnings[0].find("not verified"), std::string::npos) << report.warnings[0];
    // Comparing the digests file with the hash in the statement needs no key, so this edit is
    // found even without trusted keys.
    tmp.write("site/" + product + ".sha256", "{}\n");
    report = publish::checkSite(fs, site);
    EXPECT_FALSE(report.ok());
}

}  // namespace
