// Whether a signed release may be installed: the checks a client makes, as pure functions
// of the bytes it received, the keys it trusts, the time and what it accepted before, each
// refusal named by one SignatureCheck value with a text for the Error line.
//
// The run sequence of a client with trusted keys (the build setting TESSELON_RELEASE_KEYS):
//   1. with the product manifest it fetches its signature document (signatureDocumentUrl);
//      verifySignatureDocument(document or nothing, manifest bytes, expectation) must say
//      Accepted, or nothing is updated. The accepted sequence is then recorded
//      (AcceptedSequences.h), so that no older document is accepted afterwards.
//   2. when it installs something, it fetches the channel's content digests
//      (contentDigestsUrl) and checks them with verifyContentDigests against the statement;
//   3. the release manifest of each release it installs, and every download, must have the
//      SHA-256 the digests give for its SHA-1, checked while it is received, on the same pass
//      as the SHA-1. A release manifest or download the digests do not name is refused before
//      it is fetched (ReleaseNotPinned, ContentNotPinned); one whose bytes differ fails like a
//      SHA-1 mismatch (Sha256Mismatch).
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
               ReleaseNotPinned = 9,  // the content digests do not name a release manifest
               DigestsMismatch = 10,  // the content digests are missing, not the signed ones, or unreadable
               ContentNotPinned = 11, // a download is not named by the content digests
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

struct DigestsVerdict {
    SignatureCheck check = SignatureCheck::DigestsMismatch;
    std::string detail;
    std::optional<ContentDigests> digests;  // set exactly when the check is Accepted

    bool accepted() const { return check == SignatureCheck::Accepted; }
    std::string message() const;
};

// The channel's content digests (nothing when they could not be fetched) against an accepted
// statement: Accepted with the digests, or DigestsMismatch.
DigestsVerdict verifyContentDigests(std::optional<std::string_view> text, const ReleaseStatement& statement);

// "2026-07-01T00:00:00Z" for seconds since the epoch; the number itself past the year 9999.
std::string utcText(std::uint64_t seconds);

}  // namespace signing
