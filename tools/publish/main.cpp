// tesselon-publish: the operator's command line over the publish library (publish/Publish.h).
// Exit statuses: 0 done, 1 failed (a check that found problems included), 2 bad usage.

#include <unistd.h>

#include <cerrno>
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

#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "publish/Publish.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

const char* const kHelp = R"(Usage: tesselon-publish COMMAND --site DIR [OPTION...]

Writes the files the launcher's update engine downloads into DIR, a plain folder that any
web server serves as it is at the site's base URL: every content once, named by its SHA-1
(with an LZMA copy when that is clearly smaller), release manifests named by their own
SHA-1, and each channel's product manifest where the launcher looks for it.

Commands:
  release FOLDER   publish FOLDER (every file, folder and symbolic link in it) as one
                   release of a component; prints the release manifest's URL, SHA-1, size
  promote          add a published release to a channel's product manifest, newest first
                   (a release already listed there takes the new group and progress)
  rollout          change the group or progress of a release listed in a channel, or
                   withdraw it from the channel (--withdraw)
  check            read the site as the launcher will: every manifest parses and is
                   accepted, every download is there with its SHA-1 and size, every LZMA
                   copy decodes to its content; lists each problem
  help             this text (also --help, -h)

Options of every command:
  --site DIR            the site's folder (required)
  --base-url URL        the absolute URL DIR is served at, ending in "/"; needed when the
                        site is new, remembered in DIR/site.json afterwards
  --manifest-path PATH  path below the base URL of the "release" channel's product
                        manifest (default: that of the build's product-manifest URL,
                        )" "%s" R"(); other channels' paths follow from it
  --jobs N              threads for hashing, compressing and checking (default: one per core)
  --json                print the result as one JSON object on standard output

release:
  --component NAME      the component, e.g. launcher-core-v2, jre-x64, launcher-bootstrap
  --version NAME        the version name the launcher compares with the installed one
  --released TEXT       the release date text (default: now, UTC; a release published
                        again keeps its own)
  --no-lzma             offer raw downloads only
  --channel NAME        promote the release into this channel as well, with --group and
                        --progress as for promote

promote:
  --channel NAME        default "release", the build's default product manifest
  --component NAME, --version NAME
  --group N             rollout group, 0 to 4294967295 (default 0)
  --progress N          rollout percentage, 0 to 100 (default 100: fully released)

rollout:
  --channel NAME, --component NAME, --version NAME
  --group N, --progress N   the new values (at least one, or --withdraw)
  --withdraw            remove the release from the channel (its files stay in the site)

Publishing the same folder as the same version again changes nothing; the same version
with other content is refused. Every file is written under a temporary name and renamed
into place, contents first, so an interrupted run never leaves a manifest naming
something missing.

Exit status: 0 done, 1 failed (or check found problems), 2 bad usage.
)";

void printHelp() { std::printf(kHelp, publish::defaultProductManifestPath().c_str()); }

struct Usage {
    std::string message;
};

struct Arguments {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
};

const std::map<std::string, bool>& knownOptions() {
    // name -> takes a value
    static const std::map<std::string, bool> options = {
        {"site", true},    {"base-url", true}, {"manifest-path", true}, {"jobs", true},    {"json", false},
        {"component", true}, {"version", true}, {"released", true},      {"no-lzma", false}, {"channel", true},
        {"group", true},   {"progress", true}, {"withdraw", false},
    };
    return options;
}

Arguments parse(int argc, char** argv) {
    Arguments args;
    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (onlyPositional || arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (arg == "--" && !onlyPositional) {
                onlyPositional = true;
                continue;
            }
            if (arg == "-h") {
                args.flags["help"] = true;
                continue;
            }
            if (args.command.empty())
                args.command = arg;
            else
                args.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "help") {
            args.flags["help"] = true;
            continue;
        }
        auto known = knownOptions().find(name);
        if (known == knownOptions().end()) throw Usage{"unknown option --" + name};
        if (!known->second) {
            if (value) throw Usage{"--" + name + " takes no value"};
            args.flags[name] = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= argc) throw Usage{"--" + name + " needs a value"};
            value = argv[++i];
        }
        if (args.values.count(name)) throw Usage{"--" + name + " is given twice"};
        args.values[name] = *value;
    }
    return args;
}

std::uint64_t parseNumber(const std::string& name, const std::string& text, std::uint64_t max) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        throw Usage{"--" + name + " needs a whole number, not \"" + text + "\""};
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > max)
        throw Usage{"--" + name + " must be at most " + std::to_string(max)};
    return value;
}

std::string required(const Arguments& args, const std::string& name) {
    auto found = args.values.find(name);
    if (found == args.values.end() || found->second.empty()) throw Usage{args.command + " needs --" + name};
    return found->second;
}

std::string optional(const Arguments& args, const std::string& name, const std::string& fallback = {}) {
    auto found = args.values.find(name);
    return found == args.values.end() ? fallback : found->second;
}

void allowOnly(const Arguments& args, std::initializer_list<const char*> allowed, std::size_t positional) {
    auto isAllowed = [&](const std::string& name) {
        for (const char* a : {"site", "base-url", "manifest-path", "jobs", "json"})
            if (name == a) return true;
        for (const char* a : allowed)
            if (name == a) return true;
        return false;
    };
    for (const auto& [name, value] : args.values)
        if (!isAllowed(name)) throw Usage{args.command + " takes no --" + name};
    for (const auto& [name, value] : args.flags)
        if (!isAllowed(name)) throw Usage{args.command + " takes no --" + name};
    if (args.positional.size() > positional)
        throw Usage{args.command + " takes " +
                    (positional ? std::string("one folder") : std::string("no argument")) + ", not \"" +
                    args.positional[positional] + "\""};
}

// The progress line: on a terminal only, rewritten in place, cleared at the end.
class ProgressLine {
public:
    ProgressLine() : enabled(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { clear(); }

    publish::ProgressCallback callback() {
        if (!enabled) return {};
        return [this](const publish::Progress& p) {
            char line[160];
            const std::string stage = p.stage;
            const char* unit = stage == "storing" ? "contents" : stage == "checking" ? "downloads" : "files";
            std::snprintf(line, sizeof line, "\r%s: %" PRIu64 "/%" PRIu64 " %s, %.1f/%.1f MiB", p.stage,
                          p.filesDone, p.filesTotal, unit, static_cast<double>(p.bytesDone) / (1 << 20),
                          static_cast<double>(p.bytesTotal) / (1 << 20));
            std::fputs(line, stderr);
            std::fputs("\033[K", stderr);
            std::fflush(stderr);
            shown = true;
        };
    }

    void clear() {
        if (!shown) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown = false;
    }

private:
    bool enabled;
    bool shown = false;
};

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

Json::Value downloadable(const ferry::Downloadable& d) {
    Json::Value v(Json::objectValue);
    v["url"] = d.url;
    v["sha1"] = d.sha1;
    v["size"] = static_cast<Json::UInt64>(d.size);
    return v;
}

void printJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    std::cout << Json::writeString(builder, value) << std::endl;
}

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

// The rollout of a promotion: group 0 and fully released unless the command line says otherwise.
publish::Rollout promotion(std::optional<std::uint32_t> group, std::optional<std::int32_t> progress) {
    publish::Rollout rollout;
    rollout.group = group.value_or(0);
    rollout.progress = progress.value_or(100);
    return rollout;
}

int run(const Arguments& args) {
    const bool json = args.flags.count("json") > 0;
    velmora::filesystem::posix_filesystem fs;
    const std::string siteFolder = required(args, "site");
    unsigned jobs = 0;
    if (args.values.count("jobs")) jobs = static_cast<unsigned>(parseNumber("jobs", args.values.at("jobs"), 1024));

    std::optional<std::uint32_t> group;
    std::optional<std::int32_t> progress;
    if (args.values.count("group"))
        group = static_cast<std::uint32_t>(parseNumber("group", args.values.at("group"), UINT32_MAX));
    if (args.values.count("progress"))
        progress = static_cast<std::int32_t>(parseNumber("progress", args.values.at("progress"), 100));

    // Usage is checked before the site is opened: a bad command line touches nothing.
    if (args.command == "release") {
        allowOnly(args, {"component", "version", "released", "no-lzma", "channel", "group", "progress"}, 1);
        if (args.positional.empty()) throw Usage{"release needs the folder to publish"};
        required(args, "component");
        required(args, "version");
        if ((group || progress) && !args.values.count("channel"))
            throw Usage{"--group and --progress of release need --channel"};
    } else if (args.command == "promote") {
        allowOnly(args, {"component", "version", "channel", "group", "progress"}, 0);
        required(args, "component");
        required(args, "version");
    } else if (args.command == "rollout") {
        allowOnly(args, {"component", "version", "channel", "group", "progress", "withdraw"}, 0);
        required(args, "component");
        required(args, "version");
        required(args, "channel");
        const bool withdraw = args.flags.count("withdraw") > 0;
        if (withdraw && (group || progress)) throw Usage{"--withdraw takes no --group or --progress"};
        if (!withdraw && !group && !progress) throw Usage{"rollout needs --group, --progress or --withdraw"};
    } else if (args.command == "check") {
        allowOnly(args, {}, 0);
    } else {
        throw Usage{"unknown command \"" + args.command + "\""};
    }

    std::string error;
    std::optional<publish::Site> site =
        publish::openSite(fs, velmora::filesystem::path::fromUnixyPath(siteFolder), optional(args, "base-url"),
                          optional(args, "manifest-path"), error);
    if (!site) return fail(json, error);

    ProgressLine line;
    const std::string channel = optional(args, "channel", publish::kDefaultChannel);
    const std::string component = optional(args, "component");
    const std::string version = optional(args, "version");
    Json::Value out(Json::objectValue);
    out["ok"] = true;
    out["command"] = args.command;

    if (args.command == "release") {
        publish::ReleaseOptions options;
        options.component = component;
        options.version = version;
        options.released = optional(args, "released");
        options.threads = jobs;
        options.lzma = args.flags.count("no-lzma") == 0;
        options.progress = line.callback();
        auto published = publish::publishRelease(fs, *site, velmora::filesystem::path::fromUnixyPath(args.positional[0]),
                                                 options, error);
        line.clear();
        if (!published) return fail(json, error);
        if (args.values.count("channel")) {
            if (!publish::promoteRelease(fs, *site, channel, component, version, promotion(group, progress), error))
                return fail(json, "published, but not promoted: " + error);
        }
        if (json) {
            out["component"] = published->component;
            out["version"] = published->version;
            out["released"] = published->released;
            out["manifest"] = downloadable(published->manifest);
            out["files"] = static_cast<Json::UInt64>(published->files);
            out["directories"] = static_cast<Json::UInt64>(published->directories);
            out["links"] = static_cast<Json::UInt64>(published->links);
            out["bytes"] = static_cast<Json::UInt64>(published->bytes);
            out["contentsStored"] = static_cast<Json::UInt64>(published->contentsStored);
            out["bytesStored"] = static_cast<Json::UInt64>(published->bytesStored);
            out["unchanged"] = published->unchanged;
            if (args.values.count("channel")) {
                out["channel"] = channel;
                out["productManifest"] = publish::productManifestUrl(*site, channel);
            }
            printJson(out);
        } else {
            std::printf("%s %s %s: %" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " links, %s\n",
                        published->unchanged ? "unchanged" : "published", component.c_str(), version.c_str(),
                        published->files, published->directories, published->links, mib(published->bytes).c_str());
            std::printf("stored   %" PRIu64 " contents, %s\n", published->contentsStored,
                        mib(published->bytesStored).c_str());
            std::printf("manifest %s\nsha1     %s\nsize     %" PRIu64 "\n", published->manifest.url.c_str(),
                        published->manifest.sha1.c_str(), published->manifest.size);
            if (args.values.count("channel"))
                std::printf("channel  %s: %s\n", channel.c_str(), publish::productManifestUrl(*site, channel).c_str());
        }
        return kDone;
    }

    if (args.command == "promote" || args.command == "rollout") {
        bool ok = false;
        const char* done = "";
        if (args.command == "promote") {
            ok = publish::promoteRelease(fs, *site, channel, component, version, promotion(group, progress), error);
            done = "promoted";
        } else if (args.flags.count("withdraw")) {
            ok = publish::withdrawRelease(fs, *site, channel, component, version, error);
            done = "withdrawn";
        } else {
            ok = publish::setRollout(fs, *site, channel, component, version, group, progress, error);
            done = "rolled out";
        }
        if (!ok) return fail(json, error);
        const std::string url = publish::productManifestUrl(*site, channel);
        if (json) {
            out["channel"] = channel;
            out["component"] = component;
            out["version"] = version;
            out["productManifest"] = url;
            printJson(out);
        } else {
            std::printf("%s %s %s in channel %s: %s\n", done, component.c_str(), version.c_str(), channel.c_str(),
                        url.c_str());
        }
        return kDone;
    }

    // check
    const publish::CheckReport report = publish::checkSite(fs, *site, jobs, line.callback());
    line.clear();
    if (json) {
        out["ok"] = report.ok();
        out["productManifests"] = static_cast<Json::UInt64>(report.productManifests);
        out["releaseManifests"] = static_cast<Json::UInt64>(report.releaseManifests);
        out["downloads"] = static_cast<Json::UInt64>(report.contents);
        out["problems"] = Json::Value(Json::arrayValue);
        for (const std::string& problem : report.problems) out["problems"].append(problem);
        printJson(out);
    } else {
        for (const std::string& problem : report.problems) std::printf("%s\n", problem.c_str());
        std::printf("%" PRIu64 " product manifests, %" PRIu64 " release manifests, %" PRIu64
                    " downloads checked: %zu problem%s\n",
                    report.productManifests, report.releaseManifests, report.contents, report.problems.size(),
                    report.problems.size() == 1 ? "" : "s");
    }
    return report.ok() ? kDone : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // The client's readers explain a refusal in Warning and Error lines; they go to the
    // operator's terminal, without the log prefix.
    logging::setLogHandler([](std::string_view text) {
        if (text.rfind("[Warning: ", 0) != 0 && text.rfind("[Error: ", 0) != 0 && text.rfind("[Fatal: ", 0) != 0)
            return;
        const std::size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
        std::fprintf(stderr, "tesselon-publish: %.*s\n", static_cast<int>(text.size()), text.data());
    });
    ferry::init();
    try {
        Arguments args = parse(argc, argv);
        if (args.flags.count("help") || args.command == "help") {
            printHelp();
            return kDone;
        }
        if (args.command.empty()) throw Usage{"no command given"};
        return run(args);
    } catch (const Usage& usage) {
        std::fprintf(stderr, "tesselon-publish: %s\nTry 'tesselon-publish --help'.\n", usage.message.c_str());
        return kBadUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tesselon-publish: %s\n", e.what());
        return kFailed;
    }
}
