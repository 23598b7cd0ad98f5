// What a site holds and what it no longer needs: listSite, diffReleases, collectGarbage.

#include <algorithm>
#include <map>
#include <set>

#include "SiteFiles.h"
#include "UsedFiles.h"
#include "ferry/Release.h"
#include "ferry/UpdateSolution.h"
#include "publish/Publish.h"
#include "reflection/Json.h"

namespace publish {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::file_type;
using velmora::filesystem::path;

namespace detail {

// Builds the one-line text under which Garbage lists a release, as in "app 1.2".
std::string sameRelease(const std::string& component, const std::string& version) {
    return shown(component) + " " + shown(version);
}

// Works out which files must stay. Since collectGarbage deletes whatever is not in the result, any
// manifest that cannot be read ends the whole call with an error instead of yielding a shorter
// list.
std::optional<UsedFiles> usedFiles(const base_filesystem& fs, const Site& site, const SiteRecord& record,
                                   std::string& error) {
    UsedFiles used;
    std::vector<std::string> problems;
    const auto products = productFiles(fs, site, record, problems);
    if (!problems.empty()) {
        error = problems.front();
        return std::nullopt;
    }
    std::set<std::string> manifestUrls;
    for (const auto& [file, product] : products) {
        std::string problem;
        std::optional<ferry::ProductManifest> manifest = readProductManifestFile(fs, file, problem);
        if (!manifest) {
            error = problem;
            return std::nullopt;
        }
        for (const auto& [component, releases] : *manifest)
            for (const ferry::Release& release : releases) {
                // The URL is taken from the product manifest too, so a listed release keeps its
                // files even if the record does not know it.
                manifestUrls.insert(release.manifest.url);
                used.listed.insert({component, release.version.name});
            }
    }
    for (const auto& [component, versions] : record.releases)
        for (const auto& [version, recorded] : versions) {
            // A recorded release stays if a channel lists it, or if it was never offered and may
            // still be waiting for a channel. Only one that was offered and is now listed nowhere
            // is unused: 1.0 with offered true and no listing goes, 1.1 with offered false stays.
            if (used.listed.contains({component, version}) || !recorded.offered)
                manifestUrls.insert(recorded.manifest.url);
            else
                used.unused.insert({component, version});
        }
    // A set of URLs, so a manifest named by several channels and by the record is read once.
    for (const std::string& url : manifestUrls) {
        std::optional<std::string> relative = relativeNameForUrl(site, url);
        if (!relative) continue;  // served elsewhere: nothing of this site
        // The manifest counts as used itself, besides the files it names.
        used.files.insert(*relative);
        std::string problem;
        std::optional<std::string> text = readFileText(fs, siteFile(site, *relative), problem);
        std::optional<ferry::ReleaseManifest> manifest;
        if (text) manifest = ferry::readReleaseManifest(*text);
        // Covers both a failed read and text that does not parse. The reason in brackets is added
        // only for the first, since problem is empty for the second.
        if (!manifest) {
            error = "the release manifest " + shown(url) + ", still in use, cannot be read" +
                    (text ? std::string() : " (" + problem + ")") + ": what it names is unknown, so nothing is removed";
            return std::nullopt;
        }
        // Every kind of download is kept, compressed copies included. URLs outside this site are
        // passed over, as there is no file here to keep.
        for (const auto& [key, entry] : manifest->files)
            for (const auto& [kind, download] : entry.downloads)
                if (std::optional<std::string> name = relativeNameForUrl(site, download.url)) used.files.insert(*name);
    }
    return used;
}

// Regular files directly in the site's objects/ and manifests/ folders.
std::vector<ListedObject> storedFiles(const base_filesystem& fs, const Site& site, std::string& error) {
    std::vector<ListedObject> out;
    for (const char* folder : {kObjectsFolder, kManifestsFolder}) {
        std::error_code ec;
        const path dir = site.folder / folder;
        const auto status = fs.symlink_status(dir, ec);
        // A folder that does not exist holds nothing; that is not an error.
        if (!ec && status.type == file_type::not_found) continue;
        auto listing = fs.open_directory(dir, ec);
        std::string name;
        // Stops at the end of the folder or at the first error; ec is tested after the loop to
        // tell the two apart.
        while (listing && !ec && listing->advance(ec, name)) {
            // Anything that is not a regular file is skipped, subfolders included, so garbage
            // collection never proposes to remove it.
            if (auto size = regularFileSize(fs, dir / name)) out.push_back({std::string(folder) + "/" + name, *size});
        }
        // The first error is kept and the other folder is still listed. The caller must test
        // error, because the returned list may then be incomplete.
        if (ec && error.empty()) error = "cannot list " + shown(dir.toUnixyPath()) + ": " + ec.message();
    }
    // Directory order is not defined, so sorting gives the same output for the same site.
    std::sort(out.begin(), out.end(), [](const ListedObject& a, const ListedObject& b) { return a.name < b.name; });
    return out;
}

}  // namespace detail

using namespace detail;

std::optional<Garbage> collectGarbage(const base_filesystem& fs, const Site& site, bool dryRun, std::string& error) {
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return std::nullopt;
    std::optional<UsedFiles> used = usedFiles(fs, site, *record, error);
    if (!used) return std::nullopt;
    std::string listError;
    const std::vector<ListedObject> stored = storedFiles(fs, site, listError);
    if (!listError.empty()) {
        // An incomplete listing stops the run before anything is changed.
        error = listError;
        return std::nullopt;
    }
    Garbage garbage;
    // Works because both sides use the same form of name, the folder, a slash and the file name,
    // relative to the site.
    for (const ListedObject& file : stored)
        if (!used->files.contains(file.name)) {
            garbage.files.push_back(file);
            garbage.bytes += file.size;
        }
    for (const auto& [component, version] : used->unused) garbage.releases.push_back(sameRelease(component, version));
    // Everything above only reads, so a dry run reports exactly what a real run would set out to
    // remove.
    if (dryRun) return garbage;

    // The record first: it never names a release manifest that is gone.
    bool changed = false;
    for (const auto& [component, version] : used->unused) {
        // Always found: used->unused was built from this same record, and each pair occurs once in
        // it.
        auto c = record->releases.find(component);
        c->second.erase(version);
        // Drops a component with its last version, so the record keeps no empty entries.
        if (c->second.empty()) record->releases.erase(c);
        changed = true;
    }
    for (auto& [component, versions] : record->releases)
        for (auto& [version, recorded] : versions)
            if (!recorded.offered && used->listed.contains({component, version})) {
                // Without this mark, usedFiles would take the release for one never offered and
                // keep its files for good after it is withdrawn.
                recorded.offered = true;  // listed by a site made before the record said so
                changed = true;
            }
    // Forgets entries whose object is no longer in use. erase already returns the next position,
    // so only the branch that keeps an entry advances the iterator.
    for (auto it = record->incompressible.begin(); it != record->incompressible.end();) {
        if (used->files.contains(objectName(*it))) {
            ++it;
        } else {
            it = record->incompressible.erase(it);
            changed = true;
        }
    }
    // Written only when something changed. If writing fails, no file has been removed yet and the
    // site is as it was.
    if (changed && !writeSiteRecord(fs, site, *record, error)) return std::nullopt;
    for (const ListedObject& file : garbage.files) {
        std::error_code ec;
        if (!fs.remove(siteFile(site, file.name), ec)) {
            // Files removed before the failure stay removed. The rest are still unreferenced, so a
            // later run finds them again.
            error = "cannot remove " + shown(file.name) + ": " + ec.message();
            return std::nullopt;
        }
    }
    return garbage;
}

std::optional<SiteListing> listSite(const base_filesystem& fs, const Site& site, std::string& error) {
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return std::nullopt;
    SiteListing listing;
    std::vector<std::string> channels(record->channels.begin(), record->channels.end());
    // Takes the default channel out wherever it stands and then puts it in front, so it comes
    // first and exactly once, even when the record does not hold it.
    channels.erase(std::remove(channels.begin(), channels.end(), std::string(kDefaultChannel)), channels.end());
    channels.insert(channels.begin(), kDefaultChannel);
    // (component, version) -> offers
    std::map<std::pair<std::string, std::string>, std::vector<Offer>> offers;
    for (const std::string& channel : channels) {
        // One channel that cannot be read fails the whole listing, unlike a broken release
        // manifest further down.
        std::optional<path> file = productManifestFile(site, channel, error);
        if (!file) return std::nullopt;
        std::optional<ferry::ProductManifest> manifest = readProductManifestFile(fs, *file, error);
        if (!manifest) return std::nullopt;
        ListedChannel listed;
        listed.name = channel;
        listed.url = productManifestUrl(site, channel);
        for (const auto& [component, releases] : *manifest)
            for (std::size_t i = 0; i < releases.size(); ++i) {
                const Rollout rollout{releases[i].availability.group, releases[i].availability.progress};
                listed.offers[component].push_back({releases[i].version.name, rollout});
                // The same offer is stored a second time by release, with its position i in the
                // channel's list, so the release loop can look it up directly.
                offers[{component, releases[i].version.name}].push_back(Offer{channel, rollout, i});
            }
        // The default channel was added above without asking the record, so it is left out when it
        // is neither recorded nor offers anything.
        if (channel != kDefaultChannel || !listed.offers.empty() || record->channels.contains(channel))
            listing.channels.push_back(std::move(listed));
    }
    for (const auto& [component, versions] : record->releases)
        for (const auto& [version, recorded] : versions) {
            ListedRelease release;
            release.component = component;
            release.version = version;
            release.released = recorded.released;
            release.manifest = recorded.manifest;
            if (auto found = offers.find({component, version}); found != offers.end()) release.offers = found->second;
            // A release manifest that cannot be found or read is no failure here: the release is
            // listed with manifestPresent false and without file counts.
            std::string ignored;
            std::optional<ferry::ReleaseManifest> manifest;
            if (std::optional<std::string> relative = relativeNameForUrl(site, recorded.manifest.url))
                if (std::optional<std::string> text = readFileText(fs, siteFile(site, *relative), ignored))
                    manifest = ferry::readReleaseManifest(*text);
            release.manifestPresent = manifest.has_value();
            if (manifest) {
                // Keyed by name so that shared content counts once. Two files with the same 100
                // bytes and one raw object add 200 to bytes but 100 to objectBytes.
                std::map<std::string, std::uint64_t> objects;
                for (const auto& [key, entry] : manifest->files) {
                    if (entry.type != ferry::SourceType::File) continue;
                    ++release.files;
                    if (auto raw = entry.downloads.find("raw"); raw != entry.downloads.end())
                        release.bytes += raw->second.size;
                    for (const auto& [kind, download] : entry.downloads) {
                        const std::optional<std::string> name = relativeNameForUrl(site, download.url);
                        // A download served elsewhere has no name on this site, so its URL is the
                        // key.
                        objects.try_emplace(name ? *name : download.url, download.size);
                    }
                }
                for (const auto& [name, size] : objects) {
                    release.objects.push_back({name, size});
                    release.objectBytes += size;
                }
            }
            listing.releases.push_back(std::move(release));
        }
    return listing;
}

std::optional<ReleaseDiff> diffReleases(const base_filesystem& fs, const Site& site, const std::string& component,
                                        const std::string& from, const std::string& to, std::string& error) {
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return std::nullopt;
    // Loads one version for the comparison, or sets error and returns nothing. The lambda runs
    // once for each side, from first, so an unknown from is reported before an unknown to.
    auto load = [&](const std::string& version) -> std::optional<ferry::release> {
        const RecordedRelease* recorded = nullptr;
        if (auto c = record->releases.find(component); c != record->releases.end())
            if (auto v = c->second.find(version); v != c->second.end()) recorded = &v->second;
        if (!recorded) {
            error = "version \"" + shown(version) + "\" of " + shown(component) + " has not been published to this site";
            return std::nullopt;
        }
        std::optional<std::string> relative = relativeNameForUrl(site, recorded->manifest.url);
        std::optional<std::string> text;
        if (relative) text = readFileText(fs, siteFile(site, *relative), error);
        ferry::release release = text ? ferry::release::fromFerryManifestContents(*text) : ferry::release{};
        if (!release.valid) {
            // Replaces any text readFileText left in error, so a missing file and an unreadable
            // manifest give the same message.
            error = "the release manifest of version \"" + shown(version) + "\" of " + shown(component) + " (" +
                    shown(recorded->manifest.url) + ") is not one the client reads";
            return std::nullopt;
        }
        return release;
    };
    std::optional<ferry::release> before = load(from);
    if (!before) return std::nullopt;
    std::optional<ferry::release> after = load(to);
    if (!after) return std::nullopt;

    // Every entry of a release by its path: 'f' + SHA-1 + mode for a file, 'l' + target, 'd'.
    auto entries = [](const ferry::release& r) {
        // Each entry is folded into one string so that a plain comparison finds every kind of
        // change. A file that only became executable goes from a final "-" to "x" and counts as
        // changed, as does a file replaced by a link.
        std::map<std::string, std::string> out;
        for (const auto& [p, file] : r.files)
            out[p.toUnixyPath()] = "f" + file.sha1 + (file.permissions == ferry::permissions::executable ? "x" : "-");
        for (const auto& [p, target] : r.links) out[p.toUnixyPath()] = "l" + target.toUnixyPath();
        // The entry with an empty path is the release's root, not something added or removed.
        for (const path& p : r.directories)
            if (!p.components.empty()) out[p.toUnixyPath()] = "d";
        return out;
    };
    const auto a = entries(*before);
    const auto b = entries(*after);
    ReleaseDiff diff;
    // Both maps are ordered by path, so the added, changed and removed lists come out sorted.
    for (const auto& [name, what] : b) {
        auto old = a.find(name);
        if (old == a.end())
            diff.added.push_back(name);
        else if (old->second != what)
            diff.changed.push_back(name);
    }
    for (const auto& [name, what] : a)
        if (!b.contains(name)) diff.removed.push_back(name);

    // The path is a placeholder for a staging folder; only the number and sizes of the downloads
    // are taken from the result.
    const ferry::update_solution solution =
        ferry::computeUpdateSolution(path::fromUnixyPath("/staging"), *before, *after);
    if (!solution.valid) {
        error = "the client finds no update from " + shown(from) + " to " + shown(to);
        return std::nullopt;
    }
    // What a client would fetch, which need not equal the added and changed entries: new links and
    // directories, for instance, have no content to download.
    diff.downloads = solution.downloads.size();
    for (const ferry::download_operation& download : solution.downloads) diff.downloadBytes += download.size;
    return diff;
}

}  // namespace publish
