/*
 * Downloads update files through the net queue, checks them by SHA-1 (and SHA-256 when one is
 * pinned) and stores them as served or LZMA-decoded. Received bytes go from write, through a
 * background thread for large downloads, to consume, which hashes them and passes them to the file
 * or the decoder. finish waits for that thread, judges the attempt, reports its end and then
 * completes, fails or prepares a retry, which may continue a partly received file. The other
 * functions collect a manifest in memory, build the request for an operation, inspect a staged
 * file and decode a file on disk.
 */
#include "application/tasks/FerryDownload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "net/TransferPolicy.h"
#include "sentry/SentryAPI.h"
#include "signing/ReleaseVerification.h"

namespace fs_ns = velmora::filesystem;
using fs_ns::path;
using velmora::net::FinishResult;
using velmora::net::NetRequest;
using velmora::net::NetResult;

namespace {

// An abort that was asked for counts even when the transfer ended with another result, so finish
// does not retry it.
bool wasAborted(const NetRequest* request) {
    return request->response.result == NetResult::Aborted || request->abortRequested == 1;
}

// HTTP header names ignore case. The sizes are compared first because this form of std::equal
// would read past the end of a shorter `other`, and the casts are needed because tolower is
// undefined for negative char values.
bool sameName(const std::string& a, const char* b) {
    const std::string_view other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The Warning line of bytes that had the SHA-1 expected and another SHA-256 than the signed
// one (an attempt is retried like a SHA-1 mismatch); `attempt` of `attempts`, when counted.
void logSha256Refused(const std::string& what, const CheckSHA1& checker, int attempt = 0, int attempts = 0) {
    auto line = LOG(Warning);
    line << what << " failed its check: " << signing::describe(signing::SignatureCheck::Sha256Mismatch)
         << " (SHA-256 " << checker.receivedSha256() << ", signed " << checker.pinnedSha256();
    if (attempt > 0) line << ", attempt " << attempt << " of " << attempts;
    line << ").";
}

} // namespace

fs_ns::file_handle openForWriting(const fs_ns::base_filesystem& fs, const path& file, std::error_code& ec) {
    fs_ns::file_handle handle = fs.open_file(file, "wbn", ec);
    std::error_code scratch;
    // A link in a parent folder can give the same error, so symlink_status confirms that `file`
    // itself is the link before it is removed. The open is repeated once; when the link cannot be
    // removed, `ec` still holds the first error.
    if (ec == std::errc::too_many_symbolic_link_levels &&
        fs.symlink_status(file, scratch).type == fs_ns::file_type::symlink && !scratch &&
        fs.remove_impl(file, scratch)) {
        handle = fs.open_file(file, "wbn", ec);
    }
    return handle;
}

// --- SaveToFile ---------------------------------------------------------------------------

SaveToFile::SaveToFile(const fs_ns::base_filesystem& filesystem, path target)
    : fs(filesystem), targetPath(std::move(target)) {}

// The result of the close is lost here; finish closes the file itself because it needs to know.
SaveToFile::~SaveToFile() { close(); }

// The file is opened by the first write, not at construction, so an attempt that receives nothing
// leaves the target as it was.
bool SaveToFile::openIfNotOpen() {
    if (isOpen()) return true;
    std::error_code ec;
    if (appendSize) {
        // Never through a link; and only onto exactly the bytes that were kept.
        handle = fs.open_file(targetPath, "abn", ec);
        std::uint64_t size = 0;
        // The digest continues from exactly `appendSize` bytes. Appending to a longer or shorter
        // file would give content that no longer matches what was hashed, so another size is
        // refused, as is a failure to read the size.
        if (!ec && handle.file && (size = fs.file_size(handle, ec)) == *appendSize && !ec) return true;
        std::error_code ignored;
        fs.close_file(handle, ignored);
        handle = {};
        CRUMB(Error, update) << "Failed to open file " << targetPath << " to continue it: "
                             << (ec ? ec.message()
                                    : "it holds " + std::to_string(size) + " bytes, not the " +
                                          std::to_string(*appendSize) + " kept");
        return false;
    }
    handle = openForWriting(fs, targetPath, ec);
    if (ec || !handle.file) {
        handle = {};
        CRUMB(Error, update) << "Failed to open file " << targetPath << ": "
                             << (ec ? ec.message() : std::string("no file handle"));
        return false;
    }
    return true;
}

bool SaveToFile::write(const char* data, std::size_t length) {
    if (!openIfNotOpen()) return false;
    std::error_code ec;
    if (fs.write_file(handle, data, length, ec) && !ec) return true;
    CRUMB(Error, update) << "Failed to write file " << targetPath << ": "
                         << (ec ? ec.message() : std::string("short write"));
    return false;
}

// A file that is not open counts as closed, so the failure paths and the destructor can call this
// without looking first.
bool SaveToFile::close() {
    if (!isOpen()) return true;
    std::error_code ec;
    if (fs.close_file(handle, ec) && !ec) return true;
    CRUMB(Error, update) << "Failed to close file " << targetPath << ": "
                         << (ec ? ec.message() : std::string("close failed"));
    return false;
}

// --- BackgroundSink -----------------------------------------------------------------------

BackgroundSink::BackgroundSink(std::function<bool(const char*, std::size_t)> consumer) : consume(std::move(consumer)) {}

// The sink lives on the heap because its thread keeps a raw pointer to it. When the system grants
// no thread the result is null, and FerryDownloadHandler::write then consumes the bytes on its own
// thread.
std::unique_ptr<BackgroundSink> BackgroundSink::start(std::function<bool(const char*, std::size_t)> consume) {
    std::unique_ptr<BackgroundSink> sink(new BackgroundSink(std::move(consume)));
    try {
        sink->thread = std::thread([raw = sink.get()] { raw->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return sink;
}

// The join in drain has to come before the members go: run still uses them, and destroying a
// joinable std::thread terminates the program.
BackgroundSink::~BackgroundSink() { drain(); }

// Holds the caller back while the consumer is behind, which bounds the memory in use. With 10
// bytes left below kMaxPending a piece of 10 is queued and one of 11 waits. A true result means
// queued, not stored: a refusal shows at a later push or at drain.
bool BackgroundSink::push(const char* data, std::size_t length) {
    std::unique_lock<std::mutex> lock(mutex);
    // `pending == 0` lets in a piece that is larger than kMaxPending by itself; without it such a
    // piece would wait forever.
    changed.wait(lock, [this, length] { return failed || pending == 0 || pending + length <= kMaxPending; });
    if (failed) return false;
    std::string piece;
    // Reusing a consumed string keeps its capacity, so a steady download seldom allocates.
    if (!spare.empty()) {
        piece = std::move(spare.back());
        spare.pop_back();
    }
    piece.assign(data, length);
    pieces.push_back(std::move(piece));
    pending += length;
    changed.notify_all();
    return true;
}

// Waits until the queued pieces are handled and ends the thread; false when a piece was refused. A
// second call finds no joinable thread and just returns the result again.
bool BackgroundSink::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    if (thread.joinable()) {
        closing = true;
        changed.notify_all();
        changed.wait(lock, [this] { return pieces.empty() && !busy; });
        std::thread ending = std::move(thread);
        // run needs the mutex to see `closing` and return, so joining with the lock held would
        // deadlock.
        lock.unlock();
        ending.join();
        lock.lock();
    }
    return !failed;
}

// The thread's loop. `closing` ends it only once the queue is empty, so drain loses no piece that
// was accepted.
void BackgroundSink::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return !pieces.empty() || closing; });
        if (pieces.empty()) return;
        std::string piece = std::move(pieces.front());
        pieces.pop_front();
        // The piece has left the queue but is not stored yet; `busy` keeps drain waiting for it
        // while the lock is released for the slow work.
        busy = true;
        lock.unlock();
        // After a failure the remaining pieces are still taken off but no longer consumed, so
        // `pending` falls to zero and drain can finish.
        const bool accepted = failed || consume(piece.data(), piece.size());
        lock.lock();
        busy = false;
        if (!accepted) failed = true;
        // Lowered after the piece is consumed, so kMaxPending covers the piece in work as well.
        // The size has to be read before the string is moved into `spare`.
        pending -= piece.size();
        if (spare.size() < 8) spare.push_back(std::move(piece));
        changed.notify_all();
    }
}

// --- FerryDownloadHandler -----------------------------------------------------------------

FerryDownloadHandler::FerryDownloadHandler(const fs_ns::base_filesystem& fs, const std::string& expectedSha1,
                                           const path& target, int downloadId, DownloadProgress progress,
                                           bool decompressOnTheFly, std::optional<std::uint64_t> wireByteLimit,
                                           std::optional<std::uint64_t> decodedByteLimit)
    : checker(expectedSha1),
      file(fs, target),
      decoder([this](std::string_view chunk) { return write_decoded(chunk); }),
      id(downloadId),
      progressCallback(std::move(progress)),
      decompress(decompressOnTheFly),
      wireLimit(wireByteLimit),
      decodedLimit(decodedByteLimit),
      background(wireByteLimit && *wireByteLimit >= kBackgroundBytes) {}

// The sink's thread calls consume, which uses the checker, decoder and file, so it has to end
// before any of these members is destroyed.
FerryDownloadHandler::~FerryDownloadHandler() { drainSink(); }

// Runs on the sink's thread when there is one, else on the thread that calls write. The hash is
// taken before decoding, so it covers the bytes as served, which is what the expected digest
// describes.
bool FerryDownloadHandler::consume(const char* data, std::size_t length) {
    checker.update(data, length);
    if (decompress) {
        if (decoder.write(data, length)) return true;
        // write_decoded runs inside decoder.write and sets one of these flags when it refuses a
        // chunk. With neither set, the decoder itself rejected the data.
        if (!storeFailed && !broken)  // not LZMA (more than the file holds says so itself)
            LOG(Warning) << "Download of " << file.target() << " is not an LZMA stream this launcher can decode.";
        if (!storeFailed) broken = true;
        return false;
    }
    if (file.write(data, length)) return true;
    storeFailed = true;
    file.close();
    return false;
}

// Once this returns the thread has been joined, so the fields consume wrote can be read and reset
// here. Dropping the sink lets the next attempt start a new one.
bool FerryDownloadHandler::drainSink() {
    if (!sink) return true;
    const bool accepted = sink->drain();
    sink.reset();
    return accepted;
}

// With attemptStart at 1000 the prefix is "bytes 1000-": it matches "bytes 1000-4999/5000", while
// the dash keeps "bytes 10000-" out. A server that sends the whole body again normally gives no
// Content-Range, which counts as not continuing.
bool FerryDownloadHandler::continuesAtResumePoint(const NetRequest& request) const {
    const std::string expected = "bytes " + std::to_string(attemptStart) + "-";
    for (const auto& [name, value] : request.response.headers)
        if (sameName(name, "Content-Range")) return value.compare(0, expected.size(), expected) == 0;
    return false;
}

// Returns 0 to go on and 1 to refuse the data. The resume check runs once, on the first piece and
// before anything is stored, because a full body appended to the kept part would spoil the file.
int FerryDownloadHandler::write(NetRequest* request, const char* data, unsigned long length) {
    if (!attemptStarted) {
        attemptStarted = true;
        if (attemptStart > 0 && !continuesAtResumePoint(*request)) {
            LOG(Warning) << "Download of " << file.target() << " does not continue at byte " << attemptStart << ".";
            broken = true;
            return 1;
        }
    }
    // A server that sends more than the download declares (a broken mirror, an endless
    // body) would otherwise fill the disk.
    if (wireLimit && (wireBytes > *wireLimit || length > *wireLimit - wireBytes)) {
        LOG(Warning) << "Download of " << file.target() << " exceeds its size of " << *wireLimit << " bytes.";
        broken = true;
        // The sink's thread may still be writing to the file, so it has to end before the close.
        drainSink();
        file.close();
        return 1;
    }
    // The first piece of an attempt decides where the attempt is stored.
    if (background && !sink)
        sink = BackgroundSink::start([this](const char* piece, std::size_t size) { return consume(piece, size); });
    // Counted on arrival, possibly before the bytes are stored. finish therefore relies on this
    // number as a resume offset only when drainSink reported success.
    wireBytes += length;
    if (sink) return sink->push(data, length) ? 0 : 1;
    return consume(data, length) ? 0 : 1;
}

bool FerryDownloadHandler::write_decoded(std::string_view chunk) {
    // With a limit of 100 and 90 bytes decoded, a chunk of 10 passes and one of 11 is refused.
    // Comparing with the remainder avoids an overflowing sum, and the first test keeps the
    // subtraction from wrapping.
    if (decodedLimit && (decodedBytes > *decodedLimit || chunk.size() > *decodedLimit - decodedBytes)) {
        LOG(Warning) << "Decoded download " << file.target() << " exceeds its size of " << *decodedLimit << " bytes.";
        broken = true;
        file.close();
        return false;
    }
    decodedBytes += chunk.size();
    if (file.write(chunk.data(), chunk.size())) return true;
    storeFailed = true;
    file.close();
    return false;
}

// The transfer counts only its own bytes, so the kept part is added: 1000 kept, 200 of 4000
// received is shown as 1200 of 5000. An unknown total stays 0.
void FerryDownloadHandler::progress(NetRequest*, long long current, long long total) {
    if (!progressCallback) return;
    const auto kept = static_cast<long long>(attemptStart);
    progressCallback(id, kept + current, total > 0 ? kept + total : 0);
}

// A download decoded on the fly starts from its first byte, since a ResumePoint carries digests
// but no decoder state.
void FerryDownloadHandler::resumeFrom(const ResumePoint& point) {
    if (decompress || point.offset == 0) return;
    prepareNewAttempt(point);
}

// Clears what belongs to one attempt; retryCount and rangeRefused belong to the whole download and
// stay. The sink is drained first because its thread uses everything reset below.
void FerryDownloadHandler::prepareNewAttempt(const std::optional<ResumePoint>& keep) {
    drainSink();
    checker.reset();
    decoder.reset();
    file.close();
    file.appendAt(std::nullopt);
    wireBytes = 0;
    decodedBytes = 0;
    attemptStart = 0;
    attemptStarted = false;
    broken = false;
    storeFailed = false;
    if (keep) {
        checker.resumeWith(keep->digest, keep->sha256);
        // Starting at the offset makes the size limit apply to the whole file rather than to the
        // part still to come.
        wireBytes = attemptStart = keep->offset;
        file.appendAt(keep->offset);
    }
}

// The order matters. A refused write also makes the transfer fail, so storeFailed and broken are
// tested before the connection is blamed. A transfer that succeeded but was not verified delivered
// wrong bytes and counts as Broken.
AttemptEnd FerryDownloadHandler::endOf(const NetRequest& request, bool verified) const {
    if (verified) return AttemptEnd::Verified;
    if (wasAborted(&request)) return AttemptEnd::Aborted;
    if (storeFailed) return AttemptEnd::Refused;
    if (broken || request.response.result == NetResult::Success) return AttemptEnd::Broken;
    if (velmora::net::isConnectionFailure(request.response)) return AttemptEnd::Unreachable;
    return AttemptEnd::Refused;
}

void FerryDownloadHandler::tell(AttemptEnd end) const {
    if (attemptObserver) attemptObserver(id, end);
}

FinishResult FerryDownloadHandler::finish(NetRequest* request) {
    // Has to come first: the digest and the failure flags are settled only once the last queued
    // piece has been consumed.
    const bool stored = drainSink();
    // The bytes this attempt leaves in the file, and their digest, before the check ends it.
    const std::uint64_t kept = wireBytes;
    const SHA1 keptDigest = checker.running();
    std::optional<SHA256> keptDigest256;
    if (checker.pinned()) keptDigest256 = checker.running256();
    bool verified = false;
    // Counts from 1: if kMaxRetries were 2, the third attempt would be the last.
    const int attempt = retryCount + 1;
    if (request->response.result == NetResult::Success && stored && checker.finish()) {
        // An empty download still creates its (empty) file.
        const bool decoded = !decompress || decoder.finish();
        if (!decoded)
            LOG(Warning) << "Download of " << request->getDescription() << " ends before its LZMA stream does"
                         << " (attempt " << attempt << " of " << kMaxRetries + 1 << ").";
        verified = decoded && file.openIfNotOpen() && file.close();
        // For a raw download a failure here is the file's, so it counts as a storage failure. With
        // decoding the stream may have ended early instead, so the flag keeps its value.
        if (!verified) storeFailed = storeFailed || !decompress;
    } else if (request->response.result == NetResult::Success && stored && checker.sha256Refused()) {
        logSha256Refused("Download of " + request->getDescription(), checker, attempt, kMaxRetries + 1);
    } else if (request->response.result == NetResult::Success && stored) {
        SHA1 got = keptDigest;
        LOG(Warning) << "Download of " << request->getDescription() << " failed its check: SHA-1 expected "
                     << checker.expectedText() << ", got " << got.final() << " (" << kept << " bytes, attempt "
                     << attempt << " of " << kMaxRetries + 1 << ").";
    }
    // A server that ignored the range asked for: the next attempt starts at the first byte,
    // and it is not counted against the download (the range was this side's idea).
    if (!verified && attemptStart > 0 && request->response.transferCode == CURLE_RANGE_ERROR &&
        !wasAborted(request) && !rangeRefused) {
        // Grants the uncounted retry once. It also stops later attempts from resuming, so the same
        // refusal cannot come back through a new range.
        rangeRefused = true;
        prepareNewAttempt(std::nullopt);
        request->resumeFrom = 0;
        return FinishResult::Retry;
    }
    // Judged before prepareNewAttempt, which clears the flags endOf reads.
    const AttemptEnd end = endOf(*request, verified);
    tell(end);
    if (verified) return FinishResult::Done;
    // Continuing is allowed only when the close succeeded, since otherwise the kept bytes may not
    // all be in the file.
    const bool closed = file.close();
    // A connection that gave out after a good part of a large download: the next attempt
    // continues after what arrived (the whole is still verified at the end).
    std::optional<ResumePoint> keep;
    if (end == AttemptEnd::Unreachable && stored && closed && !decompress && !rangeRefused &&
        kept >= kResumeMinimumBytes && (!wireLimit || kept < *wireLimit))
        keep = ResumePoint{kept, keptDigest, keptDigest256};
    prepareNewAttempt(keep);
    // The request's own field, read when the next attempt is set up on this same thread.
    request->resumeFrom = keep ? static_cast<std::int64_t>(keep->offset) : 0;
    // An abort (the caller's, or the queue's shutdown) is final: another attempt would only
    // be aborted again.
    if (end == AttemptEnd::Aborted || retryCount >= kMaxRetries) return FinishResult::Failed;
    ++retryCount;
    return FinishResult::Retry;
}

// --- CheckedManifestHandler ---------------------------------------------------------------

CheckedManifestHandler::CheckedManifestHandler(const std::string& expectedSha1, std::string& out,
                                               DownloadProgress progress)
    : checker(expectedSha1), output(out), progressCallback(std::move(progress)) {}

// What `output` already holds counts towards the limit, and nothing is cleared before the first
// attempt, so the caller should pass an empty string.
int CheckedManifestHandler::write(NetRequest*, const char* data, unsigned long length) {
    if (output.size() + length > maxManifestBytes) {
        LOG(Warning) << "Manifest download exceeds " << maxManifestBytes << " bytes.";
        // Tells finish that this side stopped the transfer; the failed result alone would look
        // like a refusal or a lost connection.
        tooLong = true;
        return 1;
    }
    checker.update(data, length);
    output.append(data, length);
    return 0;
}

void CheckedManifestHandler::progress(NetRequest*, long long current, long long total) {
    if (progressCallback) progressCallback(0, current, total);
}

// Verified bytes stay in `output`. After any other end it is emptied, so a retry starts from the
// first byte and a final failure leaves no unverified text with the caller.
FinishResult CheckedManifestHandler::finish(NetRequest* request) {
    const bool arrived = request->response.result == NetResult::Success;
    // Taken before checker.finish ends the digest, so that the warning can name the SHA-1
    // received.
    SHA1 got = checker.running();
    const bool verified = arrived && checker.finish();
    if (arrived && !verified && checker.sha256Refused())
        logSha256Refused("Manifest " + request->getDescription(), checker, retryCount + 1, kMaxRetries + 1);
    else if (arrived && !verified)
        LOG(Warning) << "Manifest " << request->getDescription() << " failed its check: SHA-1 expected "
                     << checker.expectedText() << ", got " << got.final() << " (" << output.size()
                     << " bytes, attempt " << retryCount + 1 << " of " << kMaxRetries + 1 << ").";
    AttemptEnd end = AttemptEnd::Refused;
    if (verified)
        end = AttemptEnd::Verified;
    else if (wasAborted(request))
        end = AttemptEnd::Aborted;
    else if (arrived || tooLong)
        end = AttemptEnd::Broken;
    else if (velmora::net::isConnectionFailure(request->response))
        end = AttemptEnd::Unreachable;
    tooLong = false;
    if (attemptObserver) attemptObserver(0, end);
    if (verified) return NetHandler::finish(request);
    checker.reset();
    output.clear();
    if (end == AttemptEnd::Aborted || retryCount >= kMaxRetries) return FinishResult::Failed;
    ++retryCount;
    return FinishResult::Retry;
}

// --- make_download_operation, decompressFile ----------------------------------------------

std::shared_ptr<NetRequest> make_download_operation(const fs_ns::base_filesystem& fs,
                                                    const ferry::download_operation& operation, int id,
                                                    DownloadProgress progress, bool decompress,
                                                    std::optional<std::uint64_t> decodedSize,
                                                    const std::optional<ResumePoint>& resume) {
    std::shared_ptr<FerryDownloadHandler> handler;
    switch (operation.compression) {
    case ferry::CompressionType::Lzma:
        // source_sha1 and operation.size describe the compressed bytes. Without `decompress` those
        // are stored as they come, and a limit on the decoded size would have no meaning.
        handler = std::make_shared<FerryDownloadHandler>(fs, operation.source_sha1, operation.target, id,
                                                         std::move(progress), decompress, operation.size,
                                                         decompress ? decodedSize : std::nullopt);
        break;
    case ferry::CompressionType::Raw:
        handler = std::make_shared<FerryDownloadHandler>(fs, operation.sha1, operation.target, id,
                                                         std::move(progress), false, operation.size);
        break;
    default:
        // Callers have to expect null for any other compression type.
        return nullptr;
    }
    if (!operation.source_sha256.empty()) handler->pinSha256(operation.source_sha256);
    auto request = std::make_shared<NetRequest>(operation.url);
    // When a SHA-256 is expected, a resume point without its running state is of no use: the bytes
    // already on disk would be absent from that digest.
    const bool resumable = resume && (operation.source_sha256.empty() || resume->sha256);
    if (resumable && resume->offset > 0 && !(decompress && operation.compression == ferry::CompressionType::Lzma)) {
        // Both sides need the offset: the request asks for the rest, and the handler appends to
        // the file and expects a matching Content-Range. One without the other would fail the
        // attempt or store the wrong bytes.
        handler->resumeFrom(*resume);
        request->resumeFrom = static_cast<std::int64_t>(resume->offset);
    }
    request->setHandler(handler);
    return request;
}

const std::string& servedSha1(const ferry::download_operation& operation) {
    return operation.compression == ferry::CompressionType::Lzma ? operation.source_sha1 : operation.sha1;
}

// Hashes the staged file and reports it as complete, as a point to resume from, or as neither. A
// file of full size with a wrong digest gives neither, so its download starts over.
StagedDownload inspectStaged(const fs_ns::base_filesystem& fs, const ferry::download_operation& operation) {
    StagedDownload found;
    std::error_code ec;
    if (fs.symlink_status(operation.target, ec).type != fs_ns::file_type::regular || ec) return found;
    const std::uint64_t size = fs.file_size(operation.target, ec);
    if (ec || size > operation.size) return found;
    // A partial file below the resume minimum would not be continued, so it is not worth hashing.
    if (size < operation.size && size < FerryDownloadHandler::kResumeMinimumBytes) return found;
    fs_ns::file_handle in = fs.open_file(operation.target, "rbn", ec);
    if (ec || !in.file) return found;
    CheckSHA1 digest(servedSha1(operation));
    if (!operation.source_sha256.empty()) digest.pinSha256(operation.source_sha256);
    std::uint64_t read = 0;
    std::string buffer;
    bool whole = true;
    for (;;) {
        // The file may have grown since its size was read, so the limit is checked again with
        // every block.
        if (!fs.read_file(in, buffer, 1u << 20, ec) || ec || read + buffer.size() > operation.size) {
            whole = false;
            break;
        }
        if (buffer.empty()) break;
        digest.update(buffer.data(), buffer.size());
        read += buffer.size();
    }
    std::error_code ignored;
    fs.close_file(in, ignored);
    if (!whole) return found;
    // Decided by the bytes actually hashed, not by the size read earlier, so the resume offset and
    // its digest belong together.
    if (read == operation.size) {
        found.complete = digest.finish();
        if (digest.sha256Refused()) logSha256Refused("Staged download " + operation.target.toUnixyPath(), digest);
    } else if (read >= FerryDownloadHandler::kResumeMinimumBytes) {
        found.resume = ResumePoint{read, digest.running()};
        if (digest.pinned()) found.resume->sha256 = digest.running256();
    }
    return found;
}

// Decodes into a ".tmp" file beside the destination and renames it at the end, so a failure leaves
// the destination untouched. `maxSize` bounds the decoded bytes, not the source.
std::error_code decompressFile(const fs_ns::base_filesystem& fs, const path& source, const path& destination,
                               std::optional<std::uint64_t> maxSize, std::string* digest) {
    std::error_code error;
    std::error_code scratch;
    const path temp = path::fromAbstractPath(destination.toAbstractPath() + ".tmp");
    fs_ns::file_handle out = openForWriting(fs, temp, error);
    if (error) return error;

    std::error_code writeError;
    std::uint64_t written = 0;
    SHA1 hasher;
    bool tooLong = false;
    LZMADecoder decoder([&](std::string_view chunk) {
        if (writeError || tooLong) return false;
        if (maxSize && (written > *maxSize || chunk.size() > *maxSize - written)) {
            tooLong = true;
            return false;
        }
        written += chunk.size();
        if (digest) hasher.update(chunk.data(), chunk.size());
        fs.write_file(out, chunk.data(), chunk.size(), writeError);
        return !writeError;
    });

    fs_ns::file_handle in = fs.open_file(source, "rb", error);
    if (error) {
        // The output was opened first, so its handle and the empty temporary file have to go
        // before returning.
        fs.close_file(out, scratch);
        fs.remove(temp, scratch);
        return error;
    }
    std::string buffer;
    bool decoded = true;
    for (;;) {
        std::error_code readError;
        if (!fs.read_file(in, buffer, 4096, readError) || readError) {
            // A read that fails without naming an error still needs one, or the loop's end would
            // pass for the end of the file.
            error = readError ? readError : std::make_error_code(std::errc::io_error);
            break;
        }
        if (buffer.empty()) break;
        if (!decoder.write(buffer.data(), buffer.size())) {
            decoded = false;
            break;
        }
    }
    if (!error) {
        if (!decoded) {
            // A write error explains the decoder's stop better than bad data does, so it wins. Bad
            // LZMA data and exceeding `maxSize` share the other code.
            error = writeError ? writeError : std::make_error_code(std::errc::no_message_available);
        } else if (!decoder.finish()) {
            // All the input was accepted but the stream is not finished, as with a truncated file.
            error = std::make_error_code(std::errc::no_message_available);
        }
    }
    // While there is no error yet, a failing close becomes the error and prevents the rename;
    // after one, the close reports into `scratch` so that the first cause is kept.
    fs.close_file(in, error ? scratch : error);
    fs.close_file(out, error ? scratch : error);
    if (!error) fs.rename(temp, destination, error);
    if (error) fs.remove(temp, scratch);
    // Covers the decoded bytes and is set only after the rename succeeded; on failure the caller's
    // string is unchanged.
    if (!error && digest) *digest = hasher.final();
    return error;
}
