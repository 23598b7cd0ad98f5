// The update engine's download handlers: every byte it downloads is verified by SHA-1
// before it counts as received, and also by SHA-256 where a signed release pins it (the
// handler's pinSha256; both digests are fed on the same pass, and a mismatch of either
// fails the attempt alike).
//
//   FerryDownloadHandler   streams one download into a file (optionally decoding LZMA on the
//                          way), checks the SHA-1 of the bytes received over the wire, and
//                          asks for up to three retries of a failed or corrupted attempt.
//   CheckedManifestHandler collects a release manifest into the caller's string, with the
//                          same check and retry budget.
//   make_download_operation turns a download_operation of the update solution into a
//                          ready request (queueing it is the caller's).
//   decompressFile         the file-to-file decoding of a Decompress operation.
//
//   inspectStaged          what an earlier run left in the staging folder for a download:
//                          the whole download (verified), or a verified prefix to resume.
//
// Resuming: a download given a ResumePoint (or one whose attempt failed at the connection
// level after at least kResumeMinimumBytes) asks for the rest with a range request and
// appends it, its running SHA-1 (and SHA-256, when pinned) seeded with the kept bytes, so
// the whole is verified at the end. A reply that does not continue exactly there (a
// Content-Range starting elsewhere) is refused before anything is appended; a server that
// ignores the range (libcurl then fails the attempt with CURLE_RANGE_ERROR) gets the next
// attempt from the first byte, without spending a retry. A download decoded on the way is
// never resumed.
//
// Limits: no download writes more than it declares. A body longer than the download's size
// (or a manifest body beyond maxManifestBytes), and an LZMA stream that decodes to more than
// the file's size, end the attempt like a transfer error. An aborted request (its
// abortRequested flag, or the queue's shutdown) is never retried.
//
// Files are opened without following a symbolic link at their name (a link standing there is
// replaced by the file), so a link planted in the staging folder cannot redirect a download.
//
// Ownership: a handler belongs to exactly one request and lives as long as the request
// holds it; the filesystem and, for CheckedManifestHandler, the output string belong to the
// caller and must outlive the request.
// Threads: handler operations run on the network queue's worker thread, one at a time per
// request; the caller may read the output string only once the request has completed. The
// one worker serves every transfer, so a FerryDownloadHandler of a large download hashes,
// decodes and stores its bytes on a helper thread of its own (BackgroundSink) while the
// worker goes on receiving; finish waits for that thread before it judges the attempt.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ferry/UpdateSolution.h"
#include "filesystem/filesystem.h"
#include "net/NetRequest.h"
#include "utils/LZMADecoder.h"
#include "utils/SHA1.h"
#include "utils/SHA256.h"

// Opens `file` for writing with "wb". A symbolic link standing at its name (planted, or left
// by something else) is removed and a fresh file made, so nothing is written through it.
velmora::filesystem::file_handle openForWriting(const velmora::filesystem::base_filesystem& fs,
                                                const velmora::filesystem::path& file, std::error_code& ec);

// (download number, bytes so far, bytes expected; 0 when unknown). For a resumed attempt
// both count the kept bytes too.
using DownloadProgress = std::function<void(int id, long long current, long long total)>;

// How one attempt of a download or manifest ended.
enum class AttemptEnd : std::int32_t {
    Verified,     // received and verified
    Unreachable,  // the connection failed (velmora::net::isConnectionFailure)
    Broken,       // the server sent bytes that fail the checks: SHA-1, size, LZMA, range
    Refused,      // anything else: an HTTP error status, a file that cannot be stored
    Aborted,      // the caller's abort or the queue's shutdown
};
// Told at the end of every attempt, on the network worker.
using AttemptObserver = std::function<void(int id, AttemptEnd end)>;

// Where a download continues: the bytes already in its staged file and their running SHA-1
// (and SHA-256, for a download a signed release pins).
struct ResumePoint {
    std::uint64_t offset = 0;
    SHA1 digest;  // of exactly those bytes
    std::optional<SHA256> sha256 = std::nullopt;  // of the same bytes; set when the download is pinned
};

// What an earlier run left for one download.
struct StagedDownload {
    bool complete = false;              // the staged file is the whole download, verified
    std::optional<ResumePoint> resume;  // else a prefix worth continuing from
};

// The running SHA-1 of one attempt against the expected text; once pinned, the SHA-256 of
// the same bytes as well, fed on the same pass.
class CheckSHA1 {
public:
    explicit CheckSHA1(std::string expectedSha1) : expected(std::move(expectedSha1)) {}

    // The bytes must also have this SHA-256 (64 lower-case hex digits). Set before the first
    // byte is fed.
    void pinSha256(std::string expectedSha256) { expected256 = std::move(expectedSha256); }
    bool pinned() const { return !expected256.empty(); }

    void update(const char* data, std::size_t length) {
        if (pinned())
            updateBoth(digest, digest256, data, length);
        else
            digest.update(data, length);
    }
    // Continues from the digests of bytes fed elsewhere (a resumed download's kept bytes);
    // a pinned check needs the SHA-256 of those bytes too.
    void resumeWith(const SHA1& kept, const std::optional<SHA256>& kept256 = std::nullopt) {
        digest = kept;
        if (kept256) digest256 = *kept256;
    }
    const SHA1& running() const { return digest; }
    const SHA256& running256() const { return digest256; }
    // The digest of everything fed equals the expected text byte for byte (and so does the
    // SHA-256, when pinned); resets the digests.
    bool finish() {
        const bool sha1Matches = digest.final() == expected;
        sha256Differs = false;
        if (!pinned()) return sha1Matches;
        const std::string sha256 = digest256.final();
        sha256Differs = sha1Matches && sha256 != expected256;
        if (sha256Differs) lastSha256 = sha256;
        return sha1Matches && !sha256Differs;
    }
    void reset() {
        digest.reset();
        digest256.reset();
        sha256Differs = false;
    }
    // The last finish found the SHA-1 expected and another SHA-256 than the pinned one (then
    // lastSha256 holds the one received).
    bool sha256Refused() const { return sha256Differs; }
    const std::string& receivedSha256() const { return lastSha256; }
    const std::string& pinnedSha256() const { return expected256; }
    const std::string& expectedText() const { return expected; }

private:
    std::string expected;
    std::string expected256;
    SHA1 digest;
    SHA256 digest256;
    bool sha256Differs = false;
    std::string lastSha256;
};

// The destination of a download: opened on first use with "wb" (truncating what an
// earlier attempt left), never through a symbolic link.
class SaveToFile {
public:
    SaveToFile(const velmora::filesystem::base_filesystem& fs, velmora::filesystem::path target);
    ~SaveToFile();
    SaveToFile(const SaveToFile&) = delete;
    SaveToFile& operator=(const SaveToFile&) = delete;

    // False (logged at Error with an "update" breadcrumb, with the reason) when the file
    // cannot be opened.
    bool openIfNotOpen();
    // The next open appends to a file of exactly `size` bytes (and fails when it has
    // another size); nullopt: the next open truncates.
    void appendAt(std::optional<std::uint64_t> size) { appendSize = size; }
    // Opens if needed and appends; false on any failure (logged with its reason).
    bool write(const char* data, std::size_t length);
    // Closes an open file; false when closing failed (logged with its reason). A closed
    // file is closed.
    bool close();
    bool isOpen() const { return handle.file != nullptr; }
    const velmora::filesystem::path& target() const { return targetPath; }

private:
    const velmora::filesystem::base_filesystem& fs;
    velmora::filesystem::path targetPath;
    velmora::filesystem::file_handle handle;
    std::optional<std::uint64_t> appendSize;
};

// Hands the pieces of one attempt to `consume` on a thread of its own, in order. At most
// kMaxPending bytes wait at a time (push blocks beyond that), so a slow disk holds the
// network back instead of filling memory. After the first piece `consume` refuses, the rest
// are dropped and push answers false.
class BackgroundSink {
public:
    static constexpr std::size_t kMaxPending = 1u << 20;

    // Null when no thread can be started (the caller then consumes on its own thread).
    static std::unique_ptr<BackgroundSink> start(std::function<bool(const char*, std::size_t)> consume);
    ~BackgroundSink();  // drains and joins
    BackgroundSink(const BackgroundSink&) = delete;
    BackgroundSink& operator=(const BackgroundSink&) = delete;

    // False once a piece has been refused.
    bool push(const char* data, std::size_t length);
    // Waits until every piece pushed has been consumed and ends the thread; true when all
    // were accepted.
    bool drain();

private:
    explicit BackgroundSink(std::function<bool(const char*, std::size_t)> consume);
    void run();

    std::function<bool(const char*, std::size_t)> consume;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> pieces;
    std::vector<std::string> spare;  // consumed pieces, reused for the next ones
    std::size_t pending = 0;
    bool busy = false;  // a piece is being consumed
    bool failed = false;
    bool closing = false;
    std::thread thread;
};

class FerryDownloadHandler : public velmora::net::NetHandler {
public:
    static constexpr int kMaxRetries = 3;
    // Downloads of at least this size are stored through a BackgroundSink.
    static constexpr std::uint64_t kBackgroundBytes = 1u << 20;
    // Kept bytes worth a range request; a shorter prefix is downloaded again.
    static constexpr std::uint64_t kResumeMinimumBytes = 256u << 10;

    // wireLimit: the most bytes the server may send (the download's size); decodedLimit:
    // the most bytes a decoded LZMA stream may produce (the file's size). Empty: no limit.
    FerryDownloadHandler(const velmora::filesystem::base_filesystem& fs, const std::string& expectedSha1,
                         const velmora::filesystem::path& target, int id, DownloadProgress progress, bool decompress,
                         std::optional<std::uint64_t> wireLimit = std::nullopt,
                         std::optional<std::uint64_t> decodedLimit = std::nullopt);
    ~FerryDownloadHandler() override;
    FerryDownloadHandler(const FerryDownloadHandler&) = delete;
    FerryDownloadHandler& operator=(const FerryDownloadHandler&) = delete;

    velmora::net::FinishResult finish(velmora::net::NetRequest* request) override;
    int write(velmora::net::NetRequest* request, const char* data, unsigned long length) override;
    void progress(velmora::net::NetRequest* request, long long current, long long total) override;

    // The decoder's output: appends the chunk; false when it cannot be written or would pass
    // the decoded limit.
    bool write_decoded(std::string_view chunk);

    int retries() const { return retryCount; }
    // Whether attempts are stored through a BackgroundSink (default: a declared size of at
    // least kBackgroundBytes). Set before the first write.
    void setBackgroundStorage(bool on) { background = on; }
    // The first attempt continues after `point` (its request's resumeFrom must say the
    // same; make_download_operation sets both). Ignored when decoding on the way.
    void resumeFrom(const ResumePoint& point);
    void setAttemptObserver(AttemptObserver observer) { attemptObserver = std::move(observer); }
    // Every attempt must also have this SHA-256 (see CheckSHA1). Set before the first write
    // and before resumeFrom.
    void pinSha256(const std::string& sha256) { checker.pinSha256(sha256); }

private:
    // Back to the state before the first byte of an attempt (after `keep`, when given);
    // closes the file.
    void prepareNewAttempt(const std::optional<ResumePoint>& keep);
    // The first piece of a resumed attempt: the reply continues at the kept offset.
    bool continuesAtResumePoint(const velmora::net::NetRequest& request) const;
    AttemptEnd endOf(const velmora::net::NetRequest& request, bool verified) const;
    void tell(AttemptEnd end) const;
    // Hashes and stores (or decodes) one piece; false when it cannot be stored.
    bool consume(const char* data, std::size_t length);
    // Ends the attempt's sink, if any; false when it refused a piece.
    bool drainSink();

    CheckSHA1 checker;
    SaveToFile file;
    LZMADecoder decoder;
    int id;
    DownloadProgress progressCallback;
    std::int32_t retryCount = 0;
    bool decompress;
    std::optional<std::uint64_t> wireLimit;
    std::optional<std::uint64_t> decodedLimit;
    std::uint64_t wireBytes = 0;     // of the download so far, kept bytes included
    std::uint64_t decodedBytes = 0;
    std::uint64_t attemptStart = 0;  // the kept bytes the current attempt continues after
    bool attemptStarted = false;     // a piece of the current attempt has arrived
    // The current attempt was refused for what it sent, or could not store it. Also written
    // by the BackgroundSink's thread, read once it has been drained.
    std::atomic<bool> broken{false};
    std::atomic<bool> storeFailed{false};
    bool background = false;
    bool rangeRefused = false;       // the server ignored a range: no more resuming
    std::unique_ptr<BackgroundSink> sink;  // of the current attempt
    AttemptObserver attemptObserver;
};

class CheckedManifestHandler : public velmora::net::NetHandler {
public:
    static constexpr int kMaxRetries = 3;
    // A release manifest of a large tree is well below a megabyte; a body past this is not one.
    static constexpr std::uint64_t maxManifestBytes = 64ull << 20;

    CheckedManifestHandler(const std::string& expectedSha1, std::string& output, DownloadProgress progress);

    velmora::net::FinishResult finish(velmora::net::NetRequest* request) override;
    int write(velmora::net::NetRequest* request, const char* data, unsigned long length) override;
    void progress(velmora::net::NetRequest* request, long long current, long long total) override;

    int retries() const { return retryCount; }
    // Told as (0, end) after every attempt.
    void setAttemptObserver(AttemptObserver observer) { attemptObserver = std::move(observer); }
    // Every attempt must also have this SHA-256 (see CheckSHA1). Set before it is queued.
    void pinSha256(const std::string& sha256) { checker.pinSha256(sha256); }

private:
    CheckSHA1 checker;
    std::string& output;
    DownloadProgress progressCallback;
    std::int32_t retryCount = 0;
    bool tooLong = false;  // the current attempt passed maxManifestBytes
    AttemptObserver attemptObserver;
};

// A request for the operation's url with a FerryDownloadHandler: an Lzma download is checked
// against its source SHA-1 (the compressed stream's) and decoded on the way when
// `decompress` is set (decodedSize then bounds its output); a Raw one is checked against
// the content SHA-1 and never decoded. Empty for any other compression. An operation with a
// source_sha256 is checked against that SHA-256 too.
// `resume`, when given (and not decoding), continues the staged file after it; a pinned
// download only when the resume point carries the SHA-256 of its bytes.
std::shared_ptr<velmora::net::NetRequest> make_download_operation(
    const velmora::filesystem::base_filesystem& fs, const ferry::download_operation& operation, int id,
    DownloadProgress progress, bool decompress, std::optional<std::uint64_t> decodedSize = std::nullopt,
    const std::optional<ResumePoint>& resume = std::nullopt);

// The SHA-1 a download's served bytes must have: the source's for LZMA, else the content's.
const std::string& servedSha1(const ferry::download_operation& operation);

// Reads the staged file of `operation` (never through a symbolic link; anything but a
// regular file is ignored): complete when it has the download's size and SHA-1 (and its
// source_sha256, when the operation has one); a resume point when it is shorter and holds
// at least FerryDownloadHandler::kResumeMinimumBytes; else nothing. Nothing found there is
// trusted without this check.
StagedDownload inspectStaged(const velmora::filesystem::base_filesystem& fs,
                             const ferry::download_operation& operation);

// Decodes the LZMA-alone file `source` into `destination`. The output goes to destination +
// ".tmp" (never through a link standing there) and is renamed into place only once the
// stream ended properly, so a failure leaves no half-written destination. A stream that is
// not LZMA, lacks its end marker or decodes to more than `maxSize` bytes gives ENODATA; a
// filesystem failure gives its own error. Empty on success; `digest`, when given, then holds
// the SHA-1 of the decoded bytes.
std::error_code decompressFile(const velmora::filesystem::base_filesystem& fs,
                               const velmora::filesystem::path& source,
                               const velmora::filesystem::path& destination,
                               std::optional<std::uint64_t> maxSize = std::nullopt, std::string* digest = nullptr);
