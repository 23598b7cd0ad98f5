#include "application/tasks/FerryDownload.h"

#include "sentry/SentryAPI.h"

namespace fs_ns = velmora::filesystem;
using fs_ns::path;
using velmora::net::FinishResult;
using velmora::net::NetRequest;
using velmora::net::NetResult;

namespace {

bool wasAborted(const NetRequest* request) {
    return request->response.result == NetResult::Aborted || request->abortRequested == 1;
}

} // namespace

fs_ns::file_handle openForWriting(const fs_ns::base_filesystem& fs, const path& file, std::error_code& ec) {
    fs_ns::file_handle handle = fs.open_file(file, "wbn", ec);
    std::error_code scratch;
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

SaveToFile::~SaveToFile() { close(); }

bool SaveToFile::openIfNotOpen() {
    if (isOpen()) return true;
    std::error_code ec;
    handle = openForWriting(fs, targetPath, ec);
    if (ec || !handle.file) {
        handle = {};
        CRUMB(Error, update) << "Failed to open file " << targetPath;
        return false;
    }
    return true;
}

bool SaveToFile::write(const char* data, std::size_t length) {
    if (!openIfNotOpen()) return false;
    std::error_code ec;
    return fs.write_file(handle, data, length, ec) && !ec;
}

bool SaveToFile::close() {
    if (!isOpen()) return true;
    std::error_code ec;
    return fs.close_file(handle, ec) && !ec;
}

// --- BackgroundSink -----------------------------------------------------------------------

BackgroundSink::BackgroundSink(std::function<bool(const char*, std::size_t)> consumer) : consume(std::move(consumer)) {}

std::unique_ptr<BackgroundSink> BackgroundSink::start(std::function<bool(const char*, std::size_t)> consume) {
    std::unique_ptr<BackgroundSink> sink(new BackgroundSink(std::move(consume)));
    try {
        sink->thread = std::thread([raw = sink.get()] { raw->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return sink;
}

BackgroundSink::~BackgroundSink() { drain(); }

bool BackgroundSink::push(const char* data, std::size_t length) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this, length] { return failed || pending == 0 || pending + length <= kMaxPending; });
    if (failed) return false;
    std::string piece;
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

bool BackgroundSink::drain() {
    std::unique_lock<std::mutex> lock(mutex);
    if (thread.joinable()) {
        closing = true;
        changed.notify_all();
        changed.wait(lock, [this] { return pieces.empty() && !busy; });
        std::thread ending = std::move(thread);
        lock.unlock();
        ending.join();
        lock.lock();
    }
    return !failed;
}

void BackgroundSink::run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return !pieces.empty() || closing; });
        if (pieces.empty()) return;
        std::string piece = std::move(pieces.front());
        pieces.pop_front();
        busy = true;
        lock.unlock();
        const bool accepted = failed || consume(piece.data(), piece.size());
        lock.lock();
        busy = false;
        if (!accepted) failed = true;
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

FerryDownloadHandler::~FerryDownloadHandler() { drainSink(); }

bool FerryDownloadHandler::consume(const char* data, std::size_t length) {
    checker.update(data, length);
    if (decompress) return decoder.write(data, length);
    if (file.write(data, length)) return true;
    file.close();
    return false;
}

bool FerryDownloadHandler::drainSink() {
    if (!sink) return true;
    const bool accepted = sink->drain();
    sink.reset();
    return accepted;
}

int FerryDownloadHandler::write(NetRequest*, const char* data, unsigned long length) {
    // A server that sends more than the download declares (a broken mirror, an endless
    // body) would otherwise fill the disk.
    if (wireLimit && (wireBytes > *wireLimit || length > *wireLimit - wireBytes)) {
        LOG(Warning) << "Download of " << file.target() << " exceeds its size of " << *wireLimit << " bytes.";
        drainSink();
        file.close();
        return 1;
    }
    // The first piece of an attempt decides where the attempt is stored.
    if (background && wireBytes == 0 && !sink)
        sink = BackgroundSink::start([this](const char* piece, std::size_t size) { return consume(piece, size); });
    wireBytes += length;
    if (sink) return sink->push(data, length) ? 0 : 1;
    return consume(data, length) ? 0 : 1;
}

bool FerryDownloadHandler::write_decoded(std::string_view chunk) {
    if (decodedLimit && (decodedBytes > *decodedLimit || chunk.size() > *decodedLimit - decodedBytes)) {
        LOG(Warning) << "Decoded download " << file.target() << " exceeds its size of " << *decodedLimit << " bytes.";
        file.close();
        return false;
    }
    decodedBytes += chunk.size();
    if (file.write(chunk.data(), chunk.size())) return true;
    file.close();
    return false;
}

void FerryDownloadHandler::progress(NetRequest*, long long current, long long total) {
    if (progressCallback) progressCallback(id, current, total);
}

void FerryDownloadHandler::prepareNewAttempt() {
    drainSink();
    checker.reset();
    decoder.reset();
    file.close();
    wireBytes = 0;
    decodedBytes = 0;
}

FinishResult FerryDownloadHandler::finish(NetRequest* request) {
    const bool stored = drainSink();
    if (request->response.result == NetResult::Success && stored && checker.finish()) {
        // An empty download still creates its (empty) file.
        if ((!decompress || decoder.finish()) && file.openIfNotOpen() && file.close()) return FinishResult::Done;
    }
    prepareNewAttempt();
    // An abort (the caller's, or the queue's shutdown) is final: another attempt would only
    // be aborted again.
    if (wasAborted(request) || retryCount >= kMaxRetries) return FinishResult::Failed;
    ++retryCount;
    return FinishResult::Retry;
}

// --- CheckedManifestHandler ---------------------------------------------------------------

CheckedManifestHandler::CheckedManifestHandler(const std::string& expectedSha1, std::string& out,
                                               DownloadProgress progress)
    : checker(expectedSha1), output(out), progressCallback(std::move(progress)) {}

int CheckedManifestHandler::write(NetRequest*, const char* data, unsigned long length) {
    if (output.size() + length > maxManifestBytes) {
        LOG(Warning) << "Manifest download exceeds " << maxManifestBytes << " bytes.";
        return 1;
    }
    checker.update(data, length);
    output.append(data, length);
    return 0;
}

void CheckedManifestHandler::progress(NetRequest*, long long current, long long total) {
    if (progressCallback) progressCallback(0, current, total);
}

FinishResult CheckedManifestHandler::finish(NetRequest* request) {
    if (request->response.result == NetResult::Success && checker.finish()) return NetHandler::finish(request);
    checker.reset();
    output.clear();
    if (wasAborted(request) || retryCount >= kMaxRetries) return FinishResult::Failed;
    ++retryCount;
    return FinishResult::Retry;
}

// --- make_download_operation, decompressFile ----------------------------------------------

std::shared_ptr<NetRequest> make_download_operation(const fs_ns::base_filesystem& fs,
                                                    const ferry::download_operation& operation, int id,
                                                    DownloadProgress progress, bool decompress,
                                                    std::optional<std::uint64_t> decodedSize) {
    std::shared_ptr<FerryDownloadHandler> handler;
    switch (operation.compression) {
    case ferry::CompressionType::Lzma:
        handler = std::make_shared<FerryDownloadHandler>(fs, operation.source_sha1, operation.target, id,
                                                         std::move(progress), decompress, operation.size,
                                                         decompress ? decodedSize : std::nullopt);
        break;
    case ferry::CompressionType::Raw:
        handler = std::make_shared<FerryDownloadHandler>(fs, operation.sha1, operation.target, id,
                                                         std::move(progress), false, operation.size);
        break;
    default:
        return nullptr;
    }
    auto request = std::make_shared<NetRequest>(operation.url);
    request->setHandler(handler);
    return request;
}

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
        fs.close_file(out, scratch);
        fs.remove(temp, scratch);
        return error;
    }
    std::string buffer;
    bool decoded = true;
    for (;;) {
        std::error_code readError;
        if (!fs.read_file(in, buffer, 4096, readError) || readError) {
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
            error = writeError ? writeError : std::make_error_code(std::errc::no_message_available);
        } else if (!decoder.finish()) {
            error = std::make_error_code(std::errc::no_message_available);
        }
    }
    fs.close_file(in, error ? scratch : error);
    fs.close_file(out, error ? scratch : error);
    if (!error) fs.rename(temp, destination, error);
    if (error) fs.remove(temp, scratch);
    if (!error && digest) *digest = hasher.final();
    return error;
}
