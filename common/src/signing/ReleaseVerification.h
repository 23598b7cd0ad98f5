// Whether a signed release may be installed: the checks a client makes, as pure functions
// of the bytes it received, the keys it trusts, the time and what it accepted before, each
// refusal named by one SignatureCheck value with a text for the Error line.
//
// The run sequence of a client with trusted keys (the build setting TESSELON_RELEASE_KEYS):
//   1. with the product manifest it fetches its signature document (signatureDocumentUrl);
//      verifySignatureDocument(document or nothing, manifest bytes, expectation) must say
//      Accepted, or nothing is updated. The accepted sequence is then recorded
//      (AcceptedSequences.h), so that no older document is accepted afterwards.
//   2. for the release of a component it installs, findReleasePin(statement, manifest SHA-1)
//      gives the SHA-256 its release manifest must have (checked while it is received, on the
//      same pass as its SHA-1) and the pin of its content digests list, which is fetched at
//      contentDigestsUrl and checked by verifyContentDigests;
//   3. every download is checked against the SHA-256 the list gives for its SHA-1, on the
//      same pass as the SHA-1; a download the list does not name is refused before anything
//      is fetched (ContentNotPinned), one whose bytes differ fails like a SHA-1 mismatch
//      (Sha256Mismatch).
// The last four values below name those refusals of the update engine; verifying a
// signature document gives one of the others.
//
// Ownership: plain values; a SignatureExpectation refers to keys it does not own.
// Threads: pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "reflection/Reflection.h"
#include "signing/ReleaseKeys.h"
#include "signing/SignedRelease.h"

namespace signing {

REFLECTED_ENUM(SignatureCheck, std::int32_t,
               Accepted = 0,
               Missing = 1,           // no signature document could be had
               Malformed = 2,         // the document, or the statement a trusted key signed, is not readable
               UntrustedKey = 3,      // no signature is made by a trusted key
               BadSignature = 4,      // a signature naming a trusted key does not verify
               WrongChannel = 5,      // the statement is for another channel or product manifest
               ManifestMismatch = 6,  // the product manifest's SHA-256 is not the signed one
               Expired = 7,           // the statement's expiry has passed
               Rollback = 8,          // its sequence is lower than one accepted before
               ReleaseNotPinned = 9,  // the statement does not name the release
               DigestsMismatch = 10,  // a content digests list is missing, not the signed one, or unreadable
               ContentNotPinned = 11, // a download is not named by its release's content digests
               Sha256Mismatch = 12)   // received bytes do not have the signed SHA-256

// One sentence for the Error line, e.g. "the signature document has expired".
const char* describe(SignatureCheck check);

struct SignatureExpectation {
    std::string channel;       // the channel whose product manifest was fetched
    std::string manifestName;  // the file name its URL ends in (manifestFileName)
    std::span<const PublicKey> trustedKeys;
    std::chrono::sys_seconds now;
    // The highest sequence accepted before for this product manifest; unset when none.
    std::optional<std::uint64_t> highestAccepted;
};

struct SignatureVerdict {
    SignatureCheck check = SignatureCheck::Missing;
    std::string detail;  // what was found, in a clause for the Error line; may be empty
    // The statement, set exactly when the check is Accepted.
    std::optional<ReleaseStatement> statement;
    // The key whose signature was checked (empty when none was).
    std::string keyId;

    bool accepted() const { return check == SignatureCheck::Accepted; }
    // describe(check), then ": " and the detail when there is one.
    std::string message() const;
};

// The checks, in this order: there is a document; it reads; one of its signatures that names
// a trusted key verifies (UntrustedKey when none names one, BadSignature when those that do
// all fail); the statement reads; it is for expectation.channel and manifestName; the
// product manifest's SHA-256 is the signed one; now is before the expiry; the sequence is
// not lower than the highest accepted. An equal sequence is accepted: it is the same
// document fetched again.
SignatureVerdict verifySignatureDocument(std::optional<std::string_view> document, std::string_view productManifest,
                                         const SignatureExpectation& expectation);

// The pins of the release whose release manifest has SHA-1 `releaseManifestSha1`; null when
// the statement does not name it (ReleaseNotPinned).
const ReleasePin* findReleasePin(const ReleaseStatement& statement, const std::string& releaseManifestSha1);

struct DigestsVerdict {
    SignatureCheck check = SignatureCheck::DigestsMismatch;
    std::string detail;
    std::optional<ContentDigests> digests;  // set exactly when the check is Accepted

    bool accepted() const { return check == SignatureCheck::Accepted; }
    std::string message() const;
};

// A release's content digests list (nothing when it could not be fetched) against its pin:
// Accepted with the list, or DigestsMismatch.
DigestsVerdict verifyContentDigests(std::optional<std::string_view> text, const ReleasePin& pin);

// "2026-07-01T00:00:00Z" for seconds since the epoch; the number itself past the year 9999.
std::string utcText(std::uint64_t seconds);

}  // namespace signing
