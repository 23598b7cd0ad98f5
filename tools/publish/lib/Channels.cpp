// Channels: promoting releases into product manifests, rollouts and withdrawals.

#include <algorithm>

#include "SiteFiles.h"
#include "publish/Publish.h"
#include "reflection/Json.h"

namespace publish {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::path;

namespace {

using namespace detail;

// The wording shared by the error messages, such as: version "1.2" of jre-x64.
std::string releaseName(const std::string& component, const std::string& version) {
    return "version \"" + shown(version) + "\" of " + shown(component);
}

// Returns an empty string when there is no problem. An absent progress passes, which setRollout
// needs when only the group changes; 0 and 100 are both allowed.
std::string rolloutProblem(std::optional<std::int32_t> progress) {
    // The client reads a negative progress as fully released for some strategies and as
    // nobody for others; the tool writes only what it means.
    if (progress && (*progress < 0 || *progress > 100)) return "the progress must be 0 to 100";
    return {};
}

// Reads the channel's manifest, lets `change` edit it, and writes it back after the client's
// reader has accepted the new text. The site record gains the channel first.
bool editChannel(const base_filesystem& fs, const Site& site, const std::string& channel,
                 const std::function<bool(ferry::ProductManifest&, std::string&)>& change, std::string& error) {
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return false;
    std::optional<path> file = productManifestFile(site, channel, error);
    if (!file) return false;
    std::optional<ferry::ProductManifest> manifest = readProductManifestFile(fs, *file, error);
    if (!manifest) return false;
    // `change` works on a copy in memory, so when it refuses, having set the error, neither the
    // record nor the manifest has been written.
    if (!change(*manifest, error)) return false;
    // Drops components whose list has become empty, as after withdrawing a component's only
    // release. erase returns the next element, so the iterator moves on exactly once either way.
    for (auto it = manifest->begin(); it != manifest->end();) it = it->second.empty() ? manifest->erase(it) : ++it;
    const std::string text = documentText(reflection::json::serialize(*manifest));
    // Checks the very text that is about to be written, before the first write, so a refused
    // manifest leaves the old one in place.
    if (!ferry::readProductManifest(text)) {
        error = "the client would not read the new product manifest of channel \"" + shown(channel) + "\" (" +
                readerErrors<ferry::ProductManifest>(text) + ")";
        return false;
    }
    // insert reports true only for a channel not recorded yet, so the record is rewritten just
    // then. If the manifest write then fails, the record names a channel without its new manifest,
    // never the other way round.
    if (record->channels.insert(channel).second && !writeSiteRecord(fs, site, *record, error)) return false;
    return writeFileAtomically(fs, *file, text, error);
}

// Returns end() when no release has that version name. The iterator points into the list passed in
// and must not be used after the list gains or loses an element.
std::vector<ferry::Release>::iterator findVersion(std::vector<ferry::Release>& releases, const std::string& version) {
    return std::find_if(releases.begin(), releases.end(),
                        [&](const ferry::Release& r) { return r.version.name == version; });
}

// editChannel for a release the channel must already list: `change` gets the component's
// list and the release in it.
using ListedReleaseChange =
    std::function<void(std::vector<ferry::Release>&, std::vector<ferry::Release>::iterator)>;
bool editListedRelease(const base_filesystem& fs, const Site& site, const std::string& channel,
                       const std::string& component, const std::string& version, const ListedReleaseChange& change,
                       std::string& error) {
    return editChannel(
        fs, site, channel,
        [&](ferry::ProductManifest& manifest, std::string& problem) {
            auto releases = manifest.find(component);
            auto found = releases == manifest.end() ? std::vector<ferry::Release>::iterator{}
                                                    : findVersion(releases->second, version);
            // The component is tested first because the list can be reached only if it exists. For
            // a missing component `found` is a placeholder that is never compared.
            if (releases == manifest.end() || found == releases->second.end()) {
                problem = "channel \"" + shown(channel) + "\" does not list " + releaseName(component, version);
                return false;
            }
            // `change` may erase the release, so `found` is not touched after this call.
            change(releases->second, found);
            return true;
        },
        error);
}

}  // namespace

// Works in three steps: check that the release is recorded and its manifest file is present, mark
// it as offered, then edit the channel. A failure in the last step leaves the mark set.
bool promoteRelease(const base_filesystem& fs, const Site& site, const std::string& channel,
                    const std::string& component, const std::string& version, const Rollout& rollout,
                    std::string& error) {
    if (std::string problem = rolloutProblem(rollout.progress); !problem.empty()) {
        error = problem;
        return false;
    }
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return false;
    // Points into `record`, which has to outlive it; adding other map entries would not move the
    // release.
    const RecordedRelease* published = nullptr;
    if (auto c = record->releases.find(component); c != record->releases.end())
        if (auto v = c->second.find(version); v != c->second.end()) published = &v->second;
    if (!published) {
        error = releaseName(component, version) + " has not been published to this site";
        return false;
    }
    // The release manifest must be there before a product manifest names it.
    const path manifestFile = siteFile(site, manifestName(published->manifest.sha1));
    // Compares presence and size only; the content is not hashed here.
    const auto size = regularFileSize(fs, manifestFile);
    if (!size || *size != published->manifest.size) {
        error = "the release manifest of " + releaseName(component, version) + " is missing from " +
                shown(manifestFile.toUnixyPath()) + ": publish the release again";
        return false;
    }
    // Manifest details and release date come from the site record, so the channel lists what was
    // published and the caller chooses only the rollout.
    ferry::Release entry;
    entry.availability = ferry::Availability{rollout.group, rollout.progress};
    entry.manifest = published->manifest;
    entry.version = ferry::ReleaseVersion{version, published->released};
    // Recorded as offered before any channel lists it, so that once no channel does, gc
    // knows it was withdrawn rather than not promoted yet.
    if (!published->offered) {
        // Must be on disk before editChannel runs, since that reads the record afresh and may
        // write its own copy back.
        record->releases[component][version].offered = true;
        if (!writeSiteRecord(fs, site, *record, error)) return false;
    }
    return editChannel(
        fs, site, channel,
        [&](ferry::ProductManifest& manifest, std::string& problem) {
            // Creates an empty list for a component new to the channel; the insertion below fills
            // it.
            std::vector<ferry::Release>& releases = manifest[component];
            auto found = findVersion(releases, version);
            if (found == releases.end()) {
                // The front of the list is the newest by order of promotion; version names are not
                // compared.
                releases.insert(releases.begin(), entry);
                return true;
            }
            // The same version name with a different manifest means other content, so it is
            // refused instead of being swapped under a listed version.
            if (found->manifest.sha1 != entry.manifest.sha1) {
                problem = "channel \"" + shown(channel) + "\" lists " + releaseName(component, version) +
                          " with another release manifest (" + shown(found->manifest.url) + "): withdraw it first";
                return false;
            }
            // Promoting again changes only the group and progress; the release keeps its place in
            // the list.
            found->availability = entry.availability;
            return true;
        },
        error);
}

// A value left out keeps what the channel has: a group of 5 without a progress leaves the
// percentage as it was.
bool setRollout(const base_filesystem& fs, const Site& site, const std::string& channel,
                const std::string& component, const std::string& version, std::optional<std::uint32_t> group,
                std::optional<std::int32_t> progress, std::string& error) {
    if (std::string problem = rolloutProblem(progress); !problem.empty()) {
        error = problem;
        return false;
    }
    return editListedRelease(fs, site, channel, component, version,
                             [&](std::vector<ferry::Release>&, std::vector<ferry::Release>::iterator found) {
                                 if (group) found->availability.group = *group;
                                 if (progress) found->availability.progress = *progress;
                             },
                             error);
}

// Removes the listing only. The site record keeps the release and its offered mark, and no release
// file is deleted.
bool withdrawRelease(const base_filesystem& fs, const Site& site, const std::string& channel,
                     const std::string& component, const std::string& version, std::string& error) {
    return editListedRelease(
        fs, site, channel, component, version,
        [](std::vector<ferry::Release>& releases, std::vector<ferry::Release>::iterator found) { releases.erase(found); },
        error);
}

}  // namespace publish
