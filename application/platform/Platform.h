// Platform services of the bootstrap, Linux implementation.
//
// The portable code asks the operating system a small fixed set of questions through these
// free functions: where per-user data lives, where the running executable and its
// application directory are, what the system is called, which languages the user prefers,
// whether a network interface is up, and which branch of the portable code applies. On this
// layer isWindows/isOSX/isLinux/shouldUseJar answer false/false/true/false (asked of the
// environment seam, so tests can take the other branches). No function
// reports an error: the fallbacks ("." for an unknown data folder, the empty path for an
// executable path that does not fit, "0.0.0" style versions) are part of the results.
//
// Everything read from outside the process goes through environment() (Environment.h), so
// tests can drive these rules.
//
// Ownership: ProxyInformation::instance lives from static initialisation to process exit.
// Threads: the functions keep no state; hasNetworkAccess is called from the network
// queue's worker thread, the others from the main thread. showMessageBox blocks its caller.
#pragma once

#include <string>
#include <vector>

#include "filesystem/path.h"

namespace velmora::platform {

// Process-wide proxy settings. Linux leaves them empty, as macOS does: libcurl's own proxy
// environment variables (http_proxy, https_proxy, no_proxy) apply to every transfer.
struct ProxyInformation {
    std::string autoConfigUrl;
    std::string manualProxy;
    std::string bypassList;
    std::string proxyHost;  // handed to the legacy Java launcher
    std::string proxyPort;  // as text

    static ProxyInformation instance;
};

// $XDG_DATA_HOME/name when XDG_DATA_HOME is absolute, else <home>/.local/share/name (home
// from HOME when absolute, else the user database); "." alone when no home is known.
filesystem::path getAppDataFolder(const std::string& name);

// The per-user cache folder: $XDG_CACHE_HOME when absolute, else <home>/.cache; the empty
// path when no home is known.
filesystem::path getUserCacheFolder();

// The element after the first "--nativeExecutable" (exact, case-sensitive) when there is
// one; otherwise /proc/self/exe resolved with realpath (the raw link text when it cannot be
// resolved; the empty path when the link text does not fit 4096 bytes). Writes the
// diagnostic lines "Found executable path: ..." / "Claimed it found a path: ..." to syslog.
filesystem::path getApplicationExecutableName(const std::vector<std::string>& args);

// The element after the first "--nativeStartupPath" when there is one; otherwise the folder
// that holds the running executable (<bundle>/bin).
filesystem::path getApplicationDir(const std::vector<std::string>& args);

bool is64Compatible();
// "Linux " + PRETTY_NAME of /etc/os-release (else /usr/lib/os-release); "Linux " + the
// kernel's name and release when neither can be read.
std::string getOSFriendlyName();
// The first three numbers of the kernel release, "%ld.%ld.%ld", missing numbers 0.
std::string getOSVersion();
// The machine field of uname ("x86_64").
std::string getOSArchitecture();
// The user's locale settings in gettext order, each as language-COUNTRY ("en-US"), or the
// language alone when the setting names no country: LANGUAGE (colon-separated, ignored
// when the effective message locale is C/POSIX), then LC_ALL, LC_MESSAGES, LANG. C, POSIX
// and empty values are skipped; duplicates keep their first place.
std::vector<std::string> getOSLanguages();

bool isWindows();
bool isOSX();
bool isLinux();
bool shouldUseJar();
bool shouldUseOriginalCEF();

// Some interface that is up, running, not loopback and has an IPv4 or IPv6 address.
bool hasNetworkAccess();
// The rule of hasNetworkAccess for one interface entry (exposed for tests).
bool interfaceCounts(unsigned flags, bool hasAddress, int addressFamily);

// The Java executable inside the Java runtime folder, relative to it: "bin/java".
filesystem::path getJavaExecutablePath();

// product + "/" + version + "(" + friendly name + "; " + OS version + "; " + architecture + ")".
std::string getUserAgent(const std::string& product, const std::string& version);

// Writes title + ": " + message to standard error; in a graphical session (DISPLAY or
// WAYLAND_DISPLAY set) also shows a modal dialog with one OK button through the first of
// zenity or kdialog found on PATH, started without a shell, and waits until it is closed.
void showMessageBox(std::string message, std::string title);

} // namespace velmora::platform
