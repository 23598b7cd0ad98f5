/*
 * Decides whether a signed release is acceptable, working only on bytes, keys and times handed in.
 * verifySignatureDocument first finds a trusted key that vouches for the raw statement, then reads
 * the statement and compares it with what the caller expected; the first check that fails decides
 * the verdict. The accepted statement is what verifyContentDigests later needs, since it holds the
 * signed SHA-256 of the content digests. Nothing is stored here, so the caller supplies the
 * highest accepted sequence and records the new one.
 */
#include "signing/ReleaseVerification.h"

#include <ctime>

#include "signing/Hex.h"
#include "utils/SHA256.h"

namespace signing {

namespace {

// Builds a refusal, leaving `statement` unset; `keyId` stays empty for refusals made before a
// trusted key was tried.
SignatureVerdict refused(SignatureCheck check, std::string detail, std::string keyId = {}) {
    SignatureVerdict verdict;
    verdict.check = check;
    verdict.detail = std::move(detail);
    verdict.keyId = std::move(keyId);
    return verdict;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Joins the ids for an error text, with "none" standing for an empty list.
std::string keyIds(std::span<const PublicKey> keys) {
    std::string text;
    for (const PublicKey& key : keys) text += (text.empty() ? "" : ", ") + key.id();
    return text.empty() ? "none" : text;
}

}  // namespace

const char* describe(SignatureCheck check) {
    switch (check) {
    case SignatureCheck::Accepted: return "the signed release is accepted";
    case SignatureCheck::Missing: return "the signature document of the product manifest is missing";
    case SignatureCheck::Malformed: return "the signature document is malformed";
    case SignatureCheck::UntrustedKey: return "the signature document is not signed by a trusted key";
    case SignatureCheck::BadSignature: return "a signature by a trusted key does not match the signed statement";
    case SignatureCheck::WrongChannel: return "the signature document belongs to another channel or product manifest";
    case SignatureCheck::ManifestMismatch: return "the product manifest is not the one that was signed";
    case SignatureCheck::Expired: return "the signature document has expired";
    case SignatureCheck::Rollback: return "the signature document is older than one accepted before";
    case SignatureCheck::ReleaseNotPinned: return "a release manifest is not named by the signed content digests";
    case SignatureCheck::DigestsMismatch: return "the content digests are not the signed ones";
    case SignatureCheck::ContentNotPinned: return "a download is not named by the signed content digests";
    case SignatureCheck::Sha256Mismatch: return "the SHA-256 of a download is not the signed one";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler that warns about unhandled enumerators can point out a new one.
    return "the signed release is refused";
}

std::string SignatureVerdict::message() const {
    return detail.empty() ? std::string(describe(check)) : std::string(describe(check)) + ": " + detail;
}

std::string DigestsVerdict::message() const {
    return detail.empty() ? std::string(describe(check)) : std::string(describe(check)) + ": " + detail;
}

std::string utcText(std::uint64_t seconds) {
    // 9999-12-31T23:59:59Z, the last second whose year fits four digits. One second later the
    // result is "253402300800 s".
    constexpr std::uint64_t endOfYear9999 = 253402300799ull;
    std::tm parts{};
    const auto value = static_cast<std::time_t>(seconds);
    // The range is tested first, so gmtime_r never sees a value that the conversion to time_t
    // could have changed.
    if (seconds > endOfYear9999 || gmtime_r(&value, &parts) == nullptr) return std::to_string(seconds) + " s";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

SignatureVerdict verifySignatureDocument(std::optional<std::string_view> document, std::string_view productManifest,
                                         const SignatureExpectation& expectation) {
    if (!document) return refused(SignatureCheck::Missing, {});

    ReadErrors errors;
    const std::optional<SignatureDocument> read = readSignatureDocument(*document, errors);
    if (!read) return refused(SignatureCheck::Malformed, describeErrors(errors));

    // Only a signature naming a trusted key is checked; the statement is read only once one
    // of them has vouched for it.
    const std::string input = signingInput(read->statement);
    // Two ids tell the failures apart: `triedKey` is the first id that matched a trusted key,
    // `vouchingKey` the one whose signature verified. Both empty means UntrustedKey; only
    // `triedKey` set means BadSignature.
    std::string triedKey;
    std::string vouchingKey;
    for (const SignatureEntry& entry : read->signatures) {
        Signature signature{};
        if (!decodeHex(entry.sig, signature.data(), signature.size())) continue;  // the reader vouches for it
        for (const PublicKey& key : expectation.trustedKeys) {
            // The id only selects a key and proves nothing; the signature check below does. A
            // failed check does not end the search, since a later signature may still verify, as
            // when a release is signed with both an old and a new key.
            if (key.id() != entry.keyid) continue;
            if (triedKey.empty()) triedKey = entry.keyid;
            if (verifySignature(key, input, signature)) {
                vouchingKey = entry.keyid;
                break;
            }
        }
        // The break above leaves only the loop over keys; this one ends the loop over signatures.
        if (!vouchingKey.empty()) break;
    }
    if (vouchingKey.empty() && triedKey.empty()) {
        // Lists the ids the document names beside the trusted ones, so the error line shows which
        // key is absent from the build.
        std::string signers;
        for (const SignatureEntry& entry : read->signatures) signers += (signers.empty() ? "" : ", ") + entry.keyid;
        return refused(SignatureCheck::UntrustedKey,
                       "signed by key " + signers + "; trusted: " + keyIds(expectation.trustedKeys));
    }
    if (vouchingKey.empty()) return refused(SignatureCheck::BadSignature, "key " + triedKey, triedKey);

    // The same error list served the outer document; from here on it describes the statement
    // alone.
    errors.clear();
    std::optional<ReleaseStatement> statement = readReleaseStatement(read->statement, errors);
    if (!statement) return refused(SignatureCheck::Malformed, describeErrors(errors), vouchingKey);

    // A valid signature is not enough: the same key may sign several channels, and a genuine
    // document of one must not pass for another.
    if (statement->channel != expectation.channel || statement->manifest != expectation.manifestName)
        return refused(SignatureCheck::WrongChannel,
                       "signed for channel " + quoted(statement->channel) + " (" + statement->manifest +
                           "), fetched for " + quoted(expectation.channel) + " (" + expectation.manifestName + ")",
                       vouchingKey);

    // Hashes the manifest bytes as received, so any change of them, even of blanks, is a mismatch.
    const std::string manifestSha256 = SHA256::from_string(productManifest);
    if (manifestSha256 != statement->manifestSha256)
        return refused(SignatureCheck::ManifestMismatch,
                       "SHA-256 " + manifestSha256 + ", signed " + statement->manifestSha256, vouchingKey);

    const auto now = expectation.now.time_since_epoch().count();
    // The expiry second itself is already too late: with expires 1000, now 999 passes and 1000 is
    // refused. A clock before 1970 gives a negative count, which the cast would turn into a huge
    // number, so it is tested first and counts as not expired.
    if (now >= 0 && static_cast<std::uint64_t>(now) >= statement->expires)
        return refused(SignatureCheck::Expired,
                       "expired at " + utcText(statement->expires) + ", now " +
                           utcText(static_cast<std::uint64_t>(now)),
                       vouchingKey);

    // With 7 accepted before, 6 is refused while 7 and 8 pass. Without an earlier record this
    // check is skipped.
    if (expectation.highestAccepted && statement->sequence < *expectation.highestAccepted)
        return refused(SignatureCheck::Rollback,
                       "sequence " + std::to_string(statement->sequence) + ", " +
                           std::to_string(*expectation.highestAccepted) + " accepted before",
                       vouchingKey);

    SignatureVerdict verdict;
    verdict.check = SignatureCheck::Accepted;
    verdict.keyId = vouchingKey;
    // The text is built before the statement is moved into the verdict, because it still reads its
    // fields.
    verdict.detail = "sequence " + std::to_string(statement->sequence) + ", valid until " +
                     utcText(statement->expires) + ", key " + vouchingKey;
    verdict.statement = std::move(statement);
    return verdict;
}

DigestsVerdict verifyContentDigests(std::optional<std::string_view> text, const ReleaseStatement& statement) {
    // Starts as DigestsMismatch by default, so each early return below needs to set only the
    // detail.
    DigestsVerdict verdict;
    if (!text) {
        verdict.detail = "they could not be fetched";
        return verdict;
    }
    // The hash is compared before the text is parsed, so the reader sees only bytes that the
    // signed statement names.
    const std::string sha256 = SHA256::from_string(*text);
    if (sha256 != statement.digestsSha256) {
        verdict.detail = "SHA-256 " + sha256 + ", signed " + statement.digestsSha256;
        return verdict;
    }
    ReadErrors errors;
    verdict.digests = readContentDigests(*text, errors);
    // Matching bytes can still be unreadable; that is refused under the same check value, with the
    // reader's errors as the detail.
    if (!verdict.digests) {
        verdict.detail = describeErrors(errors);
        return verdict;
    }
    verdict.check = SignatureCheck::Accepted;
    return verdict;
}

}  // namespace signing
