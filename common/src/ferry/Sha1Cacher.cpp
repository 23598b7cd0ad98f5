#include "ferry/Sha1Cacher.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string_view>

#include "filesystem/savefile.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"
#include "utils/PathSanitizer.h"
#include "utils/SHA1.h"

namespace ferry {

using velmora::filesystem::path;

namespace {

// Cache-file problems are also breadcrumbs of the "file" category once the error-report
// client exists; each such statement is written in one of these two places.
void logFileError(const std::string& text) { CRUMB(Error, file) << text; }
void reportUnreadableCache() { REPORT(Error) << "Failed to read sha1 cache file"; }

std::string errorText(const std::error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The fields after the separator, as a stream would read them (whitespace-delimited words and
// decimal integers), without a stream per line (a cache of thousands of lines is read on
// every update). Either the earlier form "<hash> <mtime us>" or "<hash> <mtime ns> <ctime ns>
// <size> <inode>"; nothing may follow the last number.
enum class line_form { malformed, earlier, current };

template <class Integer>
bool readInteger(std::string_view text, std::size_t& at, Integer& value) {
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at >= text.size()) return false;
    if (text[at] == '+' && at + 1 < text.size() && text[at + 1] != '-') ++at;
    const char* first = text.data() + at;
    const auto [end, problem] = std::from_chars(first, text.data() + text.size(), value);
    if (problem != std::errc() || end == first) return false;
    at = static_cast<std::size_t>(end - text.data());
    // A number ends at whitespace or at the end of the line.
    return at == text.size() || isSpace(text[at]);
}

line_form parseFields(std::string_view text, std::string& hash, Sha1Cacher::stamp_type& stamp) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) ++at;
    const std::size_t wordStart = at;
    while (at < text.size() && !isSpace(text[at])) ++at;
    if (at == wordStart) return line_form::malformed;
    hash.assign(text.substr(wordStart, at - wordStart));
    std::int64_t first = 0;
    if (!readInteger(text, at, first)) return line_form::malformed;
    if (at == text.size()) return line_form::earlier;
    stamp.mtime_ns = first;
    if (!readInteger(text, at, stamp.ctime_ns) || !readInteger(text, at, stamp.size) ||
        !readInteger(text, at, stamp.inode))
        return line_form::malformed;
    return at == text.size() ? line_form::current : line_form::malformed;
}

std::int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The coarsest timestamp granularity the two times may have been cut to.
std::int64_t granularityOf(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t second = 1'000'000'000;
    auto fraction = [](std::int64_t t) { return ((t % second) + second) % second; };
    const std::int64_t fa = fraction(a), fb = fraction(b);
    if (fa == 0 && fb == 0) return 2 * second;  // whole seconds: FAT keeps even ones
    for (std::int64_t unit : {10'000'000LL, 1'000'000LL, 1'000LL, 100LL})
        if (fa % unit == 0 && fb % unit == 0) return unit;
    return 1;
}

// Each thread hashes through one buffer of its own, never zero-filled and kept for the
// thread's life: the pool of an inspection reads hundreds of files with it.
constexpr std::size_t kReadSize = 128 << 10;

std::optional<std::string> hashFile(const velmora::filesystem::base_filesystem& fs, const path& file) {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kReadSize]);
    std::error_code ec;
    velmora::filesystem::file_handle handle = fs.open_file(file, "rb", ec);
    if (handle.file == nullptr) return std::nullopt;
    SHA1 sha;
    bool ok = true;
    for (;;) {
        std::size_t got = 0;
        if (!fs.read_into(handle, buffer.get(), kReadSize, got, ec)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        sha.update(buffer.get(), got);
        if (got < kReadSize) break;  // the end of the file
    }
    std::error_code closeError;  // a failure to close a file only read from changes nothing
    fs.close_file(handle, closeError);
    if (!ok) return std::nullopt;
    return sha.final();
}

}  // namespace

Sha1Cacher::Sha1Cacher(const velmora::filesystem::base_filesystem& fs, clock_function now)
    : filesystem(fs), clock(std::move(now)) {}

Sha1Cacher::Sha1Cacher(const velmora::filesystem::base_filesystem& fs, const path& file, clock_function now)
    : persistent(true), filesystem(fs), cacheFile(file), clock(std::move(now)) {
    load();
}

Sha1Cacher::~Sha1Cacher() noexcept { saveNow(); }

std::int64_t Sha1Cacher::now() const { return clock ? clock() : systemNow(); }

bool Sha1Cacher::isSettled(const stamp_type& stamp, std::int64_t stampedAt) {
    const std::int64_t latest = std::max(stamp.mtime_ns, stamp.ctime_ns);
    const std::int64_t margin = granularityOf(stamp.mtime_ns, stamp.ctime_ns) + kRacyMargin;
    return latest <= stampedAt - margin;
}

void Sha1Cacher::load() {
    std::error_code ec;
    // Only a regular file is read: not what a link at its name points to.
    const velmora::filesystem::file_status status = filesystem.symlink_status(cacheFile, ec);
    if (ec || status.type != velmora::filesystem::file_type::regular) return;
    const stamp_type own = filesystem.stamp(cacheFile, ec);
    if (ec) return;
    velmora::filesystem::whole_file_step failed = velmora::filesystem::whole_file_step::size;
    const std::optional<std::string> text =
        filesystem.read_whole_file(cacheFile, velmora::filesystem::base_filesystem::no_size_limit, ec, &failed);
    if (!text || ec) {
        // A file that vanished in between is an empty cache; one that exists and cannot be
        // read is worth a line.
        using step = velmora::filesystem::whole_file_step;
        if (failed == step::read || failed == step::close) {
            logFileError(std::string(failed == step::read ? "Error while reading file " : "Error while closing file ") +
                         util::PathSanitizer::getInstance().filter(cacheFile) + ": " + ec.message());
            if (failed == step::read) reportUnreadableCache();
        }
        return;
    }

    // Saving writes every line with its line feed: a last line without one is a change.
    changed = !text->empty() && text->back() != '\n';
    const std::string_view all(*text);
    const std::string_view separator(SEPARATOR);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;

        std::string hash;
        stamp_type stamp;
        const std::size_t at = line.find(separator);
        const line_form form =
            at == std::string_view::npos ? line_form::malformed : parseFields(line.substr(at + separator.size()), hash, stamp);
        if (form == line_form::malformed) {
            entries.clear();
            changed = true;
            logFileError("Error reading cached SHA-1: " + std::string(line));
            return;
        }
        const path internal = path::fromAbstractPath(line.substr(0, at));
        // An entry of the earlier form knows only the time, to the microsecond; one whose file
        // was written in the tick the cache file was, may have been written after its hash.
        // Neither is trusted: the file is hashed again, and the cache file is rewritten.
        if (form == line_form::earlier || std::max(stamp.mtime_ns, stamp.ctime_ns) >= own.mtime_ns) {
            entries.erase(internal);  // also an earlier line for the same path
            changed = true;
            continue;
        }
        auto [found, added] = entries.try_emplace(internal);
        // A repeated path is written once when saved, so the file changes.
        if (!added) changed = true;
        found->second = entry{std::move(hash), stamp, true};
    }
}

void Sha1Cacher::saveNow() {
    if (!persistent) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!changed) return;

    std::string text;
    for (const auto& [internal, cached] : entries) {
        if (!cached.trusted) continue;
        text += internal.toAbstractPath();
        text += SEPARATOR;
        text += cached.hash;
        text += ' ';
        text += std::to_string(cached.stamp.mtime_ns);
        text += ' ';
        text += std::to_string(cached.stamp.ctime_ns);
        text += ' ';
        text += std::to_string(cached.stamp.size);
        text += ' ';
        text += std::to_string(cached.stamp.inode);
        text += '\n';
    }

    velmora::filesystem::savefile file(filesystem, cacheFile, true);
    if (file.state == velmora::filesystem::savefile::opened && file.write(text.data(), text.size())) file.commit();
    if (file.state == velmora::filesystem::savefile::committed)
        changed = false;
    else
        LOG(Error) << "Could not write cache file: " << cacheFile << ", error: " << errorText(file.error);
}

void Sha1Cacher::store(const path& internalPath, const std::string& hash, const stamp_type& stamp,
                       std::int64_t stampedAt) {
    const bool trusted = isSettled(stamp, stampedAt);
    std::lock_guard<std::mutex> guard(lock);
    auto [found, added] = entries.try_emplace(internalPath);
    entry& cached = found->second;
    if (!added && cached.hash == hash && cached.stamp == stamp && cached.trusted == trusted) return;
    // Only trusted entries are saved: the file changes when one comes or goes.
    if (trusted || (!added && cached.trusted)) changed = true;
    cached = entry{hash, stamp, trusted};
}

std::optional<std::string> Sha1Cacher::getHash(const path& fullPath, const path& internalPath) {
    std::error_code ec;
    const std::int64_t stampedAt = now();
    const stamp_type stamp = filesystem.stamp(fullPath, ec);
    if (ec) {
        LOG(Info) << "SHA1 cacher get " << fullPath << ", internal: " << internalPath;
        LOG(Error) << "Error while caching hash for " << fullPath << ", error: " << errorText(ec);
        return std::nullopt;
    }
    if (std::optional<std::string> cached = getCachedHash(fullPath, internalPath, stamp)) return cached;
    return hashAndStore(fullPath, internalPath, stamp, stampedAt);
}

std::optional<std::string> Sha1Cacher::getCachedHash(const path& fullPath, const path& internalPath,
                                                     const stamp_type& stamp) {
    std::optional<std::string> hash;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(internalPath);
        if (found == entries.end() || !found->second.trusted || !(found->second.stamp == stamp)) return std::nullopt;
        hash = found->second.hash;
    }
    LOG(Info) << "SHA1 cacher get " << fullPath << ", internal: " << internalPath;
    return hash;
}

std::optional<std::string> Sha1Cacher::hashAndStore(const path& fullPath, const path& internalPath,
                                                    const stamp_type& stamp, std::int64_t stampedAt) {
    LOG(Info) << "SHA1 cacher get " << fullPath << ", internal: " << internalPath;
    std::optional<std::string> hash = hashFile(filesystem, fullPath);
    if (hash) store(internalPath, *hash, stamp, stampedAt);
    return hash;
}

bool Sha1Cacher::putHash(const path& fullPath, const path& internalPath, const std::string& hash) {
    LOG(Info) << "SHA1 cacher put " << fullPath << ", internal: " << internalPath << ", hash: " << hash;
    std::error_code ec;
    const std::int64_t stampedAt = now();
    const stamp_type stamp = filesystem.stamp(fullPath, ec);
    if (ec) {
        LOG(Error) << "Error while caching hash for " << fullPath << ", error: " << errorText(ec);
        return false;
    }
    store(internalPath, hash, stamp, stampedAt);
    return true;
}

}  // namespace ferry
