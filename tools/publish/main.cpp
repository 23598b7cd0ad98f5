// tesselon-publish: the operator's command line over the publish library (publish/Publish.h).
// Exit statuses: 0 done, 1 failed (a check that found problems included), 2 bad usage.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "CommandLine.h"
#include "buildsettings/BuildSettings.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "publish/Publish.h"
#include "signing/ReleaseKeys.h"
#include "signing/ReleaseVerification.h"

namespace {

using namespace publish_cli;

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// The progress line: on a terminal only, rewritten in place, cleared at the end. The time
// left is guessed from the bytes done so far in the stage, once a second of it has passed.
class ProgressLine {
public:
    // When stderr is redirected to a file or a pipe, isatty does not return 1 and callback()
    // returns an empty callback, so no carriage returns or escape sequences end up in a log.
    ProgressLine() : enabled(::isatty(STDERR_FILENO) == 1) {}
    // Clearing in the destructor covers early returns and exceptions too: an error message printed
    // after unwinding starts on an empty line.
    ~ProgressLine() { clear(); }

    // The returned lambda holds a raw pointer to this object, so the ProgressLine must outlive
    // every options struct or call the callback is handed to. The run functions here declare it
    // before those for that reason.
    publish::ProgressCallback callback() {
        if (!enabled) return {};
        return [this](const publish::Progress& p) {
            const auto now = std::chrono::steady_clock::now();
            // Comparing against a copy of the stage name restarts the clock at each new stage. The
            // stored name starts out empty, so the first named stage also sets `started`, which
            // holds no meaningful time before that.
            if (stage != p.stage) {
                stage = p.stage;
                started = now;
            }
            const double elapsed = std::chrono::duration<double>(now - started).count();
            std::string left;
            // Requiring bytesTotal above bytesDone keeps the unsigned subtraction below from
            // wrapping, and bytesDone above zero avoids a division by zero. A finished stage
            // therefore shows no estimate.
            if (elapsed >= 1 && p.bytesDone > 0 && p.bytesTotal > p.bytesDone) {
                // Assumes the rest goes at the average speed of the stage so far. With 100 MiB of
                // 300 MiB done after 4 s, this gives 4 * 200 / 100 = 8 s left.
                const double seconds = elapsed * static_cast<double>(p.bytesTotal - p.bytesDone) / p.bytesDone;
                char text[48];
                // The switch at 90 s means the minutes form never says less than 2: 90 / 60 is
                // 1.5, which %.0f rounds to 2. At 100 s it prints "about 2 min left", while 80 s
                // is still shown in seconds.
                if (seconds < 90)
                    std::snprintf(text, sizeof text, ", about %.0f s left", seconds);
                else
                    std::snprintf(text, sizeof text, ", about %.0f min left", seconds / 60);
                left = text;
            }
            // What the file counters count depends on the stage; a stage with a name other than
            // these two counts plain files.
            const char* unit = stage == "storing" ? "contents" : stage == "checking" ? "downloads" : "files";
            char line[200];
            std::snprintf(line, sizeof line, "\r%s: %" PRIu64 "/%" PRIu64 " %s, %.1f/%.1f MiB%s", p.stage,
                          p.filesDone, p.filesTotal, unit, static_cast<double>(p.bytesDone) / (1 << 20),
                          static_cast<double>(p.bytesTotal) / (1 << 20), left.c_str());
            std::fputs(line, stderr);
            // Erases from the cursor to the end of the terminal line. Without it, a shorter text
            // would leave the tail of the longer one before it on screen, for example when the
            // time left disappears.
            std::fputs("\033[K", stderr);
            std::fflush(stderr);
            shown = true;
        };
    }

    // Must run before anything else is printed, or the message would be appended to the progress
    // text. It does nothing unless a line is on screen, so calling it explicitly and again from
    // the destructor writes the escape sequence once.
    void clear() {
        if (!shown) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown = false;
    }

private:
    bool enabled;
    bool shown = false;
    std::string stage;
    std::chrono::steady_clock::time_point started;
};

// Mebibytes with one decimal: 1572864 bytes give "1.5 MiB". Small sizes vanish in the rounding,
// 50000 bytes giving "0.0 MiB", which is why listings of single files print the exact byte count
// instead.
std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

using publish::shown;

Json::Value downloadable(const ferry::Downloadable& d) {
    Json::Value v(Json::objectValue);
    v["url"] = d.url;
    v["sha1"] = d.sha1;
    // Json::Value has a constructor for each of several integer types. Naming JsonCpp's own 64-bit
    // type, here and in the other JSON output, keeps the choice from depending on which built-in
    // type the platform uses for 64 bits.
    v["size"] = static_cast<Json::UInt64>(d.size);
    return v;
}

// ASCII only: every character beyond it, and every control character, as a \u escape, so
// that text from a site cannot reach the terminal raw.
void printJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = false;
    std::cout << Json::writeString(builder, value) << std::endl;
}

Json::Value strings(const std::vector<std::string>& list) {
    // Starting from an array value makes an empty list print as [] and not as null, so a script
    // can iterate over it without a special case.
    Json::Value out(Json::arrayValue);
    for (const std::string& s : list) out.append(s);
    return out;
}

// The message goes to stderr in both modes. With --json, stdout also receives an object with "ok"
// false, so a script reading stdout finds a document after such a failure as well. It prints the
// message as given, so escaping outside text with shown is up to the code that builds it, as
// readSigner does. Returning the status lets callers write `return fail(...)`.
int fail(bool json, const std::string& message) {
    std::fprintf(stderr, "tesselon-publish: %s\n", message.c_str());
    if (json) {
        Json::Value v(Json::objectValue);
        v["ok"] = false;
        v["error"] = message;
        printJson(v);
    }
    return kFailed;
}

// Warnings go to stderr so that stdout carries only results. With --json, runRelease and
// runChannelChange put them in the "warnings" array and do not call this.
void warn(const std::vector<std::string>& warnings) {
    for (const std::string& w : warnings) std::fprintf(stderr, "tesselon-publish: warning: %s\n", w.c_str());
}

// The rollout of a promotion: group 0 and fully released unless the command line says otherwise.
publish::Rollout promotion(std::optional<std::uint32_t> group, std::optional<std::int32_t> progress) {
    publish::Rollout rollout;
    rollout.group = group.value_or(0);
    // The optional keeps "not given" apart from zero: --progress 0 stays 0, and only a missing
    // option becomes 100.
    rollout.progress = progress.value_or(100);
    return rollout;
}

std::string rolloutText(const publish::Rollout& rollout) {
    // Group 0 is left out only for a full rollout. Group 0 at 100 gives "100%", group 3 at 100
    // gives "group 3, 100%", and group 0 at 25 gives "group 0, 25%".
    if (rollout.progress >= 100) return rollout.group ? "group " + std::to_string(rollout.group) + ", 100%" : "100%";
    return "group " + std::to_string(rollout.group) + ", " + std::to_string(rollout.progress) + "%";
}

// Callers extend the returned object with what the rollout belongs to: a "version" under a
// channel, or a "channel" and "position" under a release.
Json::Value rolloutJson(const publish::Rollout& rollout) {
    Json::Value v(Json::objectValue);
    v["group"] = rollout.group;
    v["progress"] = rollout.progress;
    return v;
}

// Checks the command line of `command` before anything is opened: a bad one touches nothing.
void checkUsage(const Arguments& args, bool withdraw, bool rolloutGiven) {
    // A violation is thrown as Usage, which main turns into exit status 2. The functions that run
    // the commands rely on what is checked here: they index positional arguments and dereference
    // the key without testing again, so a change to a command's arguments has to be made in both
    // places.
    const std::string& c = args.command;
    if (args.values.count("valid-days") && !args.values.count("key"))
        throw Usage{"--valid-days is the validity of a signature: it needs --key"};
    if (c == "release") {
        allowOnly(args,
                  {"component", "version", "released", "no-lzma", "channel", "group", "progress", "dry-run", "key",
                   "valid-days"},
                  1, "one folder");
        if (args.positional.empty()) throw Usage{"release needs the folder to publish"};
        required(args, "component");
        required(args, "version");
        // Without --channel a release is stored but not promoted, so a group or progress would
        // have nothing to apply to.
        if (rolloutGiven && !args.values.count("channel"))
            throw Usage{"--group and --progress of release need --channel"};
        if (args.values.count("key") && !args.values.count("channel"))
            throw Usage{"--key of release signs the channel it promotes into: it needs --channel"};
    } else if (c == "promote") {
        allowOnly(args, {"component", "version", "channel", "group", "progress", "key", "valid-days"}, 0,
                  "no argument");
        required(args, "component");
        required(args, "version");
    } else if (c == "rollout") {
        allowOnly(args, {"component", "version", "channel", "group", "progress", "withdraw", "key", "valid-days"}, 0,
                  "no argument");
        required(args, "component");
        required(args, "version");
        required(args, "channel");
        // Withdrawing and setting a rollout take different branches in runChannelChange, where
        // --withdraw is looked at first. Combined options are refused here, since the group and
        // progress would otherwise be ignored silently.
        if (withdraw && rolloutGiven) throw Usage{"--withdraw takes no --group or --progress"};
        if (!withdraw && !rolloutGiven) throw Usage{"rollout needs --group, --progress or --withdraw"};
    } else if (c == "resign") {
        allowOnly(args, {"key", "channel", "valid-days"}, 0, "no argument");
        required(args, "key");
    } else if (c == "keygen") {
        allowOnly(args, {}, 1, "one file");
        if (args.positional.size() != 1) throw Usage{"keygen needs the file to write the secret key to: keygen FILE"};
        // allowOnly is handed only the options particular to a command, and keygen works without a
        // site, so the general site options and --jobs are turned down by this loop.
        for (const char* option : {"site", "base-url", "manifest-path", "jobs"})
            if (args.values.count(option)) throw Usage{std::string("keygen takes no --") + option};
        // Leaves before the --site requirement at the end of the function, which applies to
        // commands that open a site.
        return;
    } else if (c == "check") {
        allowOnly(args, {"trusted-keys"}, 0, "no argument");
    } else if (c == "list") {
        allowOnly(args, {"objects"}, 0, "no argument");
    } else if (c == "diff") {
        allowOnly(args, {}, 3, "a component and two versions");
        // runDiff reads positional arguments 0 to 2 without a check of its own, so exactly three
        // must be present.
        if (args.positional.size() != 3) throw Usage{"diff needs a component and two versions: diff COMPONENT FROM TO"};
    } else if (c == "gc") {
        allowOnly(args, {"dry-run", "remote", "rclone"}, 0, "no argument");
        // runGc takes an empty remote to mean the local site. Without this check, --remote "" (an
        // unset shell variable, say) would collect garbage in the local site and not on a remote.
        if (args.values.count("remote") && args.values.at("remote").empty()) throw Usage{"gc needs a --remote"};
    } else if (c == "push") {
        allowOnly(args, {"dry-run", "rclone"}, 2, "a site and a remote");
        // The site may come from --site or as the first argument. "push SITE REMOTE" has two
        // positional arguments, "--site SITE push REMOTE" has one; in both forms the remote is the
        // last, which placesOf depends on.
        const std::size_t wanted = args.values.count("site") ? 1 : 2;
        if (args.positional.size() != wanted) throw Usage{"push needs a site and a remote: push SITE REMOTE"};
    } else {
        throw Usage{"unknown command \"" + shown(c) + "\""};
    }
    // In this form the site was given as an argument, so requiring --site would refuse a valid
    // command line.
    if (c == "push" && args.values.count("site") == 0) return;
    required(args, "site");
}

// What a command that changes a channel signs afterwards: the key, when one was given.
struct Signer {
    // An empty key means that the command signs nothing, not that something went wrong.
    std::optional<signing::SigningKey> key;
    // Held in seconds, while the command line counts days; 86400 is the number of seconds in a
    // day.
    std::uint64_t validSeconds = publish::kDefaultValidDays * 86400;
    unsigned threads = 0;
};

// The signer of the command line; false (error set) when the key file cannot be read.
bool readSigner(const Arguments& args, unsigned jobs, Signer& signer, std::string& error) {
    signer.threads = jobs;
    // parseNumber gets the largest accepted number of days, which also bounds the product. For
    // example, --valid-days 7 becomes 7 * 86400 = 604800 seconds. Without the option the default
    // of Signer stays.
    if (args.values.count("valid-days"))
        signer.validSeconds = parseNumber("valid-days", args.values.at("valid-days"), publish::kMaxValidDays) * 86400;
    if (args.values.count("valid-days") && signer.validSeconds == 0) throw Usage{"--valid-days must be at least 1"};
    // No --key is success with an empty key. Callers can therefore take false to mean only that a
    // key file was named and could not be read.
    if (!args.values.count("key")) return true;
    signer.key = signing::readSecretKeyFile(args.values.at("key"), error);
    if (!signer.key) error = shown(error);
    return signer.key.has_value();
}

// Empty when the channel may change; otherwise why not: a signed channel whose product
// manifest changed without a new signature would be refused by every client.
std::string unsignedChange(const velmora::filesystem::base_filesystem& fs, const publish::Site& site,
                           const std::string& channel, const Signer& signer) {
    // Callers ask before they change the channel, so a refusal leaves it as it was. With a key at
    // hand the channel is not even looked at, because signIfAsked will sign the new state
    // afterwards.
    if (signer.key || !publish::channelSigned(fs, site, channel)) return {};
    return "channel \"" + shown(channel) +
           "\" is signed: give --key FILE, so that its new product manifest is signed too (clients refuse a "
           "product manifest that is not the signed one)";
}

// Signs `channel` when the command line gave a key; false (error set) when that fails.
bool signIfAsked(const velmora::filesystem::base_filesystem& fs, const publish::Site& site,
                 const std::string& channel, const Signer& signer, std::optional<publish::SignedChannel>& result,
                 std::string& error) {
    // Without a key this is a success that leaves `result` empty; the output code tests `result`
    // to decide whether there is a signature to report.
    if (!signer.key) return true;
    publish::SigningOptions options;
    // Points into the caller's Signer, which therefore has to stay alive until signChannel
    // returns.
    options.key = &*signer.key;
    options.validSeconds = signer.validSeconds;
    options.threads = signer.threads;
    // This runs after the product manifest has been rewritten, since a signature made earlier
    // would cover the old one. A failure here cannot take the change back, so the message says
    // that the channel has changed and names the command that completes the job.
    result = publish::signChannel(fs, site, channel, options, error);
    if (!result)
        error = "channel \"" + shown(channel) + "\" changed, but is not signed: " + error +
                "; clients refuse it until it is (resign --channel " + shown(channel) + ")";
    return result.has_value();
}

// Shared by all commands that sign: release, promote and rollout put this object under "signed",
// and resign puts one per channel into its "channels" array.
Json::Value signedJson(const publish::SignedChannel& channel) {
    Json::Value v(Json::objectValue);
    v["channel"] = channel.channel;
    v["signature"] = channel.signatureFile;
    v["digests"] = channel.digestsFile;
    v["sequence"] = static_cast<Json::UInt64>(channel.sequence);
    v["expires"] = signing::utcText(channel.expires);
    v["keyId"] = channel.keyId;
    v["pinned"] = static_cast<Json::UInt64>(channel.pinned);
    v["written"] = strings(channel.written);
    return v;
}

void printSigned(const publish::SignedChannel& channel) {
    std::printf("signed   channel %s: sequence %" PRIu64 ", valid until %s, key %s; %" PRIu64
                " release manifests and downloads pinned (%s)\n",
                shown(channel.channel).c_str(), channel.sequence, signing::utcText(channel.expires).c_str(),
                channel.keyId.c_str(), channel.pinned, shown(channel.signatureFile).c_str());
}

// The options of a release from its command line; progress goes to `line`.
publish::ReleaseOptions releaseOptions(const Arguments& args, unsigned jobs, ProgressLine& line) {
    publish::ReleaseOptions options;
    options.component = optional(args, "component");
    options.version = optional(args, "version");
    options.released = optional(args, "released");
    options.threads = jobs;
    // The command line has only the negative option, so LZMA copies are on unless --no-lzma is
    // given.
    options.lzma = args.flags.count("no-lzma") == 0;
    options.dryRun = args.flags.count("dry-run") > 0;
    // The callback refers to `line`, so these options must not be used after that object is gone.
    options.progress = line.callback();
    return options;
}

// What a release did, for its output.
struct ReleaseDone {
    publish::PublishedRelease published;
    std::vector<std::string> warnings;
    // Records that --channel was given, also in a dry run, where nothing is promoted. The output
    // then words it as "would promote".
    bool promote = false;  // into `channel`
    std::string channel;
    // runRelease fills this in even without a promotion; the output functions print it only when
    // `promote` is set.
    std::string productUrl;
    // Stays empty without a key, without --channel and in a dry run.
    std::optional<publish::SignedChannel> signedChannel;
};

void printReleaseJson(const ReleaseDone& done) {
    const publish::PublishedRelease& published = done.published;
    Json::Value out(Json::objectValue);
    out["ok"] = true;
    out["command"] = "release";
    out["dryRun"] = published.dryRun;
    out["component"] = published.component;
    out["version"] = published.version;
    out["released"] = published.released;
    out["manifest"] = downloadable(published.manifest);
    out["files"] = static_cast<Json::UInt64>(published.files);
    out["directories"] = static_cast<Json::UInt64>(published.directories);
    out["links"] = static_cast<Json::UInt64>(published.links);
    out["bytes"] = static_cast<Json::UInt64>(published.bytes);
    out["contents"] = static_cast<Json::UInt64>(published.contents);
    out["contentsStored"] = static_cast<Json::UInt64>(published.contentsStored);
    out["bytesStored"] = static_cast<Json::UInt64>(published.bytesStored);
    out["lzmaCopiesStored"] = static_cast<Json::UInt64>(published.lzmaCopiesStored);
    out["lzmaBytesStored"] = static_cast<Json::UInt64>(published.lzmaBytesStored);
    // A dry run makes no LZMA copies, so it reports how many contents would be tried instead. A
    // real run leaves the key out.
    if (published.dryRun) out["contentsToEncode"] = static_cast<Json::UInt64>(published.contentsToEncode);
    out["unchanged"] = published.unchanged;
    out["written"] = strings(published.written);
    out["warnings"] = strings(done.warnings);
    // Both keys also appear in a dry run with --channel. A script has to read "dryRun" to know
    // whether the channel really changed.
    if (done.promote) {
        out["channel"] = done.channel;
        out["productManifest"] = done.productUrl;
    }
    if (done.signedChannel) out["signed"] = signedJson(*done.signedChannel);
    printJson(out);
}

// What a dry run would store and write.
void printDryRunRelease(const ReleaseDone& done) {
    const publish::PublishedRelease& published = done.published;
    std::printf("would store %" PRIu64 " new contents, %s; %" PRIu64
                " would be tried for an LZMA copy (not made in a dry run)\n",
                published.contentsStored, mib(published.bytesStored).c_str(), published.contentsToEncode);
    std::printf("would write %zu files:", published.written.size());
    for (const std::string& name : published.written) std::printf(" %s", shown(name).c_str());
    std::printf("\n");
    // The manifest line is left out when the dry run has no URL to show.
    if (!published.manifest.url.empty()) std::printf("manifest %s\n", shown(published.manifest.url).c_str());
    if (done.promote)
        std::printf("would promote into channel %s: %s\n", shown(done.channel).c_str(), shown(done.productUrl).c_str());
}

// What a release stored, and where it stands now.
void printStoredRelease(const ReleaseDone& done) {
    const publish::PublishedRelease& published = done.published;
    std::printf("stored   %" PRIu64 " new contents, %s, and %" PRIu64 " LZMA copies, %s\n", published.contentsStored,
                mib(published.bytesStored).c_str(), published.lzmaCopiesStored,
                mib(published.lzmaBytesStored).c_str());
    std::printf("manifest %s\nsha1     %s\nsize     %" PRIu64 "\n", shown(published.manifest.url).c_str(),
                published.manifest.sha1.c_str(), published.manifest.size);
    if (done.promote) std::printf("channel  %s: %s\n", shown(done.channel).c_str(), shown(done.productUrl).c_str());
    if (done.signedChannel) printSigned(*done.signedChannel);
}

void printRelease(const ReleaseDone& done) {
    const publish::PublishedRelease& published = done.published;
    // Two independent flags give four wordings. An unchanged release is called unchanged in either
    // mode, with "(dry run)" added when nothing could have been written anyway. The totals after
    // it describe the whole release; what was newly stored comes on the lines that follow.
    const char* state = published.dryRun ? (published.unchanged ? "unchanged (dry run)" : "would publish")
                                         : (published.unchanged ? "unchanged" : "published");
    std::printf("%s %s %s: %" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " links, %s in %" PRIu64 " contents\n",
                state, shown(published.component).c_str(), shown(published.version).c_str(), published.files,
                published.directories, published.links, mib(published.bytes).c_str(), published.contents);
    if (published.dryRun)
        printDryRunRelease(done);
    else
        printStoredRelease(done);
}

int runRelease(const Arguments& args, velmora::filesystem::base_filesystem& fs, const publish::Site& site,
               unsigned jobs, const publish::Rollout& rollout, const Signer& signer, bool json) {
    // The order of steps is: refuse an unsigned change, publish, promote, sign, and only then
    // print the result. Each step runs only if the one before it succeeded, so the success output
    // is never printed for a half-finished release.
    ProgressLine line;
    std::string error;
    const publish::ReleaseOptions options = releaseOptions(args, jobs, line);
    ReleaseDone done;
    // The default channel is filled in even when none was given, so whether to promote is decided
    // by the presence of the option and not by this name.
    done.channel = optional(args, "channel", publish::kDefaultChannel);
    done.promote = args.values.count("channel") > 0;
    // A dry run must leave channels alone, so the signature check, the promotion and the signing
    // below all depend on this flag and not on done.promote.
    const bool promoteNow = done.promote && !options.dryRun;
    // Asked before publishing although only the promotion needs it: a refusal then comes before
    // any content has been stored.
    if (promoteNow)
        if (std::string refused = unsignedChange(fs, site, done.channel, signer); !refused.empty())
            return fail(json, refused);
    auto published =
        publish::publishRelease(fs, site, velmora::filesystem::path::fromUnixyPath(args.positional[0]), options, error);
    // Takes the progress text off the terminal before an error or the result is printed.
    line.clear();
    if (!published) return fail(json, error);
    done.published = std::move(*published);
    // Read from done.published, because the value in `published` has just been moved from.
    done.warnings = done.published.warnings;
    // Doubtful names only add warnings and do not stop the command. They are gathered after
    // publishing, so a failed release reports its error alone.
    for (const std::string& w : publish::nameWarnings("component", options.component)) done.warnings.push_back(w);
    if (done.promote)
        for (const std::string& w : publish::nameWarnings("channel", done.channel)) done.warnings.push_back(w);
    // The release is already stored at this point and is not taken back when the promotion fails.
    // The message says so, to tell the operator that only the promotion is missing.
    if (promoteNow &&
        !publish::promoteRelease(fs, site, done.channel, options.component, options.version, rollout, error))
        return fail(json, "published, but not promoted: " + error);
    // Signing has to follow the promotion, which rewrites the product manifest that the signature
    // covers.
    if (promoteNow && !signIfAsked(fs, site, done.channel, signer, done.signedChannel, error)) return fail(json, error);
    if (!json) warn(done.warnings);
    done.productUrl = publish::productManifestUrl(site, done.channel);
    if (json)
        printReleaseJson(done);
    else
        printRelease(done);
    return kDone;
}

// Files of the site with their sizes, as a JSON array of {"name", "size"}.
Json::Value objectsJson(const std::vector<publish::ListedObject>& objects) {
    Json::Value out(Json::arrayValue);
    for (const publish::ListedObject& object : objects) {
        Json::Value o(Json::objectValue);
        o["name"] = object.name;
        o["size"] = static_cast<Json::UInt64>(object.size);
        out.append(o);
    }
    return out;
}

void printListingJson(const publish::SiteListing& listing) {
    Json::Value out(Json::objectValue);
    out["ok"] = true;
    out["command"] = "list";
    out["channels"] = Json::Value(Json::arrayValue);
    for (const publish::ListedChannel& channel : listing.channels) {
        Json::Value c(Json::objectValue);
        c["name"] = channel.name;
        c["url"] = channel.url;
        // An object from the start, so a channel that offers nothing shows {} and not null.
        c["components"] = Json::Value(Json::objectValue);
        for (const auto& [component, offers] : channel.offers) {
            // The versions of a component go into an array, which keeps the order in which the
            // listing gives them. One entry looks like {"group": 0, "progress": 100, "version":
            // "1.2"}.
            Json::Value list(Json::arrayValue);
            for (const auto& [version, rollout] : offers) {
                Json::Value o = rolloutJson(rollout);
                o["version"] = version;
                list.append(o);
            }
            c["components"][component] = list;
        }
        out["channels"].append(c);
    }
    out["releases"] = Json::Value(Json::arrayValue);
    for (const publish::ListedRelease& release : listing.releases) {
        Json::Value r(Json::objectValue);
        r["component"] = release.component;
        r["version"] = release.version;
        r["released"] = release.released;
        r["manifest"] = downloadable(release.manifest);
        // A release whose manifest cannot be read is still listed, with false here, so that a
        // script can find it.
        r["manifestPresent"] = release.manifestPresent;
        r["files"] = static_cast<Json::UInt64>(release.files);
        r["bytes"] = static_cast<Json::UInt64>(release.bytes);
        r["objectBytes"] = static_cast<Json::UInt64>(release.objectBytes);
        r["offers"] = Json::Value(Json::arrayValue);
        for (const publish::Offer& offer : release.offers) {
            Json::Value o = rolloutJson(offer.rollout);
            o["channel"] = offer.channel;
            o["position"] = static_cast<Json::UInt64>(offer.position);
            r["offers"].append(o);
        }
        r["objects"] = objectsJson(release.objects);
        out["releases"].append(r);
    }
    printJson(out);
}

void printListing(const publish::SiteListing& listing, bool objects) {
    for (const publish::ListedChannel& channel : listing.channels) {
        std::printf("channel %s: %s\n", shown(channel.name).c_str(), shown(channel.url).c_str());
        if (channel.offers.empty()) std::printf("  (offers nothing)\n");
        for (const auto& [component, offers] : channel.offers) {
            std::printf("  %s:", shown(component).c_str());
            for (const auto& [version, rollout] : offers)
                std::printf(" %s (%s)", shown(version).c_str(), rolloutText(rollout).c_str());
            std::printf("\n");
        }
    }
    std::string component;
    for (const publish::ListedRelease& release : listing.releases) {
        // A heading is printed whenever the component differs from that of the release before.
        // This relies on the releases of one component being next to each other in the listing;
        // otherwise its heading would be repeated.
        if (release.component != component) {
            component = release.component;
            std::printf("component %s\n", shown(component).c_str());
        }
        std::printf("  %s, released %s: %" PRIu64 " files, %s; %zu objects, %s\n", shown(release.version).c_str(),
                    shown(release.released).c_str(), release.files, mib(release.bytes).c_str(), release.objects.size(),
                    mib(release.objectBytes).c_str());
        std::printf("    manifest %s (%" PRIu64 " bytes)%s\n", shown(release.manifest.url).c_str(), release.manifest.size,
                    release.manifestPresent ? "" : " MISSING or unreadable");
        if (release.offers.empty()) std::printf("    offered in no channel\n");
        for (const publish::Offer& offer : release.offers)
            std::printf("    offered in %s (%s)\n", shown(offer.channel).c_str(), rolloutText(offer.rollout).c_str());
        // The objects of a release can be many, so the terminal shows just their number and size
        // unless --objects is given.
        if (objects)
            for (const publish::ListedObject& object : release.objects)
                std::printf("    %s %" PRIu64 "\n", shown(object.name).c_str(), object.size);
    }
}

int runList(const Arguments& args, velmora::filesystem::base_filesystem& fs, const publish::Site& site, bool json) {
    std::string error;
    std::optional<publish::SiteListing> listing = publish::listSite(fs, site, error);
    if (!listing) return fail(json, error);
    // --objects matters only for the terminal output. The JSON form includes the objects of each
    // release whether or not it is given.
    if (json)
        printListingJson(*listing);
    else
        printListing(*listing, args.flags.count("objects") > 0);
    return kDone;
}

int runDiff(const Arguments& args, velmora::filesystem::base_filesystem& fs, const publish::Site& site, bool json) {
    std::string error;
    // checkUsage has made sure that there are exactly three arguments. Their order matters: `from`
    // is the version a player has and `to` the one it is brought to, so swapping them turns added
    // files into removed ones.
    const std::string& component = args.positional[0];
    const std::string& from = args.positional[1];
    const std::string& to = args.positional[2];
    std::optional<publish::ReleaseDiff> diff = publish::diffReleases(fs, site, component, from, to, error);
    if (!diff) return fail(json, error);
    if (json) {
        Json::Value out(Json::objectValue);
        out["ok"] = true;
        out["command"] = "diff";
        out["component"] = component;
        out["from"] = from;
        out["to"] = to;
        out["added"] = strings(diff->added);
        out["changed"] = strings(diff->changed);
        out["removed"] = strings(diff->removed);
        out["downloads"] = static_cast<Json::UInt64>(diff->downloads);
        out["downloadBytes"] = static_cast<Json::UInt64>(diff->downloadBytes);
        printJson(out);
        return kDone;
    }
    for (const std::string& name : diff->added) std::printf("added    %s\n", shown(name).c_str());
    for (const std::string& name : diff->changed) std::printf("changed  %s\n", shown(name).c_str());
    for (const std::string& name : diff->removed) std::printf("removed  %s\n", shown(name).c_str());
    std::printf("%zu added, %zu changed, %zu removed; a player on %s downloads %" PRIu64 " contents, %" PRIu64
                " bytes (%s), to reach %s\n",
                diff->added.size(), diff->changed.size(), diff->removed.size(), shown(from).c_str(), diff->downloads,
                diff->downloadBytes, mib(diff->downloadBytes).c_str(), shown(to).c_str());
    return kDone;
}

// Serves local and remote collection alike. `where` is empty for the local site or a text such as
// " on REMOTE", already escaped by runGc, and is used only in the summary line. In a dry run the
// same lists are printed, with "would" before the verbs.
int printGarbage(const publish::Garbage& garbage, bool dryRun, bool json, const std::string& where) {
    if (json) {
        Json::Value out(Json::objectValue);
        out["ok"] = true;
        out["command"] = "gc";
        out["dryRun"] = dryRun;
        out["files"] = objectsJson(garbage.files);
        out["bytes"] = static_cast<Json::UInt64>(garbage.bytes);
        out["releases"] = strings(garbage.releases);
        printJson(out);
        return kDone;
    }
    for (const std::string& release : garbage.releases)
        std::printf("%s release %s (withdrawn from every channel)\n", dryRun ? "would drop" : "dropped",
                    release.c_str());
    for (const publish::ListedObject& file : garbage.files)
        std::printf("%s %s %" PRIu64 "\n", dryRun ? "would remove" : "removed", shown(file.name).c_str(), file.size);
    std::printf("%s %zu files%s, %s\n", dryRun ? "would remove" : "removed", garbage.files.size(), where.c_str(),
                mib(garbage.bytes).c_str());
    return kDone;
}

int runCheck(const Arguments& args, velmora::filesystem::base_filesystem& fs, const publish::Site& site, unsigned jobs,
             bool json) {
    std::string problem;
    // --trusted-keys replaces the release keys built into this program; it does not add to them.
    // Either list goes through the same parser.
    const std::optional<std::vector<signing::PublicKey>> keys =
        signing::parseTrustedKeys(optional(args, "trusted-keys", velmora::buildSettings().releaseKeys), problem);
    // A list that cannot be parsed counts as bad usage, so it ends with status 2, while problems
    // found in the site end with status 1.
    if (!keys) throw Usage{"--trusted-keys: " + shown(problem)};
    ProgressLine line;
    const publish::CheckReport report = publish::checkSite(fs, site, jobs, line.callback(), *keys);
    line.clear();
    if (json) {
        Json::Value out(Json::objectValue);
        // A check that finds problems still prints its full report with "ok" false. Unlike the
        // object written by fail(), it has no "error" key; the reasons are in "problems".
        out["ok"] = report.ok();
        out["command"] = "check";
        out["productManifests"] = static_cast<Json::UInt64>(report.productManifests);
        out["releaseManifests"] = static_cast<Json::UInt64>(report.releaseManifests);
        out["downloads"] = static_cast<Json::UInt64>(report.contents);
        out["problems"] = strings(report.problems);
        out["warnings"] = strings(report.warnings);
        printJson(out);
    } else {
        for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
        for (const std::string& warning : report.warnings) std::printf("warning: %s\n", warning.c_str());
        std::printf("%" PRIu64 " product manifests, %" PRIu64 " release manifests, %" PRIu64
                    " downloads checked: %zu problem%s\n",
                    report.productManifests, report.releaseManifests, report.contents, report.problems.size(),
                    report.problems.size() == 1 ? "" : "s");
    }
    return report.ok() ? kDone : kFailed;
}

int runKeygen(const Arguments& args, bool json) {
    const std::string& file = args.positional[0];
    // The result is empty when libsodium cannot be initialised; no file has been created by then.
    std::optional<signing::SigningKey> key = signing::SigningKey::generate();
    if (!key) return fail(json, "cannot make a key: libsodium did not start");
    std::string error;
    // The secret key is saved before the public key is printed. In the other order, a failed write
    // would leave the operator with a public key that has no secret half on disk.
    if (!signing::writeSecretKeyFile(file, *key, error)) return fail(json, shown(error));
    const signing::PublicKey& publicKey = key->publicKey();
    if (json) {
        Json::Value out(Json::objectValue);
        out["ok"] = true;
        out["command"] = "keygen";
        out["secretKeyFile"] = file;
        out["publicKey"] = publicKey.hex();
        out["keyId"] = publicKey.id();
        printJson(out);
    } else {
        // The explanation goes to stderr and the bare hex key to stdout, so a script can capture
        // the key with a plain redirection.
        std::fprintf(stderr,
                     "tesselon-publish: the secret key is in %s (mode 0600: keep it off the server); its public key "
                     "(key id %s), for TESSELON_RELEASE_KEYS:\n",
                     shown(file).c_str(), publicKey.id().c_str());
        std::printf("%s\n", publicKey.hex().c_str());
    }
    return kDone;
}

int runResign(const Arguments& args, velmora::filesystem::base_filesystem& fs, const publish::Site& site,
              const Signer& signer, bool json) {
    publish::SigningOptions options;
    // Dereferenced without a test: checkUsage demands --key for resign, and run stops when
    // readSigner cannot read the file.
    options.key = &*signer.key;
    options.validSeconds = signer.validSeconds;
    options.threads = signer.threads;
    ProgressLine line;
    // Resigning shows progress, whereas signIfAsked sets no callback, so the signing that follows
    // a promotion or rollout is silent.
    options.progress = line.callback();
    std::string error;
    // Without --channel an empty name is passed on. The default channel that promote falls back to
    // is deliberately not filled in here, as the result can hold several channels.
    const std::optional<std::vector<publish::SignedChannel>> channels =
        publish::resignChannels(fs, site, optional(args, "channel"), options, error);
    line.clear();
    if (!channels) return fail(json, error);
    if (json) {
        Json::Value out(Json::objectValue);
        out["ok"] = true;
        out["command"] = "resign";
        out["channels"] = Json::Value(Json::arrayValue);
        for (const publish::SignedChannel& channel : *channels) out["channels"].append(signedJson(channel));
        printJson(out);
    } else {
        for (const publish::SignedChannel& channel : *channels) printSigned(channel);
    }
    return kDone;
}

// The numbers of the command line, read before it is checked.
struct Numbers {
    // Stays 0 when --jobs is not given and is passed on like that as the thread count.
    unsigned jobs = 0;
    // Optional, because group 0 is a valid value: --group 0 has to count as given, both in
    // checkUsage and in setRollout.
    std::optional<std::uint32_t> group;
    std::optional<std::int32_t> progress;
};

Numbers readNumbers(const Arguments& args) {
    Numbers numbers;
    // The last argument of parseNumber is the largest value accepted. Each limit fits the type
    // that is cast to (1024, UINT32_MAX and 100), so none of the casts can lose digits.
    if (args.values.count("jobs"))
        numbers.jobs = static_cast<unsigned>(parseNumber("jobs", args.values.at("jobs"), 1024));
    if (args.values.count("group"))
        numbers.group = static_cast<std::uint32_t>(parseNumber("group", args.values.at("group"), UINT32_MAX));
    if (args.values.count("progress"))
        numbers.progress = static_cast<std::int32_t>(parseNumber("progress", args.values.at("progress"), 100));
    return numbers;
}

// The site's folder and the remote of a command (push names both as arguments).
struct Places {
    std::string siteFolder;
    std::string remote;
};

Places placesOf(const Arguments& args) {
    Places places{optional(args, "site"), {}};
    if (args.command == "push") {
        // Traced for "push SITE REMOTE": there is no --site, so the folder is argument 0 and the
        // remote is the last one, argument 1. With --site the folder is already set and the only
        // argument is the remote. checkUsage has fixed the count, so neither access goes out of
        // range.
        if (places.siteFolder.empty()) places.siteFolder = args.positional[0];
        places.remote = args.positional.back();
    } else if (args.command == "gc") {
        // Empty without --remote, which runGc reads as the local site.
        places.remote = optional(args, "remote");
    }
    return places;
}

// Whether the command writes to the site.
bool writesSite(const std::string& command, bool dryRun) {
    // Decides whether the site's lock is taken. A dry run of release or gc works without it and so
    // does not wait for or block other commands, while push takes it in a dry run too. A new
    // command that changes files in the site must be added here.
    return command == "promote" || command == "rollout" || command == "push" || command == "resign" ||
           ((command == "release" || command == "gc") && !dryRun);
}

// Opens the site in `folder`. A command that writes takes the site's lock into `lock`, held
// from here to the end, and reads the site again under it.
std::optional<publish::Site> openSiteFor(const Arguments& args, velmora::filesystem::base_filesystem& fs,
                                         const velmora::filesystem::path& folder, bool writes,
                                         std::optional<std::optional<publish::SiteLock>>& lock, std::string& error) {
    // The first opening shows that the folder is a usable site before a lock is taken in it. A
    // command that only reads gets this result, and `lock` stays empty.
    std::optional<publish::Site> site =
        publish::openSite(fs, folder, optional(args, "base-url"), optional(args, "manifest-path"), error);
    if (!site || !writes) return site;
    // The outer optional says whether a lock was wanted, the inner one whether acquire got it. On
    // failure acquire has set the error, and the caller sees the same empty result as for a site
    // that cannot be opened.
    lock.emplace(publish::SiteLock::acquire(folder, error));
    if (!*lock) return std::nullopt;
    // Another command may have changed the site between the first opening and the lock, so the
    // earlier result is dropped and the site is read again now that other lock holders are kept
    // out.
    return publish::openSite(fs, folder, optional(args, "base-url"), optional(args, "manifest-path"), error);
}

publish::PushOptions pushOptions(const Arguments& args, const std::string& remote, bool dryRun, bool json) {
    publish::PushOptions push;
    // Without --rclone the bare program name is used.
    push.rclone = optional(args, "rclone", "rclone");
    push.remote = remote;
    push.dryRun = dryRun;
    // `json` is captured by value because the callback outlives this function. With --json the
    // lines are dropped, as they would otherwise mix with the document on stdout.
    push.say = [json](const std::string& line) {
        if (!json) std::printf("%s\n", shown(line).c_str());
        // Flushing after each line shows the steps as they happen, even when stdout is a pipe and
        // would be buffered in blocks.
        std::fflush(stdout);
    };
    return push;
}

int runGc(velmora::filesystem::base_filesystem& fs, const publish::Site& site, const publish::PushOptions& push,
          bool json) {
    std::string error;
    // The remote alone selects which collection runs. Both report through the same Garbage type,
    // so the output is shared.
    std::optional<publish::Garbage> garbage = push.remote.empty()
                                                  ? publish::collectGarbage(fs, site, push.dryRun, error)
                                                  : publish::collectRemoteGarbage(fs, site, push, error);
    if (!garbage) return fail(json, error);
    return printGarbage(*garbage, push.dryRun, json, push.remote.empty() ? "" : " on " + shown(push.remote));
}

int runPush(velmora::filesystem::base_filesystem& fs, const publish::Site& site, const publish::PushOptions& push,
            bool json) {
    std::string error;
    std::optional<std::vector<publish::PushStep>> steps = publish::pushSite(fs, site, push, error);
    if (!steps) return fail(json, error);
    if (json) {
        Json::Value out(Json::objectValue);
        out["ok"] = true;
        out["command"] = "push";
        out["dryRun"] = push.dryRun;
        out["steps"] = Json::Value(Json::arrayValue);
        for (const publish::PushStep& step : *steps) {
            Json::Value s(Json::objectValue);
            s["name"] = step.name;
            s["files"] = strings(step.files);
            s["bytes"] = static_cast<Json::UInt64>(step.bytes);
            out["steps"].append(s);
        }
        printJson(out);
    } else {
        // The steps are not listed here because push.say has already printed its lines while the
        // push was running; only the JSON form returns them as a list.
        std::printf("%s %s\n", push.dryRun ? "would push to" : "pushed to", shown(push.remote).c_str());
    }
    return kDone;
}

// promote, and rollout with --group, --progress or --withdraw: a change of one channel,
// signed when a key is given.
int runChannelChange(const Arguments& args, velmora::filesystem::base_filesystem& fs, const publish::Site& site,
                     const Numbers& numbers, const Signer& signer, bool json) {
    const std::string& command = args.command;
    // The default applies to promote only, since checkUsage requires --channel for rollout.
    const std::string channel = optional(args, "channel", publish::kDefaultChannel);
    const std::string component = optional(args, "component");
    const std::string version = optional(args, "version");
    std::string error;
    // Has to come before the change: once a signed channel's product manifest is rewritten without
    // a new signature, clients turn it down.
    if (std::string refused = unsignedChange(fs, site, channel, signer); !refused.empty()) return fail(json, refused);
    bool ok = false;
    const char* done = "";
    // promote replaces a missing group or progress with its defaults. setRollout receives the
    // optionals as they are, so it can tell which of the two the operator gave: "--progress 50"
    // alone does not turn into group 0 here.
    if (command == "promote") {
        ok = publish::promoteRelease(fs, site, channel, component, version,
                                     promotion(numbers.group, numbers.progress), error);
        done = "promoted";
    } else if (args.flags.count("withdraw") > 0) {
        ok = publish::withdrawRelease(fs, site, channel, component, version, error);
        done = "withdrawn";
    } else {
        ok = publish::setRollout(fs, site, channel, component, version, numbers.group, numbers.progress, error);
        done = "rolled out";
    }
    if (!ok) return fail(json, error);
    std::optional<publish::SignedChannel> signedChannel;
    // The change itself has succeeded by now and stays in place even if the signing fails; the
    // error text from signIfAsked explains that state.
    if (!signIfAsked(fs, site, channel, signer, signedChannel, error)) return fail(json, error);
    std::vector<std::string> warnings = publish::nameWarnings("channel", channel);
    const std::string url = publish::productManifestUrl(site, channel);
    if (json) {
        Json::Value out(Json::objectValue);
        out["ok"] = true;
        out["command"] = command;
        out["channel"] = channel;
        out["component"] = component;
        out["version"] = version;
        out["productManifest"] = url;
        out["warnings"] = strings(warnings);
        if (signedChannel) out["signed"] = signedJson(*signedChannel);
        printJson(out);
    } else {
        warn(warnings);
        std::printf("%s %s %s in channel %s: %s\n", done, shown(component).c_str(), shown(version).c_str(),
                    shown(channel).c_str(), shown(url).c_str());
        if (signedChannel) printSigned(*signedChannel);
    }
    return kDone;
}

int run(const Arguments& args) {
    const bool json = args.flags.count("json") > 0;
    velmora::filesystem::posix_filesystem fs;
    const Numbers numbers = readNumbers(args);
    // An optional counts as true when it holds a value, even zero, so "--group 0" is seen as a
    // rollout option. This is why the numbers are read first.
    checkUsage(args, args.flags.count("withdraw") > 0, numbers.group || numbers.progress);

    const std::string& command = args.command;
    // keygen needs neither a site nor a lock, so it leaves before placesOf and openSiteFor, which
    // the other commands go through.
    if (command == "keygen") return runKeygen(args, json);
    const bool dryRun = args.flags.count("dry-run") > 0;
    const Places places = placesOf(args);
    std::string error;
    // Declared here and not inside openSiteFor so that the lock lasts as long as the command: it
    // is released when run returns or an exception unwinds it.
    std::optional<std::optional<publish::SiteLock>> lock;
    const std::optional<publish::Site> site =
        openSiteFor(args, fs, velmora::filesystem::path::fromUnixyPath(places.siteFolder), writesSite(command, dryRun),
                    lock, error);
    if (!site) return fail(json, error);
    if (!json) warn(publish::siteWarnings(*site));
    Signer signer;
    // Called for each command that opens a site; without --key it simply succeeds. An unreadable
    // key file stops the command before it has changed a channel that it could not sign
    // afterwards.
    if (!readSigner(args, numbers.jobs, signer, error)) return fail(json, error);

    // The rollout is built whether or not it is needed; runRelease uses it only when it promotes.
    if (command == "release")
        return runRelease(args, fs, *site, numbers.jobs, promotion(numbers.group, numbers.progress), signer, json);
    if (command == "resign") return runResign(args, fs, *site, signer, json);
    if (command == "check") return runCheck(args, fs, *site, numbers.jobs, json);
    if (command == "list") return runList(args, fs, *site, json);
    if (command == "diff") return runDiff(args, fs, *site, json);
    if (command == "gc") return runGc(fs, *site, pushOptions(args, places.remote, dryRun, json), json);
    if (command == "push") return runPush(fs, *site, pushOptions(args, places.remote, dryRun, json), json);
    // Only promote and rollout are left here, because checkUsage has thrown for an unknown
    // command. A new command needs its own line above, or it would be treated as a rollout.
    return runChannelChange(args, fs, *site, numbers, signer, json);
}

}  // namespace

int main(int argc, char** argv) {
    // The client's readers explain a refusal in Warning and Error lines; they go to the
    // operator's terminal, without the log prefix, escaped like everything from a site.
    logging::setLogHandler([](std::string_view text) {
        // rfind with position 0 matches only at the start, so it works as a prefix test. Lines
        // with other prefixes, such as plain information, are dropped.
        if (text.rfind("[Warning: ", 0) != 0 && text.rfind("[Error: ", 0) != 0 && text.rfind("[Fatal: ", 0) != 0)
            return;
        // Cuts the prefix up to and including "] ": "[Warning: reader] bad size" becomes "bad
        // size". A line without that mark is printed whole, since adding 2 to npos would wrap
        // around. Trailing newlines are removed because the format string below adds its own.
        const std::size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        std::fprintf(stderr, "tesselon-publish: %s\n", publish::shown(text).c_str());
    });
    // Done before run can open a site and read its manifests.
    ferry::registerManifestTypes();
    try {
        Arguments args = parse(argc, argv);
        if (args.flags.count("show-version")) {
            // The size test allows one flag because --version itself is stored as "show-version".
            // A command, an argument, another flag or an option with a value is refused.
            if (!args.command.empty() || !args.positional.empty() || args.flags.size() > 1 || !args.values.empty())
                throw Usage{"--version takes nothing else"};
            printVersion();
            return kDone;
        }
        if (args.command == "help" && !args.positional.empty()) {
            // printCommandHelp returns false for a name it does not know, which makes "help NAME"
            // bad usage with status 2 and not a silent fallback to the general help.
            if (args.positional.size() > 1 || !printCommandHelp(args.positional[0]))
                throw Usage{"no help for \"" + publish::shown(args.positional[0]) + "\": not a command"};
            return kDone;
        }
        if (args.flags.count("help") || args.command == "help") {
            // "release --help" prints the help of that command. If there is no command, or none
            // known by that name, the general help follows, still with status 0.
            if (!args.command.empty() && args.command != "help" && printCommandHelp(args.command)) return kDone;
            printHelp();
            return kDone;
        }
        if (args.command.empty()) throw Usage{"no command given"};
        return run(args);
    } catch (const Usage& usage) {
        std::fprintf(stderr, "tesselon-publish: %s\nTry 'tesselon-publish --help'.\n", usage.message.c_str());
        return kBadUsage;
    } catch (const std::exception& e) {
        // The text of an exception may contain names read from a site, so it is escaped before it
        // reaches the terminal.
        std::fprintf(stderr, "tesselon-publish: %s\n", publish::shown(e.what()).c_str());
        return kFailed;
    }
}
