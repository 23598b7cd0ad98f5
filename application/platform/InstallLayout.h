// The install layout of the bootstrap (the "bundle"), the unit a bootstrap update replaces:
//
//   <bundle>/bin/tesselon-launcher      the bootstrap the user starts
//   <bundle>/libexec/tesselon-updater   the updater host
//
// The bundle is the parent of the folder that holds the running executable, so the folder
// that contains the application directory (<bundle>/bin) is the bundle itself.
//
// Also the private temporary folder: on Linux the system temporary folder is usually the
// shared /tmp, where a fixed name could be created beforehand by another user, so the
// bootstrap's temporary folder is checked before it is used.
//
// Ownership: plain values. Threads: no state; the temporary-folder choice touches the disk.
#pragma once

#include <string>
#include <vector>

#include "filesystem/path.h"

namespace velmora::platform {

inline constexpr const char* kUpdaterRelativePath = "libexec/tesselon-updater";
inline constexpr const char* kLauncherRelativePath = "bin/tesselon-launcher";
inline constexpr const char* kBinFolderName = "bin";

// A bootstrap update builds the new bundle beside the old one and swaps the two, so it keeps
// two folders next to the bundle, on its filesystem: <parent>/.<name>.update for the bundle
// being built and <parent>/.<name>.previous for the one swapped out. Both are leftovers once
// an update has ended.
filesystem::path getUpdatingBundlePath(const filesystem::path& bundle);
filesystem::path getPreviousBundlePath(const filesystem::path& bundle);
// The bundle that one of those two folders belongs to; empty when `folder` is neither.
filesystem::path getBundleOfSwappedFolder(const filesystem::path& folder);

// The bundle of an executable at <bundle>/bin/<name>: its parent's parent.
filesystem::path getBundlePath(const filesystem::path& executable);

// <bundle>/libexec/tesselon-updater.
filesystem::path getUpdaterPath(const filesystem::path& bundle);

// The updater's arguments: "--nativePath" bundle, "--nativeStartupPath" <bundle>/bin,
// "--nativeExecutable" executable, then argv[1] .. argv[argc-1] as received.
std::vector<std::string> updaterArguments(const filesystem::path& bundle, const filesystem::path& executable,
                                          int argc, char** argv);

// argv[1] .. argv[argc-1] as received.
std::vector<std::string> argumentsAfterFirst(int argc, char** argv);

struct TempFolderChoice {
    filesystem::path folder;
    // Why a candidate was passed over; the caller logs these lines.
    std::vector<std::string> notes;
};

// Whether `folder` may hold this user's private files (temporary files, downloads): it is
// created with its missing levels, each with mode 0700, and must then be an absolute path to
// a directory (not a link) owned by the user and not writable by group or others. The
// reason when not ("not a directory", "owned by user 1001", ...).
bool isPrivateFolder(const filesystem::path& folder, std::string& reason);

// The folder for the bootstrap's temporary files, named `name`:
//   - <systemTemp>/name when one of TMPDIR, TMP, TEMP, TEMPDIR is set (systemTemp is what
//     the filesystem's temp_directory_path answered), else <user cache folder>/name;
//   - a candidate is used only when isPrivateFolder; otherwise the next candidate is tried:
//     the user cache folder, then a folder name-XXXXXX in systemTemp (or /tmp when that is
//     not absolute): the first, in name order, of those an earlier process made that is
//     still private, else a fresh one made by mkdtemp. That folder stays, like the fixed
//     ones: the processes of a chain and later starts share it instead of each leaving one.
// The empty path only when not even mkdtemp succeeds.
TempFolderChoice choosePrivateTempFolder(const filesystem::path& systemTemp, const std::string& name);

} // namespace velmora::platform
