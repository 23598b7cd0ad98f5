/*
 * Translates between a site's URLs, its relative names and its file paths, and does the reading,
 * writing, locking and parallel work on its files. A base URL and manifest path pass siteProblem,
 * and readRecordFor then compares them with the record kept in the site's folder. Names taken from
 * URLs go through relativeNameForUrl before siteFile joins them to the folder. Failures come back
 * as an empty optional or false with a message, in which names and URLs are made printable by
 * shown. SiteLock holds a lock file for as long as the object lives.
 */
#include "SiteFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <exception>
#include <memory>

#include "buildsettings/BuildSettings.h"
#include "ferry/Release.h"
#include "filesystem/posix_filesystem.h"
#include "filesystem/retry.h"
#include "filesystem/savefile.h"
#include "reflection/Json.h"
#include "utils/AvailableCores.h"

namespace publish {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;

// The search for the path starts three characters past the colon, so the slashes of "://" are not
// taken for the start of the path. The result has no leading slash, as it is appended to a base
// URL that ends in one. A URL with no path gives an empty string.
std::string defaultProductManifestPath() {
    const std::string url = velmora::buildSettings().productManifestUrl;
    const std::size_t scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t pathStart = url.find('/', hostStart);
    return pathStart == std::string::npos ? std::string() : url.substr(pathStart + 1);
}

// Whether the text is UTF-8 is decided once for the whole of it: one bad byte makes every byte
// from 0x80 up appear as an escape. The byte 0x1B comes out as the four characters \x1B, so text
// from a manifest cannot steer the terminal that prints the message.
std::string shown(std::string_view text) {
    const bool utf8 = detail::isValidUtf8(text);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80)) {
            escape(c);
        } else if (utf8 && c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080 to U+009F: the C1 controls, which some terminals obey as escapes.
            escape(c);
            // Takes the second byte of the pair as well; left to the next round, it would be
            // copied out raw.
            escape(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace detail {

namespace {

// 1 GiB, the limit readFileText hands to read_whole_file, since documents are held in memory
// whole.
constexpr std::uint64_t kMaxDocumentSize = std::uint64_t{1} << 30;

// Some failures leave the error code at zero, whose own message would speak of success.
std::string messageFor(const std::error_code& ec) { return ec ? ec.message() : std::string("unknown error"); }

}  // namespace

// Decodes each sequence instead of just matching byte patterns, because the range checks need the
// code point. E2 82 AC starts with 0x2, grows to 0x82 and then to 0x20AC, which is at least 0x800
// and so a proper three-byte form.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            // Reached by a continuation byte with no lead byte before it, and by lead bytes from
            // 0xF8 up.
            return false;
        }
        // The last byte of the sequence sits at i + extra and must lie inside the text. E2 82 at
        // the very end gives 0 + 2 >= 2 and is refused before the loop reads past it.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by the number of continuation bytes: the smallest code point that needs that
        // many. C0 80 decodes to 0, below 0x80, and is refused as an overlong form. The same test
        // refuses the surrogates and whatever lies above U+10FFFF.
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Returns the end of a sentence that callers put after the quoted name, or an empty string when
// the name will do. Slashes are not looked at here; relativeNameForUrl splits at them first.
std::string nameProblem(std::string_view name) {
    if (name.empty()) return "is empty";
    if (!isValidUtf8(name)) return "is not UTF-8 text";
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return "holds a control character";
    }
    return {};
}

// Returns a whole message, or an empty string when the site is usable. The order matters:
// relativeNameForUrl works by prefix, so the base URL must be known to end in "/" before the
// manifest path is tried against it.
std::string siteProblem(const Site& site) {
    const std::string& base = site.baseUrl;
    const std::size_t scheme = base.find("://");
    if (scheme == std::string::npos || scheme == 0 || base.size() <= scheme + 3)
        return "the base URL \"" + shown(base) + "\" is not an absolute URL";
    if (base.back() != '/') return "the base URL \"" + shown(base) + "\" does not end in \"/\"";
    if (!nameProblem(base).empty() || base.find_first_of(" ?#") != std::string::npos)
        return "the base URL \"" + shown(base) + "\" holds characters a URL cannot";
    const std::string& manifestPath = site.productManifestPath;
    // An empty path is refused by nameProblem. The path is then judged as part of a URL, so the
    // rules for names that come from manifests hold for it too.
    if (!nameProblem(manifestPath).empty() || !relativeNameForUrl(site, base + manifestPath))
        return "the product manifest path \"" + shown(manifestPath) + "\" is not a plain relative path";
    // Each slash closes one folder: "a/b/c.json" has two and passes, "a/c.json" has one and does
    // not.
    std::size_t slashes = 0;
    for (char c : manifestPath) slashes += c == '/' ? 1 : 0;
    // The other channels' folders replace the last folder but one: they must stay in the site.
    if (slashes < 2)
        return "the product manifest path \"" + shown(manifestPath) +
               "\" needs at least two folders, so that every channel's manifest lies inside the site";
    // Compared as a whole folder name, so a folder whose name merely begins like one of the two is
    // allowed.
    const std::string first = manifestPath.substr(0, manifestPath.find('/'));
    if (first == kObjectsFolder || first == kManifestsFolder)
        return "the product manifest path \"" + shown(manifestPath) + "\" lies in the site's own \"" + first +
               "\" folder";
    return {};
}

std::string documentText(const Json::Value& value) { return reflection::json::toText(value, true) + "\n"; }

namespace {

// What readInPieces hands on at a time. Pieces of 64 KiB to 1 MiB hashed a folder equally
// fast; reading the file through mmap instead was slower (page faults, and unmapping stops
// the other threads' cores).
constexpr std::size_t kPiece = 256 << 10;

// The buffer readInPieces reads into on this thread: one for the thread's life, never
// zero-filled (a value-initialised buffer per file cost a publish more than hashing its
// small files did). A read started from inside a consumer gets a buffer of its own.
class PieceBuffer {
public:
    // Claims the thread's shared buffer if it is free. When a read is already using it, this
    // object allocates its own, as otherwise the inner read would overwrite the piece the outer
    // consumer is still looking at.
    PieceBuffer() {
        thread_local std::unique_ptr<char[]> shared;
        thread_local bool busy = false;
        if (busy) {
            own_.reset(new char[kPiece]);
            data_ = own_.get();
            return;
        }
        if (!shared) shared.reset(new char[kPiece]);
        data_ = shared.get();
        busy_ = &busy;
        busy = true;
    }
    // Only the object that claimed the shared buffer has `busy_` set, so the end of a nested read
    // does not free the buffer for reuse under the outer one.
    ~PieceBuffer() {
        if (busy_) *busy_ = false;
    }
    // A copy would clear the flag a second time, perhaps while another read holds the buffer.
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    // Room for kPiece bytes, with no defined content until fread has filled it.
    char* data() const { return data_; }

private:
    std::unique_ptr<char[]> own_;
    char* data_ = nullptr;
    bool* busy_ = nullptr;
};

}  // namespace

// True means that the whole file was consumed. False with `ec` set is a failed open or read; false
// with `ec` clear means the consumer asked to stop. An empty file succeeds without a call to the
// consumer. The piece is valid only during the call, as the next fread reuses the buffer.
bool readInPieces(const base_filesystem& fs, const path& file,
                  const std::function<bool(std::string_view piece)>& consume, std::error_code& ec) {
    ec.clear();
    auto handle = fs.open_file(file, "rbn", ec);
    if (!handle.file) {
        // Callers tell a failure from a stop by `ec`, so it must not stay clear when no file was
        // opened.
        if (!ec) ec = std::make_error_code(std::errc::io_error);
        return false;
    }
    // Unbuffered: each fread reads straight into the piece, and the stream allocates no
    // buffer of its own.
    std::setvbuf(handle.file, nullptr, _IONBF, 0);
    const PieceBuffer buffer;
    bool whole = true;
    while (true) {
        const std::size_t got = std::fread(buffer.data(), 1, kPiece, handle.file);
        // Checked before the piece is handed on, so bytes that arrived just before an error do not
        // reach the consumer.
        if (std::ferror(handle.file)) {
            ec = std::make_error_code(std::errc::io_error);
            whole = false;
            break;
        }
        // A size that is an exact multiple of kPiece ends with a read of nothing: 512 KiB gives
        // two full pieces, then 0 bytes, which must not become an empty piece.
        if (got > 0 && !consume(std::string_view(buffer.data(), got))) {
            whole = false;
            break;
        }
        // A short piece is the last one: the stream has seen the end of the file.
        if (got < kPiece || std::feof(handle.file)) break;
    }
    // A separate code, so that closing cannot overwrite the reason a read failed.
    std::error_code closeError;
    fs.close_file(handle, closeError);
    return whole;
}

// Looks at the entry itself and does not follow a symbolic link, so a link to a file gives no
// size. A missing entry, another type and an error all give the same empty result; callers that
// need the reason use readFileText.
std::optional<std::uint64_t> regularFileSize(const base_filesystem& fs, const path& p) {
    std::error_code ec;
    const auto status = fs.symlink_status(p, ec);
    if (ec || status.type != file_type::regular) return std::nullopt;
    const std::uint64_t size = fs.file_size(p, ec);
    if (ec) return std::nullopt;
    return size;
}

std::optional<std::string> readFileText(const base_filesystem& fs, const path& file, std::string& error) {
    std::error_code ec;
    const auto status = fs.symlink_status(file, ec);
    if (ec) {
        error = "cannot read " + shown(file.toUnixyPath()) + ": " + messageFor(ec);
        return std::nullopt;
    }
    if (status.type != file_type::regular) {
        error = shown(file.toUnixyPath()) + " is not a regular file";
        return std::nullopt;
    }
    std::optional<std::string> text = fs.read_whole_file(file, kMaxDocumentSize, ec);
    if (!text) error = "cannot read " + shown(file.toUnixyPath()) + ": " + messageFor(ec);
    return text;
}

// Success means that the target holds `content`, whether or not a write was needed; `written`
// tells the two apart and is false after a failure too.
bool writeFileAtomically(const base_filesystem& fs, const path& target, const std::string& content,
                         std::string& error, bool* written) {
    if (written) *written = false;
    // The size is compared first, so the old file is read only when it could be equal. An
    // identical file is left untouched.
    if (auto size = regularFileSize(fs, target); size && *size == content.size()) {
        std::string ignored;
        if (auto old = readFileText(fs, target, ignored); old && *old == content) return true;
    }
    std::error_code ec;
    if (!fs.recursive_mkdir(target.parent_path(), ec)) {
        error = "cannot create the folder " + shown(target.parent_path().toUnixyPath()) + ": " + messageFor(ec);
        return false;
    }
    velmora::filesystem::savefile file(fs, target, true);
    // The short circuit keeps commit from being reached unless the file was opened and the full
    // content was written.
    if (file.state != velmora::filesystem::savefile::opened || !file.write(content.data(), content.size()) ||
        !file.commit()) {
        error = "cannot write " + shown(target.toUnixyPath()) + ": " + messageFor(file.error);
        return false;
    }
    if (written) *written = true;
    return true;
}

std::string objectName(const std::string& sha1) { return std::string(kObjectsFolder) + "/" + sha1; }
std::string lzmaObjectName(const std::string& sha1) { return objectName(sha1) + kLzmaSuffix; }
std::string manifestName(const std::string& sha1) {
    return std::string(kManifestsFolder) + "/" + sha1 + ".json";
}

// Does no checking, so a relative name from outside must pass relativeNameForUrl first. For "a/b"
// the loop adds "a", moves the start to 2, finds no further slash, adds "b" and stops.
path siteFile(const Site& site, const std::string& relative) {
    path result = site.folder;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        result /= relative.substr(start, end - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return result;
}

// The URL must be the base URL followed by at least one character. A "." or ".." part is refused
// because the result becomes a file path, where it could lead out of the site's folder.
std::optional<std::string> relativeNameForUrl(const Site& site, const std::string& url) {
    if (site.baseUrl.empty() || url.size() <= site.baseUrl.size() || url.compare(0, site.baseUrl.size(), site.baseUrl))
        return std::nullopt;
    std::string rest = url.substr(site.baseUrl.size());
    // Names are used undecoded, so a percent escape would mean one file to the web server and
    // another here. A query or fragment is not part of a file's name at all.
    if (rest.find_first_of("?#%\\") != std::string::npos) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rest.find('/', start);
        const std::string name = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty part comes from a doubled slash, as in "a//b", or from one at either end.
        if (name.empty() || name == "." || name == ".." || !nameProblem(name).empty()) return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return rest;
}

std::string currentUtcTime() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    // The format yields 20 characters for a four-digit year, plus the terminating zero.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Parses just for the messages and throws the document away. An exception from the parser is
// stored beside the errors already collected, so both kinds are reported alike.
template <class T>
std::string readerErrors(const std::string& text) {
    reflection::json::ParseRootContext context("ProductManifest.json");
    T document{};
    try {
        reflection::json::fromString(document, text, context);
    } catch (const std::exception& e) {
        context.storeError(e.what());
    }
    std::string out;
    std::size_t count = 0;
    for (const auto& [location, message] : context.getErrors()) {
        // Three errors are written out; a fourth adds "; ..." and ends the list, which keeps the
        // message short for a badly broken document.
        if (++count > 3) {
            out += "; ...";
            break;
        }
        if (!out.empty()) out += "; ";
        out += shown(location) + ": " + shown(message);
    }
    return out;
}

// The template is defined in this source file, so other sources can link only to the types
// instantiated here. Using readerErrors with a further type needs a line of its own.
template std::string readerErrors<ferry::ReleaseManifest>(const std::string&);
template std::string readerErrors<ferry::ProductManifest>(const std::string&);

std::optional<ferry::ProductManifest> readProductManifestFile(const base_filesystem& fs, const path& file,
                                                              std::string& error) {
    std::error_code ec;
    const auto status = fs.symlink_status(file, ec);
    // A missing file is an empty manifest and not an error, so a first publish can start from it.
    // A failed status lookup falls through to readFileText, which reports the reason.
    if (!ec && status.type == file_type::not_found) return ferry::ProductManifest{};
    std::optional<std::string> text = readFileText(fs, file, error);
    if (!text) return std::nullopt;
    std::optional<ferry::ProductManifest> manifest = ferry::readProductManifest(*text);
    if (!manifest)
        error = "the product manifest " + shown(file.toUnixyPath()) + " is not one the client reads (" +
                readerErrors<ferry::ProductManifest>(*text) + "); mend or remove it first";
    return manifest;
}

std::optional<SiteRecord> readSiteRecord(const base_filesystem& fs, const path& folder, std::string& error) {
    const path file = folder / kSiteRecordName;
    std::error_code ec;
    const auto status = fs.symlink_status(file, ec);
    // A folder without a record counts as a new site and gives a default record. An unreadable or
    // damaged record is an error instead, so it is not mistaken for a new site.
    if (!ec && status.type == file_type::not_found) return SiteRecord{};
    std::optional<std::string> text = readFileText(fs, file, error);
    if (!text) return std::nullopt;
    reflection::json::ParseRootContext context(kSiteRecordName);
    SiteRecord record;
    try {
        reflection::json::fromString(record, *text, context);
    } catch (const std::exception& e) {
        context.storeError(e.what());
    }
    if (context.hasErrors()) {
        // One error is enough for the message; hasErrors has just shown that there is a first one.
        const auto& [location, message] = *context.getErrors().begin();
        error = shown(file.toUnixyPath()) + " is damaged (" + shown(location) + ": " + shown(message) + ")";
        return std::nullopt;
    }
    return record;
}

// The gate for work on an existing or new site: the settings must be usable in themselves and
// equal to those the site was published with, because its manifests already contain the full URLs.
std::optional<SiteRecord> readRecordFor(const base_filesystem& fs, const Site& site, std::string& error) {
    if (std::string problem = siteProblem(site); !problem.empty()) {
        error = problem;
        return std::nullopt;
    }
    std::optional<SiteRecord> record = readSiteRecord(fs, site.folder, error);
    if (!record) return std::nullopt;
    // Both fields empty means a new site, which takes the given settings. This has to come before
    // the comparisons below, which would refuse it otherwise. Only the returned record changes;
    // nothing is saved until writeSiteRecord is called.
    if (record->baseUrl.empty() && record->productManifestPath.empty()) {
        record->baseUrl = site.baseUrl;
        record->productManifestPath = site.productManifestPath;
    }
    if (record->baseUrl != site.baseUrl) {
        error = "the site " + shown(site.folder.toUnixyPath()) + " is served at " + shown(record->baseUrl) +
                ", not at " + shown(site.baseUrl) + " (its manifests name that URL)";
        return std::nullopt;
    }
    if (record->productManifestPath != site.productManifestPath) {
        error = "the site " + shown(site.folder.toUnixyPath()) + " keeps its product manifest at " +
                shown(record->productManifestPath) + ", not at " + shown(site.productManifestPath);
        return std::nullopt;
    }
    return record;
}

// Goes through writeFileAtomically, so a record whose text is unchanged is not written again.
bool writeSiteRecord(const base_filesystem& fs, const Site& site, const SiteRecord& record, std::string& error) {
    return writeFileAtomically(fs, site.folder / kSiteRecordName, documentText(reflection::json::serialize(record)),
                               error);
}

unsigned threadCount(unsigned requested) {
    // Zero asks for the default; another number is taken as it stands. runParallel also limits it
    // to the number of items.
    if (requested) return requested;
    return util::threadsWithinCores(64);
}

// The reverse of siteFile. It skips as many components as the folder has without comparing them,
// so `file` must lie in the folder: with a folder of two components and a file of four, the last
// two are joined.
std::string relativeName(const Site& site, const path& file) {
    std::string out;
    for (std::size_t i = site.folder.components.size(); i < file.components.size(); ++i) {
        if (!out.empty()) out += '/';
        out += file.components[i];
    }
    return out;
}

// Gathers known channels first, then folders on disk that the record does not mention. A known
// channel is listed even if its file is missing, while an unrecorded one needs a regular file. A
// channel whose path cannot be formed adds to `problems` and the rest go on.
std::map<path, ProductFile, velmora::filesystem::fast_path_compare> productFiles(const base_filesystem& fs,
                                                                                const Site& site,
                                                                                const SiteRecord& record,
                                                                                std::vector<std::string>& problems) {
    std::map<path, ProductFile, velmora::filesystem::fast_path_compare> files;
    std::set<std::string> channels = record.channels;
    channels.insert(kDefaultChannel);
    std::string error;
    for (const std::string& channel : channels) {
        std::optional<path> file = productManifestFile(site, channel, error);
        if (!file) {
            problems.push_back(error);
            continue;
        }
        // The flag tells whether the record lists the channel; it is false for the default channel
        // when that was added here without being recorded.
        files[*file] = ProductFile{"channel \"" + shown(channel) + "\"", record.channels.contains(channel), channel};
    }
    if (auto releaseFile = productManifestFile(site, kDefaultChannel, error)) {
        // Channel folders are siblings: for a default manifest at "a/b/f.json", the folder
        // searched is "a", and the candidates are "a/NAME/f.json".
        const path channelsFolder = releaseFile->parent_path().parent_path();
        const std::string fileName = releaseFile->components.back();
        std::error_code ec;
        auto listing = fs.open_directory(channelsFolder, ec);
        std::string name;
        while (listing && !ec && listing->advance(ec, name)) {
            // A channel's folder is named by a SHA-1 (see ferry::getManifestUrlForChannel).
            if (!ferry::isContentId(name)) continue;
            const path candidate = channelsFolder / name / fileName;
            // try_emplace leaves entries from the first pass alone, so a recorded channel keeps
            // its name and is not relabelled as unrecorded.
            if (regularFileSize(fs, candidate)) files.try_emplace(candidate, ProductFile{"an unrecorded channel", false});
        }
    }
    return files;
}

// Calls `work` once for each index below `count` unless one fails, and blocks until the workers
// are done. `work` runs on several threads at once; `tick` runs on the calling thread. A count of
// zero starts no thread, ticks once and succeeds.
bool runParallel(std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& work,
                 const std::function<void()>& tick) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;
    auto worker = [&] {
        // After a failure the other workers finish the item they have but take no new one.
        while (!failed.load()) {
            // fetch_add hands each index to exactly one worker, and long items do not hold up the
            // others as fixed shares would.
            const std::size_t index = next.fetch_add(1);
            if (index >= count) break;
            if (!work(index)) failed.store(true);
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
    };
    // Eight threads for three items become three, as the rest would find nothing to do.
    const std::size_t workers = std::min<std::size_t>(threadCount(threads), count);
    std::vector<std::thread> pool;
    pool.reserve(workers);
    {
        // Set before any thread starts. A quick worker would otherwise subtract from zero, and the
        // unsigned count would wrap.
        std::lock_guard<std::mutex> lock(mutex);
        running = workers;
    }
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            // Fewer threads than asked for still do all the work; none at all is a failure.
            std::lock_guard<std::mutex> lock(mutex);
            // Workers that were never started will not count themselves down. If the sixth of
            // eight fails, i is 5 and three are taken off; without this the wait below would not
            // end.
            running -= workers - i;
            break;
        }
    }
    if (pool.empty() && count > 0) return false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            // Wakes when a worker finishes or after 100 ms, whichever comes first, so `tick` is
            // called regularly even during one long item.
            finished.wait_for(lock, std::chrono::milliseconds(100));
            if (tick && running > 0) {
                // Released during `tick`, so a slow progress display does not hold back workers
                // that want to sign off.
                lock.unlock();
                tick();
                lock.lock();
            }
        }
    }
    // `running` reaches zero while the last worker still holds the mutex. The join makes sure no
    // thread uses these locals after the function returns.
    for (auto& t : pool) t.join();
    // A last call after the join, so the caller sees the final counts, after a failure as well.
    if (tick) tick();
    return !failed.load();
}

}  // namespace detail

// Arguments win over the record, and the record fills in what was left empty. An argument that
// contradicts a filled record is still refused by readRecordFor at the end, so a site cannot be
// moved to another URL by mistake. With neither, the manifest path keeps the value a new Site
// starts with.
std::optional<Site> openSite(const base_filesystem& fs, const path& folder, const std::string& baseUrl,
                             const std::string& productManifestPath, std::string& error) {
    std::optional<detail::SiteRecord> record = detail::readSiteRecord(fs, folder, error);
    if (!record) return std::nullopt;
    Site site;
    site.folder = folder;
    site.baseUrl = baseUrl.empty() ? record->baseUrl : baseUrl;
    if (!productManifestPath.empty())
        site.productManifestPath = productManifestPath;
    else if (!record->productManifestPath.empty())
        site.productManifestPath = record->productManifestPath;
    if (site.baseUrl.empty()) {
        error = "the site " + shown(folder.toUnixyPath()) + " is new: give the base URL it is served at";
        return std::nullopt;
    }
    if (!detail::readRecordFor(fs, site, error)) return std::nullopt;
    return site;
}

// The lock belongs to the open descriptor, which the returned object owns. The file itself stays
// behind after release; its presence says nothing about whether the site is in use.
std::optional<SiteLock> SiteLock::acquire(const path& folder, std::string& error) {
    const std::string where = shown(folder.toUnixyPath());
    std::error_code ec;
    velmora::filesystem::posix_filesystem fs;
    if (!fs.recursive_mkdir(folder, ec)) {
        error = "cannot create the site's folder " + where + ": " + ec.message();
        return std::nullopt;
    }
    const std::string file = (folder / kLockFileName).toUnixyPath();
    const int fd = velmora::filesystem::retry_interrupted(
        [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); });
    if (fd < 0) {
        error = "cannot open the site's lock file " + shown(file) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // LOCK_NB makes a second publisher fail at once with a message instead of waiting without a
    // sign.
    const int rc = velmora::filesystem::retry_interrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (rc < 0) {
        // Saved first, since the pread and close below can change errno.
        const int err = errno;
        char holder[32] = {};
        const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        std::string pid = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : std::string();
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        if (err != EWOULDBLOCK) {
            error = "cannot lock the site " + where + ": " + std::strerror(err);
        } else {
            // The pid is shown only if the file held nothing but digits; the holder may have the
            // lock and not yet have written its pid.
            error = "the site " + where + " is being written by another tesselon-publish (" +
                    (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ? std::string("pid unknown")
                                                                                                : "pid " + pid) +
                    "); try again once it has finished";
        }
        return std::nullopt;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first because a shorter pid would leave the tail of a longer one: "99" and a newline
    // over "12345" and a newline leaves a stray "45" line.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the message of a second publisher lacks the pid.
    }
    return SiteLock(fd);
}

// The source gives up the descriptor, so its destructor does not close it and release the lock
// under the new owner.
SiteLock::SiteLock(SiteLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SiteLock::~SiteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

// Gives warnings and refuses nothing. "1.0-rc1" passes; "Beta" and "-x" are warned about, the
// second because a name should begin with a letter or digit. An empty name is warned about too.
std::vector<std::string> nameWarnings(const std::string& what, const std::string& name) {
    bool usual = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'));
    for (char c : name)
        usual = usual && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    if (usual) return {};
    return {"the " + what + " name \"" + shown(name) +
            "\" is not of the usual form (lower-case letters, digits, '.', '_', '-')"};
}

std::vector<std::string> siteWarnings(const Site& site) {
    // rfind from position 0 can match only at the start, so this is a prefix test.
    if (site.baseUrl.rfind("http://", 0) == 0)
        return {"the base URL " + shown(site.baseUrl) +
                " is plain http://: clients verify every download by SHA-1, but the product manifests "
                "travel unprotected"};
    return {};
}

// Does no checking of its own; productManifestFile checks the channel name and the site before
// calling it.
std::string productManifestUrl(const Site& site, const std::string& channel) {
    const std::string releaseUrl = site.baseUrl + site.productManifestPath;
    if (channel == kDefaultChannel) return releaseUrl;
    return ferry::getManifestUrlForChannel(detail::kChannelComponentWord, releaseUrl, channel);
}

// The file is found by way of the URL, so what is written on disk is what a client asks for at
// that channel's address. The channel and the site are checked first, because building the URL and
// taking it apart both rely on them.
std::optional<path> productManifestFile(const Site& site, const std::string& channel, std::string& error) {
    if (std::string problem = detail::nameProblem(channel); !problem.empty()) {
        error = "the channel name \"" + shown(channel) + "\" " + problem;
        return std::nullopt;
    }
    if (std::string problem = detail::siteProblem(site); !problem.empty()) {
        error = problem;
        return std::nullopt;
    }
    const std::string url = productManifestUrl(site, channel);
    std::optional<std::string> relative = detail::relativeNameForUrl(site, url);
    // The URL was made from the channel's name, so it is tested again even though the site itself
    // has passed.
    if (!relative) {
        error = "the product manifest of channel \"" + shown(channel) + "\" would be served at " + shown(url) +
                ", outside the site";
        return std::nullopt;
    }
    return detail::siteFile(site, *relative);
}

}  // namespace publish
