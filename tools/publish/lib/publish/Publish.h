// The operator's side of the update engine: turns folders into releases on a site, manages
// the channels' product manifests and their rollouts, and checks a site the way the client
// reads it.
//
// A site is a plain folder of static files that any web server serves as it is, at the
// site's base URL:
//
//     objects/<sha1>             every distinct content once, named by its SHA-1
//     objects/<sha1>.lzma        its LZMA-alone copy, when that is clearly smaller
//     manifests/<sha1>.json      release manifests, named by their own SHA-1
//     <product manifest path>    the "release" channel's product manifest, by default the
//                                path of the build's default product-manifest URL
//                                (v1/products/launcher/<40 hex>/linux.json)
//     <channel paths>            other channels, where the client's channel-URL rule puts them
//     site.json                  this tool's own record: base URL, manifest path, every
//                                published release and channel (the client never reads it)
//
// Every document is built in memory and read back with the client's own manifest readers
// and release model before anything is written; a release the client would refuse (an
// absolute link, a link leading out of the folder, a name it does not accept) is refused
// with a message naming the entry. Every file is written to a temporary name and renamed
// into place, contents before the release manifest, the release manifest before site.json
// and the product manifests, so a client never sees a manifest naming something not there
// yet, and an interrupted run leaves the site as it was plus unreferenced contents.
//
// Publishing the same folder as the same version again changes no byte; the same version
// with different content is refused. Documents are written with keys in a fixed order.
//
// Errors: every operation returns false or an empty optional and puts one sentence for the
// operator into `error`; nothing throws for bad input or a failing disk. The client's
// readers log their own reasons through the log system (LOG lines "Error parsing manifest:",
// "Unsafe link in manifest:", ...).
//
// Ownership: plain values; the filesystem passed in must outlive the call.
// Threads: the calls run on the calling thread; publishRelease and checkSite add worker
// threads for the duration of the call. Progress callbacks run on the calling thread.
// Two processes must not write one site at the same time (nothing locks it).
// ferry::init() must have run (the manifest types registered) before any call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ferry/Manifests.h"
#include "filesystem/filesystem.h"
#include "filesystem/path.h"

namespace publish {

// The channel whose product manifest is the build's default URL.
inline constexpr const char* kDefaultChannel = "release";

// The path below the base URL of the build's default product-manifest URL (everything
// after the scheme and host).
std::string defaultProductManifestPath();

struct Site {
    // Root folder of the site's files.
    velmora::filesystem::path folder;
    // Absolute URL at which `folder` is served, ending in "/" (e.g. "https://127.0.0.1:8443/").
    // Every URL written into a manifest begins with it.
    std::string baseUrl;
    // Path below baseUrl of the "release" channel's product manifest ("/"-separated, at
    // least three folders deep so that the other channels' folders lie inside the site).
    std::string productManifestPath = defaultProductManifestPath();
};

// Opens an existing site or describes a new one. Empty baseUrl / productManifestPath take
// the values recorded in the site's site.json; given values must match a recorded one (a
// site's URLs cannot move under published manifests). A new site needs a base URL; its
// manifest path defaults to defaultProductManifestPath().
std::optional<Site> openSite(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& folder,
                             const std::string& baseUrl, const std::string& productManifestPath,
                             std::string& error);

// URL of a channel's product manifest: baseUrl + productManifestPath for "release", the
// client's getManifestUrlForChannel for any other channel.
std::string productManifestUrl(const Site& site, const std::string& channel);
// The same as a file of the site; empty (with error) when the URL would not lie inside it.
std::optional<velmora::filesystem::path> productManifestFile(const Site& site, const std::string& channel,
                                                             std::string& error);

// Progress of a long operation, for a progress line.
struct Progress {
    const char* stage = "";  // "hashing", "storing", "checking"
    // Files hashed, contents stored or downloads checked so far, and bytes of them.
    std::uint64_t filesDone = 0;
    std::uint64_t filesTotal = 0;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
};
using ProgressCallback = std::function<void(const Progress&)>;

struct ReleaseOptions {
    std::string component;   // e.g. "launcher-core-v2", "jre-x64", "launcher-bootstrap"
    std::string version;     // the version name the client compares with the installed one
    std::string released;    // text of "released"; empty: the current UTC time (an earlier
                             // publish of the same release keeps its own)
    unsigned threads = 0;    // hashing and compression threads; 0: one per core
    bool lzma = true;        // offer LZMA copies of contents that shrink clearly
    ProgressCallback progress;
};

struct PublishedRelease {
    std::string component;
    std::string version;
    std::string released;
    ferry::Downloadable manifest;      // URL, SHA-1 and size of the release manifest
    std::uint64_t files = 0;           // regular files, directories and links of the release
    std::uint64_t directories = 0;
    std::uint64_t links = 0;
    std::uint64_t bytes = 0;           // content bytes of all files
    std::uint64_t contentsStored = 0;  // contents written to the site by this run (raw and LZMA)
    std::uint64_t bytesStored = 0;
    bool unchanged = false;            // the same release was there already; nothing was written
};

// Publishes `folder` as one release of options.component named options.version. Every
// regular file, directory and symbolic link becomes an entry (SHA-1, size, execute bit; a
// link's target as stored). Contents already in the site are not written again.
std::optional<PublishedRelease> publishRelease(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                               const velmora::filesystem::path& folder,
                                               const ReleaseOptions& options, std::string& error);

// Rollout state of a release in a channel: group and progress as the client's selection
// reads them (progress 100 or more: fully released).
struct Rollout {
    std::uint32_t group = 0;
    std::int32_t progress = 100;
};

// Adds a published release to the front (newest first) of its component's list in the
// channel's product manifest, creating the manifest when there is none. A release of that
// version already listed keeps its place and takes the new rollout.
bool promoteRelease(const velmora::filesystem::base_filesystem& fs, const Site& site, const std::string& channel,
                    const std::string& component, const std::string& version, const Rollout& rollout,
                    std::string& error);

// Changes the group and/or progress of a release listed in the channel (unset: unchanged).
bool setRollout(const velmora::filesystem::base_filesystem& fs, const Site& site, const std::string& channel,
                const std::string& component, const std::string& version, std::optional<std::uint32_t> group,
                std::optional<std::int32_t> progress, std::string& error);

// Removes a release from the channel's list (a component left without releases is removed).
// Its release manifest and contents stay in the site.
bool withdrawRelease(const velmora::filesystem::base_filesystem& fs, const Site& site, const std::string& channel,
                     const std::string& component, const std::string& version, std::string& error);

struct CheckReport {
    std::vector<std::string> problems;  // one sentence each, in a stable order
    std::uint64_t productManifests = 0;
    std::uint64_t releaseManifests = 0;
    std::uint64_t contents = 0;         // downloads checked (raw and LZMA)
    bool ok() const { return problems.empty(); }
};

// Reads the site as the client will: every product manifest of a recorded channel (and every
// other one found beside them) and every release manifest they or site.json name parse with
// the client's readers and build a valid release; every download URL maps to a file of the
// site whose SHA-1 and size match; every LZMA copy decodes to its raw content.
CheckReport checkSite(const velmora::filesystem::base_filesystem& fs, const Site& site, unsigned threads = 0,
                      const ProgressCallback& progress = {});

}  // namespace publish
