// pushSite and collectRemoteGarbage: the site copied to an rclone remote in the safe order.
//
// rclone runs as a child process with an argument vector (no shell); the remote is one
// argument after "--", so nothing the operator types is read as an rclone option. Every call
// names its files in a list (--files-from-raw) and copies between the site's root and the
// remote's, so no remote path is ever put together here.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "SiteFiles.h"
#include "UsedFiles.h"
#include "application/platform/Process.h"
#include "filesystem/posix_filesystem.h"
#include "publish/Publish.h"
#include "signing/SignedRelease.h"
#include "utils/SHA1.h"

namespace publish {

using velmora::filesystem::base_filesystem;
using velmora::filesystem::path;

namespace {

using namespace detail;

constexpr const char* kImmutable = "Cache-Control: public, max-age=31536000, immutable";
constexpr const char* kShortLived = "Cache-Control: public, max-age=60";

// A private folder for the lists and the remote's manifests, removed at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/tesselon-publish-XXXXXX";
        if (::mkdtemp(pattern.data())) folder_ = pattern;
    }
    ~ScratchFolder() {
        if (folder_.empty()) return;
        velmora::filesystem::posix_filesystem fs;
        std::error_code ec;
        fs.recursive_remove(path::fromUnixyPath(folder_), ec);
    }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

class Rclone {
public:
    Rclone(const PushOptions& options, const ScratchFolder& scratch) : options_(options), scratch_(scratch) {}

    bool ready(std::string& error) {
        if (options_.remote.empty() || options_.remote[0] == '-') {
            error = "the remote \"" + shown(options_.remote) + "\" is not an rclone remote";
            return false;
        }
        if (scratch_.folder().empty()) {
            error = "cannot make a temporary folder for rclone's file lists";
            return false;
        }
        if (options_.rclone.find('/') != std::string::npos) {
            program_ = options_.rclone;
        } else {
            const char* searchPath = std::getenv("PATH");
            program_ = velmora::platform::findOnPath(options_.rclone, searchPath ? searchPath : "/usr/bin:/bin");
        }
        if (program_.empty()) {
            error = "rclone is not installed (no \"" + shown(options_.rclone) + "\" on PATH)";
            return false;
        }
        return true;
    }

    // Writes `names` into a list file of the scratch folder; its path.
    std::string list(const std::string& name, const std::vector<std::string>& names) const {
        const std::string file = scratch_.folder() + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (const std::string& n : names) out << n << '\n';
        return file;
    }

    // One rclone call: `command`, its flags, the caller's extra arguments, "--", positionals.
    // True when rclone exited 0.
    bool run(const std::string& step, const std::vector<std::string>& flags, const std::vector<std::string>& positional,
             std::string& error, const std::string& outputFile = {}) const {
        std::vector<std::string> arguments(flags);
        arguments.insert(arguments.end(), options_.extraArguments.begin(), options_.extraArguments.end());
        arguments.push_back("--");
        arguments.insert(arguments.end(), positional.begin(), positional.end());
        const std::optional<int> status = velmora::platform::runAndWait(program_, arguments, {}, {}, outputFile);
        if (status && *status == 0) return true;
        error = step + ": " + (status ? "rclone failed (exit status " + std::to_string(*status) + ")"
                                      : "rclone could not be started (" + shown(program_) + ")") +
                "; nothing later was uploaded";
        return false;
    }

    const std::string& remote() const { return options_.remote; }
    bool dryRun() const { return options_.dryRun; }
    void say(const std::string& line) const {
        if (options_.say) options_.say(line);
    }

private:
    const PushOptions& options_;
    const ScratchFolder& scratch_;
    std::string program_;
};

constexpr const char* kDigestsStep = "content digests";

// What a push uploads, in its steps: objects, release manifests, the content digests of a
// signed site (only there), product manifests with their signature documents. Empty (with
// error) when the site lacks a file that a release in use names.
std::optional<std::vector<PushStep>> plan(const base_filesystem& fs, const Site& site, std::string& error) {
    std::optional<SiteRecord> record = readRecordFor(fs, site, error);
    if (!record) return std::nullopt;
    std::optional<UsedFiles> used = usedFiles(fs, site, *record, error);
    if (!used) return std::nullopt;
    std::vector<PushStep> steps(3);
    steps[0].name = "objects";
    steps[1].name = "release manifests";
    steps[2].name = "product manifests";
    PushStep digests;
    digests.name = kDigestsStep;
    for (const std::string& name : used->files) {
        std::optional<std::uint64_t> size = regularFileSize(fs, siteFile(site, name));
        if (!size) {
            error = "the site lacks " + shown(name) + ", which a release in use names: run check, publish again";
            return std::nullopt;
        }
        PushStep& step = name.rfind(std::string(kObjectsFolder) + "/", 0) == 0 ? steps[0] : steps[1];
        step.files.push_back(name);
        step.bytes += *size;
    }
    std::vector<std::string> problems;
    for (const auto& [file, product] : productFiles(fs, site, *record, problems)) {
        for (const path& candidate : {file, signatureFileOf(file)})
            if (std::optional<std::uint64_t> size = regularFileSize(fs, candidate)) {
                steps[2].files.push_back(relativeName(site, candidate));
                steps[2].bytes += *size;
            }
        if (std::optional<std::uint64_t> size = regularFileSize(fs, digestsFileOf(file))) {
            digests.files.push_back(relativeName(site, digestsFileOf(file)));
            digests.bytes += *size;
        }
    }
    // Before the product manifests and signature documents that pin them.
    if (!digests.files.empty()) steps.insert(steps.begin() + 2, std::move(digests));
    return steps;
}

bool upload(const Rclone& rclone, const Site& site, const PushStep& step, const char* cacheControl,
            bool always, std::string& error) {
    rclone.say("push: " + step.name + ": " + std::to_string(step.files.size()) + " files, " +
               std::to_string(step.bytes) + " bytes" + (rclone.dryRun() ? " (dry run)" : ""));
    if (step.files.empty()) return true;
    std::vector<std::string> flags = {"copy", "--files-from-raw", rclone.list(step.name + ".txt", step.files),
                                      "--header-upload", cacheControl, "--no-traverse"};
    flags.push_back(always ? "--ignore-times" : "--size-only");
    if (rclone.dryRun()) flags.push_back("--dry-run");
    return rclone.run("push " + step.name, flags, {site.folder.toUnixyPath(), rclone.remote()}, error);
}

std::optional<std::vector<PushStep>> pushWith(const Rclone& rclone, const base_filesystem& fs, const Site& site,
                                              std::string& error) {
    std::optional<std::vector<PushStep>> steps = plan(fs, site, error);
    if (!steps) return std::nullopt;
    // Each step only once the one before it is complete on the remote. The content digests
    // and the product manifests change in place: they are always sent.
    for (std::size_t i = 0; i < steps->size(); ++i) {
        const bool named = i < 2;  // objects and release manifests are named by their content
        if (!upload(rclone, site, (*steps)[i], named ? kImmutable : kShortLived, !named, error)) return std::nullopt;
    }
    return steps;
}

// The product manifests of the last step just pushed (the signature documents beside them
// left out); none after a dry run, which pushes nothing.
std::vector<std::string> pushedProductManifests(const std::vector<PushStep>& steps, bool dryRun) {
    std::vector<std::string> products;
    const std::string sig(signing::kSignatureDocumentSuffix);
    if (!dryRun)
        for (const std::string& name : steps.back().files)
            if (name.size() < sig.size() || name.compare(name.size() - sig.size(), sig.size(), sig) != 0)
                products.push_back(name);
    return products;
}

// Keeps the release manifests the remote's product manifest `name` offers, and their
// downloads, read from the site's copies.
bool keepWhatItOffers(const base_filesystem& fs, const Site& site, const std::string& name,
                      const ferry::ProductManifest& manifest, std::set<std::string>& keep, std::string& error) {
    for (const auto& [component, releases] : manifest)
        for (const ferry::Release& release : releases) {
            std::optional<std::string> relative = relativeNameForUrl(site, release.manifest.url);
            if (!relative) continue;
            keep.insert(*relative);
            // Its downloads: from the site's copy, which is the same document when its SHA-1 agrees.
            std::string problem;
            std::optional<std::string> text = readFileText(fs, siteFile(site, *relative), problem);
            std::optional<ferry::ReleaseManifest> read;
            if (text && SHA1::from_string(*text) == release.manifest.sha1) read = ferry::readReleaseManifest(*text);
            if (!read) {
                error = "gc: the remote's " + shown(name) + " names " + shown(release.manifest.url) +
                        ", which this site does not hold, so nothing is removed";
                return false;
            }
            for (const auto& [key, entry] : read->files)
                for (const auto& [kind, download] : entry.downloads)
                    if (auto object = relativeNameForUrl(site, download.url)) keep.insert(*object);
        }
    return true;
}

// Reads the remote's copies of `products` back into the scratch folder, and keeps what they name.
bool keepWhatTheRemoteOffers(const Rclone& rclone, const ScratchFolder& scratch, const base_filesystem& fs,
                             const Site& site, const std::vector<std::string>& products, std::set<std::string>& keep,
                             std::string& error) {
    const std::string copies = scratch.folder() + "/remote";
    if (!products.empty() &&
        !rclone.run("gc: reading the remote's product manifests",
                    {"copy", "--files-from-raw", rclone.list("products.txt", products), "--no-traverse"},
                    {rclone.remote(), copies}, error))
        return false;
    velmora::filesystem::posix_filesystem local;
    for (const std::string& name : products) {
        const path file = path::fromUnixyPath(copies + "/" + name);
        if (!regularFileSize(local, file)) continue;  // not on the remote
        std::optional<ferry::ProductManifest> manifest = readProductManifestFile(local, file, error);
        if (!manifest) {
            error = "gc: the remote's " + shown(name) + " cannot be read, so nothing is removed (" + error + ")";
            return false;
        }
        if (!keepWhatItOffers(fs, site, name, *manifest, keep, error)) return false;
    }
    return true;
}

// What the remote holds in the site's own folders and `keep` does not name.
std::optional<Garbage> listRemoteGarbage(const Rclone& rclone, const ScratchFolder& scratch,
                                         const std::set<std::string>& keep, std::string& error) {
    const std::string listing = scratch.folder() + "/remote-files.txt";
    if (!rclone.run("gc: listing the remote",
                    {"lsf", "-R", "--files-only", "--format", "sp", "--separator", ";", "--include", std::string("/") + kObjectsFolder + "/*", "--include",
                     std::string("/") + kManifestsFolder + "/*"},
                    {rclone.remote()}, error, listing))
        return std::nullopt;
    Garbage garbage;
    std::ifstream in(listing, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // "<size>;<path>": a size never holds the separator, a path may.
        const std::size_t separator = line.find(';');
        if (separator == std::string::npos) continue;
        const std::uint64_t size = std::strtoull(line.substr(0, separator).c_str(), nullptr, 10);
        line = line.substr(separator + 1);
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos || line.find('/', slash + 1) != std::string::npos) continue;
        const std::string folder = line.substr(0, slash);
        if (folder != kObjectsFolder && folder != kManifestsFolder) continue;
        if (keep.contains(line)) continue;
        garbage.files.push_back({line, size});
        garbage.bytes += size;
    }
    return garbage;
}

}  // namespace

std::optional<std::vector<PushStep>> pushSite(const base_filesystem& fs, const Site& site,
                                              const PushOptions& options, std::string& error) {
    ScratchFolder scratch;
    Rclone rclone(options, scratch);
    if (!rclone.ready(error)) return std::nullopt;
    return pushWith(rclone, fs, site, error);
}

std::optional<Garbage> collectRemoteGarbage(const base_filesystem& fs, const Site& site, const PushOptions& options,
                                            std::string& error) {
    ScratchFolder scratch;
    Rclone rclone(options, scratch);
    if (!rclone.ready(error)) return std::nullopt;
    // Manifests first: the remote's product manifests become the site's before anything that
    // they stopped naming goes.
    std::optional<std::vector<PushStep>> steps =
        options.dryRun ? plan(fs, site, error) : pushWith(rclone, fs, site, error);
    if (!steps) return std::nullopt;
    std::set<std::string> keep;
    for (const PushStep& step : *steps) keep.insert(step.files.begin(), step.files.end());

    // What the remote's product manifests name, read back from the remote once pushed (a dry
    // run pushes nothing: the site's own say what the remote's will name).
    if (!keepWhatTheRemoteOffers(rclone, scratch, fs, site, pushedProductManifests(*steps, options.dryRun), keep,
                                 error))
        return std::nullopt;

    std::optional<Garbage> garbage = listRemoteGarbage(rclone, scratch, keep, error);
    if (!garbage) return std::nullopt;
    std::vector<std::string> remove;
    for (const ListedObject& file : garbage->files) remove.push_back(file.name);
    rclone.say("gc: " + std::to_string(remove.size()) + " files on the remote that nothing names" +
               (options.dryRun ? " (dry run: not removed)" : ""));
    if (options.dryRun || remove.empty()) return garbage;
    if (!rclone.run("gc: removing from the remote", {"delete", "--files-from-raw", rclone.list("remove.txt", remove)},
                    {rclone.remote()}, error))
        return std::nullopt;
    return garbage;
}

}  // namespace publish
