#include "application/tasks/BundleUpdate.h"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "application/platform/InstallLayout.h"
#include "filesystem/directory_iterator.h"
#include "logging/Log.h"
#include "sentry/SentryAPI.h"

namespace fs_ns = velmora::filesystem;
using fs_ns::file_type;
using fs_ns::path;

namespace {

// The name of the folder the new bundle is built in when nothing can be made beside the bundle.
constexpr const char* kInsideFolderName = ".update";

bool isNoSpace(const std::error_code& ec) { return ec == std::errc::no_space_on_device || ec.value() == EDQUOT; }

// The system cannot do this at all here (as opposed to failing this time).
bool unsupported(const std::error_code& ec) {
    return ec == std::errc::invalid_argument || ec == std::errc::function_not_supported ||
           ec == std::errc::operation_not_supported || ec == std::errc::not_supported;
}

// Makes `folder` a folder to build in: anything else standing at its name (a file, a link,
// which is removed and never followed) goes. False when it cannot be made.
bool prepareFolder(const fs_ns::base_filesystem& fs, const path& folder, std::error_code& ec) {
    const fs_ns::file_status status = fs.symlink_status(folder, ec);
    if (ec) return false;
    if (status.type != file_type::directory && status.type != file_type::not_found && !fs.remove(folder, ec))
        return false;
    return fs.mkdir(folder, ec);
}

void removeLeftover(const fs_ns::base_filesystem& fs, const path& folder) {
    std::error_code ec;
    if (fs.symlink_status(folder, ec).type == file_type::not_found && !ec) return;
    CRUMB(Info, update) << "Removing " << folder << ", left by an earlier update";
    if (!fs.recursive_remove(folder, ec))
        CRUMB(Warning, update) << "Could not remove " << folder << ": " << ec.message();
}

// Both executables are there, as regular files the owner may run.
bool isCompleteBundle(const fs_ns::base_filesystem& fs, const path& folder) {
    for (const char* relative : {velmora::platform::kLauncherRelativePath, velmora::platform::kUpdaterRelativePath}) {
        std::error_code ec;
        const fs_ns::file_status status = fs.symlink_status(folder / relative, ec);
        if (ec || status.type != file_type::regular || status.permissions != 1) {
            CRUMB(Error, update) << "The new bundle in " << folder << " has no executable " << relative
                                 << "; the installed bundle is kept.";
            return false;
        }
    }
    return true;
}

// fsync of `entry`; a filesystem that has nothing to sync (EINVAL, ENOTSUP) is no failure.
bool syncEntry(const fs_ns::base_filesystem& fs, const path& entry, std::error_code& ec) {
    if (fs.sync(entry, ec)) return true;
    if (unsupported(ec)) {
        ec.clear();
        return true;
    }
    return false;
}

// Every file and folder below `folder`, then the folder itself, made durable.
bool makeDurable(const fs_ns::base_filesystem& fs, const path& folder, std::error_code& ec) {
    std::error_code walk;
    for (fs_ns::recursive_directory_iterator it(fs, folder, walk), end; it != end; ++it) {
        if (it->status.type != file_type::regular && it->status.type != file_type::directory) continue;
        if (!syncEntry(fs, it->path, ec)) return false;
    }
    if (walk) {
        ec = walk;
        return false;
    }
    return syncEntry(fs, folder, ec);
}

struct tree_entry {
    path relative;
    file_type type;
};

// Every entry below `folder` (relative to it), each folder before what it holds; `skip`, when
// not empty, is a top-level name left out with everything below it.
bool listTree(const fs_ns::base_filesystem& fs, const path& folder, const std::string& skip,
              std::vector<tree_entry>& entries, std::error_code& ec) {
    const std::size_t depth = folder.components.size();
    std::error_code walk;
    for (fs_ns::recursive_directory_iterator it(fs, folder, walk), end; it != end; ++it) {
        path relative = it->path;
        relative.erase_first_n(depth);
        if (!skip.empty() && !relative.components.empty() && relative.components.front() == skip) continue;
        entries.push_back({std::move(relative), it->status.type});
    }
    ec = walk;
    return !ec;
}

// Moves the bundle built in `from` into `bundle` one entry at a time, each renamed over what
// stood there; then removes what the new bundle lacks; the launcher comes last. `inside`:
// `from` is <bundle>/.update, which is not part of either bundle.
bool moveIntoBundle(const fs_ns::base_filesystem& fs, const path& from, const path& bundle, bool inside,
                    std::error_code& ec) {
    const std::string skip = inside ? kInsideFolderName : "";
    std::vector<tree_entry> wanted;
    if (!listTree(fs, from, "", wanted, ec)) return false;
    const path launcher = path::fromUnixyPath(velmora::platform::kLauncherRelativePath);
    std::set<path, fs_ns::fast_path_compare> kept;
    for (const tree_entry& entry : wanted) {
        kept.insert(entry.relative);
        const path at = bundle / entry.relative;
        const fs_ns::file_status installed = fs.symlink_status(at, ec);
        if (ec) return false;
        if (entry.type == file_type::directory) {
            if (installed.type == file_type::directory) continue;
            if (installed.type != file_type::not_found && !fs.remove(at, ec)) return false;
            if (!fs.mkdir(at, ec)) return false;
            continue;
        }
        if (entry.relative == launcher) continue;
        if (installed.type == file_type::directory && !fs.recursive_remove(at, ec)) return false;
        if (!fs.rename(from / entry.relative, at, ec)) return false;
    }
    std::vector<tree_entry> installed;
    if (!listTree(fs, bundle, skip, installed, ec)) return false;
    for (const tree_entry& entry : installed) {
        if (kept.contains(entry.relative)) continue;
        // What lies below a folder that goes has gone with it: removing it again succeeds.
        if (!fs.recursive_remove(bundle / entry.relative, ec)) return false;
    }
    if (!fs.rename(from / launcher, bundle / launcher, ec)) return false;
    for (const tree_entry& entry : wanted)
        if (entry.type == file_type::directory && !syncEntry(fs, bundle / entry.relative, ec)) return false;
    return syncEntry(fs, bundle, ec);
}

bool fail(FerryOutcome& outcome, const std::error_code& ec) {
    outcome.failure = isNoSpace(ec) ? FerryFailure::NoSpace : FerryFailure::Other;
    return false;
}

} // namespace

bool replaceBundle(const fs_ns::base_filesystem& fs, velmora::net::NetQueue& queue, const UpdateEntry& entry,
                   const path& bundle, const path& stagingDir, ProgressCallback progress, StatusCallback status,
                   CancelledCallback cancelled, const FerryTransferOptions& options, FerryOutcome* outcome,
                   AmountCallback amount) {
    FerryOutcome local;
    FerryOutcome& result = outcome ? *outcome : local;
    result = {};
    std::error_code ec;
    if (bundle.root.empty() || bundle.components.empty()) {
        CRUMB(Error, update) << "The bundle " << bundle << " is not an absolute folder; it cannot be replaced.";
        return fail(result, ec);
    }
    removeLeftover(fs, velmora::platform::getPreviousBundlePath(bundle));

    // Beside the bundle where that folder can be made, else inside it.
    path building = velmora::platform::getUpdatingBundlePath(bundle);
    bool beside = prepareFolder(fs, building, ec);
    if (!beside) {
        CRUMB(Info, update) << "Cannot build the new bundle beside " << bundle << " (" << ec.message()
                            << "); it is built inside it";
        building = bundle / kInsideFolderName;
        if (!prepareFolder(fs, building, ec)) {
            CRUMB(Error, update) << building << " could not be created as a directory. Error: " << ec.message();
            return fail(result, ec);
        }
    }
    CRUMB(Info, update) << "Building the new bundle in " << building;
    if (!ferryUpdate(fs, queue,
                     {.entries = {entry}, .targetDir = building, .stagingDir = stagingDir,
                      .progress = std::move(progress), .status = std::move(status), .cancelled = std::move(cancelled),
                      .amount = std::move(amount), .options = options, .outcome = &result}))
        return false;
    if (!isCompleteBundle(fs, building)) return fail(result, ec);
    if (!makeDurable(fs, building, ec)) {
        CRUMB(Error, update) << "Could not write the new bundle in " << building << " to disk: " << ec.message();
        return fail(result, ec);
    }

    if (beside) {
        if (fs.exchange(building, bundle, ec)) {
            CRUMB(Info, update) << "The new bundle is in place: " << bundle;
            std::error_code ignored;
            if (!syncEntry(fs, bundle.parent_path(), ignored))
                CRUMB(Warning, update) << "Could not write the folder of " << bundle << " to disk: " << ignored.message();
            // `building` now holds the old bundle.
            const path previous = velmora::platform::getPreviousBundlePath(bundle);
            const path& old = fs.rename(building, previous, ignored) ? previous : building;
            if (!fs.recursive_remove(old, ignored))
                CRUMB(Info, update) << "Could not remove the old bundle " << old << ": " << ignored.message();
            return true;
        }
        if (!unsupported(ec)) {
            CRUMB(Error, update) << "Could not swap " << building << " with " << bundle << ": " << ec.message();
            return fail(result, ec);
        }
        CRUMB(Info, update) << "The filesystem of " << bundle << " cannot swap two folders (" << ec.message()
                            << "): the new files are moved in one by one";
    }
    if (!moveIntoBundle(fs, building, bundle, !beside, ec)) {
        CRUMB(Error, update) << "Could not move the new bundle from " << building << " into " << bundle << ": "
                             << ec.message();
        return fail(result, ec);
    }
    CRUMB(Info, update) << "The new bundle is in place: " << bundle;
    std::error_code ignored;
    if (!fs.recursive_remove(building, ignored))
        CRUMB(Info, update) << "Could not remove " << building << ": " << ignored.message();
    return true;
}
