// Signed channels: the content digests and the signature document beside a product manifest.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "SiteFiles.h"
#include "publish/Publish.h"
#include "signing/ReleaseVerification.h"
#include "signing/SignedRelease.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace publish {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::path;

namespace {

using namespace detail;

// The suffix goes after the whole file name, extension included: a suffix ".x" turns "a/b/c.json"
// into "a/b/c.json.x". The path must have at least one component, since back() is called on its
// list.
path besideFile(const path& productManifest, std::string_view suffix) {
    return productManifest.parent_path() / (productManifest.components.back() + std::string(suffix));
}

// A file whose SHA-256 a channel pins, as the manifests name it.
struct PinnedFile {
    // Comes out of relativeNameForUrl, so siteFile can join it to the site's folder without
    // looking for ".." again.
    std::string relative;  // in the site
    // What the manifest claims, kept for comparison with what hashDownload computes. It is also
    // the key under which the SHA-256 ends up in the digests.
    std::string sha1;
    std::uint64_t size = 0;
    std::string namedBy;   // for messages
};

// The release manifests the product manifest names (hashed at once: they are read here) and
// every download they name, by SHA-1. Empty with error when one is not a file of this site,
// or a release manifest cannot be read or lacks its SHA-1.
bool collectPins(const base_filesystem& fs, const Site& site, const ferry::ProductManifest& manifest,
                 signing::ContentDigests& digests, std::map<std::string, PinnedFile>& downloads, std::string& error) {
    // Release manifests have to be parsed here anyway, so their digests are taken from the text in
    // memory. Their downloads are merely listed; signChannel hands the same `digests` and
    // `downloads` to hashPinnedDownloads, which hashes them on several threads.
    for (const auto& [component, releases] : manifest) {
        for (const ferry::Release& release : releases) {
            const std::string what = shown(component) + " " + shown(release.version.name);
            const std::optional<std::string> relative = relativeNameForUrl(site, release.manifest.url);
            if (!relative) {
                error = "the release manifest of " + what + " (" + shown(release.manifest.url) +
                        ") is not a file of this site, so it cannot be signed";
                return false;
            }
            // A release manifest can be named more than once. Its SHA-1 in `digests` means that
            // its text was checked and its downloads were listed, so it is not read again.
            if (digests.count(release.manifest.sha1)) continue;
            std::optional<std::string> text = readFileText(fs, siteFile(site, *relative), error);
            if (!text) return false;
            // The size comparison comes first, so a file of the wrong length is refused without
            // being hashed. Both checks come before the parser and the SHA-256: otherwise a digest
            // could be recorded for content other than what the product manifest names.
            if (text->size() != release.manifest.size || SHA1::from_string(*text) != release.manifest.sha1) {
                error = "the release manifest of " + what + " (" + shown(*relative) +
                        ") does not have the SHA-1 and size the product manifest names: run check";
                return false;
            }
            std::optional<ferry::ReleaseManifest> read = ferry::readReleaseManifest(*text);
            if (!read) {
                error = "the release manifest of " + what + " (" + shown(*relative) + ") cannot be read: run check";
                return false;
            }
            digests[release.manifest.sha1] = SHA256::from_string(*text);
            for (const auto& [key, entry] : read->files)
                for (const auto& [kind, download] : entry.downloads) {
                    // A download under another base URL has no local file to hash. It fails the
                    // whole signing rather than being left out of the digests unnoticed.
                    const std::optional<std::string> object = relativeNameForUrl(site, download.url);
                    if (!object) {
                        error = "the download " + shown(download.url) + " of " + what +
                                " is not a file of this site, so it cannot be signed";
                        return false;
                    }
                    // try_emplace keeps the first entry for a SHA-1, so an object named by ten
                    // releases is hashed once, and messages about it name the release that listed
                    // it first.
                    downloads.try_emplace(download.sha1, PinnedFile{*object, download.sha1, download.size,
                                                                    what + " \"" + shown(key) + "\""});
                }
        }
    }
    return true;
}

// The SHA-256 of a download's file, its SHA-1 and size checked on the same pass; empty with
// `problem` otherwise.
std::optional<std::string> hashDownload(const base_filesystem& fs, const Site& site, const PinnedFile& file,
                                        std::atomic<std::uint64_t>& bytesDone, std::string& problem) {
    // One read feeds both hashes: the SHA-1 shows that the file is the one the manifest means, and
    // the SHA-256 is returned only then. Several threads run this at once on different files, so
    // the hash states are local and `bytesDone` is atomic.
    SHA1 sha1;
    SHA256 sha256;
    std::uint64_t size = 0;
    std::error_code ec;
    const bool read = readInPieces(
        fs, siteFile(site, file.relative),
        [&](std::string_view piece) {
            updateBoth(sha1, sha256, piece.data(), piece.size());
            size += piece.size();
            // Counted for each piece rather than for each finished file, so the progress keeps
            // moving during a large download.
            bytesDone += piece.size();
            return true;
        },
        ec);
    // The consumer above returns true for every piece, so false means here that the file could not
    // be opened or read, and `ec` holds the reason.
    if (!read) {
        problem = shown(file.relative) + " (" + file.namedBy + ") cannot be read: " + ec.message();
        return std::nullopt;
    }
    if (size != file.size || sha1.final() != file.sha1) {
        problem = shown(file.relative) + " (" + file.namedBy +
                  ") does not hold the content its manifest names (SHA-1 or size differs): run check";
        return std::nullopt;
    }
    return sha256.final();
}

// The statement already beside the product manifest, read without checking its signatures
// (only its sequence is of use); empty when there is none or it cannot be read.
std::optional<signing::ReleaseStatement> previousStatement(const base_filesystem& fs, const path& signatureFile) {
    // A missing file, a folder and a symbolic link all end here. Failures in this function drop
    // their message, so an unreadable old document does not stop the signing; channelStatement
    // then takes its sequence from the time alone.
    if (!regularFileSize(fs, signatureFile)) return std::nullopt;
    std::string ignored;
    const std::optional<std::string> text = readFileText(fs, signatureFile, ignored);
    if (!text) return std::nullopt;
    signing::ReadErrors errors;
    const std::optional<signing::SignatureDocument> document = signing::readSignatureDocument(*text, errors);
    if (!document) return std::nullopt;
    return signing::readReleaseStatement(document->statement, errors);
}

// A time given in the options replaces the clock. The clock is cut down to whole seconds, the unit
// channelStatement counts in for both the sequence and the expiry.
std::chrono::sys_seconds signingTime(const SigningOptions& options) {
    return options.now ? *options.now : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A channel's product manifest as the client reads it.
struct ProductToSign {
    path file;
    // The same bytes that were parsed into `manifest`. channelStatement hashes this copy instead
    // of reading the file again, so the signed SHA-256 belongs to the manifest whose downloads
    // were collected.
    std::string text;
    ferry::ProductManifest manifest;
};

// The product manifest of `channel`, which must be there and read as the client reads it.
std::optional<ProductToSign> readProductToSign(const base_filesystem& fs, const Site& site, const std::string& channel,
                                               std::string& error) {
    std::optional<path> file = productManifestFile(site, channel, error);
    if (!file) return std::nullopt;
    // Asked before reading, so that a channel without a manifest gets a message naming the channel
    // instead of a bare read error.
    if (!regularFileSize(fs, *file)) {
        error = "channel \"" + shown(channel) + "\" has no product manifest to sign (" +
                shown(file->toUnixyPath()) + ")";
        return std::nullopt;
    }
    std::optional<std::string> text = readFileText(fs, *file, error);
    if (!text) return std::nullopt;
    std::optional<ferry::ProductManifest> manifest = ferry::readProductManifest(*text);
    if (!manifest) {
        // readProductManifest returns just an empty optional on failure, so readerErrors parses
        // the text a second time to collect the reasons.
        error = "the product manifest of channel \"" + shown(channel) + "\" is not one the client reads (" +
                readerErrors<ferry::ProductManifest>(*text) + ")";
        return std::nullopt;
    }
    return ProductToSign{std::move(*file), std::move(*text), std::move(*manifest)};
}

// The SHA-256 of every download not pinned yet, largest first on the threads of `options`,
// added to `digests`.
bool hashPinnedDownloads(const base_filesystem& fs, const Site& site,
                         const std::map<std::string, PinnedFile>& downloads, const SigningOptions& options,
                         signing::ContentDigests& digests, std::string& error) {
    // Points into `downloads`, which must therefore stay unchanged until the results are merged
    // below.
    std::vector<const PinnedFile*> todo;
    std::uint64_t totalBytes = 0;
    for (const auto& [sha1, pinned] : downloads) {
        if (digests.count(sha1)) continue;  // a release manifest served as a download too
        todo.push_back(&pinned);
        totalBytes += pinned.size;
    }
    // A big file started last would keep one thread busy while the others have run out of work.
    // With two threads, sizes 1, 1, 1, 3 taken in that order end at time 4; taken as 3, 1, 1, 1
    // they end at 3.
    std::sort(todo.begin(), todo.end(), [](const PinnedFile* a, const PinnedFile* b) { return a->size > b->size; });
    std::vector<std::string> sha256s(todo.size());
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<std::uint64_t> filesDone{0};
    std::mutex mutex;
    std::string problem;
    const bool hashed = runParallel(
        todo.size(), options.threads,
        [&](std::size_t i) {
            std::string bad;
            std::optional<std::string> sha256 = hashDownload(fs, site, *todo[i], bytesDone, bad);
            ++filesDone;
            if (!sha256) {
                std::lock_guard<std::mutex> lock(mutex);
                // Several workers can fail before the pool stops, so the first message is kept and
                // later ones are dropped.
                if (problem.empty()) problem = bad;
                return false;
            }
            sha256s[i] = std::move(*sha256);
            return true;
        },
        [&] {
            // runParallel calls this on the thread that called it, while the workers may still be
            // counting, hence the atomic counters.
            if (options.progress)
                options.progress(Progress{"signing", filesDone.load(), todo.size(), bytesDone.load(), totalBytes});
        });
    if (!hashed) {
        // runParallel also returns false when not one thread could be started. No worker has then
        // set `problem`, which is how the two cases are told apart.
        error = problem.empty() ? "cannot start the hashing threads" : problem;
        return false;
    }
    // The workers have been joined by now, so the slots are complete and the map is filled from
    // this thread alone.
    for (std::size_t i = 0; i < todo.size(); ++i) digests[todo[i]->sha1] = sha256s[i];
    return true;
}

// The statement of `channel`'s signature: its product manifest and digests, valid from now,
// with a sequence above the one of the statement it replaces.
signing::ReleaseStatement channelStatement(const base_filesystem& fs, const std::string& channel,
                                           const ProductToSign& product, const std::string& digestsText,
                                           const SigningOptions& options) {
    // The cast to unsigned would turn a time before the epoch into a huge number, so the count is
    // held at 1 or more first.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(1, signingTime(options).time_since_epoch().count()));
    signing::ReleaseStatement statement;
    statement.channel = channel;
    // The bare file name, without the folders that lead to it.
    statement.manifest = product.file.components.back();
    statement.manifestSha256 = SHA256::from_string(product.text);
    statement.digestsSha256 = SHA256::from_string(digestsText);
    statement.expires = now + options.validSeconds;
    statement.sequence = now;
    // The time alone would not do: two signings in the same second would share a sequence, and a
    // clock set back would lower it. If the old sequence is 1000, signing at 1000 gives 1001, and
    // signing at 2000 gives 2000. The expiry still counts from the time, not from the sequence.
    if (const std::optional<signing::ReleaseStatement> previous = previousStatement(fs, signatureFileOf(product.file)))
        statement.sequence = std::max(statement.sequence, previous->sequence + 1);
    return statement;
}

}  // namespace

path signatureFileOf(const path& productManifest) {
    return besideFile(productManifest, signing::kSignatureDocumentSuffix);
}

path digestsFileOf(const path& productManifest) { return besideFile(productManifest, signing::kContentDigestsSuffix); }

// The presence of something at the signature's path decides, not its content, so a damaged
// document still counts as signed and resignChannels picks that channel. A channel name that
// yields no path, or a failed status lookup, counts as not signed.
bool channelSigned(const base_filesystem& fs, const Site& site, const std::string& channel) {
    std::string ignored;
    const std::optional<path> file = productManifestFile(site, channel, ignored);
    if (!file) return false;
    std::error_code ec;
    const auto status = fs.symlink_status(signatureFileOf(*file), ec);
    return !ec && status.type != velmora::filesystem::file_type::not_found;
}

// Everything is read, hashed and signed in memory before the first write, so a failure up to that
// point leaves the site's files as they were.
std::optional<SignedChannel> signChannel(const base_filesystem& fs, const Site& site, const std::string& channel,
                                         const SigningOptions& options, std::string& error) {
    if (!options.key) {
        error = "signing needs a key";
        return std::nullopt;
    }
    // The record itself is not used. The call refuses a base URL or manifest path that differs
    // from what the site was published with.
    if (!readRecordFor(fs, site, error)) return std::nullopt;
    const std::optional<ProductToSign> product = readProductToSign(fs, site, channel, error);
    if (!product) return std::nullopt;

    signing::ContentDigests digests;
    std::map<std::string, PinnedFile> downloads;
    if (!collectPins(fs, site, product->manifest, digests, downloads, error)) return std::nullopt;
    if (!hashPinnedDownloads(fs, site, downloads, options, digests, error)) return std::nullopt;

    const std::optional<std::string> digestsText = signing::writeContentDigests(digests, error);
    if (!digestsText) return std::nullopt;
    const signing::ReleaseStatement statement = channelStatement(fs, channel, *product, *digestsText, options);
    const std::optional<std::string> document = signing::writeSignatureDocument(statement, {options.key}, error);
    if (!document) return std::nullopt;

    const path signatureFile = signatureFileOf(product->file);
    SignedChannel result;
    result.channel = channel;
    result.signatureFile = relativeName(site, signatureFile);
    result.digestsFile = relativeName(site, digestsFileOf(product->file));
    result.sequence = statement.sequence;
    result.expires = statement.expires;
    result.keyId = options.key->publicKey().id();
    // Release manifests and downloads together, counted once for each distinct SHA-1.
    result.pinned = digests.size();
    // The digests before the signature document that pins them (see Publish.h).
    bool written = false;
    // `written` stays false when the file already held this very text, and the digests are then
    // left out of the list of written files.
    if (!writeFileAtomically(fs, digestsFileOf(product->file), *digestsText, error, &written)) return std::nullopt;
    if (written) result.written.push_back(result.digestsFile);
    if (!writeFileAtomically(fs, signatureFile, *document, error)) return std::nullopt;
    result.written.push_back(result.signatureFile);
    return result;
}

// A channel named by the caller is signed whether or not it has a signature, which is how it gets
// its first one. Without a name, the channels that already have one are signed again.
std::optional<std::vector<SignedChannel>> resignChannels(const base_filesystem& fs, const Site& site,
                                                         const std::string& channel, const SigningOptions& options,
                                                         std::string& error) {
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return std::nullopt;
    std::vector<std::string> channels;
    if (!channel.empty()) {
        channels.push_back(channel);
    } else {
        // The record need not list the default channel, so it is added to a copy; the set drops it
        // if it is there already.
        std::set<std::string> known = record->channels;
        known.insert(kDefaultChannel);
        for (const std::string& name : known)
            if (channelSigned(fs, site, name)) channels.push_back(name);
        if (channels.empty()) {
            error = "no channel of the site is signed yet: sign one with resign --channel NAME (or promote with --key)";
            return std::nullopt;
        }
    }
    std::vector<SignedChannel> signedChannels;
    for (const std::string& name : channels) {
        // Stops at the first failure. Channels handled earlier in the loop keep the signatures
        // just written for them.
        std::optional<SignedChannel> one = signChannel(fs, site, name, options, error);
        if (!one) return std::nullopt;
        signedChannels.push_back(std::move(*one));
    }
    return signedChannels;
}

}  // namespace publish
