// Signed releases: the documents that let a client check, with the operator's public key,
// that what it installs is what the operator published, and not only what a server sent.
//
// The manifests stay byte for byte as they are (clients in the field read them strictly).
// Beside each product manifest, the "release" channel's and every other channel's, the
// publishing tool writes two files: a signature document at the manifest's URL + ".sig"
// (for example .../linux.json.sig) and the channel's content digests at its URL + ".sha256".
//
// The signature document, JSON:
//     {
//       "signatures" : [ { "keyid" : "<16 hex digits>", "sig" : "<128 hex digits>" } ],
//       "statement" : "<the statement: a JSON text carried as a string>"
//     }
// Each "sig" is an Ed25519 signature over the bytes "tesselon-release-statement-v1", one NUL
// byte, and the statement exactly as the string holds it: what is signed is those bytes, so
// reader and writer never have to agree on a serialisation, and the prefix keeps such a
// signature from standing for anything else made with the same key. "keyid" names the key
// (ReleaseKeys.h); more than one signature lets a document be signed by an old and a new key
// while keys are rotated.
//
// The statement, a JSON object with every key required:
//     "channel"         the channel it was published for ("release", "beta", ...)
//     "manifest"        the file name of that channel's product manifest ("linux.json")
//     "manifestSha256"  SHA-256 of the product manifest's bytes
//     "digestsSha256"   SHA-256 of the bytes of the channel's content digests
//     "expires"         seconds since 1970-01-01T00:00:00Z (UTC); the statement is valid
//                       before that second only, so a frozen or replaying server cannot keep
//                       clients on what it serves past then
//     "sequence"        1 or more; grows with every signed document of that channel, so a
//                       client can refuse one older than one it accepted before
//
// The content digests, JSON: an object that maps a SHA-1 to the SHA-256 of the same bytes,
// for every release manifest the product manifest names and every download (raw and LZMA:
// the bytes served) those release manifests name. So the whole chain, product manifest,
// release manifests and every content, is pinned by SHA-256 as well as by SHA-1.
//
// The statement has the same small size whatever the manifest lists, so a start with nothing
// to update reads a document of a few hundred bytes and checks one signature and one SHA-256;
// the content digests are fetched only by a start that installs something, and are checked
// against the signed SHA-256 before they are read.
//
// Digests and key ids are lower-case hex. The readers are strict: an unknown key, a missing
// one, a value of the wrong type, a digest or id that is not lower-case hex of its length, a
// text beyond its size limit or with more structure than a real document of its size has is
// refused, and every problem is reported as a (location, message) pair; no input makes them
// throw or crash, and the memory they use stays within a small multiple of the text's size.
// The writers produce only what the readers accept (they read their result back).
//
// Ownership: plain values. Threads: any thread; the types register themselves with the type
// registry on first use (reflection/Reflection.h), which is safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reflection/Json.h"
#include "reflection/Reflection.h"
#include "signing/ReleaseKeys.h"

namespace signing {

inline constexpr std::string_view kSignatureDocumentSuffix = ".sig";
inline constexpr std::string_view kContentDigestsSuffix = ".sha256";
// What every signature signs first, followed by one NUL byte and the statement.
inline constexpr std::string_view kSigningDomain = "tesselon-release-statement-v1";

// Size limits: a signature document is some 700 bytes with one signature; the content
// digests name each manifest and download in some 120 bytes, so 16 MiB hold 140000.
inline constexpr std::size_t kMaxSignatureDocumentSize = 64 << 10;
inline constexpr std::size_t kMaxContentDigestsSize = 16 << 20;
inline constexpr std::size_t kMaxSignatures = 16;

// Locations that begin the (location, message) pairs of each reader.
inline constexpr const char* kSignatureDocumentLocation = "ReleaseSignature.json";
inline constexpr const char* kStatementLocation = "ReleaseSignature.json.statement";
inline constexpr const char* kContentDigestsLocation = "ContentDigests.json";

struct SignatureEntry {
    std::string keyid;  // 16 hex digits (PublicKey::id)
    std::string sig;    // 128 hex digits

    REFLECTED_FIELDS(keyid, sig)
};

// The signature document as read: the statement is still text, to be checked before it is read.
struct SignatureDocument {
    std::vector<SignatureEntry> signatures;
    std::string statement;

    REFLECTED_FIELDS(signatures, statement)
};

struct ReleaseStatement {
    std::string channel;
    std::string digestsSha256;
    std::uint64_t expires = 0;  // seconds since the epoch, UTC
    std::string manifest;
    std::string manifestSha256;
    std::uint64_t sequence = 0;

    REFLECTED_FIELDS(channel, digestsSha256, expires, manifest, manifestSha256, sequence)
};

// SHA-1 -> SHA-256 of the same bytes: every release manifest and every download.
using ContentDigests = std::map<std::string, std::string>;

using ReadErrors = reflection::json::ParseContext::ErrorSet;

// Where the documents are served.
std::string signatureDocumentUrl(const std::string& productManifestUrl);
std::string contentDigestsUrl(const std::string& productManifestUrl);
// The file name a URL ends in (after its last "/"): what "manifest" of a statement names.
std::string manifestFileName(const std::string& url);

// --- readers: the value, or empty with every problem added to `errors` ----------------
std::optional<SignatureDocument> readSignatureDocument(std::string_view text, ReadErrors& errors);
std::optional<ReleaseStatement> readReleaseStatement(std::string_view text, ReadErrors& errors);
std::optional<ContentDigests> readContentDigests(std::string_view text, ReadErrors& errors);

// "location: message" of the first error, and how many more there are.
std::string describeErrors(const ReadErrors& errors);

// --- writers ---------------------------------------------------------------------------
// The bytes every signature of `statement` (a statement text) is made over.
std::string signingInput(std::string_view statement);

// The signature document of `statement`, signed by every key of `keys` (1 to
// kMaxSignatures). Empty, with `error` saying why, when the statement would not be read
// back (a digest that is not lower-case hex, a missing value, ...).
std::optional<std::string> writeSignatureDocument(const ReleaseStatement& statement,
                                                  const std::vector<const SigningKey*>& keys, std::string& error);

// The text of content digests, one entry a line; empty, with `error`, when an entry would
// not be read back.
std::optional<std::string> writeContentDigests(const ContentDigests& digests, std::string& error);

}  // namespace signing
