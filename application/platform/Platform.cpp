// The Linux platform services. Every outside fact comes from environment().
#include "application/platform/Platform.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "application/platform/Environment.h"
#include "application/platform/InstallLayout.h"
#include "application/platform/Process.h"

namespace velmora::platform {

using filesystem::path;

// Answers questions about the machine, the user's folders and the running executable by reading
// raw facts through environment() and applying fallback rules to them as plain string work. The
// unnamed helpers hold the rules that parse or check a value; the public functions decide which
// sources to try and in what order. No result is kept here between calls. hasNetworkAccess asks
// getifaddrs directly, and showMessageBox hands its dialog to a child process.
ProxyInformation ProxyInformation::instance;

namespace {

// A relative value counts as unset, so the callers move on to their next source instead of
// building a folder that would depend on the current directory.
bool isAbsolute(const std::optional<std::string>& value) {
    return value && !value->empty() && (*value)[0] == '/';
}

// HOME when it is an absolute path, else the user database's home folder.
std::optional<std::string> homeFolder(const Environment& env) {
    auto home = env.variable("HOME");
    if (isAbsolute(home)) return home;
    auto fromDatabase = env.homeFromUserDatabase();
    if (isAbsolute(fromDatabase)) return fromDatabase;
    return std::nullopt;
}

// The element after the first element equal to `option`, if there is one.
const std::string* valueAfter(const std::vector<std::string>& args, const char* option) {
    // The result points into args and lives only as long as that vector is unchanged. The
    // following element is taken whatever it looks like, even another option, and an option in
    // last place gives null.
    auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || it + 1 == args.end()) return nullptr;
    return &*(it + 1);
}

path systemExecutable(const Environment& env) {
    auto raw = env.executableLink();
    // The same bound as the 4096-byte buffer the executable path is read into.
    if (!raw || raw->empty() || raw->size() >= 4096) return path();
    // After a bootstrap update replaced the file, the running image is the old, unlinked one;
    // the executable that counts (for the relaunch) is the new file at the same place.
    static const std::string deleted = " (deleted)";
    // The suffix is 10 characters, so "/opt/a/bin/x (deleted)" becomes "/opt/a/bin/x". The cut
    // must come before resolvePath, which would otherwise be asked about a name with the suffix
    // still on it.
    if (raw->size() > deleted.size() && raw->compare(raw->size() - deleted.size(), deleted.size(), deleted) == 0)
        raw->resize(raw->size() - deleted.size());
    auto resolved = env.resolvePath(*raw);
    std::string chosen = resolved ? *resolved : *raw;
    // After a bootstrap update swapped the bundle, the running image lives in the folder that
    // was swapped out beside it (or is gone with it); the executable that counts is the one at
    // the same place in the bundle.
    const path executable = path::fromUnixyPath(chosen);
    // The folder and file names at the end of the path are put back under the bundle, which takes
    // at least two components. An empty answer from getBundleOfSwappedFolder leaves chosen as it
    // was.
    if (executable.components.size() >= 2) {
        const path bundle = getBundleOfSwappedFolder(getBundlePath(executable));
        if (!bundle.components.empty())
            chosen = (bundle / executable.parent_path().components.back() / executable.components.back()).toUnixyPath();
    }
    // The logged text shows the link after the suffix was cut and the resolved path before the
    // bundle was exchanged, so it can differ from the returned path. snprintf cuts whatever does
    // not fit.
    char line[9000];
    std::snprintf(line, sizeof line, "Claimed it found a path: %s (%s) %u", raw->c_str(),
                  resolved ? resolved->c_str() : "", static_cast<unsigned>(raw->size()));
    env.systemLog(line);
    return path::fromUnixyPath(chosen);
}

// "PRETTY_NAME" of an os-release text, unquoted; empty when absent.
std::string prettyName(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        static const std::string key = "PRETTY_NAME=";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // For the quoted value "A\"B" the backslash is dropped and the quote after it
                // kept, giving A"B. The bound leaves the closing quote out of this: a backslash
                // right before it is copied as it stands.
                if (value[i] == '\\' && i + 2 < value.size()) ++i;  // shell-style escape
                unquoted += value[i];
            }
            return unquoted;
        }
        return value;
    }
    return {};
}

// "C", "POSIX" and their variants ("C.UTF-8") select no language.
bool isCLocale(const std::string& value) {
    return value.empty() || value == "C" || value == "POSIX" || value.rfind("C.", 0) == 0 ||
           value.rfind("C@", 0) == 0 || value.rfind("POSIX.", 0) == 0;
}

// ll_CC[.codeset][@modifier] -> ll-CC; ll[.codeset][@modifier] -> ll.
std::string languageOf(std::string value) {
    // "de_DE.UTF-8@euro" loses "@euro", then ".UTF-8", then becomes "de-DE". Without a separator,
    // find gives npos and substr keeps the whole text. A value such as ".UTF-8" ends up empty,
    // which getOSLanguages skips.
    value = value.substr(0, value.find('@'));
    value = value.substr(0, value.find('.'));
    std::replace(value.begin(), value.end(), '_', '-');
    return value;
}

} // namespace

path getAppDataFolder(const std::string& name) {
    const Environment& env = environment();
    auto dataHome = env.variable("XDG_DATA_HOME");
    if (isAbsolute(dataHome)) return path::fromUnixyPath(*dataHome) / name;
    auto home = homeFolder(env);
    if (!home) return path::fromUnixyPath(".");
    return path::fromUnixyPath(*home) / ".local" / "share" / name;
}

path getUserCacheFolder() {
    const Environment& env = environment();
    auto cacheHome = env.variable("XDG_CACHE_HOME");
    if (isAbsolute(cacheHome)) return path::fromUnixyPath(*cacheHome);
    auto home = homeFolder(env);
    if (!home) return path();
    return path::fromUnixyPath(*home) / ".cache";
}

path getApplicationExecutableName(const std::vector<std::string>& args) {
    const Environment& env = environment();
    // A path given on the command line is returned as it stands: it is not resolved, not checked
    // for existence and not moved to an exchanged bundle.
    if (const std::string* given = valueAfter(args, "--nativeExecutable")) {
        env.systemLog("Found executable path: " + *given);
        return path::fromUnixyPath(*given);
    }
    return systemExecutable(env);
}

path getApplicationDir(const std::vector<std::string>& args) {
    if (const std::string* given = valueAfter(args, "--nativeStartupPath")) return path::fromUnixyPath(*given);
    // --nativeExecutable has no influence here; the folder comes from the running image as
    // systemExecutable corrects it.
    return systemExecutable(environment()).parent_path();
}

bool is64Compatible() { return sizeof(void*) == 8; }

std::string getOSFriendlyName() {
    const Environment& env = environment();
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = env.readFile(file)) {
            std::string name = prettyName(*text);
            if (!name.empty()) return "Linux " + name;
        }
    }
    if (auto kernel = env.kernel()) return "Linux " + kernel->sysname + " " + kernel->release;
    return "Linux";
}

std::string getOSVersion() {
    long numbers[3] = {0, 0, 0};
    if (auto kernel = environment().kernel()) {
        const std::string& release = kernel->release;
        std::size_t pos = 0;
        // Reads up to three numbers separated by dots: "6.8.0-45-generic" gives 6, 8, 0, and
        // "6.12-rc1" gives 6, 12 and the preset 0. The limit of nine digits keeps value below
        // 1,000,000,000 and so within a 32-bit long.
        for (int i = 0; i < 3 && pos < release.size(); ++i) {
            std::size_t digits = 0;
            long value = 0;
            while (pos + digits < release.size() && release[pos + digits] >= '0' && release[pos + digits] <= '9' &&
                   digits < 9) {
                value = value * 10 + (release[pos + digits] - '0');
                ++digits;
            }
            if (digits == 0) break;
            numbers[i] = value;
            pos += digits;
            if (pos >= release.size() || release[pos] != '.') break;
            ++pos;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "%ld.%ld.%ld", numbers[0], numbers[1], numbers[2]);
    return text;
}

std::string getOSArchitecture() {
    if (auto kernel = environment().kernel()) return kernel->machine;
    return "x86_64";
}

std::vector<std::string> getOSLanguages() {
    const Environment& env = environment();
    std::vector<std::string> settings;
    auto value = [&](const char* name) { return env.variable(name).value_or(""); };

    // The locale that decides messages: the first non-empty of LC_ALL, LC_MESSAGES, LANG.
    std::string effective;
    // When all three are empty, effective stays empty, which isCLocale counts as C, so LANGUAGE is
    // then ignored.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        effective = value(name);
        if (!effective.empty()) break;
    }
    if (!isCLocale(effective)) {
        std::string list = value("LANGUAGE");
        std::size_t start = 0;
        // Running while start equals the size yields the empty piece after a final colon: "de:"
        // gives "de" and "". Empty pieces are dropped in the loop below.
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            settings.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) settings.push_back(value(name));

    std::vector<std::string> languages;
    for (const std::string& setting : settings) {
        if (isCLocale(setting)) continue;
        std::string language = languageOf(setting);
        if (language.empty()) continue;
        // Duplicates are compared after conversion, so en_US.UTF-8 and en_US merge into "en-US",
        // while "de" and "de-DE" stay separate. LANGUAGE "de:en_US" with LANG "de_DE.UTF-8" gives
        // de, en-US, de-DE.
        if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
    }
    return languages;
}

bool isWindows() { return environment().systemBranch() == SystemBranch::Windows; }
bool isOSX() { return environment().systemBranch() == SystemBranch::OSX; }
bool isLinux() { return environment().systemBranch() == SystemBranch::Linux; }
bool shouldUseJar() { return environment().useJavaLauncher(); }
bool shouldUseOriginalCEF() { return false; }

bool interfaceCounts(unsigned flags, bool hasAddress, int addressFamily) {
    if (!hasAddress) return false;
    // One comparison checks three bits: up and running must be set and loopback clear. Other flags
    // are masked out first and do not matter.
    if ((flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) != (IFF_UP | IFF_RUNNING)) return false;
    return addressFamily == AF_INET || addressFamily == AF_INET6;
}

bool hasNetworkAccess() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    // getifaddrs lists an interface once per address, and an entry may have no address at all,
    // hence the null checks before sa_family is read. The search ends at the first entry that
    // counts.
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        found = interfaceCounts(entry->ifa_flags, entry->ifa_addr != nullptr,
                                entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : AF_UNSPEC);
    }
    freeifaddrs(list);
    return found;
}

path getJavaExecutablePath() { return path::fromAbstractPath("bin/java"); }

std::string getUserAgent(const std::string& product, const std::string& version) {
    return product + "/" + version + "(" + getOSFriendlyName() + "; " + getOSVersion() + "; " + getOSArchitecture() +
           ")";
}

void showMessageBox(std::string message, std::string title) {
    // Written first, so the text is not lost when there is no display or no dialog program.
    std::cerr << title << ": " << message << std::endl;

    const Environment& env = environment();
    auto set = [&](const char* name) { return !env.variable(name).value_or("").empty(); };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return;
    std::string searchPath = env.variable("PATH").value_or("");
    // --no-markup: the texts may hold paths, which must not be read as Pango markup.
    if (std::string zenity = findOnPath("zenity", searchPath); !zenity.empty()) {
        runAndWait(zenity, {"--warning", "--no-markup", "--title", title, "--text", message});
    } else if (std::string kdialog = findOnPath("kdialog", searchPath); !kdialog.empty()) {
        runAndWait(kdialog, {"--title", title, "--sorry", message});
    }
}

} // namespace velmora::platform
