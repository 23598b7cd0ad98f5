// What the publishing calls share: the site's layout and URLs, its record (site.json), the
// text form of every document written, atomic writes, and the checks on operator-given
// names. Private to the publish library.
//
// Threads: plain functions over values; the filesystem calls may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "ferry/Manifests.h"
#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "publish/Publish.h"
#include "reflection/Reflection.h"

namespace publish::detail {

inline constexpr const char* kObjectsFolder = "objects";
inline constexpr const char* kManifestsFolder = "manifests";
inline constexpr const char* kSiteRecordName = "site.json";
inline constexpr const char* kLzmaSuffix = ".lzma";
// The component word the client passes to its channel-URL rule.
inline constexpr const char* kChannelComponentWord = "launcher";

// One published release as site.json records it.
struct RecordedRelease {
    ferry::Downloadable manifest;
    std::string released;
    // Some channel has listed it: once no channel does any more, it is garbage.
    bool offered = false;

    REFLECTED_FIELDS(manifest, released, offered)
};

// site.json: where the site is served, and everything published into it.
struct SiteRecord {
    std::string baseUrl;
    std::string productManifestPath;
    std::set<std::string> channels;
    // Contents whose LZMA copy was found not clearly smaller: not encoded again.
    std::set<std::string> incompressible;
    // component -> version name -> release
    std::map<std::string, std::map<std::string, RecordedRelease>> releases;

    REFLECTED_FIELDS(baseUrl, productManifestPath, channels, incompressible, releases)
};

// The record of the site at `folder`: an empty record when there is none yet, empty
// optional (with error) when it cannot be read or is damaged.
std::optional<SiteRecord> readSiteRecord(const velmora::filesystem::base_filesystem& fs,
                                         const velmora::filesystem::path& folder, std::string& error);
// Opens the site's record and checks that it describes `site` (new sites get one filled in).
std::optional<SiteRecord> readRecordFor(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                        std::string& error);
bool writeSiteRecord(const velmora::filesystem::base_filesystem& fs, const Site& site, const SiteRecord& record,
                     std::string& error);

// The text of a document: two-space indentation, UTF-8 as it is, keys in byte order, one
// final line feed. The same value always gives the same bytes.
std::string documentText(const Json::Value& value);

// Writes `content` to `target` through a temporary renamed into place, creating the folders
// above it. Nothing is written when the file already holds exactly `content`.
bool writeFileAtomically(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& target,
                         const std::string& content, std::string& error, bool* written = nullptr);

// Reads a whole regular file (a link is not followed); empty with error otherwise.
std::optional<std::string> readFileText(const velmora::filesystem::base_filesystem& fs,
                                        const velmora::filesystem::path& file, std::string& error);

// Reads `file` from start to end in pieces of at most 256 KiB and hands each (never an empty
// one) to `consume`, stopping early when it returns false. False with `ec` set when the file
// cannot be opened or read, false with `ec` clear when `consume` stopped the read. The file
// is only read, so a failed close is not reported. The file is opened and closed through
// `fs`, and read from the stream open_file gave into a buffer the calling thread keeps
// (a piece is valid only during its `consume` call).
bool readInPieces(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& file,
                  const std::function<bool(std::string_view piece)>& consume, std::error_code& ec);

// Size of a regular file standing at p (a link is not followed), or empty.
std::optional<std::uint64_t> regularFileSize(const velmora::filesystem::base_filesystem& fs,
                                             const velmora::filesystem::path& p);

// Relative file names in the site, and the URLs they are served at.
std::string objectName(const std::string& sha1);
std::string lzmaObjectName(const std::string& sha1);
std::string manifestName(const std::string& sha1);
velmora::filesystem::path siteFile(const Site& site, const std::string& relative);
// The file of the site a URL names, when the URL begins with the base URL and the rest is a
// plain relative path ("/"-separated names, none empty, ".", ".." or holding '?', '#', '%' or
// a backslash).
std::optional<std::string> relativeNameForUrl(const Site& site, const std::string& url);

// A version, component or channel name the operator gave: non-empty UTF-8 without control
// characters. Empty when fine, else why not.
std::string nameProblem(std::string_view name);
bool isValidUtf8(std::string_view text);

// Checks the base URL and product manifest path of a site; empty when fine, else why not.
std::string siteProblem(const Site& site);

// The current UTC time, e.g. "2026-12-19T01:02:03Z".
std::string currentUtcTime();

// Collects the binding's errors of a document the client's reader rejected, for messages
// ("location: message; ..."). T is one of the manifest types.
template <class T>
std::string readerErrors(const std::string& text);

// Every product manifest file of the site: the recorded channels' (and "release"), and any
// other channel's found in the channels' folder. file -> (label for messages, recorded).
struct ProductFile {
    std::string label;
    bool recorded = false;  // a channel the site record names, so the file must be there
    std::string channel = {};  // its name ("release" too); empty for an unrecorded channel
};
std::map<velmora::filesystem::path, ProductFile, velmora::filesystem::fast_path_compare> productFiles(
    const velmora::filesystem::base_filesystem& fs, const Site& site, const SiteRecord& record,
    std::vector<std::string>& problems);

// The file of the site a product manifest lives in, relative ("/"-separated).
std::string relativeName(const Site& site, const velmora::filesystem::path& file);

// Reads a product manifest file with the client's reader: an absent file is an empty map;
// a file the client cannot read is an empty optional with error.
std::optional<ferry::ProductManifest> readProductManifestFile(const velmora::filesystem::base_filesystem& fs,
                                                              const velmora::filesystem::path& file,
                                                              std::string& error);

// Threads to use when the caller asked for `requested` (0: one per core this process may
// use, at most 64).
unsigned threadCount(unsigned requested);

// Runs work(i) for every i below count on `threads` threads, handing out 0, 1, 2, ... in turn;
// after the first false no further work starts. The calling thread waits and calls tick
// (when given) about ten times a second and once at the end. True when every call succeeded.
bool runParallel(std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& work,
                 const std::function<void()>& tick);

}  // namespace publish::detail
