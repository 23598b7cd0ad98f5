/*
 * Checks that a signature document, the product manifest it covers and the content digests are
 * accepted or refused with the right verdict. Documents come from signedDocument, from editing a
 * signed text, or from handSigned, and go into verifySignatureDocument together with what the
 * client expects. Each table row then compares the verdict's check and, depending on the test, its
 * detail, statement or key id. The current time is part of the expectation, so no result depends
 * on the clock. The remaining tests cover verifyContentDigests and the wording of messages and
 * times.
 */
#include "signing/ReleaseVerification.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "reflection/Reflection.h"
#include "signing/Hex.h"
#include "signing_fixture.h"
#include "utils/SHA256.h"

namespace {

using signing::SignatureCheck;
using signing_test::at;
using signing_test::fixedKey;
using signing_test::kManifest;
using signing_test::kNow;
using signing_test::signedDocument;
using signing_test::statementFor;

// Different seeds give different key ids. The tests search documents and verdicts for these ids,
// so no two keys may share a seed.
const signing::SigningKey keyA = fixedKey(0xA1);
const signing::SigningKey keyB = fixedKey(0xB2);
const signing::SigningKey keyC = fixedKey(0xC3);  // trusted by no client here

// Must stay below keyA: objects in one source file are initialized in the order of their
// definitions, and this one reads keyA.
const std::vector<signing::PublicKey> trustsA = {keyA.publicKey()};

// Replaces the first occurrence only. If `from` is absent the test fails, because an unchanged
// document would make a tampering case check nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t found = text.find(from);
    EXPECT_NE(found, std::string::npos) << from << " in " << text;
    // string::replace throws when the position is npos, so a failed search returns the text as it
    // was after recording the failure.
    if (found != std::string::npos) text.replace(found, from.size(), to);
    return text;
}

// The document with the first digit of the signature made by `keyId` changed.
std::string withBrokenSignature(std::string document, const std::string& keyId) {
    // Looks for the first signature field after the key id, so the id must occur in the document
    // before its signature. The pattern is 9 characters long, which puts `sig` on the first digit.
    // It expects the spaces around the colon, which handSigned does not write.
    const std::size_t sig = document.find("\"sig\" : \"", document.find(keyId)) + 9;
    // A 0 becomes 1 and anything else becomes 0, so the digit is sure to change and stays a hex
    // digit. The document still has the right form and only the signature is wrong.
    document[sig] = document[sig] == '0' ? '1' : '0';
    return document;
}

// A signature document built by hand around any statement text, signed by `key`.
std::string handSigned(const std::string& statement, const signing::SigningKey& key) {
    // The signature covers signingInput of the unescaped statement. The escaping below belongs
    // only to the JSON string that carries it.
    const signing::Signature signature = key.sign(signing::signingInput(statement));
    std::string escaped;
    // Turns {"channel":"release"} into {\"channel\":\"release\"}. Only quotes and backslashes are
    // handled, so a statement with line breaks or other control characters would not give valid
    // JSON.
    for (char c : statement) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "{\"signatures\":[{\"keyid\":\"" + key.publicKey().id() + "\",\"sig\":\"" +
           signing::toHex(signature.data(), signature.size()) + "\"}],\"statement\":\"" + escaped + "\"}";
}

// One row of the table below. The manifest and the change have defaults, so a row names them only
// when it departs from the normal situation.
struct Case {
    const char* what;
    SignatureCheck expected;
    std::string detail;  // a part of the verdict's detail
    // nullopt stands for an absent document and expects Missing, while a text that is present but
    // unreadable expects Malformed.
    std::optional<std::string> document;
    std::string manifest = kManifest;
    // Edits the expectation after the loop has filled in its usual values; by default it does
    // nothing.
    std::function<void(signing::SignatureExpectation&)> change = [](signing::SignatureExpectation&) {};
};

// Rows vary the document, the manifest or the client's expectation, so that a wrong verdict points
// at the check that failed.
TEST(VerifySignatureDocument, RefusesEachFailedCheckByItsOwnName) {
    const signing::ReleaseStatement statement = statementFor(kManifest, 5);
    const std::string good = signedDocument(statement, {&keyA});
    // Edits a copy before signing, so the signature is valid and the verdict must come from the
    // statement's content. Calling replaced on `good` does the opposite: it edits after signing
    // and must give BadSignature.
    auto withStatement = [&](const std::function<void(signing::ReleaseStatement&)>& edit) {
        signing::ReleaseStatement changed = statement;
        edit(changed);
        return signedDocument(changed, {&keyA});
    };

    // The fixture's statement expires at kNow + 86400, which is 2026-07-02T00:00:00Z. That second
    // itself is already Expired, while kNow + 86399 is still accepted. The statement has sequence
    // 5: with 6 accepted before it is a Rollback, with 5 or 1 it passes, so the same document can
    // be checked again.
    const std::vector<Case> cases = {
        {"a good document", SignatureCheck::Accepted, "sequence 5, valid until 2026-07-02T00:00:00Z", good},
        {"no document", SignatureCheck::Missing, "", std::nullopt},
        {"an empty document", SignatureCheck::Malformed, "ReleaseSignature.json", ""},
        {"a document cut short", SignatureCheck::Malformed, "ReleaseSignature.json", good.substr(0, good.size() / 2)},
        {"a statement changed after signing", SignatureCheck::BadSignature, keyA.publicKey().id(),
         replaced(good, "\\\"sequence\\\":5", "\\\"sequence\\\":9")},
        {"a signature changed", SignatureCheck::BadSignature, keyA.publicKey().id(),
         withBrokenSignature(good, keyA.publicKey().id())},
        {"signed by an untrusted key", SignatureCheck::UntrustedKey,
         "signed by key " + keyC.publicKey().id() + "; trusted: " + keyA.publicKey().id(),
         signedDocument(statement, {&keyC})},
        {"a key id of a trusted key on another key's signature", SignatureCheck::BadSignature, keyA.publicKey().id(),
         replaced(signedDocument(statement, {&keyC}), keyC.publicKey().id(), keyA.publicKey().id())},
        {"no trusted key at all", SignatureCheck::UntrustedKey, "trusted: none", good,
         kManifest, [](signing::SignatureExpectation& e) { e.trustedKeys = {}; }},
        {"a trusted key signed a malformed statement", SignatureCheck::Malformed, ".statement",
         handSigned("{\"channel\":\"release\"}", keyA)},
        {"another channel's document", SignatureCheck::WrongChannel, "signed for channel \"beta\" (linux.json)",
         withStatement([](signing::ReleaseStatement& s) { s.channel = "beta"; })},
        {"another platform's document", SignatureCheck::WrongChannel, "(mac-os.json), fetched for \"release\" (linux.json)",
         withStatement([](signing::ReleaseStatement& s) { s.manifest = "mac-os.json"; })},
        {"a changed product manifest", SignatureCheck::ManifestMismatch, SHA256::from_string(kManifest + " "), good,
         kManifest + " "},
        {"an empty product manifest", SignatureCheck::ManifestMismatch, "signed " + SHA256::from_string(kManifest),
         good, ""},
        {"the second of expiry", SignatureCheck::Expired, "expired at 2026-07-02T00:00:00Z, now 2026-07-02T00:00:00Z",
         good, kManifest, [](signing::SignatureExpectation& e) { e.now = at(kNow + 86400); }},
        {"a year after expiry", SignatureCheck::Expired, "now 2027-07-02", good, kManifest,
         [](signing::SignatureExpectation& e) { e.now = at(kNow + 86400 + 365 * 86400); }},
        {"the second before expiry", SignatureCheck::Accepted, "", good, kManifest,
         [](signing::SignatureExpectation& e) { e.now = at(kNow + 86399); }},
        {"a sequence lower than one accepted", SignatureCheck::Rollback, "sequence 5, 6 accepted before", good,
         kManifest, [](signing::SignatureExpectation& e) { e.highestAccepted = 6; }},
        {"the sequence accepted last time", SignatureCheck::Accepted, "", good, kManifest,
         [](signing::SignatureExpectation& e) { e.highestAccepted = 5; }},
        {"a newer sequence", SignatureCheck::Accepted, "", good, kManifest,
         [](signing::SignatureExpectation& e) { e.highestAccepted = 1; }},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that one row's change cannot reach the next. The values
        // match the fixture's statement: its channel, its manifest name and a time before its
        // expiry.
        signing::SignatureExpectation expectation{"release", "linux.json", trustsA, at(kNow), std::nullopt};
        c.change(expectation);
        // Converts the optional string to an optional view and keeps nullopt as nullopt. The view
        // points into the row, which lives as long as `cases`.
        const std::optional<std::string_view> document =
            c.document ? std::optional<std::string_view>(*c.document) : std::nullopt;
        const signing::SignatureVerdict verdict = signing::verifySignatureDocument(document, c.manifest, expectation);
        EXPECT_EQ(verdict.check, c.expected)
            << c.what << ": " << reflection::toString(verdict.check) << ", " << verdict.message();
        // Looks for a part of the detail, so a row quotes only the words that matter to it.
        EXPECT_NE(verdict.detail.find(c.detail), std::string::npos) << c.what << ": " << verdict.detail;
        // The statement is present exactly when the document was accepted, so a refused one gives
        // the caller no values to use.
        EXPECT_EQ(verdict.statement.has_value(), verdict.accepted()) << c.what;
        if (verdict.accepted()) {
            EXPECT_EQ(verdict.statement->sequence, 5u) << c.what;
        }
    }
}

// One good signature by a trusted key is enough, whatever other signatures stand beside it, and
// the verdict names the key that counted.
TEST(VerifySignatureDocument, AcceptsADocumentSignedByAnyTrustedKeyDuringARotation) {
    const signing::ReleaseStatement statement = statementFor(kManifest);
    const std::vector<signing::PublicKey> trustsAandB = {keyA.publicKey(), keyB.publicKey()};
    // The keys are passed in the order C, A, B and A's signature is then damaged. The check has to
    // get past an untrusted signature and a failing one before B's is accepted.
    const std::string byCthenBrokenAthenB =
        withBrokenSignature(signedDocument(statement, {&keyC, &keyA, &keyB}), keyA.publicKey().id());

    struct Rotation {
        const char* what;
        std::string document;
        std::vector<signing::PublicKey> trusted;
        SignatureCheck expected;
        std::string keyId;
    };
    const std::vector<Rotation> cases = {
        {"signed by the new key B", signedDocument(statement, {&keyB}), trustsAandB, SignatureCheck::Accepted,
         keyB.publicKey().id()},
        {"signed by the old key A", signedDocument(statement, {&keyA}), trustsAandB, SignatureCheck::Accepted,
         keyA.publicKey().id()},
        {"an untrusted signature before B's", signedDocument(statement, {&keyC, &keyB}), trustsAandB,
         SignatureCheck::Accepted, keyB.publicKey().id()},
        {"a broken signature of A before B's", byCthenBrokenAthenB, trustsAandB, SignatureCheck::Accepted,
         keyB.publicKey().id()},
        {"signed by B for a client that trusts A only", signedDocument(statement, {&keyB}), trustsA,
         SignatureCheck::UntrustedKey, ""},
    };
    for (const Rotation& c : cases) {
        // The trusted keys are the only part of the expectation that varies here.
        const signing::SignatureExpectation expectation{"release", "linux.json", c.trusted, at(kNow), std::nullopt};
        const auto verdict = signing::verifySignatureDocument(c.document, kManifest, expectation);
        EXPECT_EQ(verdict.check, c.expected) << c.what << ": " << verdict.message();
        EXPECT_EQ(verdict.keyId, c.keyId) << c.what;
    }
}

TEST(VerifyContentDigests, AcceptsOnlyTheSignedDigests) {
    const signing::ReleaseStatement statement = statementFor(kManifest);
    const auto accepted = signing::verifyContentDigests(signing_test::kDigests, statement);
    // An ASSERT, because the lines after it dereference the digests, which a refused verdict does
    // not have.
    ASSERT_TRUE(accepted.accepted()) << accepted.message();
    ASSERT_EQ(accepted.digests->size(), 2u);
    EXPECT_EQ(accepted.digests->at(std::string(40, '1')), std::string(64, 'a'));

    // The statement is given the hash of this malformed text, so the hash matches and the refusal
    // has to come from the entry with the short digest.
    const std::string malformed = "{\"" + std::string(40, 'a') + "\":\"short\"}";
    signing::ReleaseStatement signsMalformed = statement;
    signsMalformed.digestsSha256 = SHA256::from_string(malformed);
    // The second row adds one space, which leaves the JSON content the same but changes its hash:
    // the signed value covers the exact bytes.
    const std::vector<std::tuple<const char*, std::optional<std::string>, signing::ReleaseStatement, std::string>>
        refused = {
            {"not fetched", std::nullopt, statement, "could not be fetched"},
            {"other digests", signing_test::kDigests + " ", statement, "signed " + statement.digestsSha256},
            {"signed digests that are malformed", malformed, signsMalformed,
             "ContentDigests.json[" + std::string(40, 'a') + "]"},
        };
    // The three refusals share one check, DigestsMismatch, so only the text of the message tells
    // them apart.
    for (const auto& [what, text, signedStatement, detail] : refused) {
        const auto verdict = signing::verifyContentDigests(
            text ? std::optional<std::string_view>(*text) : std::nullopt, signedStatement);
        EXPECT_EQ(verdict.check, SignatureCheck::DigestsMismatch) << what;
        EXPECT_FALSE(verdict.digests.has_value()) << what;
        EXPECT_NE(verdict.message().find(detail), std::string::npos) << what << ": " << verdict.message();
    }
}

TEST(SignatureCheck, EveryCheckHasItsOwnSentence) {
    std::set<std::string> sentences;
    // The values come from the reflection data, so a newly added check is covered without a change
    // to the loop.
    for (const SignatureCheck check : signing::SignatureCheckReflectionInfo::values) {
        const std::string sentence = signing::describe(check);
        // insert reports false when the sentence is already in the set, which means that two
        // checks share it.
        EXPECT_TRUE(sentences.insert(sentence).second) << reflection::toString(check) << ": " << sentence;
    }
    // Has to be raised when a check is added.
    EXPECT_EQ(sentences.size(), 13u);
    signing::SignatureVerdict verdict;
    verdict.check = SignatureCheck::Expired;
    verdict.detail = "expired at x";
    EXPECT_EQ(verdict.message(), "the signature document has expired: expired at x");
    // Without a detail the message is the sentence alone, with no colon left at its end.
    verdict.detail.clear();
    EXPECT_EQ(verdict.message(), "the signature document has expired");
}

// 253402300799 is the last second of the year 9999. The largest 64-bit value lies far beyond it
// and is shown as a plain number of seconds instead of a date.
TEST(SignatureCheck, TimesAreShownInUtc) {
    EXPECT_EQ(signing::utcText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(signing::utcText(kNow), "2026-07-01T00:00:00Z");
    EXPECT_EQ(signing::utcText(253402300799ull), "9999-12-31T23:59:59Z");
    EXPECT_EQ(signing::utcText(18446744073709551615ull), "18446744073709551615 s");
}

}  // namespace
