// Atomic replacement of a file: readers see the old content or the complete new one.
//
// The data goes into a fresh temporary next to the target (<name>.savefile0, ...1, up to
// ...9999, the first name that does not exist yet, taken by exclusive creation so an
// existing file is never overwritten and two writers never share a temporary), and
// commit() renames it over the target. Anything that does not reach a successful commit
// leaves the target untouched and removes the temporary.
//
// Usage: construct, check state == opened, write(), commit(); read state and error after
// the fact (any final state other than committed is a failed save).
//
// Ownership: holds a reference to the filesystem, which must outlive it, and owns the
// open temporary. Not copyable. Threads: one thread per savefile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "filesystem/filesystem.h"
#include "filesystem/path.h"

namespace velmora::filesystem {

class savefile {
public:
    enum state_type : std::int32_t {
        opened = 0,               // the temporary is open for writing
        no_file_name = 1,         // target has no components (ENOENT)
        parent_not_directory = 2, // the parent is missing or not a directory (ENOTDIR)
        target_not_file = 3,      // the target exists and is not a regular file (EISDIR)
        query_failed = 4,         // querying the parent or the target failed
        no_temporary = 5,         // no temporary could be created (error clear: all names taken)
        write_failed = 6,         // a write failed; the temporary has been removed
        commit_failed = 7,        // closing or renaming failed at commit
        cancelled = 8,            // cancelWriting was called
        committed = 9,            // the target holds the new content
    };

    // Number of temporary names tried: <name>.savefile0 to <name>.savefile9999.
    static constexpr int max_candidates = 10000;

    // Prepares and opens the temporary ("wb" when binary, else "w"); never throws for a
    // filesystem error: the outcome is in state and error.
    savefile(const base_filesystem& fs, const path& target, bool binary);
    // A temporary still open is closed and removed.
    ~savefile();
    savefile(const savefile&) = delete;
    savefile& operator=(const savefile&) = delete;

    // Appends to the temporary. False when nothing is open, or on a write error (the
    // temporary is then removed and state is write_failed).
    bool write(const void* data, std::size_t size);
    // Closes the temporary and renames it over the target; true when state is committed.
    bool commit();
    // Closes and removes the temporary (errors into error); state becomes cancelled.
    // Nothing happens when nothing is open.
    void cancelWriting();
    // Closes and removes the temporary reporting into ec; state is not changed. True when
    // nothing was open or both steps worked.
    bool fail(std::error_code& ec);

private:
    const base_filesystem& filesystem;
    file_handle handle;

public:
    path target;
    path temporary;          // empty until a temporary has been created
    std::error_code error;   // the error of the last failure
    std::int32_t state = opened;
};

} // namespace velmora::filesystem
