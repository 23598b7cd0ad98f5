// publishRelease: folder -> contents, release manifest and site record.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "LzmaEncoding.h"
#include "SiteFiles.h"
#include "ferry/Release.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/savefile.h"
#include "publish/Publish.h"
#include "reflection/Json.h"
#include "utils/SHA1.h"

namespace publish {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;

namespace {

using namespace detail;

struct Entry {
    std::string key;  // relative path, "/"-separated
    path full;
    ferry::SourceType type = ferry::SourceType::File;
    bool executable = false;
    std::uint64_t size = 0;
    std::string target;  // of a link
    std::string sha1;    // of a file
};

std::string quoted(const std::string& key) { return "\"" + shown(key) + "\""; }

// Every entry below `folder`, in the order of the walk. The folder itself may be a link to a
// folder; nothing below it is followed.
bool walkFolder(const base_filesystem& fs, const path& folder, std::vector<Entry>& entries, std::string& error) {
    std::error_code ec;
    const auto status = fs.status(folder, ec);
    if (ec || status.type != file_type::directory) {
        error = shown(folder.toUnixyPath()) + " is not a folder" + (ec ? " (" + ec.message() + ")" : std::string());
        return false;
    }
    const std::size_t depth = folder.components.size();
    for (velmora::filesystem::recursive_directory_iterator it(fs, folder, ec), end; it != end; ++it) {
        Entry entry;
        entry.full = it->path;
        for (std::size_t i = depth; i < it->path.components.size(); ++i) {
            if (!entry.key.empty()) entry.key += '/';
            entry.key += it->path.components[i];
        }
        if (!isValidUtf8(entry.key)) {
            error = "the name " + quoted(entry.key) + " is not UTF-8 text, which a manifest cannot hold";
            return false;
        }
        switch (it->status.type) {
        case file_type::regular:
            entry.type = ferry::SourceType::File;
            entry.executable = it->status.permissions == 1;
            entry.size = fs.file_size(it->path, ec);
            if (ec) {
                error = "cannot read the size of " + quoted(entry.key) + ": " + ec.message();
                return false;
            }
            break;
        case file_type::directory:
            entry.type = ferry::SourceType::Directory;
            break;
        case file_type::symlink: {
            entry.type = ferry::SourceType::Link;
            const path target = fs.read_symlink(it->path, ec);
            if (ec) {
                error = "cannot read the link " + quoted(entry.key) + ": " + ec.message();
                return false;
            }
            entry.target = target.toUnixyPath();
            if (!isValidUtf8(entry.target)) {
                error = "the link " + quoted(entry.key) + " has a target that is not UTF-8 text";
                return false;
            }
            if (!target.root.empty()) {
                error = "the link " + quoted(entry.key) + " has the absolute target " + quoted(entry.target) +
                        ", which the client refuses: make it relative";
                return false;
            }
            // Resolved lexically from the link's own folder.
            std::size_t level = it->path.components.size() - 1 - depth;
            for (const std::string& name : target.components) {
                if (name != "..") {
                    ++level;
                } else if (level-- == 0) {
                    error = "the link " + quoted(entry.key) + " points to " + quoted(entry.target) +
                            ", outside the folder, which the client refuses";
                    return false;
                }
            }
            break;
        }
        default:
            error = quoted(entry.key) + " is neither a file, a folder nor a symbolic link";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    if (ec) {
        error = "cannot list " + shown(folder.toUnixyPath()) + ": " + ec.message();
        return false;
    }
    return true;
}

// Reads the file of `entry` piece by piece through SHA-1, handing each piece to `consume`
// (which may stop the read by returning false, with its own error). The SHA-1 text and the
// bytes read, or nullopt with `error` set.
struct StreamedFile {
    std::string sha1;
    std::uint64_t size = 0;
};
std::optional<StreamedFile> streamFile(const base_filesystem& fs, const Entry& entry,
                                       const std::function<bool(std::string_view)>& consume, std::string& error) {
    SHA1 hash;
    StreamedFile streamed;
    std::error_code ec;
    const bool whole = readInPieces(
        fs, entry.full,
        [&](std::string_view piece) {
            hash.update(piece.data(), piece.size());
            streamed.size += piece.size();
            return consume(piece);
        },
        ec);
    if (!whole) {
        if (ec) error = "cannot read " + quoted(entry.key) + ": " + ec.message();
        return std::nullopt;
    }
    streamed.sha1 = hash.final();
    return streamed;
}

// Hashes a file, checking that it still has the size the walk saw.
bool hashFile(const base_filesystem& fs, Entry& entry, std::atomic<std::uint64_t>& done, std::string& error) {
    const std::optional<StreamedFile> streamed = streamFile(
        fs, entry,
        [&done](std::string_view piece) {
            done += piece.size();
            return true;
        },
        error);
    if (!streamed) return false;
    if (streamed->size != entry.size) {
        error = quoted(entry.key) + " changed while it was being published";
        return false;
    }
    entry.sha1 = streamed->sha1;
    return true;
}

// Copies a content into the site (whose folder exists), checking on the way that it is still the content hashed.
bool storeRaw(const base_filesystem& fs, const Entry& entry, const path& target, std::string& error) {
    velmora::filesystem::savefile file(fs, target, true);
    if (file.state != velmora::filesystem::savefile::opened) {
        error = "cannot write " + shown(target.toUnixyPath()) + ": " + file.error.message();
        return false;
    }
    const std::optional<StreamedFile> streamed = streamFile(
        fs, entry,
        [&](std::string_view piece) {
            if (file.write(piece.data(), piece.size())) return true;
            error = "cannot write " + shown(target.toUnixyPath()) + ": " + file.error.message();
            return false;
        },
        error);
    bool ok = streamed.has_value();
    if (ok && (streamed->size != entry.size || streamed->sha1 != entry.sha1)) {
        error = quoted(entry.key) + " changed while it was being published";
        ok = false;
    }
    if (!ok) {
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        error = "cannot write " + shown(target.toUnixyPath()) + ": " + file.error.message();
        return false;
    }
    return true;
}

std::optional<LzmaCopy> existingLzmaCopy(const base_filesystem& fs, const path& file) {
    if (!regularFileSize(fs, file)) return std::nullopt;
    LzmaCopy copy;
    SHA1 hash;
    std::error_code ec;
    const bool whole = readInPieces(
        fs, file,
        [&](std::string_view piece) {
            hash.update(piece.data(), piece.size());
            copy.size += piece.size();
            return true;
        },
        ec);
    if (!whole) return std::nullopt;
    copy.sha1 = hash.final();
    return copy;
}

ferry::ReleaseManifest buildManifest(const Site& site, const std::vector<Entry>& entries,
                                     const std::map<std::string, LzmaCopy>& lzmaCopies) {
    ferry::ReleaseManifest manifest;
    for (const Entry& entry : entries) {
        ferry::SourceEntry& source = manifest.files[entry.key];
        source.type = entry.type;
        if (entry.type == ferry::SourceType::Link) source.target = entry.target;
        if (entry.type != ferry::SourceType::File) continue;
        source.executable = entry.executable;
        source.downloads["raw"] = ferry::Downloadable{entry.sha1, entry.size, site.baseUrl + objectName(entry.sha1)};
        if (auto copy = lzmaCopies.find(entry.sha1); copy != lzmaCopies.end())
            source.downloads["lzma"] =
                ferry::Downloadable{copy->second.sha1, copy->second.size, site.baseUrl + lzmaObjectName(entry.sha1)};
    }
    return manifest;
}

// Checks that the release the client's release model builds from a manifest it has read is
// exactly the folder.
bool clientModelAccepts(const ferry::ReleaseManifest& read, const std::vector<Entry>& entries, const path& folder,
                        std::string& error) {
    const ferry::release built = ferry::release::fromFerryManifest(read);
    if (!built.valid) {
        error = "the client's release model refuses the release of " + shown(folder.toUnixyPath()) +
                " (the log names the entry: \"Unsafe path in manifest\" or \"Unsafe link in manifest\")";
        return false;
    }
    std::size_t files = 0, links = 0, directories = 1;
    for (const Entry& entry : entries) {
        const path p = path::fromUnixyPath(entry.key);
        bool same = true;
        switch (entry.type) {
        case ferry::SourceType::File: {
            ++files;
            auto found = built.files.find(p);
            same = found != built.files.end() && found->second.sha1 == entry.sha1 &&
                   found->second.size == entry.size &&
                   (found->second.permissions == ferry::permissions::executable) == entry.executable;
            break;
        }
        case ferry::SourceType::Link: {
            ++links;
            auto found = built.links.find(p);
            same = found != built.links.end() && found->second == path::fromUnixyPath(entry.target);
            break;
        }
        default:
            ++directories;
            same = built.directories.contains(p);
            break;
        }
        if (!same) {
            error = "the client would read " + quoted(entry.key) + " as something else than it is in " +
                    shown(folder.toUnixyPath());
            return false;
        }
    }
    if (built.files.size() != files || built.links.size() != links || built.directories.size() != directories) {
        error = "the client would read the release of " + shown(folder.toUnixyPath()) + " with other entries than it has";
        return false;
    }
    return true;
}

// Reads the manifest text back with the client's reader and release model, and checks that
// the release the client builds is exactly the folder. `readBefore` is the manifest the
// client's reader made of `readBeforeText`, when that is at hand: the same bytes are not
// read again.
bool clientAccepts(const std::string& text, const std::vector<Entry>& entries, const path& folder,
                   std::string& error, const std::string* readBeforeText = nullptr,
                   const ferry::ReleaseManifest* readBefore = nullptr) {
    if (readBefore && readBeforeText && *readBeforeText == text)
        return clientModelAccepts(*readBefore, entries, folder, error);
    std::optional<ferry::ReleaseManifest> read = ferry::readReleaseManifest(text);
    if (!read) {
        error = "the client cannot read the release manifest built for " + shown(folder.toUnixyPath()) + " (" +
                readerErrors<ferry::ReleaseManifest>(text) + ")";
        return false;
    }
    return clientModelAccepts(*read, entries, folder, error);
}

// One distinct content to store.
struct Content {
    const Entry* entry = nullptr;  // the first file holding it
    bool storeRaw = false;
    bool encode = false;            // make or find an LZMA copy
    std::optional<LzmaCopy> existing;  // the LZMA copy an earlier run stored
    LzmaOutcome outcome = LzmaOutcome::notSmaller;
    LzmaCopy copy;
    bool rawWritten = false;        // by this run
    bool lzmaWritten = false;
};

// Whether two manifests hold the same release: the same entries with the same type, mode,
// link target and raw content, whatever their downloads' URLs and LZMA copies.
bool sameContent(const ferry::ReleaseManifest& a, const ferry::ReleaseManifest& b) {
    auto raw = [](const ferry::SourceEntry& source) -> std::optional<std::pair<std::string, std::uint64_t>> {
        auto found = source.downloads.find("raw");
        if (found == source.downloads.end()) return std::nullopt;
        return std::make_pair(found->second.sha1, found->second.size);
    };
    return std::equal(a.files.begin(), a.files.end(), b.files.begin(), b.files.end(),
                      [&raw](const auto& x, const auto& y) {
                          return x.first == y.first && x.second.type == y.second.type &&
                                 x.second.executable == y.second.executable && x.second.target == y.second.target &&
                                 raw(x.second) == raw(y.second);
                      });
}

// Memory the running encoders may take together: with one encoder per core, a machine of
// many cores would otherwise need a match finder per core for the largest contents at once.
constexpr std::uint64_t kEncoderMemoryBudget = std::uint64_t{768} << 20;

// Hands out the contents to store, largest first, within the encoders' memory budget: a
// thread takes the largest content not yet taken whose encoder fits in what is left, so that
// while the largest ones wait for memory the smaller ones keep every core busy. A content
// whose encoder needs more than the whole budget starts once nothing else runs.
class StoreScheduler {
public:
    StoreScheduler(std::vector<Content*> work, std::uint64_t budget)
        : work_(std::move(work)), taken_(work_.size(), false), budget_(budget) {}

    // The index of the next content to store, with its memory reserved.
    std::size_t take() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            for (std::size_t i = first_; i < work_.size(); ++i) {
                if (taken_[i]) continue;
                const std::uint64_t need = memory(i);
                if (used_ == 0 || used_ + need <= budget_) {
                    taken_[i] = true;
                    used_ += need;
                    while (first_ < work_.size() && taken_[first_]) ++first_;
                    return i;
                }
            }
            freed_.wait(lock);
        }
    }
    void done(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= memory(i);
        freed_.notify_all();
    }
    Content& operator[](std::size_t i) { return *work_[i]; }

private:
    std::uint64_t memory(std::size_t i) const { return work_[i]->encode ? encoderMemory(work_[i]->entry->size) : 0; }

    std::vector<Content*> work_;  // largest first
    std::vector<bool> taken_;
    std::size_t first_ = 0;       // every content before it is taken
    std::uint64_t budget_;
    std::uint64_t used_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

// Counts what the threads of one parallel stage have done, and keeps the first error among them.
struct StageTally {
    std::atomic<std::uint64_t> bytesDone{0};
    std::atomic<std::uint64_t> filesDone{0};
    std::mutex errorMutex;
    std::string firstError;

    void keepError(const std::string& message) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (firstError.empty()) firstError = message;
    }
    // The progress tick of the stage `stage`, for runParallel.
    std::function<void()> ticker(const ProgressCallback& progress, const char* stage, std::uint64_t filesTotal,
                                 std::uint64_t bytesTotal) {
        return [this, &progress, stage, filesTotal, bytesTotal] {
            if (progress) progress(Progress{stage, filesDone.load(), filesTotal, bytesDone.load(), bytesTotal});
        };
    }
};

// What the stages of one publication share.
struct Publication {
    Publication(const base_filesystem& filesystem, const Site& target, const path& source,
                const ReleaseOptions& asked, SiteRecord recorded)
        : fs(filesystem), site(target), folder(source), options(asked), record(std::move(recorded)) {}

    const base_filesystem& fs;
    const Site& site;
    const path& folder;
    const ReleaseOptions& options;
    SiteRecord record;
    const RecordedRelease* earlier = nullptr;  // in `record`: this version, published before
    std::vector<Entry> entries;                // the folder, in the order of the walk
    std::vector<Entry*> files;                 // its files, largest first
    std::uint64_t totalBytes = 0;              // of `files`
    // The manifest recorded for `earlier` and what the client's reader made of it, when it reads.
    std::string earlierText;
    std::optional<ferry::ReleaseManifest> earlierManifest;
    std::map<std::string, Content> contents;  // by SHA-1
    std::vector<Content*> work;               // the contents the site lacks, largest first
    std::uint64_t workBytes = 0;              // of `work`
    PublishedRelease result;
};

// The names the release is published under: false (error set) when one cannot stand in a site.
bool checkNames(const ReleaseOptions& options, std::string& error) {
    if (std::string problem = nameProblem(options.component); !problem.empty()) {
        error = "the component name \"" + shown(options.component) + "\" " + problem;
        return false;
    }
    if (std::string problem = nameProblem(options.version); !problem.empty()) {
        error = "the version name \"" + shown(options.version) + "\" " + problem;
        return false;
    }
    if (!options.released.empty() && !nameProblem(options.released).empty()) {
        error = "the release date \"" + shown(options.released) + "\" " + nameProblem(options.released);
        return false;
    }
    return true;
}

// The release the record holds under this component and version, if any.
const RecordedRelease* recordedRelease(const SiteRecord& record, const ReleaseOptions& options) {
    if (auto c = record.releases.find(options.component); c != record.releases.end())
        if (auto v = c->second.find(options.version); v != c->second.end()) return &v->second;
    return nullptr;
}

// A site inside the folder would publish itself; a folder inside the site would be served as it is.
bool checkApart(const base_filesystem& fs, const Site& site, const path& folder, std::string& error) {
    std::error_code ec;
    if (fs.is_in_subtree(folder, site.folder, ec) || fs.is_in_subtree(site.folder, folder, ec)) {
        error = "the folder " + shown(folder.toUnixyPath()) + " and the site " + shown(site.folder.toUnixyPath()) +
                " lie inside one another";
        return false;
    }
    return true;
}

// Reads the manifest recorded under this version as the client reads it; nothing when it cannot.
void readEarlierManifest(Publication& p) {
    if (!p.earlier) return;
    std::string ignored;
    std::optional<std::string> text =
        readFileText(p.fs, siteFile(p.site, manifestName(p.earlier->manifest.sha1)), ignored);
    if (text) p.earlierManifest = ferry::readReleaseManifest(*text);
    if (p.earlierManifest) p.earlierText = std::move(*text);
}

// What the site holds of the content of `file`, just hashed: its raw object and the LZMA copy
// an earlier run made. Once a content, by the first of its files to get here.
void lookUpContent(Publication& p, std::mutex& contentsMutex, const Entry& file) {
    Content* content = nullptr;
    {
        std::lock_guard<std::mutex> lock(contentsMutex);
        auto [it, added] = p.contents.try_emplace(file.sha1);
        if (!added) return;  // another of its files is looked up already
        content = &it->second;
    }
    content->encode = p.options.lzma && !p.record.incompressible.contains(file.sha1);
    const auto rawSize = regularFileSize(p.fs, siteFile(p.site, objectName(file.sha1)));
    content->storeRaw = !rawSize || *rawSize != file.size;
    if (content->encode) content->existing = existingLzmaCopy(p.fs, siteFile(p.site, lzmaObjectName(file.sha1)));
}

// 1. The folder as it is: every entry, every file hashed. The hashing threads read what the
// site holds meanwhile, read-only: the manifest recorded under this version (the first job,
// while the largest files are hashed) and, as soon as the first file of a content is hashed,
// the content's raw object and the LZMA copy an earlier run made.
bool hashFolder(Publication& p, std::string& error) {
    if (!walkFolder(p.fs, p.folder, p.entries, error)) return false;
    for (Entry& entry : p.entries) {
        if (entry.type != ferry::SourceType::File) continue;
        p.files.push_back(&entry);
        p.totalBytes += entry.size;
    }
    std::sort(p.files.begin(), p.files.end(), [](const Entry* a, const Entry* b) { return a->size > b->size; });

    StageTally tally;
    std::mutex contentsMutex;
    const bool hashed = runParallel(
        p.files.size() + 1, p.options.threads,
        [&](std::size_t job) {
            if (job == 0) {
                readEarlierManifest(p);
                return true;
            }
            Entry& file = *p.files[job - 1];
            std::string message;
            if (!hashFile(p.fs, file, tally.bytesDone, message)) {
                tally.keepError(message);
                return false;
            }
            lookUpContent(p, contentsMutex, file);
            ++tally.filesDone;
            return true;
        },
        tally.ticker(p.options.progress, "hashing", p.files.size(), p.totalBytes));
    if (!hashed) {
        error = tally.firstError.empty() ? "cannot start threads to hash with" : tally.firstError;
        return false;
    }
    // A content stands for the first of its files in the order above, whichever was hashed first.
    for (auto file = p.files.rbegin(); file != p.files.rend(); ++file) p.contents.at((*file)->sha1).entry = *file;
    return true;
}

// 2. A version names one content for good.
bool keepsItsContent(const Publication& p, const ferry::ReleaseManifest& rawOnly, std::string& error) {
    if (p.earlierManifest && !sameContent(*p.earlierManifest, rawOnly)) {
        error = "version \"" + shown(p.options.version) + "\" of " + p.options.component +
                " is already published with other content: publish this folder as a new version";
        return false;
    }
    return true;
}

// 3. The contents the site lacks (a raw object, or an LZMA copy not tried yet), biggest first
// so that the longest encodings start at once.
void chooseWork(Publication& p) {
    std::vector<Content*> distinct;
    for (auto& [sha1, content] : p.contents) distinct.push_back(&content);
    std::sort(distinct.begin(), distinct.end(),
              [](const Content* a, const Content* b) { return a->entry->size > b->entry->size; });
    for (Content* content : distinct) {
        if (content->storeRaw || (content->encode && !content->existing)) {
            p.work.push_back(content);
            p.workBytes += content->entry->size;
        }
    }
}

// The counts of the folder, and a warning for an empty one and for each name with a control character.
void countEntries(Publication& p) {
    PublishedRelease& result = p.result;
    result.component = p.options.component;
    result.version = p.options.version;
    result.dryRun = p.options.dryRun;
    result.contents = p.contents.size();
    if (p.files.empty()) result.warnings.push_back("the folder " + shown(p.folder.toUnixyPath()) + " holds no file");
    for (const Entry& e : p.entries) {
        if (e.type == ferry::SourceType::File) {
            ++result.files;
            result.bytes += e.size;
        } else if (e.type == ferry::SourceType::Link) {
            ++result.links;
        } else {
            ++result.directories;
        }
        if (!nameProblem(e.key).empty())
            result.warnings.push_back("the name " + quoted(e.key) + " holds a control character");
    }
}

// The "released" of the record: an earlier publish of this version keeps its own.
std::string releaseDate(const Publication& p) {
    return p.earlier ? p.earlier->released : (p.options.released.empty() ? currentUtcTime() : p.options.released);
}

// A version published before must get the very manifest it has.
bool matchesEarlier(const Publication& p, const std::string& manifestSha1, std::string& error) {
    if (p.earlier && p.earlier->manifest.sha1 != manifestSha1) {
        error = "version \"" + shown(p.options.version) + "\" of " + shown(p.options.component) +
                " is already published as " + shown(p.earlier->manifest.url) +
                ", which differs: publish this folder as a new version";
        return false;
    }
    return true;
}

// What a real run would store, found without writing: LZMA copies are not made, so the
// manifest is known only when every copy is known already.
std::optional<PublishedRelease> planDryRun(Publication& p, std::string& error) {
    PublishedRelease& result = p.result;
    bool manifestKnown = true;
    std::map<std::string, LzmaCopy> known;
    for (auto& [sha1, content] : p.contents) {
        if (content.storeRaw) {
            ++result.contentsStored;
            result.bytesStored += content.entry->size;
            result.written.push_back(objectName(sha1));
        }
        if (!content.encode) continue;
        if (content.existing) {
            known[sha1] = *content.existing;
        } else {
            ++result.contentsToEncode;
            manifestKnown = false;
        }
    }
    result.released = releaseDate(p);
    if (manifestKnown) {
        const std::string text = documentText(reflection::json::serialize(buildManifest(p.site, p.entries, known)));
        const std::string sha1 = SHA1::from_string(text);
        result.manifest = ferry::Downloadable{sha1, text.size(), p.site.baseUrl + manifestName(sha1)};
        if (!matchesEarlier(p, sha1, error)) return std::nullopt;
        if (!regularFileSize(p.fs, siteFile(p.site, manifestName(sha1)))) result.written.push_back(manifestName(sha1));
    } else {
        result.written.push_back(std::string(kManifestsFolder) + "/<its SHA-1>.json");
    }
    if (!p.earlier) result.written.push_back(kSiteRecordName);
    result.unchanged = p.earlier && manifestKnown && result.contentsStored == 0;
    return std::move(result);
}

// Stores one content the site lacks: its raw object, then its LZMA copy, from the raw object.
bool storeContent(const Publication& p, Content& content, StageTally& tally) {
    const std::string& sha1 = content.entry->sha1;
    const path rawFile = siteFile(p.site, objectName(sha1));
    std::string message;
    if (content.storeRaw) {
        if (!storeRaw(p.fs, *content.entry, rawFile, message)) {
            tally.keepError(message);
            return false;
        }
        content.rawWritten = true;
        // A content that is encoded as well counts by its encoding, the long part.
        if (!content.encode) tally.bytesDone += content.entry->size;
    }
    if (content.encode) {
        const path lzmaFile = siteFile(p.site, lzmaObjectName(sha1));
        if (content.existing) {
            tally.bytesDone += content.entry->size;
        } else {
            content.outcome = encodeLzmaCopy(p.fs, rawFile, content.entry->size, sha1, lzmaFile, content.copy, message,
                                             [&](std::uint64_t n) { tally.bytesDone += n; });
            if (content.outcome == LzmaOutcome::failed) {
                tally.keepError(message);
                return false;
            }
            content.lzmaWritten = content.outcome == LzmaOutcome::stored;
        }
    }
    ++tally.filesDone;
    return true;
}

// 4. What the site lacks, in the order chosen, within the encoders' memory budget.
bool storeContents(Publication& p, std::string& error) {
    if (!p.work.empty()) {
        std::error_code ec;
        const path objects = p.site.folder / kObjectsFolder;
        if (!p.fs.recursive_mkdir(objects, ec)) {
            error = "cannot create the folder " + shown(objects.toUnixyPath()) + ": " + ec.message();
            return false;
        }
    }
    StageTally tally;
    StoreScheduler scheduler(p.work, kEncoderMemoryBudget);
    const bool stored = runParallel(
        p.work.size(), p.options.threads,
        [&](std::size_t) {
            const std::size_t taken = scheduler.take();
            struct Release {
                StoreScheduler& scheduler;
                std::size_t index;
                ~Release() { scheduler.done(index); }
            } release{scheduler, taken};
            return storeContent(p, scheduler[taken], tally);
        },
        tally.ticker(p.options.progress, "storing", p.work.size(), p.workBytes));
    if (!stored) {
        error = tally.firstError.empty() ? "cannot start threads to store with" : tally.firstError;
        return false;
    }
    return true;
}

// Counts what this run stored, and gives the LZMA copies the manifest offers: those made now
// and those made by earlier runs. A content that did not shrink enough is recorded as such.
std::map<std::string, LzmaCopy> countStored(Publication& p) {
    PublishedRelease& result = p.result;
    std::map<std::string, LzmaCopy> lzmaCopies;
    for (auto& [sha1, content] : p.contents) {
        if (content.existing) {
            content.copy = *content.existing;
            content.outcome = LzmaOutcome::stored;
        }
        if (content.rawWritten) {
            ++result.contentsStored;
            result.bytesStored += content.entry->size;
            result.written.push_back(objectName(sha1));
        }
        if (content.lzmaWritten) {
            ++result.lzmaCopiesStored;
            result.lzmaBytesStored += content.copy.size;
            result.written.push_back(lzmaObjectName(sha1));
        }
        if (!content.encode) continue;
        if (content.outcome == LzmaOutcome::stored)
            lzmaCopies[sha1] = content.copy;
        else
            p.record.incompressible.insert(sha1);
    }
    return lzmaCopies;
}

// 5. The release manifest, read back once more as the client will read it, then written. What
// names it, or nullopt (error set); `written`: whether this run wrote the file.
std::optional<ferry::Downloadable> writeReleaseManifest(Publication& p,
                                                        const std::map<std::string, LzmaCopy>& lzmaCopies,
                                                        bool& written, std::string& error) {
    const std::string text = documentText(reflection::json::serialize(buildManifest(p.site, p.entries, lzmaCopies)));
    if (!clientAccepts(text, p.entries, p.folder, error, &p.earlierText,
                       p.earlierManifest ? &*p.earlierManifest : nullptr))
        return std::nullopt;
    const std::string manifestSha1 = SHA1::from_string(text);
    if (!matchesEarlier(p, manifestSha1, error)) return std::nullopt;
    if (!writeFileAtomically(p.fs, siteFile(p.site, manifestName(manifestSha1)), text, error, &written))
        return std::nullopt;
    if (written) p.result.written.push_back(manifestName(manifestSha1));
    return ferry::Downloadable{manifestSha1, text.size(), p.site.baseUrl + manifestName(manifestSha1)};
}

// 6. The record, last: the release under its component and version.
bool recordRelease(Publication& p, const ferry::Downloadable& manifest, std::string& error) {
    RecordedRelease entry;
    entry.manifest = manifest;
    entry.released = releaseDate(p);
    entry.offered = p.earlier && p.earlier->offered;
    p.record.releases[p.options.component][p.options.version] = entry;
    bool recordWritten = false;
    if (!writeFileAtomically(p.fs, p.site.folder / kSiteRecordName, documentText(reflection::json::serialize(p.record)),
                             error, &recordWritten))
        return false;
    if (recordWritten) p.result.written.push_back(kSiteRecordName);
    p.result.released = entry.released;
    p.result.manifest = entry.manifest;
    return true;
}

}  // namespace

std::optional<PublishedRelease> publishRelease(const base_filesystem& fs, const Site& site, const path& folder,
                                               const ReleaseOptions& options, std::string& error) {
    if (!checkNames(options, error)) return std::nullopt;
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return std::nullopt;
    Publication p(fs, site, folder, options, std::move(*record));
    p.earlier = recordedRelease(p.record, options);
    if (!checkApart(fs, site, folder, error)) return std::nullopt;

    if (!hashFolder(p, error)) return std::nullopt;
    const ferry::ReleaseManifest rawOnly = buildManifest(site, p.entries, {});
    if (!keepsItsContent(p, rawOnly, error)) return std::nullopt;
    chooseWork(p);
    // The release as the client will read it, before anything is written. When the site holds
    // every content and copy already, nothing is written before the manifest, which
    // writeReleaseManifest checks the same way.
    if ((options.dryRun || !p.work.empty()) &&
        !clientAccepts(documentText(reflection::json::serialize(rawOnly)), p.entries, folder, error))
        return std::nullopt;
    countEntries(p);
    if (options.dryRun) return planDryRun(p, error);

    if (!storeContents(p, error)) return std::nullopt;
    const std::map<std::string, LzmaCopy> lzmaCopies = countStored(p);
    bool manifestWritten = false;
    const std::optional<ferry::Downloadable> manifest = writeReleaseManifest(p, lzmaCopies, manifestWritten, error);
    if (!manifest || !recordRelease(p, *manifest, error)) return std::nullopt;
    p.result.unchanged =
        p.earlier && !manifestWritten && p.result.contentsStored == 0 && p.result.lzmaCopiesStored == 0;
    return std::move(p.result);
}

}  // namespace publish
