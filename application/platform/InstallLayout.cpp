// The bundle layout and the private temporary folder.
#include "application/platform/InstallLayout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "application/platform/Environment.h"
#include "application/platform/Platform.h"

namespace velmora::platform {

using filesystem::path;

path getBundlePath(const path& executable) { return executable.parent_path().parent_path(); }

path getUpdaterPath(const path& bundle) { return bundle / kUpdaterRelativePath; }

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

// Whether `folder` may hold this user's temporary files; the reason when not.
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

    // Nothing fixed is usable: a fresh folder that only this process can have created.
    path base = systemTemp.root == "/" ? systemTemp : path::fromUnixyPath("/tmp");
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
