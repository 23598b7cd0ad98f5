// checkSite: the site read as the client reads it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "SiteFiles.h"
#include "ferry/Release.h"
#include "publish/Publish.h"
#include "signing/ReleaseVerification.h"
#include "signing/SignedRelease.h"
#include "utils/LZMADecoder.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

namespace publish {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;

namespace {

using namespace detail;

// Clients refuse LZMA copies whose header asks for a larger dictionary.
constexpr std::uint32_t kClientDictionaryLimit = LZMADecoder::maxDictionarySize;

// One download to verify, with where it was named.
struct Download {
    // Also half of the key under which SiteCheck::downloads stores a download, together with sha1.
    std::string url;
    std::string sha1;
    // Size of the file as served, so of the compressed copy when lzma is true; rawSize is the size
    // after decoding.
    std::uint64_t size = 0;
    bool lzma = false;
    std::string rawSha1;  // for an LZMA copy: what it must decode to
    std::uint64_t rawSize = 0;
    std::string namedBy;  // manifest and entry, for messages
    // Filled from SiteCheck::pinnedSha256. When it is empty, verifyDownload computes and compares
    // no SHA-256 for the file.
    std::string sha256;   // the SHA-256 a signed channel pins for it; empty: none
};

// Reads the file behind a download and compares what the manifest says of it.
std::string verifyDownload(const base_filesystem& fs, const Site& site, const Download& d,
                           std::atomic<std::uint64_t>& bytesDone) {
    // Every failure text starts with the URL and the place that named it, so one message is enough
    // to find the manifest entry concerned.
    const std::string where = shown(d.url) + " (" + d.namedBy + ")";
    // Must come before siteFile, which needs the name relative to the site. checkReleaseManifest
    // relies on this refusal when it later dereferences the same lookup without a test.
    std::optional<std::string> relative = relativeNameForUrl(site, d.url);
    if (!relative) return where + ": the URL is not a file of this site";
    const path file = siteFile(site, *relative);
    std::error_code ec;
    // Only a regular file passes. Absence gets its own message, while an error from the status
    // call itself is reported as not being a regular file.
    const auto status = fs.symlink_status(file, ec);
    if (!ec && status.type == file_type::not_found) return where + ": missing";
    if (ec || status.type != file_type::regular) return where + ": not a regular file";

    // served and served256 run over the bytes as stored, decoded over the output of the LZMA
    // decoder. One pass over the file feeds all of them, so no file is held in memory whole.
    SHA1 served;
    SHA256 served256;
    SHA1 decoded;
    std::uint64_t servedSize = 0;
    std::uint64_t decodedSize = 0;
    // The decoder hands its output over in chunks, which are hashed and counted and then dropped.
    // The lambda holds references to decoded and decodedSize, so both are declared before the
    // decoder.
    LZMADecoder decoder([&](std::string_view chunk) {
        decoded.update(chunk.data(), chunk.size());
        decodedSize += chunk.size();
        return true;
    });
    // Turns false at the first piece the decoder refuses and stays false.
    bool decodes = true;
    std::string problem;
    // Called for each piece in file order. It returns true even after a problem was noted, so
    // reading goes on to the end and bytesDone still grows by the whole size of a readable file.
    const auto check = [&](std::string_view piece) {
        // servedSize is still 0 only for the first piece, the one that holds the header. It is
        // increased further down, after this test.
        if (d.lzma && servedSize == 0 && piece.size() >= 5) {
            // The dictionary the header asks every client to allocate.
            std::uint32_t dictionary = 0;
            // The size is stored little-endian in bytes 1 to 4, after the properties byte, so the
            // loop runs from the highest byte down. Bytes 00 00 80 00 give 0, 0x80, 0x8000 and
            // then 0x800000, which is 8 MiB. The cast keeps bytes above 0x7F from being
            // sign-extended.
            for (int i = 4; i >= 1; --i) dictionary = dictionary << 8 | static_cast<unsigned char>(piece[i]);
            if (dictionary > kClientDictionaryLimit)
                problem = where + ": its dictionary of " + std::to_string(dictionary >> 20) +
                          " MiB is more than a client allocates (" +
                          std::to_string(kClientDictionaryLimit >> 20) + " MiB)";
        }
        // The second hash costs time on every byte, so it is computed only for a file that has a
        // pin to compare with.
        if (d.sha256.empty())
            served.update(piece.data(), piece.size());
        else
            updateBoth(served, served256, piece.data(), piece.size());
        servedSize += piece.size();
        // This counter is shared by all worker threads and read by the progress callback, unlike
        // servedSize, which belongs to this one file.
        bytesDone += piece.size();
        // After a refusal the decoder gets no more input, but hashing continues. A damaged file is
        // therefore reported by its size or SHA-1 first, and as undecodable only when both agree
        // with the manifest.
        if (d.lzma && decodes) decodes = decoder.write(piece);
        return true;
    };
    // A read error replaces a dictionary problem found earlier. The hashes then cover only part of
    // the file, so nothing after this point may be compared.
    if (!readInPieces(fs, file, check, ec)) problem = where + ": cannot be read (" + ec.message() + ")";
    if (!problem.empty()) return problem;
    // Size goes before the hashes because it says more: a truncated copy is reported with both
    // byte counts rather than with two unrelated digests.
    if (servedSize != d.size) return where + ": " + std::to_string(servedSize) + " bytes, the manifest says " +
                                     std::to_string(d.size);
    if (const std::string sha1 = served.final(); sha1 != d.sha1)
        return where + ": SHA-1 " + sha1 + ", the manifest says " + shown(d.sha1);
    // Reached only when the SHA-1 already matched, so a message from here means that the manifest
    // and the signed digests disagree about the same content.
    if (!d.sha256.empty())
        if (const std::string sha256 = served256.final(); sha256 != d.sha256)
            return where + ": SHA-256 " + sha256 + ", the signed content digests say " + d.sha256;
    // finish() is asked only when every write was accepted. The decoded size is compared before
    // the decoded hash, which is then finalized only if the sizes are equal.
    if (d.lzma) {
        if (!decodes || !decoder.finish()) return where + ": the client's LZMA decoder refuses it";
        if (decodedSize != d.rawSize || decoded.final() != d.rawSha1)
            return where + ": decodes to other bytes than the raw content " + shown(d.rawSha1);
    }
    // An empty string means the download passed; callers test for exactly that.
    return {};
}

// What a signed channel's documents say, once they passed the checks.
struct SignedProduct {
    // Names the digests file and the channel, since the messages that use it are about what that
    // file pins.
    std::string label;                 // for messages
    // Looked up by SHA-1, each entry giving the SHA-256 for the same content.
    signing::ContentDigests digests;
};

// The checks of the signature document of a product manifest without trusted keys: the
// client's, but for the signatures themselves.
signing::SignatureVerdict checkUnverified(const std::string& document, const std::string& manifest,
                                          const signing::SignatureExpectation& expectation) {
    // Before each test, verdict.check is set to the failure that test would mean, so every early
    // return already carries the right reason. A new test must keep this pattern and stand before
    // the line that sets Accepted.
    signing::SignatureVerdict verdict;
    verdict.check = signing::SignatureCheck::Malformed;
    signing::ReadErrors errors;
    const std::optional<signing::SignatureDocument> read = signing::readSignatureDocument(document, errors);
    std::optional<signing::ReleaseStatement> statement;
    // The statement is text inside the signature document, so it is parsed in a second step. If
    // either step fails, statement stays empty and errors describes what went wrong.
    if (read) statement = signing::readReleaseStatement(read->statement, errors);
    if (!statement) {
        verdict.detail = signing::describeErrors(errors);
        return verdict;
    }
    verdict.check = signing::SignatureCheck::WrongChannel;
    // Ties the statement to one channel and one file name, so a valid document copied beside
    // another channel's manifest does not pass.
    if (statement->channel != expectation.channel || statement->manifest != expectation.manifestName) return verdict;
    verdict.check = signing::SignatureCheck::ManifestMismatch;
    // The hash covers the manifest text exactly as read, so even a change in white space is a
    // mismatch.
    if (SHA256::from_string(manifest) != statement->manifestSha256) return verdict;
    verdict.check = signing::SignatureCheck::Expired;
    // Both sides are seconds since the epoch, and the moment of expiry already counts as expired:
    // with expires at 1000, a check at 999 passes and one at 1000 does not.
    if (static_cast<std::uint64_t>(expectation.now.time_since_epoch().count()) >= statement->expires) return verdict;
    verdict.check = signing::SignatureCheck::Accepted;
    // An accepted verdict must carry its statement, because checkSignedProduct dereferences it
    // without another test.
    verdict.statement = std::move(statement);
    return verdict;
}

// The channel a signature document beside an unrecorded product manifest was made for, when
// that channel's product manifest is this file.
std::string unrecordedChannel(const Site& site, const path& file, const std::string& document) {
    // Failures here give an empty string and no message. The caller goes on to check the same
    // document in full, and that check reports what is wrong with it.
    signing::ReadErrors errors;
    const std::optional<signing::SignatureDocument> read = signing::readSignatureDocument(document, errors);
    if (!read) return {};
    const std::optional<signing::ReleaseStatement> statement = signing::readReleaseStatement(read->statement, errors);
    if (!statement) return {};
    std::string ignored;
    // A channel name from the document is only a claim. It may have no manifest file on this site,
    // which counts as no match, so the error text is dropped.
    const std::optional<path> its = productManifestFile(site, statement->channel, ignored);
    // The claim holds only if the named channel's manifest is this very file. Both paths are made
    // absolute first, so two spellings of one location compare equal.
    return its && its->toAbstractPath() == file.toAbstractPath() ? statement->channel : std::string();
}

// Checks the signature document and content digests beside the product manifest `file`
// (text `manifest`); the digests when both pass, else nothing (the problems added).
std::optional<signing::ContentDigests> checkSignedProduct(const base_filesystem& fs, const Site& site,
                                                          const path& file, const ProductFile& product,
                                                          const std::string& manifest,
                                                          const std::vector<signing::PublicKey>& trustedKeys,
                                                          const std::function<void(std::string)>& problem,
                                                          std::vector<std::string>& warnings) {
    const std::string where = shown(signatureFileOf(file).toUnixyPath()) + " (" + product.label + ")";
    std::string error;
    const std::optional<std::string> document = readFileText(fs, signatureFileOf(file), error);
    if (!document) {
        problem(error);
        return std::nullopt;
    }
    // A channel known from the record is never overridden by the document. Only an unrecorded
    // product manifest takes its channel from there.
    const std::string channel = product.channel.empty() ? unrecordedChannel(site, file, *document) : product.channel;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // With no channel found, the label stands in as the expected name, and a statement for any
    // other name is then refused as being for the wrong channel.
    const signing::SignatureExpectation expectation{channel.empty() ? product.label : channel,
                                                    file.components.back(), trustedKeys, now, std::nullopt};
    // Without keys, everything but the signatures is still checked; checkProductManifests has
    // already warned about that.
    const signing::SignatureVerdict verdict = trustedKeys.empty()
                                                  ? checkUnverified(*document, manifest, expectation)
                                                  : signing::verifySignatureDocument(*document, manifest, expectation);
    if (!verdict.accepted()) {
        problem(where + ": " + shown(verdict.message()));
        return std::nullopt;
    }
    const signing::ReleaseStatement& statement = *verdict.statement;
    // Both values are unsigned. The subtraction cannot wrap, because an accepted statement expires
    // later than now.
    const auto left = statement.expires - static_cast<std::uint64_t>(now.time_since_epoch().count());
    // Close expiry is a warning, not a problem, so the digests are still used. Hours are rounded
    // down: 7199 seconds left shows as 1 hour.
    if (left < kResignWarningSeconds)
        warnings.push_back(where + ": expires at " + signing::utcText(statement.expires) + ", in " +
                           std::to_string(left / 3600) + " hours: run resign");
    const path digestsFile = digestsFileOf(file);
    std::optional<std::string> text;
    // A digests file that is absent or not a regular file is passed on as nullopt, and
    // verifyContentDigests decides from the statement what that means.
    if (regularFileSize(fs, digestsFile)) text = readFileText(fs, digestsFile, error);
    signing::DigestsVerdict digests =
        signing::verifyContentDigests(text ? std::optional<std::string_view>(*text) : std::nullopt, statement);
    if (!digests.accepted()) {
        problem(shown(digestsFile.toUnixyPath()) + " (" + product.label + "): " + shown(digests.message()));
        return std::nullopt;
    }
    return std::move(digests.digests);
}

// What the stages of one check share.
struct SiteCheck {
    SiteCheck(const base_filesystem& filesystem, const Site& checked, const std::vector<signing::PublicKey>& keys,
              SiteRecord recorded)
        : fs(filesystem), site(checked), trustedKeys(keys), record(std::move(recorded)) {}

    // The filesystem, site and keys are held by reference and must outlive this object; only the
    // record is owned.
    const base_filesystem& fs;
    const Site& site;
    const std::vector<signing::PublicKey>& trustedKeys;
    CheckReport report;
    // A set, so the same finding made by several routes is reported once, and the final list comes
    // out sorted whatever order the threads finished in.
    std::set<std::string> problems;
    SiteRecord record;
    // Release manifests to read: those the product manifests and the record name.
    std::map<std::string, std::pair<ferry::Downloadable, std::string>> releaseManifests;  // url -> (what, named by)
    // The signed channels, and the release manifests each one names (by URL).
    std::vector<SignedProduct> signedProducts;
    // The values are positions in signedProducts. Positions are stored rather than pointers
    // because that vector still grows while this map is filled.
    std::map<std::string, std::vector<std::size_t>> signedBy;
    // The SHA-256 the signed channels give each SHA-1 they name.
    std::map<std::string, std::string> pinned;
    // Every download the release manifests name, once.
    std::map<std::pair<std::string, std::string>, Download> downloads;  // (url, sha1)

    void problem(std::string text) { problems.insert(std::move(text)); }

    void wantManifest(const ferry::Downloadable& manifest, const std::string& namedBy) {
        // The first mention of a URL decides the SHA-1 and size that are verified later. Further
        // mentions are only compared with it, and the message names both places when they differ.
        auto [it, added] = releaseManifests.try_emplace(manifest.url, manifest, namedBy);
        if (!added && (it->second.first.sha1 != manifest.sha1 || it->second.first.size != manifest.size))
            problem(shown(manifest.url) + ": " + namedBy + " and " + it->second.second +
                    " give it different SHA-1s or sizes");
    }

    // Whether each signed channel naming the release manifest `url` pins `sha1`.
    void requirePin(const std::string& url, const std::string& sha1, const std::string& what) {
        // A release manifest that no signed channel names needs no pin. Where several signed
        // channels name it, each must pin the SHA-1 in its own digests, so one complete channel
        // does not cover for another.
        auto by = signedBy.find(url);
        if (by == signedBy.end()) return;
        for (std::size_t index : by->second)
            if (!signedProducts[index].digests.count(sha1))
                problem(signedProducts[index].label + ": does not pin " + what + " (SHA-1 " + shown(sha1) + ")");
    }

    std::string pinnedSha256(const std::string& sha1) const {
        // An unknown SHA-1 gives an empty string, which Download::sha256 takes as no pin. Missing
        // pins are reported by requirePin, not here.
        auto found = pinned.find(sha1);
        return found == pinned.end() ? std::string() : found->second;
    }
};

// The text of `file`; nothing when it cannot be read, the problem noted.
std::optional<std::string> readNotingProblem(SiteCheck& c, const path& file) {
    std::string error;
    std::optional<std::string> text = readFileText(c.fs, file, error);
    if (!text) c.problem(error);
    return text;
}

// The release manifests the record names.
void wantRecordedManifests(SiteCheck& c) {
    // Recorded releases are checked even when no product manifest lists them, so withdrawn and not
    // yet offered ones are covered too.
    for (const auto& [component, versions] : c.record.releases)
        for (const auto& [version, recorded] : versions)
            c.wantManifest(recorded.manifest,
                           std::string(kSiteRecordName) + " (" + shown(component) + " " + shown(version) + ")");
}

// One product manifest: read as the client reads it, the release manifests it names wanted,
// and its signature checked when the site signs channels (`anySigned`). A product manifest
// without a signature goes to `unsignedProducts`.
void checkProductManifest(SiteCheck& c, const path& file, const ProductFile& product, bool anySigned,
                          std::vector<std::string>& unsignedProducts) {
    // The label is used only in messages here; the channel itself may be unknown for an unrecorded
    // file.
    const std::string& channel = product.label;
    const std::string shownFile = shown(file.toUnixyPath());
    std::error_code ec;
    const auto status = c.fs.symlink_status(file, ec);
    if (!ec && status.type == file_type::not_found) {
        // A recorded channel must have its file. An unrecorded one that is absent is simply not
        // there, and is passed over silently.
        if (product.recorded) c.problem(shownFile + " (" + channel + "): missing");
        return;
    }
    const std::optional<std::string> text = readNotingProblem(c, file);
    if (!text) return;
    // Counts manifests that could be read as text, including those that fail to parse just below.
    ++c.report.productManifests;
    std::optional<ferry::ProductManifest> manifest = ferry::readProductManifest(*text);
    if (!manifest) {
        c.problem(shownFile + " (" + channel + "): the client cannot read it (" +
                  readerErrors<ferry::ProductManifest>(*text) + ")");
        return;
    }
    // Done before any signature check, so the releases of an unsigned or badly signed channel are
    // still verified.
    for (const auto& [component, releases] : *manifest) {
        if (releases.empty()) c.problem(shownFile + ": " + shown(component) + " has no release");
        for (const ferry::Release& release : releases)
            c.wantManifest(release.manifest,
                           shownFile + " (" + shown(component) + " " + shown(release.version.name) + ")");
    }
    if (!anySigned) return;
    if (!regularFileSize(c.fs, signatureFileOf(file))) {
        // Only collected here; checkProductManifests turns the names into problems once all files
        // have been visited.
        unsignedProducts.push_back(shownFile + " (" + channel + ")");
        return;
    }
    std::optional<signing::ContentDigests> digests = checkSignedProduct(
        c.fs, c.site, file, product, *text, c.trustedKeys, [&c](std::string found) { c.problem(std::move(found)); },
        c.report.warnings);
    // A channel whose signature or digests failed adds nothing to signedProducts or signedBy, so
    // its missing pins do not produce a second wave of messages.
    if (!digests) return;
    // Taken before the push_back, so it is the position the new entry will get.
    const std::size_t index = c.signedProducts.size();
    c.signedProducts.push_back({shown(digestsFileOf(file).toUnixyPath()) + " (" + channel + ")", std::move(*digests)});
    for (const auto& [component, releases] : *manifest)
        for (const ferry::Release& release : releases) c.signedBy[release.manifest.url].push_back(index);
}

// Product manifests: every recorded channel, and every other one in the channels' folder.
// When one channel of the site is signed, all must be.
void checkProductManifests(SiteCheck& c) {
    std::vector<std::string> listProblems;
    const auto products = productFiles(c.fs, c.site, c.record, listProblems);
    for (std::string& text : listProblems) c.problem(std::move(text));
    std::vector<std::string> unsignedProducts;
    bool anySigned = false;
    // This needs a pass of its own: the first manifest checked must already know whether a later
    // one is signed.
    for (const auto& [file, product] : products) anySigned = anySigned || regularFileSize(c.fs, signatureFileOf(file));
    if (anySigned && c.trustedKeys.empty())
        c.report.warnings.push_back("the signatures are not verified: no trusted keys (this build trusts none; give "
                                    "--trusted-keys)");
    for (const auto& [file, product] : products) checkProductManifest(c, file, product, anySigned, unsignedProducts);
    for (const std::string& name : unsignedProducts)
        c.problem(name + ": not signed (no .sig beside it), while other channels of the site are");
}

// The SHA-256 the signed channels give each SHA-1 they name; channels must agree.
void pinDigests(SiteCheck& c) {
    // Runs after all product manifests and before any release manifest, because
    // checkReleaseManifest copies pins out of this map. When two channels differ, the first
    // SHA-256 stays and the later one is reported.
    for (const SignedProduct& product : c.signedProducts)
        for (const auto& [sha1, sha256] : product.digests)
            if (auto [it, added] = c.pinned.try_emplace(sha1, sha256); !added && it->second != sha256)
                c.problem(product.label + ": gives " + sha1 + " another SHA-256 than another channel's digests");
}

// One release manifest, named by `namedBy`: verified as a download, read as the client reads
// it, and the downloads it names wanted.
void checkReleaseManifest(SiteCheck& c, const std::string& url, const ferry::Downloadable& manifest,
                          const std::string& namedBy) {
    // Asked before the file is read, so a missing pin is reported even when the file itself is
    // bad.
    c.requirePin(url, manifest.sha1, "the release manifest " + shown(url));
    // Release manifests are served uncompressed, so lzma is false and the raw fields stay unused.
    Download d{url, manifest.sha1, manifest.size, false, {}, 0, namedBy, c.pinnedSha256(manifest.sha1)};
    // verifyDownload needs a counter, but the progress shown to the caller covers only the later
    // stage.
    std::atomic<std::uint64_t> ignored{0};
    if (std::string bad = verifyDownload(c.fs, c.site, d, ignored); !bad.empty()) {
        c.problem(bad);
        return;
    }
    // Cannot be empty here, since verifyDownload has already refused a URL that is not of this
    // site.
    const std::optional<std::string> relative = relativeNameForUrl(c.site, url);
    const std::optional<std::string> text = readNotingProblem(c, siteFile(c.site, *relative));
    if (!text) return;
    ++c.report.releaseManifests;
    std::optional<ferry::ReleaseManifest> read = ferry::readReleaseManifest(*text);
    if (!read) {
        c.problem(shown(url) + ": the client cannot read this release manifest (" +
                  readerErrors<ferry::ReleaseManifest>(*text) + ")");
        return;
    }
    // Does not return: the entries could be read, so the files they name are still worth checking.
    if (!ferry::release::fromFerryManifest(*read).valid)
        c.problem(shown(url) + ": the client's release model refuses this release (the log names the entry)");
    for (const auto& [key, entry] : read->files) {
        if (entry.type != ferry::SourceType::File) continue;
        // Needed for every kind of copy, since the raw entry's SHA-1 and size are what an LZMA
        // copy must decode to.
        auto raw = entry.downloads.find("raw");
        if (raw == entry.downloads.end()) continue;  // the release model has said so
        for (const auto& [kind, download] : entry.downloads) {
            Download d{download.url,     download.sha1,
                       download.size,    kind == "lzma",
                       raw->second.sha1, raw->second.size,
                       shown(url) + " \"" + shown(key) + "\"", c.pinnedSha256(download.sha1)};
            // Looked up by the URL of the release manifest, not of the download, because signedBy
            // is filled with manifest URLs.
            c.requirePin(url, download.sha1, "the download " + shown(download.url));
            // A file shared by several releases is read only once. If two manifests give one URL
            // different SHA-1s, both entries are kept and at least one of them fails.
            c.downloads.try_emplace({download.url, download.sha1}, d);
        }
    }
}

// Every download, largest first, on `threads` threads.
void verifyDownloads(SiteCheck& c, unsigned threads, const ProgressCallback& progress) {
    // Pointers into c.downloads stay valid because nothing is added to that map from here on.
    std::vector<const Download*> todo;
    std::uint64_t totalBytes = 0;
    for (const auto& [key, d] : c.downloads) {
        todo.push_back(&d);
        totalBytes += d.size;
    }
    // Starting with the largest keeps one big file from being left to the end, where a single
    // thread would work on it while the others stand idle.
    std::sort(todo.begin(), todo.end(), [](const Download* a, const Download* b) { return a->size > b->size; });
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<std::uint64_t> filesDone{0};
    std::mutex mutex;
    runParallel(
        todo.size(), threads,
        [&](std::size_t i) {
            std::string bad = verifyDownload(c.fs, c.site, *todo[i], bytesDone);
            // Counts files finished, good or bad, so the count can reach the total.
            ++filesDone;
            if (!bad.empty()) {
                // c.problems is a plain set shared by the workers. The lock covers only the
                // insert, so reading and hashing run in parallel.
                std::lock_guard<std::mutex> lock(mutex);
                c.problem(std::move(bad));
            }
            // True for a bad file as well: one failure must not keep the other downloads from
            // being checked.
            return true;
        },
        [&] {
            if (progress) progress(Progress{"checking", filesDone.load(), todo.size(), bytesDone.load(), totalBytes});
        });
    c.report.contents = todo.size();
}

// What gc would remove, as warnings; a site whose references cannot all be read has problems enough.
void warnAboutGarbage(const base_filesystem& fs, const Site& site, CheckReport& report) {
    if (!report.problems.empty()) return;
    std::string ignored;
    // The true asks for a dry run, so checking a site never deletes from it. If the collection
    // itself fails, the warnings are left out.
    if (std::optional<Garbage> garbage = collectGarbage(fs, site, true, ignored)) {
        for (const ListedObject& file : garbage->files)
            report.warnings.push_back(shown(file.name) + ": an orphan (" + std::to_string(file.size) +
                                      " bytes) that no release in use names; gc removes it");
        for (const std::string& release : garbage->releases)
            report.warnings.push_back(release + ": withdrawn from every channel; gc removes its record");
    }
}

}  // namespace

CheckReport checkSite(const base_filesystem& fs, const Site& site, unsigned threads, const ProgressCallback& progress,
                      const std::vector<signing::PublicKey>& trustedKeys) {
    std::string error;
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) {
        CheckReport report;
        // Without a readable record there is nothing to start from, so its error is the whole
        // report.
        report.problems.push_back(error);
        return report;
    }
    SiteCheck c(fs, site, trustedKeys, std::move(*record));
    // The stages depend on this order: the first two gather release manifests and signed channels,
    // pinDigests merges the pins, the loop gathers downloads, and verifyDownloads reads them.
    wantRecordedManifests(c);
    checkProductManifests(c);
    pinDigests(c);
    for (const auto& [url, what] : c.releaseManifests) checkReleaseManifest(c, url, what.first, what.second);
    verifyDownloads(c, threads, progress);
    // Must precede warnAboutGarbage, which looks at report.problems to decide whether to run at
    // all.
    c.report.problems.assign(c.problems.begin(), c.problems.end());
    warnAboutGarbage(fs, site, c.report);
    // The move is explicit because report is a member of c, and returning a member would otherwise
    // copy it.
    return std::move(c.report);
}

}  // namespace publish
