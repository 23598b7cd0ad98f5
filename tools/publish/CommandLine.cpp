/*
 * Turns argv into an Arguments value, offers the checks a command applies to it, and prints the
 * help and version texts. parse sorts words by one table of options shared by all commands, so it
 * neither knows whether a command exists nor which options suit it. allowOnly, required, optional
 * and parseNumber work on the parsed result and settle that for one command. The help comes from a
 * table with one entry per command, followed by a common part that is also a printf format.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "buildsettings/BuildSettings.h"
#include "publish/Publish.h"

namespace publish_cli {

namespace {

// The help texts: an introduction, one block per command, the options of every command.
const char* const kIntro = R"(Usage: tesselon-publish COMMAND --site DIR [OPTION...]

Writes the files the launcher's update engine downloads into DIR, a plain folder that any
web server serves as it is at the site's base URL: every content once, named by its SHA-1
(with an LZMA copy when that is clearly smaller), release manifests named by their own
SHA-1, and each channel's product manifest where the launcher looks for it.
)";

// `name` is the word matched on the command line, `usage` follows the program's name in the help
// of a single command, and `text` is the block that both the full and the single help print.
struct CommandHelp {
    const char* name;
    const char* usage;
    const char* text;
};

// The full help prints the entries in this order. Their texts reach the output through fputs or as
// a %s argument, never as a format, so a percent sign in them is written once.
const CommandHelp kCommands[] = {
    {"release", "release FOLDER --site DIR --component NAME --version NAME [OPTION...]",
     R"(  release FOLDER   publish FOLDER (every file, folder and symbolic link in it) as one
                   release of a component; prints the release manifest's URL, SHA-1, size
  --component NAME      the component, e.g. launcher-core-v2, jre-x64, launcher-bootstrap
  --version NAME        the version name the launcher compares with the installed one
  --released TEXT       the release date text (default: now, UTC; a release published
                        again keeps its own)
  --no-lzma             offer raw downloads only
  --channel NAME        promote the release into this channel as well, with --group and
                        --progress as for promote
  --dry-run             hash the folder and say what would be stored and written, with
                        the bytes; touches nothing (LZMA copies are not made)
  --key FILE            sign the channel afterwards (with --channel; see promote)
  --valid-days N        how long that signature is valid (default 14)
)"},
    {"promote", "promote --site DIR --component NAME --version NAME [--channel NAME] [--group N] [--progress N]",
     R"(  promote          add a published release to a channel's product manifest, newest first
                   (a release already listed there takes the new group and progress)
  --channel NAME        default "release", the build's default product manifest
  --component NAME, --version NAME
  --group N             rollout group, 0 to 4294967295 (default 0)
  --progress N          rollout percentage, 0 to 100 (default 100: fully released)
  --key FILE            sign the channel's new product manifest with this secret key (from
                        keygen): writes its .sha256 content digests and then its .sig
                        signature document beside it; a channel that is signed already
                        cannot be changed without one
  --valid-days N        days the signature is valid, 1 to 3650 (default 14); run resign
                        before they are over
)"},
    {"rollout", "rollout --site DIR --channel NAME --component NAME --version NAME (--group N | --progress N | --withdraw)",
     R"(  rollout          change the group or progress of a release listed in a channel, or
                   withdraw it from the channel (--withdraw)
  --channel NAME, --component NAME, --version NAME
  --group N, --progress N   the new values (at least one, or --withdraw)
  --withdraw            remove the release from the channel (its files stay in the site
                        until gc)
  --key FILE, --valid-days N   sign the channel's new product manifest, as for promote
)"},
    {"check", "check --site DIR [--trusted-keys KEYS]",
     R"(  check            read the site as the launcher will: every manifest parses and is
                   accepted, every download is there with its SHA-1 and size, every LZMA
                   copy decodes to its content; on a signed site, every signature
                   document verifies and has not expired, and the content digests give
                   every release manifest and download its SHA-256 (the launcher's
                   record of sequences is not known here); lists each problem, and as
                   warnings the orphan files that gc would remove and signatures that
                   expire within 3 days
  --trusted-keys KEYS   the public keys to verify with, hex, comma separated (default: this
                        build's TESSELON_RELEASE_KEYS)
)"},
    {"keygen", "keygen FILE",
     R"(  keygen FILE      make an Ed25519 key pair for signing releases: the secret key goes
                   to FILE (mode 0600; an existing FILE is never replaced), the public
                   key is printed in hex, for the build setting TESSELON_RELEASE_KEYS.
                   Keep FILE off the server that serves the site
)"},
    {"resign", "resign --site DIR --key FILE [--channel NAME] [--valid-days N]",
     R"(  resign           sign again every signed channel (or only --channel NAME, which
                   also starts signing a channel), with a new sequence and expiry;
                   nothing is published (run it on a schedule, then push)
  --key FILE            the secret key (from keygen)
  --channel NAME        only this channel
  --valid-days N        days the new signatures are valid, 1 to 3650 (default 14)
)"},
    {"list", "list --site DIR [--objects]",
     R"(  list             the releases of every component, what each channel offers with its
                   rollout, and the objects and manifests each release uses with sizes
  --objects             name every object of every release (--json always does)
)"},
    {"diff", "diff COMPONENT FROM TO --site DIR",
     R"(  diff COMPONENT FROM TO
                   files added, changed and removed between two published versions, and
                   the bytes a player on FROM downloads to reach TO (the launcher's own
                   update solution)
)"},
    {"gc", "gc --site DIR [--dry-run] [--remote REMOTE]",
     R"(  gc               remove the objects and release manifests that no release in use
                   names any more (a release is in use while a channel lists it, and
                   until it is first withdrawn from the last one); product manifests and
                   their .sig and .sha256 files are never touched
  --dry-run             list what would be removed, with sizes; remove nothing
  --remote REMOTE       the same on an rclone remote: the site is pushed first, so the
                        remote's product manifests stop naming what is then removed there
)"},
    {"push", "push SITE REMOTE (or push --site DIR REMOTE)",
     R"(  push SITE REMOTE copy the site to an rclone remote (S3-compatible storage, SFTP,
                   WebDAV, a folder; rclone's own configuration) in the safe order: new
                   objects, then release manifests, then the .sha256 content digests of a
                   signed site, then product manifests and their .sig documents, each step
                   only once the one before completed. Never deletes. Objects and release
                   manifests are sent with "Cache-Control: public, max-age=31536000,
                   immutable", the files beside the product manifests "max-age=60", where
                   the remote keeps headers
  --rclone PROGRAM      the rclone to run (default: rclone on PATH)
  --dry-run             rclone's own dry run: say what would be copied
)"},
};

// Unlike the command texts this is a printf format: its one %s takes the default manifest path,
// and a literal percent sign added here would have to be doubled.
const char* const kCommon = R"(  help [COMMAND]   this text, or one command's (also --help, -h)
  --version        the tool's version

Options of every command:
  --site DIR            the site's folder (required)
  --base-url URL        the absolute URL DIR is served at, ending in "/"; needed when the
                        site is new, remembered in DIR/site.json afterwards
  --manifest-path PATH  path below the base URL of the "release" channel's product
                        manifest (default: that of the build's product-manifest URL,
                        %s); other channels' paths follow from it
  --jobs N              threads for hashing, compressing and checking (default: one per core)
  --json                print the result as one JSON object on standard output

Publishing the same folder as the same version again changes nothing; the same version
with other content is refused. Every file is written under a temporary name and renamed
into place, contents first, so an interrupted run never leaves a manifest naming
something missing. Commands that write hold a lock on the site (DIR/site.lock): a second
one is refused with the pid of the first.

Exit status: 0 done, 1 failed (or check found problems), 2 bad usage.
)";

// The string returned for the path lives until the end of the full expression, so its c_str()
// stays valid for the whole printf call.
void printCommon() { std::printf(kCommon, publish::defaultProductManifestPath().c_str()); }

// The options of every command in one table, so a name has the same shape wherever it is used:
// "channel" takes a value in each command. A new option must be added here before parse accepts
// it, and then to the allowOnly list of the commands that take it. "help" and the internal
// "show-version" are absent because parse sets them itself.
const std::map<std::string, bool>& knownOptions() {
    // name -> takes a value
    static const std::map<std::string, bool> options = {
        {"site", true},      {"base-url", true}, {"manifest-path", true}, {"jobs", true},    {"json", false},
        {"component", true}, {"version", true},  {"released", true},      {"no-lzma", false}, {"channel", true},
        {"group", true},     {"progress", true}, {"withdraw", false},     {"dry-run", false}, {"objects", false},
        {"remote", true},    {"rclone", true},   {"key", true},           {"valid-days", true},
        {"trusted-keys", true},
    };
    // Every call returns the same static map, which is what lets parse compare an iterator from
    // one call with end() from another.
    return options;
}

}  // namespace

// Prints the introduction, each command's block in table order, then the common part.
void printHelp() {
    std::fputs(kIntro, stdout);
    std::fputs("\nCommands:\n", stdout);
    for (const CommandHelp& command : kCommands) std::fputs(command.text, stdout);
    printCommon();
}

// True when `name` is a command with help of its own.
bool printCommandHelp(const std::string& name) {
    // Only an exact name matches; without a match nothing is printed, so the caller can still
    // report the unknown command.
    for (const CommandHelp& command : kCommands) {
        if (name != command.name) continue;
        std::printf("Usage: tesselon-publish %s\n\n%s\n", command.usage, command.text);
        printCommon();
        return true;
    }
    return false;
}

// The build settings are passed for %s, so these three fields have to be C strings.
void printVersion() {
    const velmora::BuildSettings& build = velmora::buildSettings();
    std::printf("tesselon-publish %s (%s, %s)\n", build.buildNumber, build.gitHash, build.buildDate);
}

// Walks the words once from left to right. Options may stand before or after the command and its
// arguments, and their order is not kept. The result says only that each option is known and has
// the right shape; whether the command takes it is left to allowOnly.
Arguments parse(int argc, char** argv) {
    Arguments args;
    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes in everything that is not a long option: plain words, "--" itself, and words with
        // a single dash. Apart from -h, a word such as "-x" is therefore an ordinary argument and
        // not an unknown option. Once "--" has been seen, every later word lands here, even "-h"
        // or a second "--".
        if (onlyPositional || arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
            if (arg == "--" && !onlyPositional) {
                onlyPositional = true;
                continue;
            }
            if (arg == "-h" && !onlyPositional) {
                args.flags["help"] = true;
                continue;
            }
            // The first plain word is the command, also when it follows "--". For "diff jre-x64 1
            // 2" the command is "diff" and the positional arguments are "jre-x64", "1" and "2".
            if (args.command.empty())
                args.command = arg;
            else
                args.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        // Empty optional and empty string differ: "--site" has no value yet and takes the next
        // word, while "--site=" has an empty one that required later refuses.
        std::optional<std::string> value;
        // Splits at the first "=" only, so a value may contain more of them: "--released=a=b"
        // gives the name "released" and the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Handled before the table lookup, which would refuse the name as unknown.
        if (name == "help") {
            args.flags["help"] = true;
            continue;
        }
        // Without a command and without a value, --version asks for the tool's own.
        if (name == "version" && !value && args.command.empty() &&
            (i + 1 >= argc || std::string(argv[i + 1]).rfind("-", 0) == 0)) {
            // Kept under a name of its own because "version" is also an option with a value.
            // "--version" as the last word, or before a word starting with "-", ends here;
            // "--version 1.2 promote" goes on below and stores "1.2" as the release's version.
            args.flags["show-version"] = true;
            continue;
        }
        auto known = knownOptions().find(name);
        if (known == knownOptions().end()) throw Usage{"unknown option --" + publish::shown(name)};
        // A flag refuses even an empty value, so "--json=" is an error. Repeating a flag is
        // harmless, since it only sets true again.
        if (!known->second) {
            if (value) throw Usage{"--" + name + " takes no value"};
            args.flags[name] = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= argc) throw Usage{"--" + name + " needs a value"};
            // The next word is the value whatever it looks like, so a value may begin with a dash.
            // Advancing i keeps the loop from reading that word again as an option or argument.
            value = argv[++i];
        }
        // Refused rather than letting the last one win, so that a command never runs with one of
        // two contradicting values.
        if (args.values.count(name)) throw Usage{"--" + name + " is given twice"};
        args.values[name] = *value;
    }
    return args;
}

// Only digits pass, which shuts out what strtoull would accept by itself: leading blanks, a sign,
// or trailing text after the number. Twenty characters are enough for the largest 64-bit value,
// 18446744073709551615; leading zeros count towards that length.
std::uint64_t parseNumber(const std::string& name, const std::string& text, std::uint64_t max) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        throw Usage{"--" + name + " needs a whole number, not \"" + publish::shown(text) + "\""};
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this number's.
    errno = 0;
    // Twenty digits can still be too large: 99999999999999999999 passes the length check and comes
    // back as the largest value with ERANGE. When `max` is that same largest value, comparing with
    // `max` alone would let it through.
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > max)
        throw Usage{"--" + name + " must be at most " + std::to_string(max)};
    return value;
}

// An empty value counts as absent, so "--site=" is refused as if --site had not been given.
std::string required(const Arguments& args, const std::string& name) {
    auto found = args.values.find(name);
    if (found == args.values.end() || found->second.empty()) throw Usage{args.command + " needs --" + name};
    return found->second;
}

// The fallback stands in only for an option that was not given; one given with an empty value
// returns the empty string.
std::string optional(const Arguments& args, const std::string& name, const std::string& fallback) {
    auto found = args.values.find(name);
    return found == args.values.end() ? fallback : found->second;
}

// Checks names and the upper limit of positional arguments only. A command that needs a minimum
// number of them must check that itself, and needed options go through required.
void allowOnly(const Arguments& args, std::initializer_list<const char*> allowed, std::size_t positional,
               const char* what) {
    auto isAllowed = [&](const std::string& name) {
        // Common to every command, so callers leave them out of `allowed`.
        for (const char* a : {"site", "base-url", "manifest-path", "jobs", "json"})
            if (name == a) return true;
        for (const char* a : allowed)
            if (name == a) return true;
        return false;
    };
    for (const auto& [name, value] : args.values)
        if (!isAllowed(name)) throw Usage{args.command + " takes no --" + name};
    // "help" and "show-version" are flags too and are not among the common names, so they are
    // refused here unless `allowed` has them; a caller has to act on them before this check.
    for (const auto& [name, value] : args.flags)
        if (!isAllowed(name)) throw Usage{args.command + " takes no --" + name};
    // The limit is also the index of the first argument too many: with a limit of 1 and the
    // arguments "a" and "b", the message names "b".
    if (args.positional.size() > positional)
        throw Usage{args.command + " takes " + what + ", not \"" + publish::shown(args.positional[positional]) + "\""};
}

}  // namespace publish_cli
