// Every reader over the corpus in tests/data/signing: each malformed document is refused by
// its reader with at least one located error (and, as a signature document, gives Malformed),
// no reader crashes or throws on any file of the corpus, and the signed sample site is
// accepted as a client of this build accepts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signing/ReleaseVerification.h"
#include "signing/SignedRelease.h"
#include "signing_fixture.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace {

// VELMORA_TEST_DATA has to be defined by the build as the path of the test data folder.
const std::string kData = std::string(VELMORA_TEST_DATA) + "/signing";

// Reads in binary mode, so that the bytes that get hashed are those on disk. A file that cannot be
// opened gives an empty string and no error, so a test that needs the content has to notice that
// itself.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lists one folder of malformed documents. The directory iterator gives no fixed order, so the
// paths are sorted to make failures appear in the same order on each run. A missing folder throws
// and so fails the calling test.
std::vector<std::filesystem::path> corpus(const std::string& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kData + "/malformed/" + folder))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The sample site in the good folder is signed with the key of this seed. kTrusted must stay below
// it, since constants of one file are initialised from top to bottom.
const signing::SigningKey kSampleKey = signing_test::fixedKey(0x5e);
const std::vector<signing::PublicKey> kTrusted = {kSampleKey.publicKey()};

// The time is signing_test::kNow and not the system clock, so the verdicts do not change with the
// day on which the tests run.
signing::SignatureExpectation expectation() {
    return {"release", "linux.json", kTrusted, signing_test::at(signing_test::kNow), std::nullopt};
}

TEST(MalformedDocuments, EverySignatureDocumentIsRefusedAsMalformed) {
    const auto files = corpus("signature");
    // Without a minimum, an empty or half-copied folder would let the loop pass with little or
    // nothing checked.
    ASSERT_GE(files.size(), 40u);
    for (const auto& file : files) {
        const std::string text = readFile(file);
        signing::ReadErrors errors;
        EXPECT_FALSE(signing::readSignatureDocument(text, errors).has_value()) << file.filename();
        EXPECT_FALSE(errors.empty()) << file.filename();
        // rfind with position 0 looks at the very start of the string, so this asks whether the
        // location begins with the name of the document. Every error is checked here, not just the
        // first.
        for (const auto& error : errors)
            EXPECT_EQ(error.first.rfind(signing::kSignatureDocumentLocation, 0), 0u) << file.filename() << ": " << error.first;
        // The manifest passed is a bare "{}". The verdict must still be Malformed, because a
        // document that cannot be read has no statement to compare a manifest with.
        const auto verdict = signing::verifySignatureDocument(text, "{}", expectation());
        EXPECT_EQ(verdict.check, signing::SignatureCheck::Malformed) << file.filename() << ": " << verdict.message();
        EXPECT_NE(verdict.detail.find(signing::kSignatureDocumentLocation), std::string::npos) << verdict.detail;
    }
}

TEST(MalformedDocuments, EveryStatementAndDigestsListIsRefusedWithALocatedError) {
    for (const auto& file : corpus("statement")) {
        signing::ReadErrors errors;
        EXPECT_FALSE(signing::readReleaseStatement(readFile(file), errors).has_value()) << file.filename();
        // This has to be an ASSERT: the next line dereferences begin(), which is undefined for an
        // empty container.
        ASSERT_FALSE(errors.empty()) << file.filename();
        EXPECT_EQ(errors.begin()->first.rfind(signing::kStatementLocation, 0), 0u) << file.filename();
    }
    for (const auto& file : corpus("digests")) {
        signing::ReadErrors errors;
        EXPECT_FALSE(signing::readContentDigests(readFile(file), errors).has_value()) << file.filename();
        ASSERT_FALSE(errors.empty()) << file.filename();
        EXPECT_EQ(errors.begin()->first.rfind(signing::kContentDigestsLocation, 0), 0u) << file.filename();
    }
}

TEST(MalformedDocuments, NoReaderFailsOnAnyFileOfTheCorpus) {
    // Each file goes to all three readers, so each reader also meets documents of the other two
    // kinds. The results are ignored, as just an exception or a crash counts as a failure here.
    for (const char* folder : {"signature", "statement", "digests"}) {
        for (const auto& file : corpus(folder)) {
            const std::string text = readFile(file);
            signing::ReadErrors errors;
            EXPECT_NO_THROW({
                signing::readSignatureDocument(text, errors);
                signing::readReleaseStatement(text, errors);
                signing::readContentDigests(text, errors);
            }) << file;
        }
    }
}

TEST(SignedSample, IsAcceptedAsAClientOfThisBuildAcceptsIt) {
    const std::string manifest = readFile(kData + "/good/linux.json");
    const std::string document = readFile(kData + "/good/linux.json.sig");
    // Stops at a missing sample file, which readFile returns as empty text, before it can show up
    // as a puzzling mismatch further down.
    ASSERT_FALSE(manifest.empty());
    const auto verdict = signing::verifySignatureDocument(document, manifest, expectation());
    // Must stop the test on refusal, since the lines below dereference verdict.statement.
    ASSERT_TRUE(verdict.accepted()) << verdict.message();
    EXPECT_EQ(verdict.keyId, kSampleKey.publicKey().id());
    EXPECT_EQ(verdict.statement->sequence, 1u);
    EXPECT_EQ(signing::utcText(verdict.statement->expires), "2036-01-01T00:00:00Z");
    // The signature document is unchanged and one newline is added to the manifest, so the refusal
    // has to come from the manifest's digest and not from the signature.
    EXPECT_EQ(signing::verifySignatureDocument(document, manifest + "\n", expectation()).check,
              signing::SignatureCheck::ManifestMismatch);

    // Down the chain: the channel's content digests, the release manifest, its one content.
    const auto digests = signing::verifyContentDigests(readFile(kData + "/good/linux.json.sha256"), *verdict.statement);
    // Each step is checked by what the step before it names: the statement pins the digests list,
    // and the list gives the SHA-256 of the release manifest and of the content.
    ASSERT_TRUE(digests.accepted()) << digests.message();
    ASSERT_EQ(digests.digests->size(), 2u);
    // Files of the sample are named by the SHA-1 of their bytes, and the digests list maps that
    // SHA-1 to a SHA-256. Changing a sample file therefore means renaming it and updating the
    // list, the statement and the signature.
    const std::string releaseSha1 = "a06f3eeec0246d5fc454d0191639ff408c46fc08";
    const std::string release = readFile(kData + "/good/manifests/" + releaseSha1 + ".json");
    ASSERT_EQ(SHA1::from_string(release), releaseSha1);
    EXPECT_EQ(digests.digests->at(releaseSha1), SHA256::from_string(release));
    const std::string contentSha1 = "f572d396fae9206628714fb2ce00f72e94f2258f";
    EXPECT_EQ(digests.digests->at(contentSha1), SHA256::from_string(readFile(kData + "/good/objects/" + contentSha1)));
}

}  // namespace
