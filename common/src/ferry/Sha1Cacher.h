// The SHA-1 of installed files, remembered together with each file's modification time so
// that a file whose time has not changed is not read again.
//
// Two forms: in memory (lives as long as the object; one inspection hashes each file once)
// and persistent (loaded from a cache file at construction, written back atomically at
// destruction, so unchanged files are not re-hashed across runs). Entries are keyed by the
// file's internal path (relative to the inspected folder); the time stored is that of the
// full path, the real file on disk.
//
// Cache file: one line per entry, in fast_path_compare order of the internal paths:
//   <internal path, abstract form> SEPARATOR <40 hex digits> ' ' <microseconds since 1970> '\n'
// Any malformed line makes the whole cache start empty (it is rewritten clean on saving).
// A cache that was loaded whole and has not changed since is not written again.
//
// Ownership: keeps a reference to the filesystem, which must outlive it.
// Threads: getHash, getCachedHash and putHash may be called from many threads at once (the
// inspection's hashing pool); the lock guards only the entry map, hashing runs without it.
// saveNow holds the lock while it builds and writes the file.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

namespace ferry {

class Sha1Cacher {
public:
    static constexpr const char* SEPARATOR = " /#// ";

    using time_type = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    // In memory: touches no file.
    explicit Sha1Cacher(const velmora::filesystem::base_filesystem& fs);
    // Persistent: loads cacheFile. A missing, unreadable or malformed file gives an empty
    // cache, never a failure.
    Sha1Cacher(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& cacheFile);
    // Saves (persistent form).
    ~Sha1Cacher() noexcept;

    Sha1Cacher(const Sha1Cacher&) = delete;
    Sha1Cacher& operator=(const Sha1Cacher&) = delete;

    // Writes the cache file now (persistent form only) unless it holds exactly what was
    // loaded from it; a failure is logged and leaves the previous file as it was.
    void saveNow();

    // The SHA-1 of the file at fullPath: the cached one when its modification time is
    // exactly the stored one, else computed and stored. Empty when the file's time cannot be
    // read (logged) or the file cannot be hashed.
    std::optional<std::string> getHash(const velmora::filesystem::path& fullPath,
                                       const velmora::filesystem::path& internalPath);

    // The stored SHA-1 of internalPath when it was stored for exactly `time` (the file's
    // last-write time, read by the caller), logged like getHash; empty otherwise, silently:
    // the caller then asks getHash. Lets a walk that already has each file's time answer
    // unchanged files without a second query or a hashing thread.
    std::optional<std::string> getCachedHash(const velmora::filesystem::path& fullPath,
                                             const velmora::filesystem::path& internalPath, time_type time);

    // Records a hash computed elsewhere (a download whose SHA-1 was just verified). False
    // when the file's time cannot be read (logged).
    bool putHash(const velmora::filesystem::path& fullPath, const velmora::filesystem::path& internalPath,
                 const std::string& hash);

private:
    void load();

    bool persistent = false;
    // The entries differ from the cache file's content (or the file could not be loaded).
    bool changed = true;
    const velmora::filesystem::base_filesystem& filesystem;
    velmora::filesystem::path cacheFile;
    std::mutex lock;
    std::map<velmora::filesystem::path, std::pair<std::string, time_type>, velmora::filesystem::fast_path_compare>
        entries;
};

}  // namespace ferry
