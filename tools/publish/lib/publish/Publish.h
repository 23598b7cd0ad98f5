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
//     <product manifest>.sha256  a signed channel's content digests: the SHA-256 of every
//                                release manifest its product manifest names and of every
//                                download they name (signChannel; kept by gc, pushed
//                                before the product manifests)
//     <product manifest>.sig     its signature document: the channel's statement, signed by
//                                the operator's key (signChannel; kept by gc, pushed with
//                                its manifest)
//     site.json                  this tool's own record: base URL, manifest path, every
//                                published release and channel (the client never reads it)
//     site.lock                  the writers' lock (SiteLock)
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
// Text from a site (keys, URLs, recorded fields) and from the operator reaches messages only
// through shown(), so a site cannot put terminal controls on the operator's screen.
//
// Ownership: plain values; the filesystem passed in must outlive the call.
// Threads: the calls run on the calling thread; publishRelease, checkSite and the garbage
// collection add worker threads for the duration of the call. Progress callbacks run on the
// calling thread. Two processes must not write one site at the same time: every caller that
// writes holds the site's SiteLock for the whole operation (the command line does).
// ferry::registerManifestTypes() must have run before any call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferry/Manifests.h"
#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "signing/ReleaseKeys.h"

namespace publish {

// Text for the operator's terminal: control characters (C0, DEL and C1) and the bytes of
// broken UTF-8 written as \xNN (a C1 control as its two UTF-8 bytes), everything else as it is.
std::string shown(std::string_view text);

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

// Sole writer of a site: an exclusive flock on <site>/site.lock, held while the object
// lives, with the holder's pid written into the file. A second holder (another process, or
// another SiteLock of this one) is refused with a message naming the holder's pid.
class SiteLock {
public:
    // Creates the site's folder when there is none. Empty (with error) when the lock is held
    // elsewhere or the lock file cannot be made.
    static std::optional<SiteLock> acquire(const velmora::filesystem::path& folder, std::string& error);
    SiteLock(SiteLock&& other) noexcept;
    SiteLock& operator=(SiteLock&&) = delete;
    SiteLock(const SiteLock&) = delete;
    ~SiteLock();

private:
    explicit SiteLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Name of the lock file in the site's folder (never served to clients' harm: it holds a pid).
inline constexpr const char* kLockFileName = "site.lock";

// Progress of a long operation, for a progress line.
struct Progress {
    const char* stage = "";  // "hashing", "storing", "checking"
    // Files hashed, contents stored or downloads checked so far, and bytes of them. Each
    // content's bytes count once, however many copies of it are written.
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
    unsigned threads = 0;    // hashing and compression threads; 0: one per core it may use (at most 64)
    bool lzma = true;        // offer LZMA copies of contents that shrink clearly
    bool dryRun = false;     // hash and plan only: nothing is written, not even a folder
    ProgressCallback progress;
};

struct PublishedRelease {
    std::string component;
    std::string version;
    std::string released;
    ferry::Downloadable manifest;      // URL, SHA-1 and size of the release manifest (a dry
                                       // run that would make LZMA copies leaves it empty)
    std::uint64_t files = 0;           // regular files, directories and links of the release
    std::uint64_t directories = 0;
    std::uint64_t links = 0;
    std::uint64_t bytes = 0;           // content bytes of all files
    std::uint64_t contents = 0;        // distinct contents of the release
    std::uint64_t contentsStored = 0;  // contents new to the site, written by this run (each once)
    std::uint64_t bytesStored = 0;     // their bytes
    std::uint64_t lzmaCopiesStored = 0;  // LZMA copies written by this run
    std::uint64_t lzmaBytesStored = 0;
    std::uint64_t contentsToEncode = 0;  // a dry run: contents that would get an LZMA attempt
    bool unchanged = false;            // the same release was there already; nothing was written
    bool dryRun = false;
    std::vector<std::string> written;  // site files written (a dry run: that would be), relative
    std::vector<std::string> warnings; // things the operator may want to look at; not refusals
};

// Publishes `folder` as one release of options.component named options.version. Every
// regular file, directory and symbolic link becomes an entry (SHA-1, size, execute bit; a
// link's target as stored). Contents already in the site are not written again.
std::optional<PublishedRelease> publishRelease(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                               const velmora::filesystem::path& folder,
                                               const ReleaseOptions& options, std::string& error);

// Warnings (not refusals) about names and the site: a component or channel name outside the
// usual form (lower-case letters, digits, '.', '_' and '-', starting with a letter or digit),
// an http:// base URL. Each is one sentence.
std::vector<std::string> nameWarnings(const std::string& what, const std::string& name);
std::vector<std::string> siteWarnings(const Site& site);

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
    std::vector<std::string> warnings;  // not problems: orphan files (what gc would remove)
    std::uint64_t productManifests = 0;
    std::uint64_t releaseManifests = 0;
    std::uint64_t contents = 0;         // downloads checked (raw and LZMA)
    bool ok() const { return problems.empty(); }
};

// Reads the site as the client will: every product manifest of a recorded channel (and every
// other one found beside them) and every release manifest they or site.json name parse with
// the client's readers and build a valid release; every download URL maps to a file of the
// site whose SHA-1 and size match; every LZMA copy decodes to its raw content.
// Signed channels (a .sig beside the product manifest; once one is signed, every channel
// of the site must be): the signature document passes the client's checks against
// `trustedKeys` (but for the sequence, which only a client's history knows), the content
// digests are the signed ones and give every release manifest and download the SHA-256 its
// file has. Without trusted keys the signatures themselves are not verified (a warning says
// so) and the rest is checked all the same. A signature that expires within
// kResignWarningSeconds is a warning.
CheckReport checkSite(const velmora::filesystem::base_filesystem& fs, const Site& site, unsigned threads = 0,
                      const ProgressCallback& progress = {},
                      const std::vector<signing::PublicKey>& trustedKeys = {});

// ---- Signed releases ---------------------------------------------------------------------
//
// A signed channel has two files beside its product manifest (signing/SignedRelease.h):
// its content digests (.sha256) and its signature document (.sig), whose statement pins the
// product manifest's and the digests' SHA-256, the channel's sequence and an expiry. Signing
// hashes every release manifest and download the product manifest names afresh, checking
// each SHA-1 on the same pass, so a damaged file is never signed.
//
// Order for clients that fetch while a channel is signed: the product manifest is written
// first (by the command that changes it), then the content digests, then the signature
// document, which is the commit point: a client that sees the new signature document also
// finds the manifest and digests it pins. A client in between meets a product manifest (or
// digests) other than the signed ones, refuses them and runs its installed core until a
// later start; nothing unsigned is ever installed.
//
// The sequence of a new statement is the higher of the previous statement's + 1 and the
// current time in seconds, so it grows even when the previous document was lost.

inline constexpr std::uint64_t kDefaultValidDays = 14;
inline constexpr std::uint64_t kMaxValidDays = 3650;
// A signature that expires sooner than this is a warning of check: time to run resign.
inline constexpr std::uint64_t kResignWarningSeconds = 3 * 86400;

struct SigningOptions {
    const signing::SigningKey* key = nullptr;  // required
    std::uint64_t validSeconds = kDefaultValidDays * 86400;
    // The signing time; empty: the system clock.
    std::optional<std::chrono::sys_seconds> now;
    unsigned threads = 0;  // hashing threads; 0: one per core (at most 64)
    ProgressCallback progress;
};

struct SignedChannel {
    std::string channel;
    std::string signatureFile;  // relative to the site
    std::string digestsFile;
    std::uint64_t sequence = 0;
    std::uint64_t expires = 0;  // seconds since the epoch, UTC
    std::string keyId;
    std::uint64_t pinned = 0;   // release manifests and downloads in the digests
    std::vector<std::string> written;  // the files that changed (an unchanged .sha256 is not written)
};

// The signature document's file beside `productManifest` (+ ".sig"), and the content
// digests' (+ ".sha256").
velmora::filesystem::path signatureFileOf(const velmora::filesystem::path& productManifest);
velmora::filesystem::path digestsFileOf(const velmora::filesystem::path& productManifest);

// Whether the channel's product manifest has a signature document beside it: such a channel
// must be signed again (given a key) whenever its product manifest changes.
bool channelSigned(const velmora::filesystem::base_filesystem& fs, const Site& site, const std::string& channel);

// Signs the channel's product manifest as it is now: writes its content digests and then its
// signature document. Empty (with error; nothing written) when the channel has no product
// manifest, when it names a release manifest or download that is not a file of this site or
// whose file lacks its SHA-1 or size, or when a file cannot be written.
std::optional<SignedChannel> signChannel(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                         const std::string& channel, const SigningOptions& options,
                                         std::string& error);

// Signs again, with a new sequence and expiry, the channel `channel` or, when empty, every
// channel of the site that is signed; nothing else changes. Empty (with error) when there is
// no such channel or one cannot be signed (those before it are signed by then).
std::optional<std::vector<SignedChannel>> resignChannels(const velmora::filesystem::base_filesystem& fs,
                                                         const Site& site, const std::string& channel,
                                                         const SigningOptions& options, std::string& error);

// ---- What a site holds -------------------------------------------------------------------

struct ListedObject {
    std::string name;        // relative to the site, e.g. "objects/<sha1>.lzma"
    std::uint64_t size = 0;
};

struct Offer {
    std::string channel;
    Rollout rollout;
    std::size_t position = 0;  // 0: the newest of its component in that channel
};

struct ListedRelease {
    std::string component;
    std::string version;
    std::string released;
    ferry::Downloadable manifest;
    bool manifestPresent = false;      // the release manifest is there and reads
    std::vector<Offer> offers;         // channels listing it
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;           // content bytes of its files
    std::vector<ListedObject> objects; // each download it names once, raw and LZMA
    std::uint64_t objectBytes = 0;     // their sizes added up
};

struct ListedChannel {
    std::string name;
    std::string url;
    // component -> (version, rollout), newest first, as the product manifest lists them
    std::map<std::string, std::vector<std::pair<std::string, Rollout>>> offers;
};

struct SiteListing {
    std::vector<ListedChannel> channels;  // "release" first, then by name
    std::vector<ListedRelease> releases;  // by component, then as recorded
};

// Everything the site's record and product manifests say, with sizes from the files.
std::optional<SiteListing> listSite(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                    std::string& error);

struct ReleaseDiff {
    std::vector<std::string> added;    // entries (files, folders, links) only in `to`
    std::vector<std::string> changed;  // in both, with another content, mode, target or type
    std::vector<std::string> removed;  // only in `from`
    std::uint64_t downloads = 0;       // distinct contents a player on `from` downloads
    std::uint64_t downloadBytes = 0;   // and their bytes, as the client's update solution chooses
};

// What changes between two published releases of a component, and what a player on `from`
// downloads to reach `to` (the client's own computeUpdateSolution on the two manifests).
std::optional<ReleaseDiff> diffReleases(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                        const std::string& component, const std::string& from,
                                        const std::string& to, std::string& error);

// ---- Garbage collection --------------------------------------------------------------------

struct Garbage {
    std::vector<ListedObject> files;  // relative names, sorted
    std::uint64_t bytes = 0;
    std::vector<std::string> releases;  // "<component> <version>" dropped from site.json
};

// What no release still in use refers to: a recorded release is in use while a channel
// lists it or until it is first withdrawn from the last channel listing it (a release
// published and not promoted yet is kept). Files in objects/ and manifests/ that no release
// in use names, and the records of releases no longer in use, are garbage; product
// manifests, their ".sig" and ".sha256" files and every other file of the site are never touched.
// Refused (empty, with error) when any product manifest or release manifest in use cannot
// be read: what it names is then unknown. Without dryRun site.json is rewritten first (so it
// never names a removed release manifest) and then the files are removed.
std::optional<Garbage> collectGarbage(const velmora::filesystem::base_filesystem& fs, const Site& site, bool dryRun,
                                      std::string& error);

// ---- Serving the site elsewhere ----------------------------------------------------------

struct PushOptions {
    std::string rclone = "rclone";   // program, looked up on PATH unless it holds a '/'
    std::string remote;              // an rclone remote as the operator's rclone reads it
    std::vector<std::string> extraArguments;  // given to every rclone call (e.g. --config)
    bool dryRun = false;             // only say what would be uploaded / removed
    std::function<void(const std::string& line)> say;  // one line per step, for the operator
};

// One step of a push: which files, uploaded by one rclone call.
struct PushStep {
    std::string name;                 // "objects", "release manifests", "content digests", "product manifests"
    std::vector<std::string> files;   // relative names
    std::uint64_t bytes = 0;
};

// Copies the site to the remote in the order that keeps every client safe: contents, then
// release manifests, then (on a signed site) the ".sha256" content digests, then product
// manifests with their ".sig" documents, each step one rclone call started only after the
// previous one exited 0. Objects and release manifests carry
// "Cache-Control: public, max-age=31536000, immutable", product manifests and the files
// beside them "Cache-Control: public, max-age=60" where the remote keeps headers. Nothing on
// the remote is deleted; files that are the same size there are not uploaded again, product
// manifests and the files beside them always are. Only what the site's releases and channels
// name is pushed (no site.json, no lock file, no temporaries). The steps, or empty with error
// (naming the step that failed).
std::optional<std::vector<PushStep>> pushSite(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                              const PushOptions& options, std::string& error);

// gc on the remote: pushes the site first (so the remote's product manifests are the site's),
// reads the remote's product manifests back, and removes from the remote's objects/ and
// manifests/ what neither they nor the site's releases in use name. With dryRun nothing is
// pushed or removed; the list is what would go once the site is pushed.
std::optional<Garbage> collectRemoteGarbage(const velmora::filesystem::base_filesystem& fs, const Site& site,
                                            const PushOptions& options, std::string& error);

}  // namespace publish
