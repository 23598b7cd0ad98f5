/*
 * Turns release statements, signature documents and content digests into JSON text and back. Each
 * reader sends its text through readDocument, which applies the size and structure limits before
 * the JSON binding fills the value, and then checks that value's fields itself. Problems collect
 * in the caller's error set, and a value is returned only when this read found none. Each writer
 * serializes and then runs the matching reader on its own output. A statement carries the SHA-256
 * of the content digests' bytes, so that text has to be final before writeSignatureDocument is
 * called. Nothing here verifies a signature or compares an expiry with the clock.
 */
#include "signing/SignedRelease.h"

#include <exception>

#include "reflection/Json.h"
#include "signing/Hex.h"

namespace signing {

namespace {

constexpr std::size_t kSha1Digits = 40;
constexpr std::size_t kSha256Digits = 64;

const std::string kMissing = "Missing or empty";
const std::string kMissingNumber = "Missing or 0";
const std::string kNotSha1 = "Expected a SHA-1 of 40 lower-case hexadecimal digits";
const std::string kNotSha256 = "Expected a SHA-256 of 64 lower-case hexadecimal digits";

// A JSON text of n bytes whose values are worth reading holds far fewer than n / 16
// structural characters ({ [ , :) outside its strings: a content digest takes some 116
// bytes and two of them. A text of "[0,0,0,..." would make the JSON library build a value
// for every two bytes, some fifty times the text in memory; such a text is refused before
// it is parsed, so every reader stays within a small multiple of its input.
bool structureFitsSize(std::string_view text) {
    // The constant 64 leaves room for short texts, which are denser than long ones. With 1000
    // digests in some 116000 bytes, 64 + 7250 = 7314 structural characters are allowed and 2000
    // are used: one brace, 1000 colons and 999 commas.
    const std::size_t allowed = 64 + text.size() / 16;
    std::size_t structural = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" doesn't end the string. The statement is
                // JSON inside a string, and without this its own colons and commas would be
                // counted as structure. A backslash at the very end just ends the loop.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if ((c == '{' || c == '[' || c == ',' || c == ':') && ++structural > allowed) {
            return false;
        }
    }
    // An unterminated string also gets here; malformed JSON is left for the parser to report.
    return true;
}

// Parses `text` into `value` through the JSON binding, after the size and structure checks.
// False when anything was recorded.
template <class T>
bool readDocument(std::string_view text, std::size_t limit, const char* location, T& value, ReadErrors& errors) {
    if (text.size() > limit) {
        errors.insert({location, "Larger than " + std::to_string(limit) + " bytes"});
        return false;
    }
    if (!structureFitsSize(text)) {
        errors.insert({location, "More structure than a document of " + std::to_string(text.size()) + " bytes holds"});
        return false;
    }
    reflection::json::ParseRootContext context(location);
    try {
        reflection::json::fromString(value, text, context);
    } catch (const std::exception& e) {
        // An exception from the binding becomes an ordinary error of this document, which makes
        // hasErrors() true below.
        context.storeError(e.what());
    }
    errors.insert(context.getErrors().begin(), context.getErrors().end());
    // Asks this parse's context, not `errors`, which may already hold entries from an earlier read
    // by the same caller.
    return !context.hasErrors();
}

}  // namespace

std::string signatureDocumentUrl(const std::string& productManifestUrl) {
    return productManifestUrl + std::string(kSignatureDocumentSuffix);
}

std::string contentDigestsUrl(const std::string& productManifestUrl) {
    return productManifestUrl + std::string(kContentDigestsSuffix);
}

std::string manifestFileName(const std::string& url) {
    // A URL that ends in "/" gives an empty name, which readReleaseStatement would refuse as a
    // manifest.
    const std::size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::optional<SignatureDocument> readSignatureDocument(std::string_view text, ReadErrors& errors) {
    SignatureDocument document;
    const std::string root = kSignatureDocumentLocation;
    if (!readDocument(text, kMaxSignatureDocumentSize, kSignatureDocumentLocation, document, errors))
        return std::nullopt;
    bool ok = true;
    auto refuse = [&](const std::string& location, const std::string& message) {
        errors.insert({location, message});
        ok = false;
    };
    if (document.signatures.empty()) refuse(root + ".signatures", "Expected at least one signature");
    if (document.signatures.size() > kMaxSignatures)
        refuse(root + ".signatures", "More than " + std::to_string(kMaxSignatures) + " signatures");
    // The bound on i also limits the work and the number of errors for an overlong list: with 20
    // signatures, entries 16 to 19 are not looked at, as the document is already refused.
    for (std::size_t i = 0; i < document.signatures.size() && i < kMaxSignatures; ++i) {
        const std::string at = root + ".signatures[" + std::to_string(i) + "]";
        if (!isLowerHex(document.signatures[i].keyid, kKeyIdDigits))
            refuse(at + ".keyid", "Expected a key id of 16 lower-case hexadecimal digits");
        if (!isLowerHex(document.signatures[i].sig, 2 * kSignatureBytes))
            refuse(at + ".sig", "Expected a signature of 128 lower-case hexadecimal digits");
    }
    // The statement's content is not parsed here; the caller passes it to readReleaseStatement
    // once the signatures over it have been checked.
    if (document.statement.empty()) refuse(root + ".statement", kMissing);
    if (!ok) return std::nullopt;
    return document;
}

std::optional<ReleaseStatement> readReleaseStatement(std::string_view text, ReadErrors& errors) {
    ReleaseStatement statement;
    const std::string root = kStatementLocation;
    if (!readDocument(text, kMaxSignatureDocumentSize, kStatementLocation, statement, errors)) return std::nullopt;
    bool ok = true;
    auto refuse = [&](const std::string& location, const std::string& message) {
        errors.insert({location, message});
        ok = false;
    };
    if (statement.channel.empty()) refuse(root + ".channel", kMissing);
    if (statement.manifest.empty()) refuse(root + ".manifest", kMissing);
    if (statement.manifest.find('/') != std::string::npos)
        refuse(root + ".manifest", "Expected a file name, without \"/\"");
    if (!isLowerHex(statement.manifestSha256, kSha256Digits)) refuse(root + ".manifestSha256", kNotSha256);
    if (!isLowerHex(statement.digestsSha256, kSha256Digits)) refuse(root + ".digestsSha256", kNotSha256);
    if (statement.expires == 0) refuse(root + ".expires", kMissingNumber);
    if (statement.sequence == 0) refuse(root + ".sequence", kMissingNumber);
    if (!ok) return std::nullopt;
    return statement;
}

std::optional<ContentDigests> readContentDigests(std::string_view text, ReadErrors& errors) {
    ContentDigests digests;
    const std::string root = kContentDigestsLocation;
    if (!readDocument(text, kMaxContentDigestsSize, kContentDigestsLocation, digests, errors)) return std::nullopt;
    bool ok = true;
    // A bad entry doesn't stop the loop, so every bad key and digest is reported. An empty object
    // passes.
    for (const auto& [sha1, sha256] : digests) {
        const std::string at = root + "[" + sha1 + "]";
        if (!isLowerHex(sha1, kSha1Digits)) {
            errors.insert({at, kNotSha1 + " as key"});
            ok = false;
        }
        if (!isLowerHex(sha256, kSha256Digits)) {
            errors.insert({at, kNotSha256});
            ok = false;
        }
    }
    if (!ok) return std::nullopt;
    return digests;
}

std::string describeErrors(const ReadErrors& errors) {
    if (errors.empty()) return "no error recorded";
    std::string text = errors.begin()->first + ": " + errors.begin()->second;
    // Three errors read as the first one followed by " (and 2 more)".
    if (errors.size() > 1) text += " (and " + std::to_string(errors.size() - 1) + " more)";
    return text;
}

std::string signingInput(std::string_view statement) {
    std::string input(kSigningDomain);
    // Appended as a single character, because a "\0" literal would be taken as an empty C string.
    // The domain itself holds no NUL, so the statement's start is unambiguous: offset 30, after 29
    // characters and this byte.
    input.push_back('\0');
    input.append(statement);
    return input;
}

std::optional<std::string> writeSignatureDocument(const ReleaseStatement& statement,
                                                  const std::vector<const SigningKey*>& keys, std::string& error) {
    if (keys.empty() || keys.size() > kMaxSignatures) {
        error = "a signature document takes 1 to " + std::to_string(kMaxSignatures) + " keys, not " +
                std::to_string(keys.size());
        return std::nullopt;
    }
    // Serialized once: this same string is stored in the document and signed, so the two can't
    // differ by a byte.
    const std::string statementText = reflection::json::toText(reflection::json::serialize(statement), false);
    ReadErrors errors;
    // Comes before any signing, so no key signs a statement that the readers refuse.
    if (!readReleaseStatement(statementText, errors)) {
        error = "the statement would not be read back: " + describeErrors(errors);
        return std::nullopt;
    }
    SignatureDocument document;
    document.statement = statementText;
    const std::string input = signingInput(statementText);
    // Every pointer must be non-null and stay valid during the call. Signatures keep the order of
    // `keys`.
    for (const SigningKey* key : keys) {
        const Signature signature = key->sign(input);
        document.signatures.push_back({key->publicKey().id(), toHex(signature.data(), signature.size())});
    }
    std::string text = reflection::json::toText(reflection::json::serialize(document), true) + "\n";
    // Still needed after the first check: the quotes of the statement are escaped inside the
    // string, so a statement within the size limit can yield a document beyond it. `errors` is
    // empty at this point, as the first read succeeded.
    if (!readSignatureDocument(text, errors)) {
        error = "the signature document would not be read back: " + describeErrors(errors);
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> writeContentDigests(const ContentDigests& digests, std::string& error) {
    // The closing newline belongs to the text, so a SHA-256 for digestsSha256 has to be taken over
    // the returned string as it is.
    std::string text = reflection::json::toText(reflection::json::serialize(digests), true) + "\n";
    ReadErrors errors;
    if (!readContentDigests(text, errors)) {
        error = "the content digests would not be read back: " + describeErrors(errors);
        return std::nullopt;
    }
    return text;
}

}  // namespace signing
