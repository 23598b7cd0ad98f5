// Signed releases: the documents that let a client check, with the operator's public key,
// that what it installs is what the operator published, and not only what a server sent.
//
// The manifests stay byte for byte as they are (clients in the field read them strictly).
// Beside each product manifest, the "release" channel's and every other channel's, the
// publishing tool writes a signature document at the manifest's URL + ".sig" (for example
// .../linux.json.sig), and beside each release manifest the list of its content digests at
// the release manifest's URL + ".sha256".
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
//     "expires"         seconds since 1970-01-01T00:00:00Z (UTC); the statement is valid
//                       before that second only, so a frozen or replaying server cannot keep
//                       clients on what it serves past then
//     "sequence"        1 or more; grows with every signed document of that channel, so a
//                       client can refuse one older than one it accepted before
//     "releases"        for every release the product manifest names, keyed by the SHA-1 of
//                       its release manifest: { "manifestSha256": SHA-256 of the release
//                       manifest, "contentsSha256": SHA-256 of its content digests list }
//
// The content digests list of a release, JSON: an object that maps the SHA-1 of every
// download of its release manifest (raw and LZMA: the bytes served) to the SHA-256 of the
// same bytes. It is kept apart from the signature document so that a start with nothing to
// update reads a small document and checks one signature; a list is fetched only for a
// release that is installed, and is checked against its signed SHA-256 before it is read.
// Together they pin the whole chain, product manifest, release manifests and every content,
// by SHA-256 as well as by the SHA-1s of the manifests.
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

// Size limits: a signature document names each release in some 200 bytes, so 1 MiB holds
// thousands; a content digests list names each download in some 120 bytes.
inline constexpr std::size_t kMaxSignatureDocumentSize = 1 << 20;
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

// What the statement says about one release.
struct ReleasePin {
    std::string contentsSha256;  // of the release's content digests list
    std::string manifestSha256;  // of its release manifest

    REFLECTED_FIELDS(contentsSha256, manifestSha256)
};

struct ReleaseStatement {
    std::string channel;
    std::uint64_t expires = 0;  // seconds since the epoch, UTC
    std::string manifest;
    std::string manifestSha256;
    std::map<std::string, ReleasePin> releases;  // release manifest SHA-1 -> its pins
    std::uint64_t sequence = 0;

    REFLECTED_FIELDS(channel, expires, manifest, manifestSha256, releases, sequence)
};

// Content SHA-1 (of the bytes served) -> SHA-256 of the same bytes.
using ContentDigests = std::map<std::string, std::string>;

using ReadErrors = reflection::json::ParseContext::ErrorSet;

// Where the documents are served.
std::string signatureDocumentUrl(const std::string& productManifestUrl);
std::string contentDigestsUrl(const std::string& releaseManifestUrl);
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

// The text of a content digests list, one entry a line; empty, with `error`, when an entry
// would not be read back.
std::optional<std::string> writeContentDigests(const ContentDigests& digests, std::string& error);

// The pins of one release: the SHA-256 of its release manifest's bytes and of its content
// digests list's bytes, as they are served.
ReleasePin pinRelease(std::string_view releaseManifest, std::string_view contentDigestsText);

}  // namespace signing
