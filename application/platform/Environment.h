// The seam between the platform layer and the operating system it asks.
//
// Everything the Linux layer learns from outside the process goes through one Environment:
// environment variables (XDG folders, HOME, LANGUAGE/LC_*/LANG, TMPDIR, DISPLAY, PATH), small
// system files (os-release), the user database, /proc/self/exe and realpath, uname, the
// user id and the system log. The layer's rules (which variable wins, how a locale name is
// read) live in Platform.cpp and work on whatever this seam answers, so tests drive them
// with a FakeEnvironment instead of the real process environment.
//
// Ownership: environment() returns the process-wide system environment unless a
// ScopedEnvironment has put another one in place; the caller of ScopedEnvironment keeps the
// replacement alive for the scope's lifetime.
// Threads: the system environment is stateless. Installing a replacement is for tests and
// start-up only (not synchronised with readers on other threads).
#pragma once

#include <optional>
#include <string>

namespace velmora::platform {

// Which branch of the portable run sequences applies (isWindows/isOSX/isLinux).
enum class SystemBranch { Linux, OSX, Windows };

struct KernelInfo {
    std::string sysname;  // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    std::string machine;  // "x86_64"
};

class Environment {
public:
    virtual ~Environment() = default;

    // The value of an environment variable; nullopt when it is not set (set but empty is "").
    virtual std::optional<std::string> variable(const std::string& name) const;
    // The whole content of a small system file; nullopt when it cannot be read.
    virtual std::optional<std::string> readFile(const std::string& file) const;
    // The current user's home folder from the user database; nullopt when unknown.
    virtual std::optional<std::string> homeFromUserDatabase() const;
    // The target of /proc/self/exe, however long; nullopt when it cannot be read.
    virtual std::optional<std::string> executableLink() const;
    // The canonical absolute form of an existing path (realpath); nullopt on failure.
    virtual std::optional<std::string> resolvePath(const std::string& file) const;
    // uname(); nullopt when it fails.
    virtual std::optional<KernelInfo> kernel() const;
    // The real user id of the process.
    virtual unsigned userId() const;
    // One line for the operating system's log (syslog), not the bootstrap's log file.
    virtual void systemLog(const std::string& line) const;
    // The branch of the portable code this build takes: Linux on this layer.
    virtual SystemBranch systemBranch() const;
    // Whether the legacy Java launcher replaces the launcher core: never on this layer.
    virtual bool useJavaLauncher() const;
};

// The environment the platform functions consult.
const Environment& environment();

// Puts `replacement` in place of the current environment until destroyed. Scopes nest.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const Environment& replacement);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const Environment* previous_;
};

} // namespace velmora::platform
