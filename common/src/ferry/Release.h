// The update engine's picture of one release of a component: every directory, regular
// file and symbolic link, with the content identity (SHA-1) and permissions of each file
// and, for a release read from a manifest, the ways to download each content.
//
// The same type describes both sides of an update: the wanted side is built from a release
// manifest (fromFerryManifest*), the installed side by inspecting the install folder on
// disk (fromInspectedFolder*), which hashes every file the hash cache cannot answer (by the
// same stamp) on a pool of "sha1_worker" threads (eight, or fewer when the process may run
// on fewer cores). computeUpdateSolution (UpdateSolution.h) compares two of them.
//
// A release built from a manifest is also checked for paths that could reach outside the
// install folder: a key that is empty, absolute or holds a ".." component, an entry below
// a link of the same release, and a link whose target is absolute or leads out of the
// install folder make it invalid (a Warning line names the entry). So do paths the system
// could not create (PATH_MAX in all, NAME_MAX per name), a file that is also a folder, and
// folders implied by deep entries beyond a budget proportional to the manifest's keys:
// building a release costs memory in proportion to its manifest. A download URL longer than
// maxUrlBytes makes it invalid as well. followsReleaseRules applies the rules that concern
// the whole release again, to a release joined from several (one manifest's link can make
// another's entry unsafe).
//
// A product manifest read from text is checked too: a release whose manifest SHA-1 is not a
// content id, whose manifest URL is longer than maxUrlBytes or whose version name is longer
// than maxVersionNameBytes rejects the whole document (a Warning line names each).
//
// Ownership: plain values. Threads: the constructors run on the calling thread (inspection
// adds its own hashing threads for the duration of the call); a built release is immutable
// data that any thread may read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ferry/Manifests.h"
#include "filesystem/path.h"

namespace velmora::filesystem {
class base_filesystem;
}

namespace ferry {

enum class permissions : std::uint8_t { not_executable = 0, executable = 1 };

// One regular file. sha1 is empty when an inspected file could not be hashed.
struct file_entry {
    std::string sha1;
    ferry::permissions permissions = ferry::permissions::not_executable;
    std::uint64_t size = 0;
};

// How a source is obtained; every source this engine builds is a download.
enum class source_kind : std::int32_t { Download = 0 };

// One way to obtain a content: the bytes served at url (for an LZMA source, sha1 and size
// are those of the compressed stream).
struct source_entry {
    source_kind kind = source_kind::Download;
    CompressionType compression = CompressionType::Raw;
    std::string sha1;
    std::string url;
    std::uint64_t size = 0;
};

// Smallest size first, then kind. A set ordered by it keeps the first source inserted for
// each (size, kind) pair.
struct source_entry_sorting {
    bool operator()(const source_entry& a, const source_entry& b) const {
        if (a.size != b.size) return a.size < b.size;
        return a.kind < b.kind;
    }
};

using source_set = std::set<source_entry, source_entry_sorting>;

struct release {
    // Content SHA-1 -> every source of it; empty for an inspected release.
    std::map<std::string, source_set> sources;
    // Built without any error. An invalid release may hold partial content and must not be
    // used to compute an update.
    bool valid = false;
    // Every directory: the ancestors of every entry, and the root "." (the empty path).
    std::set<velmora::filesystem::path, velmora::filesystem::fast_path_compare> directories;
    std::map<velmora::filesystem::path, file_entry, velmora::filesystem::fast_path_compare> files;
    // Link -> the target as stored in the link.
    std::map<velmora::filesystem::path, velmora::filesystem::path, velmora::filesystem::fast_path_compare> links;

    static release fromFerryManifest(const ReleaseManifest& manifest);
    // Reads the text with readReleaseManifest; an unreadable text gives an empty, invalid
    // release (the reader has logged why).
    static release fromFerryManifestContents(const std::string& text);
    // An unreadable file gives an empty, invalid release with error set.
    static release fromFerryManifestFile(const velmora::filesystem::base_filesystem& fs,
                                         const velmora::filesystem::path& file, std::error_code& error);

    // Inspects the folder with an in-memory hash cache. The first entry that cannot be
    // examined stops the walk and leaves the release invalid, with the failing call's error in
    // error. A file that cannot be hashed keeps an empty sha1 and does not invalidate it.
    // `now` is the hash cache's clock (ferry::Sha1Cacher; empty: the system's).
    static release fromInspectedFolder(const velmora::filesystem::base_filesystem& fs,
                                       const velmora::filesystem::path& folder, std::error_code& error,
                                       std::function<std::int64_t()> now = {});
    // The same with the hash cache kept in cacheFile, saved when the inspection ends.
    static release fromInspectedFolderWithPersistentCache(const velmora::filesystem::base_filesystem& fs,
                                                          const velmora::filesystem::path& folder,
                                                          const velmora::filesystem::path& cacheFile,
                                                          std::error_code& error,
                                                          std::function<std::int64_t()> now = {});
};

// A one-platform product manifest; empty when the document could not be read.
struct product {
    std::optional<ProductManifest> manifest;

    // Empty text gives an empty product without parsing or logging.
    static product fromFerryManifestContents(const std::string& text);
    static product fromFerryManifest(ProductManifest manifest);
    // Any filesystem error gives an empty product with error set.
    static product fromFerryManifestFile(const velmora::filesystem::base_filesystem& fs,
                                         const velmora::filesystem::path& file, std::error_code& error);
};

// An all-platforms product manifest (platform -> component -> releases); empty when the
// document could not be read.
struct product_all_platforms {
    std::optional<AllPlatformsProductManifest> manifest;

    static product_all_platforms fromFerryManifestContents(const std::string& text);
    static product_all_platforms fromFerryManifest(AllPlatformsProductManifest manifest);
    static product_all_platforms fromFerryManifestFile(const velmora::filesystem::base_filesystem& fs,
                                                       const velmora::filesystem::path& file,
                                                       std::error_code& error);
};

// The longest URL a manifest may give; a longer one is an invalid entry.
inline constexpr std::size_t maxUrlBytes = 8 << 10;
// The longest version name a product manifest may give. The name is recorded in a version
// file and read back from it, at most this many bytes: a longer one would never read back
// equal, and every start would decide to update again.
inline constexpr std::size_t maxVersionNameBytes = 128;

// Whether a release joined from several manifests still follows the rules that each release
// read from a manifest follows alone: no link is absolute or leads out of the install folder
// (following the release's other links, as the system would), nothing lies below a link, and
// no path is both a folder and a file or link. Each problem is logged at Warning, naming the
// entry; `first`, when given, receives the first entry named.
bool followsReleaseRules(const release& r, velmora::filesystem::path* first = nullptr);

// Whether every release of a product manifest can be installed and recorded (see the top of
// this file); logs a Warning for each that cannot.
bool isUsableProductManifest(const ProductManifest& manifest);

// True for 40 lower-case hexadecimal digits (the form a computed SHA-1 takes): the only text
// used as a content's file name in a download folder, so a manifest cannot name a path there.
bool isContentId(const std::string& sha1);

}  // namespace ferry
