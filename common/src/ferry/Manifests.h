// The two JSON documents of the manifest service and the rules built on them.
//
// A product manifest lists, per component (and in its all-platforms form, per platform),
// the releases that exist with their rollout availability, version and release-manifest
// location. A release manifest lists every file, directory and link of one release, with
// the SHA-1, size and download URLs of each file. The readers accept a document only when
// it matches these types exactly: an unknown key, a key given twice, a value of the wrong
// type or out of range anywhere rejects the whole document, with one
// "Error parsing manifest: " line per error.
//
// selectSuitableRelease picks one release out of a component's list for a rollout strategy;
// getManifestUrlForChannel derives the product-manifest URL of a non-default channel.
//
// Ownership: plain values. Threads: registerManifestTypes() runs once at start-up before any
// document is read; afterwards the readers and rules may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reflection/Reflection.h"

namespace ferry {

// One downloadable byte stream: its SHA-1 (40 lowercase hex digits), size and HTTPS URL.
struct Downloadable {
    std::string sha1;
    std::uint64_t size = 0;
    std::string url;

    REFLECTED_FIELDS(sha1, size, url)
};

// Read from JSON by name, without regard to letter case.
REFLECTED_ENUM(SourceType, std::int32_t, File = 0, Directory = 1, Link = 2)

// One entry of a release manifest. "downloads" is keyed by the encoding of the served bytes
// ("raw", "lzma"); "target" is a link's target as stored in the link.
struct SourceEntry {
    std::map<std::string, Downloadable> downloads;
    std::optional<std::string> target;
    bool executable = false;
    SourceType type = SourceType::File;

    REFLECTED_FIELDS(downloads, target, executable, type)
};

// The release manifest: relative path ("/" separated) -> entry.
struct ReleaseManifest {
    std::map<std::string, SourceEntry> files;

    REFLECTED_FIELDS(files)
};

// Rollout state: a progress of 100 or more is fully released.
struct Availability {
    std::uint32_t group = 0;
    std::int32_t progress = 0;

    REFLECTED_FIELDS(group, progress)
};

struct ReleaseVersion {
    std::string name;
    std::string released;

    REFLECTED_FIELDS(name, released)
};

// One release of one component in a product manifest.
struct Release {
    Availability availability;
    Downloadable manifest;
    ReleaseVersion version;

    REFLECTED_FIELDS(availability, manifest, version)
};

// Component -> releases in the service's order.
using ProductManifest = std::map<std::string, std::vector<Release>>;
// Platform -> component -> releases.
using AllPlatformsProductManifest = std::map<std::string, ProductManifest>;

// Encoding of served bytes, from a "downloads" key (Release.h); not a JSON field.
enum class CompressionType : std::int32_t { Raw = 0, Lzma = 1, Unknown = 2 };

enum class SelectionStrategy : std::int32_t { StableVersions = 0, Snapshots = 1, ControlledExperiment = 2 };

// Registers the manifest types with the type registry. Called once at start-up.
void registerManifestTypes();

// Reads one document; empty (after logging every error) when it does not match T exactly.
// Instantiated for ReleaseManifest, ProductManifest and AllPlatformsProductManifest.
template <class T>
std::optional<T> readManifest(const std::string& text);

std::optional<ProductManifest> readProductManifest(const std::string& text);
std::optional<AllPlatformsProductManifest> readAllPlatformsProductManifest(const std::string& text);
// A release manifest is first read by a direct reader for the form the publishing tool
// writes, which accepts a strict subset of what readManifest accepts and gives the same
// document; when it gives up, readManifest reads the text (and logs what is wrong).
std::optional<ReleaseManifest> readReleaseManifest(const std::string& text);
// The direct reader alone: empty, logging nothing, for any text it does not take.
std::optional<ReleaseManifest> readReleaseManifestDirectly(std::string_view text);

// The product-manifest URL of `channel`: the default URL with its last folder replaced by the
// SHA-1 of component + "_" + name + "_" + channel (name: the URL's file name without its
// extension), keeping the file name's stem with ".json".
std::string getManifestUrlForChannel(const std::string& component, const std::string& manifestUrl,
                                     const std::string& channel);

// Points into `releases`; null only for an empty list. When no release qualifies under the
// strategy, the last one is returned.
const Release* selectSuitableRelease(const std::vector<Release>& releases, SelectionStrategy strategy,
                                     std::uint32_t clientNumber);

}  // namespace ferry
