// The system environment: getenv, small files, the user database, /proc, uname, syslog.
#include "application/platform/Environment.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::platform {

// Asks the C library and the kernel for facts about the process and its user, turning a failed
// lookup into nullopt. Callers reach these methods through environment(), which follows the
// `current` pointer and falls back to one shared system instance while it is null.
// ScopedEnvironment redirects that pointer for its lifetime.
std::optional<std::string> Environment::variable(const std::string& name) const {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> Environment::readFile(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file still gives "": inserting nothing sets the fail bit on `text`, not on `in`,
    // and only a read error is tested here.
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<std::string> Environment::homeFromUserDatabase() const {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small. From 16384 bytes it doubles at most six times, to
    // 1048576, and that size is still tried once.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A user without an entry is not an error to getpwuid_r; it shows only as a null `found`.
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> Environment::executableLink() const {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        // readlink truncates silently and adds no terminator, so a completely filled buffer may
        // hold a cut path and is retried at twice the size.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> Environment::resolvePath(const std::string& file) const {
    char* resolved = realpath(file.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::optional<KernelInfo> Environment::kernel() const {
    utsname info{};
    if (uname(&info) != 0) return std::nullopt;
    return KernelInfo{info.sysname, info.release, info.machine};
}

unsigned Environment::userId() const { return static_cast<unsigned>(getuid()); }

void Environment::systemLog(const std::string& line) const {
    // The fixed "%s" format keeps percent signs in the line as plain text.
    syslog(LOG_USER | LOG_INFO, "%s", line.c_str());
}

namespace {
const Environment& systemEnvironment() {
    static const Environment instance;
    return instance;
}
const Environment* current = nullptr;
} // namespace

const Environment& environment() { return current != nullptr ? *current : systemEnvironment(); }

ScopedEnvironment::ScopedEnvironment(const Environment& replacement) : previous_(current) {
    current = &replacement;
}

// Scopes must end in reverse order of creation, since each restores the pointer it found: with B
// opened inside A, ending B brings A back.
ScopedEnvironment::~ScopedEnvironment() { current = previous_; }

SystemBranch Environment::systemBranch() const { return SystemBranch::Linux; }
bool Environment::useJavaLauncher() const { return false; }

} // namespace velmora::platform
