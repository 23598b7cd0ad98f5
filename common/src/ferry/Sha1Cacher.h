// The SHA-1 of installed files, remembered together with each file's stamp (size,
// modification and change times in nanoseconds, inode) so that a file whose stamp has not
// changed is not read again.
//
// Two forms: in memory (lives as long as the object; one inspection hashes each file once)
// and persistent (loaded from a cache file at construction, written back atomically at
// destruction, so unchanged files are not re-hashed across runs). Entries are keyed by the
// file's internal path (relative to the inspected folder); the stamp stored is that of the
// full path, the real file on disk.
//
// When a hash is trusted: only for exactly the stamp it was stored with, and only when the
// file had not been written shortly before its stamp was read. A write lands in the
// timestamps' granularity (a clock tick, or a whole second or two on some filesystems), so a
// file written again within the same tick after it was hashed keeps its stamp: such a
// "racily clean" entry is remembered for nothing. Its stamp's times must be older than the
// moment the stamp was read by the granularity the times show (2 s when both have no
// sub-second part, else the coarsest of 10 ms, 1 ms, 1 us, 100 ns and 1 ns that divides
// both) and a margin for the clock tick (kRacyMargin). An entry loaded from the cache file
// is moreover dropped when its times are not older than the cache file's own modification
// time. Any later write moves the change time forward, which nobody can set back, so a
// trusted entry stays right for as long as the stamp matches. (A network filesystem whose
// server clock runs far behind ours narrows this to writes in the very tick of the read.)
//
// Cache file: one line per trusted entry, in fast_path_compare order of the internal paths:
//   <internal path, abstract form> SEPARATOR <40 hex digits> ' ' <mtime ns> ' ' <ctime ns>
//   ' ' <size> ' ' <inode> '\n'
// A line of the earlier form, <hash> ' ' <mtime in microseconds>, is read and not trusted
// (that file is hashed again, and the file rewritten). Any other malformed line makes the
// whole cache start empty (it is rewritten clean on saving). A cache that was loaded whole
// and has not changed since is not written again. A cache file that is not a regular file
// (a link, a folder) is not read; saving replaces it by one (the save never writes through
// a link).
//
// Ownership: keeps a reference to the filesystem, which must outlive it.
// Threads: getHash, getCachedHash, hashAndStore and putHash may be called from many threads
// at once (the inspection's hashing pool); the lock guards only the entry map, hashing runs
// without it, reading through a buffer of each thread's own. saveNow holds the lock while it
// builds and writes the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

    using stamp_type = velmora::filesystem::file_stamp;
    // Now, in nanoseconds since the Unix epoch; the racily-clean rule asks it. Empty: the
    // system's clock (tests hand in their own).
    using clock_function = std::function<std::int64_t()>;

    // How long before the moment a stamp is read the file's times must lie, beyond their own
    // granularity, for its hash to be trusted: more than the system clock's tick, by which
    // the timestamps of writes may lag the clock.
    static constexpr std::int64_t kRacyMargin = 100'000'000;  // 100 ms in nanoseconds

    // In memory: touches no file.
    explicit Sha1Cacher(const velmora::filesystem::base_filesystem& fs, clock_function now = {});
    // Persistent: loads cacheFile. A missing, unreadable or malformed file gives an empty
    // cache, never a failure.
    Sha1Cacher(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& cacheFile,
               clock_function now = {});
    // Saves (persistent form).
    ~Sha1Cacher() noexcept;

    Sha1Cacher(const Sha1Cacher&) = delete;
    Sha1Cacher& operator=(const Sha1Cacher&) = delete;

    // Writes the cache file now (persistent form only) unless it holds exactly what was
    // loaded from it; a failure is logged and leaves the previous file as it was.
    void saveNow();

    // The clock this cache judges stamps by.
    std::int64_t now() const;

    // The SHA-1 of the file at fullPath: the cached one when it is trusted for the file's
    // stamp, else computed and stored. Empty when the file's stamp cannot be read (logged)
    // or the file cannot be hashed.
    std::optional<std::string> getHash(const velmora::filesystem::path& fullPath,
                                       const velmora::filesystem::path& internalPath);

    // The stored SHA-1 of internalPath when it is trusted for exactly `stamp` (the file's,
    // read by the caller), logged like getHash; empty otherwise, silently: the caller then
    // asks hashAndStore. Lets a walk that already has each file's stamp answer unchanged
    // files without a second query or a hashing thread.
    std::optional<std::string> getCachedHash(const velmora::filesystem::path& fullPath,
                                             const velmora::filesystem::path& internalPath, const stamp_type& stamp);

    // Hashes the file and stores the hash for `stamp`, which the caller read at or after
    // the moment `stampedAt` (now()) and before this call. Logged like getHash; empty when
    // the file cannot be hashed (nothing is stored then).
    std::optional<std::string> hashAndStore(const velmora::filesystem::path& fullPath,
                                            const velmora::filesystem::path& internalPath, const stamp_type& stamp,
                                            std::int64_t stampedAt);

    // Records a hash computed elsewhere (a download whose SHA-1 was just verified). False
    // when the file's stamp cannot be read (logged).
    bool putHash(const velmora::filesystem::path& fullPath, const velmora::filesystem::path& internalPath,
                 const std::string& hash);

    // Whether a stamp read at `stampedAt` lies far enough in the past to be trusted (the
    // rule at the top of this file).
    static bool isSettled(const stamp_type& stamp, std::int64_t stampedAt);

private:
    struct entry {
        std::string hash;
        stamp_type stamp;
        bool trusted = false;  // only trusted entries answer and are saved
    };

    void load();
    void store(const velmora::filesystem::path& internalPath, const std::string& hash, const stamp_type& stamp,
               std::int64_t stampedAt);

    bool persistent = false;
    // The entries differ from the cache file's content (or the file could not be loaded).
    bool changed = true;
    const velmora::filesystem::base_filesystem& filesystem;
    velmora::filesystem::path cacheFile;
    clock_function clock;
    std::mutex lock;
    std::map<velmora::filesystem::path, entry, velmora::filesystem::fast_path_compare> entries;
};

}  // namespace ferry
