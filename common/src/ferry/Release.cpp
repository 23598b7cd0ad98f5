#include "ferry/Release.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <limits>
#include <utility>

#include "ferry/Sha1Cacher.h"
#include "filesystem/directory_iterator.h"
#include "filesystem/filesystem.h"
#include "logging/Log.h"
#include "utils/AvailableCores.h"
#include "utils/StringUtils.h"
#include "utils/ThreadPool.h"

namespace ferry {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::fast_path_compare;
using velmora::filesystem::file_type;
using velmora::filesystem::path;

bool isContentId(const std::string& sha1) {
    // Lower case only: a computed SHA-1 is written in lower case, and the download check and
    // the comparison with the installed file compare the texts.
    return sha1.size() == 40 && std::all_of(sha1.begin(), sha1.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

namespace {

// ---------------------------------------------------------------------------------------
// Path safety of a release read from a manifest. The manifest comes from outside and decides
// where files go, so nothing it names may reach outside the install folder.

// A manifest key or link target as it can be shown in a log line: control bytes (a line
// feed, a NUL) are shown as '?', so the text cannot forge or cut a line, and a text longer
// than a line should be is cut after its first 200 bytes.
std::string shown(const std::string& text) {
    constexpr std::size_t shownBytes = 200;
    std::string out = "\"";
    for (unsigned char c : text.substr(0, shownBytes)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out + (text.size() > shownBytes ? "\"..." : "\"");
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool hasDotDot(const path& p) {
    return std::find(p.components.begin(), p.components.end(), "..") != p.components.end();
}

// Bytes of the relative path's text, separators included, as it is passed to the system.
std::size_t textLength(const path& p) {
    std::size_t length = p.components.empty() ? 0 : p.components.size() - 1;
    for (const std::string& name : p.components) length += name.size();
    return length;
}

bool hasOverlongName(const path& p) {
    return std::any_of(p.components.begin(), p.components.end(),
                       [](const std::string& name) { return name.size() > NAME_MAX; });
}

// Whether the key of a manifest entry may be installed. A directory key may name the install
// folder itself ("."); a file or link may not.
bool isSafeKey(const std::string& key, const path& p, SourceType type) {
    const char* problem = nullptr;
    if (key.empty())
        problem = "is empty";
    else if (holdsNul(key))
        problem = "holds a NUL character";
    else if (!p.root.empty())
        problem = "is absolute";
    else if (hasDotDot(p))
        problem = "holds a \"..\" component";
    else if (p.components.empty() && type != SourceType::Directory)
        problem = "names the install folder itself";
    // Paths the system could never create: the folder below them would only fail when the
    // update is applied.
    else if (textLength(p) >= PATH_MAX)
        problem = "is longer than the system allows (PATH_MAX)";
    else if (hasOverlongName(p))
        problem = "has a name longer than the system allows (NAME_MAX)";
    if (!problem) return true;
    LOG(Warning) << "Unsafe path in manifest: " << shown(key) << " " << problem << ", the release is invalid";
    return false;
}

using link_map = std::map<path, path, fast_path_compare>;

// Resolves `target` from the folder of `link` without touching the disk; false when it
// leaves the install folder. With `links` given, links of the release met on the way are
// followed as the system would follow them once installed (so that "l/.." with l a link to
// "." cannot climb out); a chain longer than the system's own limit never resolves at all,
// so it reaches nothing.
bool staysInside(const path& link, const path& target, const link_map* links) {
    std::vector<std::string> at = link.parent_path().components;
    std::deque<std::string> todo(target.components.begin(), target.components.end());
    int followed = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(name));
        if (!links) continue;
        auto next = links->find(path(at.begin(), at.end(), ""));
        if (next == links->end()) continue;
        if (++followed > base_filesystem::max_links_followed) return true;
        if (!next->second.root.empty()) return false;
        at.pop_back();
        todo.insert(todo.begin(), next->second.components.begin(), next->second.components.end());
    }
    return true;
}

// How the whole-release checks show what they name: the entry's key and a link's target text
// as the manifest gave them, or, for a release joined from several, as the paths read.
struct entry_names {
    std::function<std::string(const path&)> key;
    std::function<std::string(const path&)> target;
};

// Links whose target is absolute or leads out of the install folder, entries that lie below a
// link (installing them would write through the link), and links that are also folders make
// the release invalid. `entries` are the entries whose folders are checked for links.
bool checkLinks(const release& r, const entry_names& names, const std::vector<const path*>& entries,
                path* first) {
    bool safe = true;
    auto unsafe = [&](const path& entry) {
        if (safe && first) *first = entry;
        safe = false;
    };
    for (const auto& [link, target] : r.links) {
        const std::string text = names.target(link);
        const char* problem = nullptr;
        if (holdsNul(text))
            problem = "holds a NUL character";
        else if (!target.root.empty())
            problem = "is absolute";
        else if (!staysInside(link, target, nullptr) || !staysInside(link, target, &r.links))
            problem = "leads out of the install folder";
        if (problem) {
            LOG(Warning) << "Unsafe link in manifest: " << shown(names.key(link)) << " has the target " << shown(text)
                         << ", which " << problem << "; the release is invalid";
            unsafe(link);
        }
    }

    // Every ancestor of an entry is in directories, so a link there has something below it.
    const bool anyBelowLink = std::any_of(r.links.begin(), r.links.end(),
                                          [&](const auto& link) { return r.directories.contains(link.first); });
    if (!anyBelowLink) return safe;
    for (const auto& link : r.links) {
        if (!r.directories.contains(link.first)) continue;
        LOG(Warning) << "Conflicting paths in manifest: " << shown(names.key(link.first))
                     << " is a link and also a folder, the release is invalid";
        unsafe(link.first);
    }
    auto reportIfBelowLink = [&](const path& entry) {
        for (path up = entry.parent_path(); !up.components.empty(); up = up.parent_path()) {
            if (r.links.contains(up)) {
                LOG(Warning) << "Unsafe path in manifest: " << shown(names.key(entry)) << " lies below the link "
                             << shown(names.key(up)) << ", the release is invalid";
                unsafe(entry);
                return;
            }
        }
    };
    for (const path* entry : entries) reportIfBelowLink(*entry);
    return safe;
}

// Every directory is stored with its whole component list, so the folders a deep entry
// implies cost the square of its depth. They may cost at most this many components per byte
// of the manifest's keys (plus a floor for small manifests); listing each folder in the
// manifest itself stays far below it.
constexpr std::size_t kImpliedComponentsPerKeyByte = 4;
constexpr std::size_t kImpliedComponentsFloor = 1 << 16;

class DirectoryBudget {
public:
    explicit DirectoryBudget(const ReleaseManifest& manifest) {
        std::size_t keyBytes = 0;
        for (const auto& entry : manifest.files) keyBytes += entry.first.size();
        left = kImpliedComponentsFloor + kImpliedComponentsPerKeyByte * keyBytes;
    }

    // Takes the cost of one more directory; false once the budget is spent.
    bool take(const path& directory) {
        const std::size_t cost = directory.components.size() + 1;
        if (cost > left) return false;
        left -= cost;
        return true;
    }

private:
    std::size_t left = 0;
};

// Inserts p and its ancestors (the root "." is added at the end of the build). An ancestor
// already present has all of its own, so the walk stops there. False when the budget is spent.
bool addDirectoryAndAncestors(release& r, path p, DirectoryBudget& budget) {
    while (!p.components.empty()) {
        if (r.directories.contains(p)) return true;
        if (!budget.take(p)) return false;
        path up = p.parent_path();
        r.directories.insert(std::move(p));
        p = std::move(up);
    }
    return true;
}

bool addAncestors(release& r, const path& p, DirectoryBudget& budget) {
    return addDirectoryAndAncestors(r, p.parent_path(), budget);
}

// A file that is also a folder (because another entry lies below it, or a directory entry
// names it) cannot be installed.
bool checkFilesAreNotFolders(const release& r, const entry_names& names, path* first) {
    bool ok = true;
    for (const auto& entry : r.files) {
        if (!r.directories.contains(entry.first)) continue;
        LOG(Warning) << "Conflicting paths in manifest: " << shown(names.key(entry.first))
                     << " is a file and also a folder, the release is invalid";
        if (ok && first) *first = entry.first;
        ok = false;
    }
    return ok;
}

// A URL a manifest gives; false (after a Warning naming `what` and what follows) when it is
// too long to be one.
bool isAcceptableUrl(const std::string& url, const std::string& what, const char* consequence) {
    if (url.size() <= maxUrlBytes) return true;
    LOG(Warning) << what << " has a URL of " << url.size() << " bytes, longer than the " << maxUrlBytes
                 << " a manifest may give (" << shown(url) << "), " << consequence;
    return false;
}

CompressionType compressionFromKey(const std::string& key) {
    if (util::compareNoCase(key, "Raw")) return CompressionType::Raw;
    if (util::compareNoCase(key, "Lzma")) return CompressionType::Lzma;
    return CompressionType::Unknown;
}

// ---------------------------------------------------------------------------------------
// Folder inspection

using hash_result = std::pair<path, file_entry>;

// The hashing threads: eight, or as many as this process may run on when that is fewer (more
// threads than cores only take turns on them, and the largest file would wait its turn).
// Eight threads, or one per core where the process may use fewer.
std::size_t hashingThreads() { return util::threadsWithinCores(8); }

// The walk comes first (one stat per entry; a file the cache answers by its stamp costs
// nothing more, on the calling thread), then the other files are hashed on the pool, the
// largest first; the pool starts only when a file must be read.
class Inspection {
public:
    Inspection(const base_filesystem& fs, const path& folder, std::error_code& error, Sha1Cacher& cache)
        : fs(fs), folder(folder), error(error), cache(cache) {}

    release run() {
        result.valid = true;
        error.clear();
        // Every stamp of the walk is read after this moment.
        stampedAt = cache.now();
        // The install folder itself is followed when it is a link: it is the folder the
        // user chose, and recording it as a link would have the update replace the link by
        // an empty folder holding only the files that changed.
        if (!examine(path(), folder, true))
            result.valid = false;
        else
            walk();
        if (error) {
            LOG(Error) << "Failed to iterate over the " << folder << " directory: " << error.message();
            result.valid = false;
        }
        // A failed walk gives an invalid release, which nothing reads: its files are not read.
        if (result.valid) hashPending();
        return std::move(result);
    }

private:
    // A file the cache could not answer.
    struct pending_file {
        path relative;
        path full;
        ferry::permissions mode;
        Sha1Cacher::stamp_type stamp;
    };

    void walk() {
        const std::size_t depth = folder.components.size();
        for (velmora::filesystem::recursive_directory_iterator it(fs, folder, error), end; it != end; ++it) {
            if (error) {
                LOG(Error) << "Error while iterating:" << error.message();
                result.valid = false;
                return;
            }
            path relative = it->path;
            relative.erase_first_n(depth);
            if (!examine(relative, it->path, false, &it->status)) {
                result.valid = false;
                return;
            }
        }
    }

    // Hashes what the cache could not answer once the walk has found it all, the largest
    // files first: the largest alone can take as long as all the rest shared by the other
    // threads, so it must not be the last to start.
    void hashPending() {
        if (pending.empty()) return;
        std::stable_sort(pending.begin(), pending.end(),
                         [](const pending_file& a, const pending_file& b) { return a.stamp.size > b.stamp.size; });
        threadpool::Worker<hash_result> pool(
            "sha1_worker", static_cast<int>(std::min<std::size_t>(pending.size(), hashingThreads())));
        Sha1Cacher* hashCache = &cache;
        const std::int64_t since = stampedAt;
        long long rank = 0;
        for (pending_file& file : pending) {
            pool.addWork(
                [hashCache, since, file = std::move(file)]() {
                    std::optional<std::string> hash = hashCache->hashAndStore(file.full, file.relative, file.stamp, since);
                    if (!hash) LOG(Error) << "couldn't get file hash for " << file.full;
                    return hash_result{file.relative, file_entry{hash.value_or(std::string()), file.mode, file.stamp.size}};
                },
                rank++);
        }
        // Tasks already queued always finish; their results go in in submission order.
        for (hash_result& hashed : pool.consumeResults()) result.files.insert(std::move(hashed));
    }

    // `known` is the entry's status when the walk has already read it.
    bool examine(const path& relative, const path& full, bool followLink = false,
                 const velmora::filesystem::file_status* known = nullptr) {
        velmora::filesystem::file_status status =
            known ? *known : followLink ? fs.status(full, error) : fs.symlink_status(full, error);
        if (!error && status.type == file_type::not_found) error = std::make_error_code(std::errc::no_such_file_or_directory);
        if (error) {
            LOG(Error) << "symlink_status failed with path " << full << " error: " << error.message();
            return false;
        }
        switch (status.type) {
        case file_type::regular: {
            const Sha1Cacher::stamp_type stamp = fs.stamp(full, error);
            if (error) {
                LOG(Error) << "file_size failed with path " << full << " error: " << error.message();
                return false;
            }
            const ferry::permissions mode =
                status.permissions == 1 ? permissions::executable : permissions::not_executable;
            // An unchanged file is answered here: one query and one look-up, no thread.
            if (std::optional<std::string> cached = cache.getCachedHash(full, relative, stamp)) {
                result.files.insert_or_assign(relative, file_entry{std::move(*cached), mode, stamp.size});
                return true;
            }
            pending.push_back({relative, full, mode, stamp});
            return true;
        }
        case file_type::directory:
            result.directories.insert(relative);
            return true;
        case file_type::symlink: {
            path target = fs.read_symlink(full, error);
            if (error) {
                LOG(Error) << "read_symlink failed with path " << full << " error: " << error.message();
                return false;
            }
            result.links[relative] = std::move(target);
            return true;
        }
        default:
            LOG(Error) << full << " is something we can't handle yet\n";
            return false;
        }
    }

    const base_filesystem& fs;
    const path& folder;
    std::error_code& error;
    Sha1Cacher& cache;
    std::int64_t stampedAt = 0;
    std::vector<pending_file> pending;
    release result;
};

}  // namespace

// -------------------------------------------------------------------------------------------

release release::fromFerryManifest(const ReleaseManifest& manifest) {
    release r;
    r.valid = true;
    // Every path seen, with its key text in the manifest and whether its entry was accepted;
    // and the target text of every link: for the checks that need the whole release and for
    // their log lines.
    std::map<path, std::pair<const std::string*, bool>, fast_path_compare> seen;
    std::map<path, std::string, fast_path_compare> targetTexts;
    DirectoryBudget budget(manifest);
    // Once spent, the build stops: nothing more is stored for this release.
    bool budgetSpent = false;
    auto overBudget = [&](const std::string& key) {
        LOG(Warning) << "Manifest entry " << shown(key)
                     << " implies more folders than a manifest of this size may, the release is invalid";
        r.valid = false;
        budgetSpent = true;
    };

    for (const auto& [key, entry] : manifest.files) {
        path p = path::fromUnixyPath(key);
        const auto [at, added] = seen.try_emplace(p, &key, false);
        if (!added) {
            LOG(Warning) << "we already have this path... " << p;
            r.valid = false;
            continue;
        }
        if (!isSafeKey(key, p, entry.type)) {
            r.valid = false;
            continue;
        }
        switch (entry.type) {
        case SourceType::Link: {
            if (!entry.target || entry.target->empty()) {
                LOG(Warning) << "symlink " << p << " target is empty...";
                r.valid = false;
                continue;
            }
            if (!addAncestors(r, p, budget)) {
                overBudget(key);
                break;
            }
            r.links[p] = path::fromUnixyPath(*entry.target);
            targetTexts[p] = *entry.target;
            break;
        }
        case SourceType::Directory:
            if (p.components.empty())
                r.directories.insert(p);
            else if (!addDirectoryAndAncestors(r, p, budget))
                overBudget(key);
            break;
        case SourceType::File: {
            auto raw = entry.downloads.find("raw");
            if (raw == entry.downloads.end()) {
                LOG(Warning) << "File " << p << " has no raw download entry.\n";
                r.valid = false;
                continue;
            }
            // The content's SHA-1 becomes its file name in the download folder.
            if (!isContentId(raw->second.sha1)) {
                LOG(Warning) << "File " << shown(key) << " has the raw SHA-1 " << shown(raw->second.sha1)
                             << ", which is not 40 lower-case hexadecimal digits; the release is invalid";
                r.valid = false;
                continue;
            }
            file_entry file{raw->second.sha1,
                            entry.executable ? permissions::executable : permissions::not_executable,
                            raw->second.size};
            bool anySource = false;
            bool urlsAcceptable = true;
            for (const auto& [downloadKey, download] : entry.downloads) {
                if (download.url.empty()) {
                    LOG(Warning) << "ignoring " << downloadKey << " source of " << p << " without an URL...";
                    continue;
                }
                if (download.url.size() > maxUrlBytes &&
                    !isAcceptableUrl(download.url, "The " + downloadKey + " source of " + shown(key),
                                     "the release is invalid")) {
                    urlsAcceptable = false;
                    continue;
                }
                r.sources[file.sha1].insert(source_entry{source_kind::Download, compressionFromKey(downloadKey),
                                                         download.sha1, download.url, download.size});
                anySource = true;
            }
            if (!urlsAcceptable) {
                r.valid = false;
                continue;
            }
            if (!anySource) {
                LOG(Warning) << "file " << p << ", has no downloads...";
                r.valid = false;
                continue;
            }
            if (!addAncestors(r, p, budget)) {
                overBudget(key);
                break;
            }
            r.files[p] = std::move(file);
            break;
        }
        default:
            r.valid = false;
            continue;
        }
        if (budgetSpent) break;
        at->second.second = true;
    }

    if (budgetSpent) return r;
    const entry_names names{[&seen](const path& p) { return *seen.at(p).first; },
                            [&targetTexts](const path& p) { return targetTexts.at(p); }};
    std::vector<const path*> entries;
    entries.reserve(seen.size());
    for (const auto& entry : seen)
        if (entry.second.second) entries.push_back(&entry.first);
    if (!checkLinks(r, names, entries, nullptr)) r.valid = false;
    if (!checkFilesAreNotFolders(r, names, nullptr)) r.valid = false;
    if (r.valid) r.directories.insert(path::fromAbstractPath("."));
    return r;
}

release release::fromFerryManifestContents(const std::string& text) {
    std::optional<ReleaseManifest> manifest = readReleaseManifest(text);
    if (!manifest) return release{};
    return fromFerryManifest(*manifest);
}

release release::fromFerryManifestFile(const base_filesystem& fs, const path& file, std::error_code& error) {
    std::optional<std::string> text = fs.read_whole_file(file, base_filesystem::no_size_limit, error);
    if (!text || error) return release{};
    return fromFerryManifestContents(*text);
}

release release::fromInspectedFolder(const base_filesystem& fs, const path& folder, std::error_code& error,
                                     std::function<std::int64_t()> now) {
    Sha1Cacher cache(fs, std::move(now));
    return Inspection(fs, folder, error, cache).run();
}

release release::fromInspectedFolderWithPersistentCache(const base_filesystem& fs, const path& folder,
                                                        const path& cacheFile, std::error_code& error,
                                                        std::function<std::int64_t()> now) {
    Sha1Cacher cache(fs, cacheFile, std::move(now));
    return Inspection(fs, folder, error, cache).run();
}

bool followsReleaseRules(const release& r, path* first) {
    auto asRead = [](const path& p) { return p.toUnixyPath(); };
    const entry_names names{asRead, [&r](const path& link) { return r.links.at(link).toUnixyPath(); }};
    std::vector<const path*> entries;
    entries.reserve(r.files.size() + r.links.size() + r.directories.size());
    for (const auto& file : r.files) entries.push_back(&file.first);
    for (const auto& link : r.links) entries.push_back(&link.first);
    for (const path& directory : r.directories) entries.push_back(&directory);
    bool ok = checkLinks(r, names, entries, first);
    // A path is either a file or a link in a joined release; as a folder it is one of these.
    if (!checkFilesAreNotFolders(r, names, ok ? first : nullptr)) ok = false;
    return ok;
}

// -------------------------------------------------------------------------------------------

namespace {

// `platform`: the platform whose manifest this is inside an all-platforms one, else empty.
bool checkProductReleases(const ProductManifest& manifest, const std::string& platform) {
    bool usable = true;
    for (const auto& [component, releases] : manifest) {
        for (std::size_t i = 0; i < releases.size(); ++i) {
            const Release& release = releases[i];
            const std::string what = "Release " + std::to_string(i) + " (" + shown(release.version.name) + ") of " +
                                     shown(component) + (platform.empty() ? "" : " for " + shown(platform));
            constexpr const char* consequence = "the product manifest is invalid";
            if (!isContentId(release.manifest.sha1)) {
                LOG(Warning) << what << " has the manifest SHA-1 " << shown(release.manifest.sha1)
                             << ", which is not 40 lower-case hexadecimal digits; " << consequence;
                usable = false;
            }
            if (!isAcceptableUrl(release.manifest.url, what, consequence)) usable = false;
            if (release.version.name.size() > maxVersionNameBytes) {
                LOG(Warning) << what << " has a version name of " << release.version.name.size()
                             << " bytes, longer than the " << maxVersionNameBytes << " a version file records; "
                             << consequence;
                usable = false;
            }
        }
    }
    return usable;
}

}  // namespace

bool isUsableProductManifest(const ProductManifest& manifest) { return checkProductReleases(manifest, ""); }

product product::fromFerryManifestContents(const std::string& text) {
    if (text.empty()) return product{};
    std::optional<ProductManifest> manifest = readProductManifest(text);
    if (manifest && !isUsableProductManifest(*manifest)) return product{};
    return product{std::move(manifest)};
}

product product::fromFerryManifest(ProductManifest manifest) { return product{std::move(manifest)}; }

product product::fromFerryManifestFile(const base_filesystem& fs, const path& file, std::error_code& error) {
    std::optional<std::string> text = fs.read_whole_file(file, base_filesystem::no_size_limit, error);
    if (!text || error) return product{};
    return fromFerryManifestContents(*text);
}

product_all_platforms product_all_platforms::fromFerryManifestContents(const std::string& text) {
    if (text.empty()) return product_all_platforms{};
    std::optional<AllPlatformsProductManifest> manifest = readAllPlatformsProductManifest(text);
    if (manifest) {
        bool usable = true;
        for (const auto& [platform, products] : *manifest)
            if (!checkProductReleases(products, platform)) usable = false;
        if (!usable) return product_all_platforms{};
    }
    return product_all_platforms{std::move(manifest)};
}

product_all_platforms product_all_platforms::fromFerryManifest(AllPlatformsProductManifest manifest) {
    return product_all_platforms{std::move(manifest)};
}

product_all_platforms product_all_platforms::fromFerryManifestFile(const base_filesystem& fs, const path& file,
                                                                   std::error_code& error) {
    std::optional<std::string> text = fs.read_whole_file(file, base_filesystem::no_size_limit, error);
    if (!text || error) return product_all_platforms{};
    return fromFerryManifestContents(*text);
}

}  // namespace ferry
