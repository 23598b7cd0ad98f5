// Signed releases from the start's decision to the installed runtime, against a site that
// the publishing library signed and a loopback HTTPS server serves: every refusal a server
// (or a mirror, or someone with the hosting account) can cause, key rotation, and a build
// without keys.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "application/tasks/FerryUpdate.h"
#include "application/utils/LauncherConfiguration.h"
#include "application/utils/Settings.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "net/NetQueue.h"
#include "net/NetQueuePrivate.h"
#include "publish/Publish.h"
#include "signing/AcceptedSequences.h"
#include "signing/ReleaseVerification.h"
#include "test_support/bootstrap_sandbox.h"
#include "test_support/loopback_server.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace {

using signing::SignatureCheck;
using velmora::filesystem::path;
using velmora::test_support::loopback_server;

// The seed is one byte repeated, so a fill gives the same key in each run and different fills give
// different keys.
signing::SigningKey fixedKey(unsigned char fill) {
    std::array<unsigned char, signing::kSeedBytes> seed{};
    seed.fill(fill);
    return *signing::SigningKey::fromSeed(seed);
}

// Cut to whole seconds, the precision in which signing times are passed.
std::chrono::sys_seconds now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Each test starts from a site that was really published, promoted and signed by key A, and is
// served from a folder under tmp. A test changes files in that folder, calls decide() to have the
// launcher's configuration judge what the server now returns, and then install() to fetch what was
// decided on. What the client has accepted is kept on disk under tmp, so it lasts from one
// decide() to the next within a test.
class SignedRelease : public velmora::test_support::bootstrap_sandbox_test {
public:
    using bootstrap_sandbox_test::tmp;  // the cases of the table change the site
    const signing::SigningKey keyA = fixedKey(1);
    const signing::SigningKey keyB = fixedKey(2);
    const signing::SigningKey untrusted = fixedKey(3);
    velmora::filesystem::posix_filesystem disk;
    // Optional, like the queue and the settings, so that SetUp can build it late and TearDown can
    // end it at a chosen point.
    std::optional<loopback_server> server;
    std::optional<velmora::net::NetQueue> queue;
    publish::Site site;
    std::string productUrl;
    std::string productFile;  // relative to tmp
    std::string releaseManifestSha1;
    std::string largestContentSha1;  // of the served bytes of the largest download of an install
    std::string largestContentPath;  // the path it is served at
    std::optional<Settings> settings;
    std::unique_ptr<LauncherConfiguration> configuration;
    FerryOutcome outcome;
    std::string error;

    static void SetUpTestSuite() { ASSERT_TRUE(velmora::net::initialize()); }

    void SetUp() override {
        bootstrap_sandbox_test::SetUp();
        ferry::registerManifestTypes();
        server.emplace(loopback_server::https);
        server->serve_folder("/site/", tmp.str("site"));
        queue.emplace("SignedRelease/1", server->ca_file());
        tmp.write("tree/bin/java", "#!/bin/sh\n");
        // One repeated letter compresses to almost nothing, while the digits of the library below
        // do not. The library therefore has the largest download of the tree.
        tmp.write("tree/lib/classlist", std::string(200000, 'c'));
        std::string noise;
        // The wrapping product makes the same digits in each run; the text stops at most nine
        // characters past 300000.
        for (std::uint32_t i = 0; noise.size() < 300000; ++i) noise += std::to_string(i * 2654435761u);
        tmp.write("tree/lib/libjvm.so", noise);
        auto opened = publish::openSite(disk, tmp / "site", server->url("/site/"), "", error);
        ASSERT_TRUE(opened) << error;
        site = *opened;
        publish::ReleaseOptions options;
        options.component = "jre-x64";
        options.version = "17.0.2";
        options.threads = 2;
        auto published = publish::publishRelease(disk, site, tmp / "tree", options, error);
        ASSERT_TRUE(published) << error;
        releaseManifestSha1 = published->manifest.sha1;
        ASSERT_TRUE(publish::promoteRelease(disk, site, "release", "jre-x64", "17.0.2", {}, error)) << error;
        productUrl = publish::productManifestUrl(site, "release");
        // Turns the URL into the place of the file under tmp: what follows ".../site/" is put
        // behind "site/", so tests can edit the very file that is served.
        productFile = "site/" + productUrl.substr(server->url("/site/").size());
        const std::string manifest = tmp.read("site/" + published->manifest.url.substr(server->url("/site/").size()));
        // The largest of the downloads an install makes (each file's smallest source).
        std::uint64_t largest = 0;
        const ferry::ReleaseManifest read = ferry::readReleaseManifest(manifest).value();
        for (const auto& [name, entry] : read.files) {
            const ferry::Downloadable* smallest = nullptr;
            // A file can be offered in several forms, and the smallest is the one fetched. With a
            // raw form of 300000 bytes and a compressed one of 130000, the file counts as 130000
            // when compared with the others.
            for (const auto& [kind, download] : entry.downloads)
                if (!smallest || download.size < smallest->size) smallest = &download;
            // Passes over entries without downloads, such as folders, and those no larger than the
            // best so far, so the first of two equals is kept.
            if (!smallest || smallest->size <= largest) continue;
            largest = smallest->size;
            largestContentSha1 = smallest->sha1;
            // Only the server's origin is cut off, so the path keeps its leading "/site/" and can
            // be compared with the paths the server notes.
            largestContentPath = smallest->url.substr(server->url("").size());
        }
        // Comes after the promotion, which settles the product manifest that the signature covers;
        // a later change to that manifest would break the signature.
        ASSERT_TRUE(sign(keyA));
        // The runtime's folder: the runtime is decided on.
        tmp.mkdirs("data/tesselon/runtime/jre-x64");
    }
    void TearDown() override {
        // Torn down in the reverse order of use: the configuration was given the queue, and the
        // queue talks to the server.
        configuration.reset();
        queue.reset();
        server.reset();
        bootstrap_sandbox_test::TearDown();
    }

    // Signs the channel as it now stands, replacing the earlier signature. A time in the past as
    // `at` yields a document that has already expired. The failure is noted here with EXPECT,
    // since ASSERT needs a function that returns nothing; SetUp stops on the returned value.
    bool sign(const signing::SigningKey& key, std::optional<std::chrono::sys_seconds> at = std::nullopt) {
        publish::SigningOptions options;
        options.key = &key;
        options.now = at;
        const bool done = publish::signChannel(disk, site, "release", options, error).has_value();
        EXPECT_TRUE(done) << error;
        return done;
    }
    // The channel's digests changed by `change` and signed by key A: a signed document that
    // names another SHA-256 (what a SHA-1 collision would need), or leaves something out.
    void signOtherDigests(const std::function<void(signing::ContentDigests&)>& change) {
        // Starts from the published digests and statement, so whatever `change` and the new hash
        // leave alone stays as it was, the sequence included.
        signing::ReadErrors errors;
        auto digests = signing::readContentDigests(tmp.read(productFile + ".sha256"), errors);
        ASSERT_TRUE(digests);
        change(*digests);
        const std::string text = signing::writeContentDigests(*digests, error).value();
        tmp.write(productFile + ".sha256", text);
        auto document = signing::readSignatureDocument(tmp.read(productFile + ".sig"), errors);
        signing::ReleaseStatement statement = signing::readReleaseStatement(document.value().statement, errors).value();
        // The statement names the digests by their own SHA-256, so it has to follow the changed
        // text and be signed again. Otherwise the client would stop at DigestsMismatch and never
        // reach the check a test is after.
        statement.digestsSha256 = SHA256::from_string(text);
        tmp.write(productFile + ".sig", signing::writeSignatureDocument(statement, {&keyA}, error).value());
    }

    void decide(const std::string& trustedKeys) {
        // The old configuration was built on the settings that are replaced next, so it has to go
        // first.
        configuration.reset();
        std::vector<std::string> args{"tesselon-launcher"};
        // Fresh settings make each call a new start of the launcher, apart from what is on disk.
        settings.emplace(args, disk);
        ::testing::internal::CaptureStdout();
        configuration = std::make_unique<LauncherConfiguration>(
            *queue, *settings, disk, DecisionOptions{productUrl, 0, trustedKeys});
        ::testing::internal::GetCapturedStdout();
    }
    bool install() {
        // With no runtime decided on there is nothing to install; `outcome` then keeps its earlier
        // value.
        if (!configuration->javaRuntimeEntry) return false;
        ::testing::internal::CaptureStdout();
        // The result is held until the capture has ended: GoogleTest allows one capture of stdout
        // at a time, so one left open would abort the next.
        const bool ok = ferryUpdate(disk, *queue,
                                    {.entries = {*configuration->javaRuntimeEntry},
                                     .targetDir = tmp / "data/tesselon/runtime/jre-x64",
                                     .stagingDir = tmp / "staging", .outcome = &outcome});
        ::testing::internal::GetCapturedStdout();
        return ok;
    }
    std::size_t requestsFor(const std::string& prefix) const {
        std::size_t n = 0;
        // Counts requests the server answered with an error as well, over its whole life. A test
        // interested in one step takes the count before it and compares.
        for (const auto& request : server->requests()) n += request.path.rfind(prefix, 0) == 0;
        return n;
    }
    std::string errors() const {
        std::string text;
        for (const std::string& line : logLines)
            if (line.rfind("[Error: ", 0) == 0) text += line;
        return text;
    }
    std::string keyHex(const signing::SigningKey& key) const { return key.publicKey().hex(); }
    // Judged by the largest file of the tree alone.
    bool installed() const { return tmp.exists("data/tesselon/runtime/jre-x64/lib/libjvm.so"); }
};

// One way the served site differs from what the operator signed, and how the start ends.
struct Refusal {
    const char* name;
    std::function<void(SignedRelease&)> change;
    // The decision refuses with this check; unset: the decision accepts and the update fails
    // its checks (Verification) before anything is installed.
    std::optional<SignatureCheck> decision;
    const char* logged;  // a part of the Error line
};

// The changes in the table take the fixture by reference, so each can edit the site, sign again or
// even run a decision before the test makes its own.
class Refusals : public SignedRelease, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, NothingIsInstalledAndTheErrorNamesTheCheck) {
    const Refusal& r = GetParam();
    r.change(*this);
    // A change may have logged already, as the replay case does with a decision of its own; only
    // the lines of the decision below should count.
    logLines.clear();
    decide(keyHex(keyA));
    // A refused decision must leave no runtime entry and ask for no release manifest. An accepted
    // one goes on with its digests attached, and the update must then fail at verification.
    if (r.decision) {
        EXPECT_EQ(configuration->signatureRefusal, r.decision) << errors();
        EXPECT_FALSE(configuration->needsUpdate());
        EXPECT_FALSE(configuration->javaRuntimeEntry) << "decided like a manifest that cannot be had";
        EXPECT_EQ(requestsFor("/site/manifests/"), 0u);
    } else {
        ASSERT_TRUE(configuration->shouldUpdateJavaRuntime()) << errors();
        ASSERT_TRUE(configuration->javaRuntimeEntry->digests);
        EXPECT_FALSE(install());
        EXPECT_EQ(outcome.failure, FerryFailure::Verification);
    }
    EXPECT_NE(errors().find(r.logged), std::string::npos) << errors();
    EXPECT_FALSE(installed());
    // This file tells a later start which version is present, so writing it after a refusal would
    // make the runtime look up to date.
    EXPECT_FALSE(tmp.exists("data/tesselon/runtime/jre-x64/.version"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"aTamperedProductManifest",
                [](SignedRelease& t) {
                    std::string text = t.tmp.read(t.productFile);
                    // The text sought is 11 characters long and so is its replacement. The
                    // manifest remains valid JSON of the same size, and only its digest gives the
                    // change away. Were the text absent, replace() would throw instead of leaving
                    // the manifest untouched.
                    text.replace(text.find("\"group\" : 0"), 11, "\"group\" : 7");
                    t.tmp.write(t.productFile, text);
                },
                SignatureCheck::ManifestMismatch, "Signed release refused, nothing is updated: the product manifest is not the one that was signed"},
        Refusal{"aSignatureByAnUntrustedKey", [](SignedRelease& t) { t.sign(t.untrusted); },
                SignatureCheck::UntrustedKey, "the signature document is not signed by a trusted key"},
        Refusal{"anExpiredSignature", [](SignedRelease& t) { t.sign(t.keyA, now() - std::chrono::days(15)); },
                SignatureCheck::Expired, "the signature document has expired: expired at "},
        Refusal{"aSequenceLowerThanTheLastAccepted",
                [](SignedRelease& t) {
                    // Kept before signing again, because sign() overwrites the document. It
                    // carries the lower sequence.
                    const std::string older = t.tmp.read(t.productFile + ".sig");
                    t.sign(t.keyA);
                    // The lower sequence can only be refused once a higher one has been recorded,
                    // so this decision has to succeed first.
                    t.decide(t.keyHex(t.keyA));  // accepts and records the newer one
                    ASSERT_FALSE(t.configuration->signatureRefusal);
                    t.tmp.write(t.productFile + ".sig", older);  // a replayed old document
                },
                SignatureCheck::Rollback, "the signature document is older than one accepted before"},
        Refusal{"aMissingSignatureDocument",
                [](SignedRelease& t) { std::filesystem::remove(t.tmp.str(t.productFile + ".sig")); },
                SignatureCheck::Missing, "the signature document of the product manifest is missing: HTTP 404"},
        Refusal{"aMalformedSignatureDocument",
                [](SignedRelease& t) { t.tmp.write(t.productFile + ".sig", "{\"signatures\": [], \"statement\": 1}"); },
                SignatureCheck::Malformed, "the signature document is malformed"},
        Refusal{"contentDigestsThatAreNotTheSignedOnes",
                [](SignedRelease& t) { t.tmp.write(t.productFile + ".sha256", "{}\n"); },
                SignatureCheck::DigestsMismatch, "the content digests are not the signed ones: SHA-256 "},
        Refusal{"missingContentDigests",
                [](SignedRelease& t) { std::filesystem::remove(t.tmp.str(t.productFile + ".sha256")); },
                SignatureCheck::DigestsMismatch, "they could not be fetched (HTTP 404)"},
        Refusal{"aReleaseManifestTheDigestsDoNotName",
                [](SignedRelease& t) {
                    // Without its entry the release manifest cannot be checked, so the decision
                    // itself refuses and does not fetch it.
                    t.signOtherDigests([&](signing::ContentDigests& d) { d.erase(t.releaseManifestSha1); });
                },
                SignatureCheck::ReleaseNotPinned, "a release manifest is not named by the signed content digests"},
        Refusal{"aReleaseManifestWhoseSha256IsNotTheSignedOne",
                [](SignedRelease& t) {
                    // Sixty-four hex digits have the form of a SHA-256, so the digests can be read
                    // and the release is named. The decision accepts, and the mismatch shows only
                    // when the update fetches the release manifest.
                    t.signOtherDigests([&](signing::ContentDigests& d) { d[t.releaseManifestSha1] = std::string(64, 'e'); });
                },
                std::nullopt, "Specified file is not a valid manifest"},
        Refusal{"aContentWhoseSha256IsNotTheSignedOne",
                [](SignedRelease& t) {
                    // Here the release manifest passes, and the failure waits until the content's
                    // bytes have been downloaded and hashed.
                    t.signOtherDigests([&](signing::ContentDigests& d) { d[t.largestContentSha1] = std::string(64, 'e'); });
                },
                std::nullopt, "Some downloads failed, update will not proceed."},
        Refusal{"aContentTheDigestsDoNotName",
                [](SignedRelease& t) {
                    // The content is known from the release manifest but has no SHA-256, so the
                    // update stops before it fetches any content.
                    t.signOtherDigests([&](signing::ContentDigests& d) { d.erase(t.largestContentSha1); });
                },
                std::nullopt, "a download is not named by the signed content digests"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(SignedRelease, ASha256MismatchIsRetriedLikeASha1MismatchAndNoUnpinnedContentIsFetched) {
    signOtherDigests([&](signing::ContentDigests& d) { d[largestContentSha1] = std::string(64, 'e'); });
    decide(keyHex(keyA));
    EXPECT_FALSE(install());
    std::size_t attempts = 0;
    // Compares the full path, so only this content's requests count: the first and three retries
    // make four.
    for (const auto& request : server->requests()) attempts += request.path == largestContentPath;
    EXPECT_EQ(attempts, 4u);

    signOtherDigests([&](signing::ContentDigests& d) { d.erase(largestContentSha1); });
    decide(keyHex(keyA));
    // Taken after the decision and just before the second install, since the server's list still
    // holds the requests of the first.
    const std::size_t before = requestsFor("/site/objects/");
    EXPECT_FALSE(install());
    EXPECT_EQ(requestsFor("/site/objects/"), before) << "refused before anything is downloaded";
}

TEST_F(SignedRelease, AClientTrustingTwoKeysAcceptsASiteSignedByEitherAndRecordsTheSequence) {
    // Replaces key A's signature, so the client has to find the signer as the second of its two
    // keys.
    ASSERT_TRUE(sign(keyB));
    decide(keyHex(keyA) + ", " + keyHex(keyB));
    EXPECT_FALSE(configuration->signatureRefusal) << errors();
    ASSERT_TRUE(configuration->shouldUpdateJavaRuntime());
    EXPECT_TRUE(logged("Signed release accepted: sequence "));
    EXPECT_TRUE(logged(", key " + keyB.publicKey().id()));
    std::error_code ec;
    // The sequence is filed under the product manifest's URL, so it is looked up with the same URL
    // the decision used.
    const std::optional<std::uint64_t> recorded = signing::readAcceptedSequence(
        disk, tmp / "data/tesselon" / signing::kAcceptedSequencesFileName, productUrl, ec);
    ASSERT_TRUE(recorded) << ec.message();
    // The updater's second look at the same document is accepted.
    decide(keyHex(keyB));
    // The document's sequence now equals the recorded one. Only a lower sequence counts as a
    // rollback; refusing an equal one would block any second start on an unchanged site.
    EXPECT_FALSE(configuration->signatureRefusal) << errors();
    EXPECT_TRUE(install()) << errors();
    EXPECT_TRUE(installed());
    EXPECT_EQ(tmp.read("data/tesselon/runtime/jre-x64/lib/libjvm.so"), tmp.read("tree/lib/libjvm.so"));
}

TEST_F(SignedRelease, ASingleFileOfASignedReleaseIsCheckedBySha256Too) {
    decide(keyHex(keyA));
    ASSERT_TRUE(configuration->javaRuntimeEntry && configuration->javaRuntimeEntry->digests) << errors();
    // A copy, so the altered entry below can be made from it without touching the configuration's
    // own.
    const UpdateEntry entry = *configuration->javaRuntimeEntry;
    const path file = path::fromAbstractPath("lib/libjvm.so");
    EXPECT_TRUE(ferryGetSingleFile(disk, *queue, entry, file, tmp / "single", nullptr, nullptr, nullptr));
    EXPECT_EQ(tmp.read("single"), tmp.read("tree/lib/libjvm.so"));

    // Digests that give every content another SHA-256 (the release manifest's is right).
    UpdateEntry other = entry;
    // The digests are held by pointer, so the map itself is copied before it is changed; otherwise
    // the good entry would change with it.
    auto changed = std::make_shared<signing::ContentDigests>(*entry.digests);
    for (auto& [sha1, sha256] : *changed)
        if (sha1 != releaseManifestSha1) sha256 = std::string(64, 'e');
    other.digests = changed;
    EXPECT_FALSE(ferryGetSingleFile(disk, *queue, other, file, tmp / "other", nullptr, nullptr, nullptr));
    // The altered entry shares this map, so the removal reaches it without a new assignment.
    changed->erase(releaseManifestSha1);
    const std::size_t before = server->requests().size();
    EXPECT_FALSE(ferryGetSingleFile(disk, *queue, other, file, tmp / "other", nullptr, nullptr, nullptr));
    EXPECT_EQ(server->requests().size(), before) << "a release manifest the digests do not name is not fetched";
}

TEST_F(SignedRelease, WithNothingToUpdateOnlyTheManifestAndItsSignatureAreFetched) {
    // The same version as the one published, so the runtime counts as up to date.
    tmp.write("data/tesselon/runtime/jre-x64/.version", "17.0.2");
    decide(keyHex(keyA));
    EXPECT_FALSE(configuration->needsUpdate());
    EXPECT_FALSE(configuration->signatureRefusal);
    // The product manifest and its signature, both under /site/v1/. The signature is checked even
    // when there is nothing to install.
    ASSERT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(requestsFor("/site/v1/"), 2u);
    EXPECT_EQ(configuration->javaRuntimeEntry->digests, nullptr) << "nothing to install: no digests fetched";
}

// A queue that notes, for each URL it makes a transfer for, whether the request shares
// another one's connection.
class SharingNotedQueue : public velmora::net::NetQueuePrivate {
public:
    using NetQueuePrivate::NetQueuePrivate;
    CURL* createTransfer(velmora::net::NetRequestInternal& record) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            sharing[record.request->url] = record.request->shareConnection;
        }
        return NetQueuePrivate::createTransfer(record);
    }
    std::map<std::string, bool> noted() const {
        std::lock_guard<std::mutex> guard(lock);
        return sharing;
    }

private:
    mutable std::mutex lock;
    std::map<std::string, bool> sharing;
};

// Over HTTP/2 the signature document then goes over the manifest's connection (the queue's
// share_nginx_test shows it): a signed start makes one TLS handshake, as an unsigned one.
TEST_F(SignedRelease, TheSignatureDocumentSharesTheProductManifestsConnection) {
    // With the runtime up to date only two documents are fetched, so the map compared at the end
    // can be exact.
    tmp.write("data/tesselon/runtime/jre-x64/.version", "17.0.2");
    auto noting = std::make_unique<SharingNotedQueue>("SignedRelease/1", server->ca_file());
    // Ownership moves into the queue below; the reference stays good until TearDown drops that
    // queue.
    const SharingNotedQueue& seen = *noting;
    queue.reset();
    queue.emplace(std::move(noting));
    decide(keyHex(keyA));
    EXPECT_FALSE(configuration->signatureRefusal);
    // The manifest is fetched on its own, and the signature document is the one marked to share.
    const std::map<std::string, bool> expected{{productUrl, false}, {signing::signatureDocumentUrl(productUrl), true}};
    EXPECT_EQ(seen.noted(), expected);
}

TEST_F(SignedRelease, ABuildWithoutKeysNeverAsksForTheSignedDocumentsAndChecksBySha1) {
    // Both documents are spoilt, so a client that did read them would be refused and the install
    // below would not succeed.
    tmp.write(productFile + ".sig", "not a signature document");
    tmp.write(productFile + ".sha256", "{}");
    decide("");
    EXPECT_FALSE(configuration->signatureRefusal);
    ASSERT_TRUE(configuration->javaRuntimeEntry);
    EXPECT_EQ(configuration->javaRuntimeEntry->digests, nullptr);
    EXPECT_TRUE(install()) << errors();
    EXPECT_TRUE(installed());
    // Covers the decision and the install alike, as the server keeps the requests of both.
    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.path.find(".sig"), std::string::npos) << request.path;
        EXPECT_EQ(request.path.find(".sha256"), std::string::npos) << request.path;
    }
    EXPECT_FALSE(logged("Signed release"));
    // No signature was judged, so no sequence may be recorded either.
    EXPECT_FALSE(tmp.exists("data/tesselon/" + std::string(signing::kAcceptedSequencesFileName)));
}

TEST_F(SignedRelease, TrustedKeysThatCannotBeReadRefuseEveryRelease) {
    // Key A did sign this site and stands in the list, yet one unreadable entry spoils the whole
    // list. The client does not carry on with the keys it could read.
    decide(keyHex(keyA) + ",not-a-key");
    EXPECT_EQ(configuration->signatureRefusal, SignatureCheck::UntrustedKey);
    EXPECT_FALSE(configuration->javaRuntimeEntry);
    // The check reported is the same as for an unknown signer, so the log line is what tells a bad
    // key list from a foreign signature.
    EXPECT_NE(errors().find("the build's trusted release keys cannot be read"), std::string::npos) << errors();
}

}  // namespace
