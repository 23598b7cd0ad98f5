#include "ferry/Sha1Cacher.h"

#include <charconv>
#include <cstdint>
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

// "<hash> <time>" with nothing after the time: the hash is a whitespace-delimited word and
// the time a signed 64-bit decimal, as a stream would read them, without a stream per line
// (a cache of thousands of lines is read on every start).
bool parseHashAndTime(std::string_view text, std::string& hash, std::int64_t& micros) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) ++at;
    const std::size_t wordStart = at;
    while (at < text.size() && !isSpace(text[at])) ++at;
    if (at == wordStart) return false;
    hash.assign(text.substr(wordStart, at - wordStart));
    while (at < text.size() && isSpace(text[at])) ++at;
    if (at < text.size() && text[at] == '+' && at + 1 < text.size() && text[at + 1] != '-') ++at;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    const auto [end, problem] = std::from_chars(first, last, micros);
    return problem == std::errc() && end == last;
}

}  // namespace

Sha1Cacher::Sha1Cacher(const velmora::filesystem::base_filesystem& fs) : filesystem(fs) {}

Sha1Cacher::Sha1Cacher(const velmora::filesystem::base_filesystem& fs, const path& file)
    : persistent(true), filesystem(fs), cacheFile(file) {
    load();
}

Sha1Cacher::~Sha1Cacher() noexcept { saveNow(); }

void Sha1Cacher::load() {
    std::error_code ec;
    velmora::filesystem::whole_file_step failed = velmora::filesystem::whole_file_step::size;
    const std::optional<std::string> text =
        filesystem.read_whole_file(cacheFile, velmora::filesystem::base_filesystem::no_size_limit, ec, &failed);
    if (!text || ec) {
        // A missing cache, or anything but a regular file at its name (a folder, say), is
        // an empty cache; a file that exists and cannot be read is worth a line.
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
        std::int64_t micros = 0;
        const std::size_t at = line.find(separator);
        if (at == std::string_view::npos || !parseHashAndTime(line.substr(at + separator.size()), hash, micros)) {
            entries.clear();
            changed = true;
            logFileError("Error reading cached SHA-1: " + std::string(line));
            return;
        }
        auto [entry, added] = entries.try_emplace(path::fromAbstractPath(line.substr(0, at)));
        // A repeated path is written once when saved, so the file changes.
        if (!added) changed = true;
        entry->second = {std::move(hash), time_type(std::chrono::microseconds(micros))};
    }
}

void Sha1Cacher::saveNow() {
    if (!persistent) return;
    std::lock_guard<std::mutex> guard(lock);
    if (!changed) return;

    std::string text;
    for (const auto& [internal, entry] : entries) {
        text += internal.toAbstractPath();
        text += SEPARATOR;
        text += entry.first;
        text += ' ';
        text += std::to_string(entry.second.time_since_epoch().count());
        text += '\n';
    }

    velmora::filesystem::savefile file(filesystem, cacheFile, true);
    if (file.state == velmora::filesystem::savefile::opened && file.write(text.data(), text.size())) file.commit();
    if (file.state == velmora::filesystem::savefile::committed)
        changed = false;
    else
        LOG(Error) << "Could not write cache file: " << cacheFile << ", error: " << errorText(file.error);
}

std::optional<std::string> Sha1Cacher::getHash(const path& fullPath, const path& internalPath) {
    LOG(Info) << "SHA1 cacher get " << fullPath << ", internal: " << internalPath;
    std::error_code ec;
    const time_type time = filesystem.last_write_time(fullPath, ec);
    if (ec) {
        LOG(Error) << "Error while caching hash for " << fullPath << ", error: " << errorText(ec);
        return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(internalPath);
        if (found != entries.end() && found->second.second == time) return found->second.first;
    }

    std::optional<std::string> hash = SHA1::from_file(filesystem, fullPath, ec);
    if (!hash) return std::nullopt;

    std::lock_guard<std::mutex> guard(lock);
    entries[internalPath] = {*hash, time};
    changed = true;
    return hash;
}

std::optional<std::string> Sha1Cacher::getCachedHash(const path& fullPath, const path& internalPath, time_type time) {
    std::optional<std::string> hash;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = entries.find(internalPath);
        if (found == entries.end() || found->second.second != time) return std::nullopt;
        hash = found->second.first;
    }
    LOG(Info) << "SHA1 cacher get " << fullPath << ", internal: " << internalPath;
    return hash;
}

bool Sha1Cacher::putHash(const path& fullPath, const path& internalPath, const std::string& hash) {
    LOG(Info) << "SHA1 cacher put " << fullPath << ", internal: " << internalPath << ", hash: " << hash;
    std::error_code ec;
    const time_type time = filesystem.last_write_time(fullPath, ec);
    if (ec) {
        LOG(Error) << "Error while caching hash for " << fullPath << ", error: " << errorText(ec);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    auto& entry = entries[internalPath];
    if (entry.first != hash || entry.second != time) {
        entry = {hash, time};
        changed = true;
    }
    return true;
}

}  // namespace ferry
