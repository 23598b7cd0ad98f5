// The bundle layout and the private temporary folder.
#include "application/platform/InstallLayout.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "application/platform/Environment.h"
#include "application/platform/Platform.h"

namespace velmora::platform {

using filesystem::path;

path getBundlePath(const path& executable) { return executable.parent_path().parent_path(); }

path getUpdaterPath(const path& bundle) { return bundle / kUpdaterRelativePath; }

namespace {

constexpr std::string_view kUpdatingSuffix = ".update";
constexpr std::string_view kPreviousSuffix = ".previous";

path sibling(const path& bundle, std::string_view suffix) {
    if (bundle.components.empty()) return path();
    path folder = bundle.parent_path();
    folder.components.push_back("." + bundle.components.back() + std::string(suffix));
    return folder;
}

} // namespace

path getUpdatingBundlePath(const path& bundle) { return sibling(bundle, kUpdatingSuffix); }

path getPreviousBundlePath(const path& bundle) { return sibling(bundle, kPreviousSuffix); }

path getBundleOfSwappedFolder(const path& folder) {
    if (folder.components.empty()) return path();
    const std::string& name = folder.components.back();
    for (std::string_view suffix : {kUpdatingSuffix, kPreviousSuffix}) {
        if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix)) {
            path bundle = folder.parent_path();
            bundle.components.push_back(name.substr(1, name.size() - suffix.size() - 1));
            return bundle;
        }
    }
    return path();
}

std::vector<std::string> argumentsAfterFirst(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

std::vector<std::string> updaterArguments(const path& bundle, const path& executable, int argc, char** argv) {
    std::vector<std::string> arguments{
        "--nativePath",       bundle.toUnixyPath(),
        "--nativeStartupPath", (bundle / kBinFolderName).toUnixyPath(),
        "--nativeExecutable", executable.toUnixyPath(),
    };
    for (std::string& argument : argumentsAfterFirst(argc, argv)) arguments.push_back(std::move(argument));
    return arguments;
}

namespace {

// Creates `folder` and its missing parents, each with mode 0700 (an existing folder is left
// as it is). False with the reason when a level cannot be created.
bool makeFolders(const path& folder, std::string& reason) {
    path current;
    current.root = folder.root;
    for (const std::string& component : folder.components) {
        current.components.push_back(component);
        if (::mkdir(current.toUnixyPath().c_str(), 0700) != 0 && errno != EEXIST) {
            reason = "cannot create " + current.toUnixyPath() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

bool isPrivateFolder(const path& folder, std::string& reason) {
    if (folder.root != "/") {
        reason = "not an absolute path";
        return false;
    }
    if (!makeFolders(folder, reason)) return false;
    struct stat info {};
    if (::lstat(folder.toUnixyPath().c_str(), &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        reason = "not a directory";
        return false;
    }
    if (info.st_uid != environment().userId()) {
        reason = "owned by user " + std::to_string(info.st_uid);
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        reason = "writable by group or others";
        return false;
    }
    return true;
}

namespace {

// Whether `entry` is a name mkdtemp makes from `name` + "-XXXXXX".
bool isFreshFolderName(const std::string& entry, const std::string& name) {
    const std::string prefix = name + "-";
    if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// A folder made by mkdtemp in `base` for `name` earlier that is still private to this user:
// the first in name order, so every process of a chain takes the same one. Empty when none.
path earlierFreshFolder(const path& base, const std::string& name) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(base.toUnixyPath().c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (isFreshFolderName(entry->d_name, name)) names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) {
        std::string reason;
        if (isPrivateFolder(base / entry, reason)) return base / entry;
    }
    return {};
}

} // namespace

TempFolderChoice choosePrivateTempFolder(const path& systemTemp, const std::string& name) {
    TempFolderChoice choice;
    const Environment& env = environment();
    bool explicitTemp = false;
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) explicitTemp = explicitTemp || env.variable(variable);

    std::vector<path> candidates;
    if (explicitTemp) candidates.push_back(systemTemp / name);
    if (path cache = getUserCacheFolder(); !cache.empty()) candidates.push_back(cache / name);

    for (const path& candidate : candidates) {
        std::string reason;
        if (isPrivateFolder(candidate, reason)) {
            choice.folder = candidate;
            return choice;
        }
        choice.notes.push_back("Temporary folder " + candidate.toUnixyPath() + " is not used: " + reason);
    }

    // Nothing fixed is usable: a folder with a fresh name that only this user can have
    // created. One made by an earlier process is taken again, so that the processes of a
    // chain (and later starts) share it instead of each leaving one behind.
    path base = systemTemp.root == "/" ? systemTemp : path::fromUnixyPath("/tmp");
    if (path earlier = earlierFreshFolder(base, name); !earlier.empty()) {
        choice.folder = earlier;
        choice.notes.push_back("Using the temporary folder " + earlier.toUnixyPath() + " again");
        return choice;
    }
    std::string pattern = (base / (name + "-XXXXXX")).toUnixyPath();
    if (::mkdtemp(pattern.data()) != nullptr) {
        choice.folder = path::fromUnixyPath(pattern);
        choice.notes.push_back("Using the new temporary folder " + pattern);
    } else {
        choice.notes.push_back("Cannot create a temporary folder in " + base.toUnixyPath() + ": " +
                               std::strerror(errno));
    }
    return choice;
}

} // namespace velmora::platform
