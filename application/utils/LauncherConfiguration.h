// Update decisions: which installed components must be replaced before the launcher starts.
//
// LauncherConfiguration decides once, in its constructor: it reads the update preferences
// (release channel, rollout strategy, a per-installation client number) from the
// launcher's own preference files in the work folder, fetches the product manifest of that
// channel through the network queue, selects one release per component and compares it
// with the version recorded in the component's version file, under the update behaviour
// of the command line. The run sequences then only ask the yes/no questions and hand the
// selected releases (UpdateEntry) to the update tasks.
//
// Preference files (both optional, read in this order):
//   launcher_profiles.json  "clientToken" (hex; the client number is the XOR of its byte
//                           pairs), "updateStrategy", "settings": {"channel"}
//   launcher_settings.json  "deviceId" (unsigned; its low 32 bits are the client number),
//                           "updateStrategy", "channel"
// The profiles file wins when it names a channel. A file above 16 MiB is unreadable.
// Version files: the whole file is the version text (at most 128 bytes are read).
//   <launcher folder>/bootstrap.version  the bootstrap (else the build's own version)
//   <launcher folder>/.version           the launcher core or the legacy Java launcher
//   <runtime folder>/.version            the Java runtime
// A failed manifest request (also one whose reply exceeds 64 MiB, or that has not finished
// within its deadline of 20 s) or an unreadable manifest leaves every decision false, so
// the installed core is started as it is; so does a manifest with a release that could not
// be installed or recorded (ferry/Release.h): a version name longer than a version file
// holds would otherwise be decided on at every start.
//
// Signed releases, when the build trusts release keys (TESSELON_RELEASE_KEYS; none by
// default, and then nothing below happens): the product manifest's signature document
// (<manifest URL>.sig) is fetched with it, in parallel through the same queue, and must pass
// every check of signing/ReleaseVerification.h: signed by a trusted key, for this channel and
// these manifest bytes, not expired, its sequence not lower than the highest this work folder
// accepted for the URL ("accepted_sequences.json" in the work folder, written once a higher
// one is accepted; an equal one is the same document fetched again, as by the updater's
// second look). When something is to be updated, the channel's content digests
// (<manifest URL>.sha256) are fetched and checked against the signed statement, and must
// name the release manifest of every release decided on; each UpdateEntry then carries them,
// so that the engine checks every release manifest and download by SHA-256 as well. Any
// refusal is treated like a manifest that cannot be had: nothing is decided (no entry, no
// update), the installed core starts, and an Error line and error event name the check
// (signatureRefusal says which).
//
// Ownership: refers to the settings and the filesystem it was given, which outlive it.
// Threads: main thread; the constructor blocks until the manifest request has finished.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/utils/BootstrapConfig.h"
#include "application/utils/Settings.h"
#include "ferry/Manifests.h"
#include "ferry/Release.h"
#include "filesystem/filesystem.h"
#include "filesystem/path.h"
#include "signing/ReleaseVerification.h"
#include "signing/SignedRelease.h"

namespace velmora::net {
class NetQueue;
}

// One component release to install.
struct UpdateEntry {
    std::string version;       // the release's version name; recorded after a successful update
    std::string manifestUrl;   // the release manifest to download
    std::string manifestSha1;  // its SHA-1, 40 lowercase hex digits
    std::optional<velmora::filesystem::path> versionFile;  // unset: nothing is recorded
    std::uint64_t manifestSize = 0;  // the release manifest's size as the product manifest says; 0: unknown
    // The signed SHA-256 of every release manifest and download of the channel, by SHA-1,
    // when the release is signed: the engine checks the release manifest and every download
    // against them too, and refuses one they do not name. Null: SHA-1 only (unsigned).
    std::shared_ptr<const signing::ContentDigests> digests = nullptr;
};

// What the decisions take besides the settings. The defaults are the build's; tests hand in
// others.
struct DecisionOptions {
    // The "release" channel's product-manifest URL (the other channels' are derived from it).
    std::string defaultManifestUrl = BootstrapBuildConfig.productManifestUrl;
    // The deadline of the product-manifest request (and of the signed documents'); 0: the
    // production one (velmora::net::TransferLimits::productManifestMs).
    std::int64_t manifestDeadlineMs = 0;
    // The public keys releases must be signed by, as the build setting TESSELON_RELEASE_KEYS
    // writes them (signing::parseTrustedKeys); empty: releases are not checked. Text that is
    // not such a list refuses every release.
    std::string trustedKeys = BootstrapBuildConfig.releaseKeys;
};

enum class PreferencesRead : std::int32_t { ReadFailed = 0, ReadOk = 1, FileAbsent = 2 };

// The update preferences of a work folder (see the file comment), as no file sets them.
struct UpdatePreferences {
    ferry::SelectionStrategy strategy = ferry::SelectionStrategy::StableVersions;
    std::uint32_t clientNumber = 0;
    std::string channel = "release";
};

class LauncherConfiguration {
public:
    using path = velmora::filesystem::path;

    // Reads preference and version files through `fs`, with the build's product-manifest URL.
    LauncherConfiguration(velmora::net::NetQueue& queue, Settings& settings,
                          const velmora::filesystem::base_filesystem& fs)
        : LauncherConfiguration(queue, settings, fs, BootstrapBuildConfig.productManifestUrl) {}
    // The same with another default product-manifest URL (the "release" channel's; other
    // channels are derived from it).
    LauncherConfiguration(velmora::net::NetQueue& queue, Settings& settings,
                          const velmora::filesystem::base_filesystem& fs, const std::string& defaultManifestUrl);
    // The same with another deadline for the product-manifest request than the production
    // one (velmora::net::TransferLimits::productManifestMs): for tests.
    LauncherConfiguration(velmora::net::NetQueue& queue, Settings& settings,
                          const velmora::filesystem::base_filesystem& fs, const std::string& defaultManifestUrl,
                          std::int64_t manifestDeadlineMs);
    // The same with every choice of DecisionOptions.
    LauncherConfiguration(velmora::net::NetQueue& queue, Settings& settings,
                          const velmora::filesystem::base_filesystem& fs, const DecisionOptions& options);
    // Nothing decided, nothing read or fetched: for stages that decide by other means (the
    // scripted decisions of tests), which then set the entries and decisions below.
    LauncherConfiguration(Settings& startSettings, const velmora::filesystem::base_filesystem& fs)
        : settings(startSettings), filesystem(fs) {}

    bool shouldUpdateBootstrap() const { return updateBootstrap; }
    // The legacy Java launcher's decision where that launcher is used, else the core's.
    bool shouldUpdateLauncher() const;
    bool shouldUpdateJavaRuntime() const { return updateJavaRuntime; }
    bool needsUpdate() const { return updateBootstrap || updateJavaRuntime || shouldUpdateLauncher(); }
    // Removes <launcher folder>/.version and <runtime folder>/.version, so that the next
    // start sees both at version "unknown"; failures are logged.
    void invalidateVersions();

    // Reads one preference file into the three values (see the file comment). FileAbsent
    // changes nothing; ReadFailed may leave the client number and strategy already read.
    static PreferencesRead readUpdatePreferences(const velmora::filesystem::base_filesystem& fs, const path& file,
                                                 bool isLauncherProfiles, ferry::SelectionStrategy& strategy,
                                                 std::uint32_t& clientNumber, std::string& channel);

    // Selects the release of `componentName` and decides under `behaviour`. The entry is set
    // whenever a release was selected; `decision` is false when none was.
    static void determineUpdateFor(const std::map<std::string, std::vector<ferry::Release>>& product,
                                   ferry::SelectionStrategy strategy, const UpdateBehaviour& behaviour,
                                   std::uint32_t clientNumber, const std::string& componentName,
                                   const std::string& currentVersion, bool& decision,
                                   std::optional<UpdateEntry>& entry, std::optional<path> versionFile);

    // The first 128 bytes of `file` into `version`; `version` is unchanged when the file
    // cannot be opened or read.
    static void readComponentVersionFile(const velmora::filesystem::base_filesystem& fs, const path& file,
                                         std::string& version);

    // The largest preference file that is read.
    static constexpr std::uint64_t maxPreferencesSize = settings::maxPreferenceFileSize;
    // The most of a version file that is read: as much as the longest version name a product
    // manifest may give, so a recorded version always reads back whole and equal.
    static constexpr std::size_t maxVersionSize = ferry::maxVersionNameBytes;
    // The largest product manifest accepted; a longer reply fails like a transfer error.
    static constexpr std::uint64_t maxManifestSize = 64ull << 20;

    std::optional<UpdateEntry> bootstrapEntry;
    bool updateBootstrap = false;
    std::optional<UpdateEntry> launcherEntry;
    bool updateLauncher = false;
    std::optional<UpdateEntry> javaLauncherEntry;
    bool updateJavaLauncher = false;
    std::optional<UpdateEntry> javaRuntimeEntry;
    bool updateJavaRuntime = false;
    // The check that refused the signed release of this start; unset when none did (also
    // when releases are not checked).
    std::optional<signing::SignatureCheck> signatureRefusal;
    Settings& settings;
    const velmora::filesystem::base_filesystem& filesystem;

private:
    // The product manifest's text, and the statement of its signed release when releases
    // are checked.
    struct FetchedManifest {
        std::string body;
        std::optional<signing::ReleaseStatement> statement;
    };
    // The product manifest at `url` (with its signature document, fetched in parallel, when
    // `trustedKeys` names keys), its signed release accepted; nullopt, reported (and
    // signatureRefusal set when a check refused it), when it cannot be had or is refused.
    std::optional<FetchedManifest> fetchProductManifest(velmora::net::NetQueue& queue, const std::string& url,
                                                        std::int64_t deadlineMs, const std::string& trustedKeys,
                                                        const std::string& channel);
    // The decision for each component from `manifest` and its version file.
    void decideComponents(const ferry::ProductManifest& manifest, const UpdatePreferences& preferences);
    // The statement of the signature document `document` of the product manifest at `url`
    // (the text `manifest`), once it passed every check, its sequence recorded; nullopt (the
    // refusal reported, signatureRefusal set) otherwise. `documentFailure`: why the document
    // could not be had, when it could not.
    std::optional<signing::ReleaseStatement> acceptSignedRelease(const std::string& url, const std::string& manifest,
                                                                 const std::optional<std::string>& document,
                                                                 const std::string& documentFailure,
                                                                 const std::vector<signing::PublicKey>& keys,
                                                                 const std::string& channel);
    // With a signed release and something decided: the content digests onto every entry, or
    // every decision forgotten when they cannot be had or do not pin a decided release.
    void pinIfSigned(velmora::net::NetQueue& queue, const std::string& url,
                     const std::optional<signing::ReleaseStatement>& statement, std::int64_t deadlineMs);
    bool pinDecidedReleases(velmora::net::NetQueue& queue, const std::string& url,
                            const signing::ReleaseStatement& statement, std::int64_t deadlineMs);
    void forgetDecisions();
};
