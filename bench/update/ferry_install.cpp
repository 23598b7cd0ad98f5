// One ferryUpdate of a release into a folder, as the updater runs a component update, for the
// whole-process comparisons of compare.sh:
//   ferry_install <CA file or -> <manifest url> <manifest sha1> <target> <staging> [--repair]
// The installed folder is inspected through the hash cache beside the staging folder
// (<staging>/../FerryHashCache/<SHA-1 of the target's path>.txt), as a component update does;
// --repair reads every installed file and writes the cache afresh.
// Exit status 0 when the update was applied, 1 otherwise, 2 for bad arguments.
#include <cstdlib>
#include <iostream>
#include <string>

#include "application/platform/InstallLayout.h"
#include "application/tasks/FerryUpdate.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "utils/SHA1.h"

int main(int argc, char** argv) {
    const bool repair = argc == 7 && std::string(argv[6]) == "--repair";
    if (argc != 6 && !repair) {
        std::cerr << "usage: ferry_install <CA file or -> <manifest url> <manifest sha1> <target> <staging> [--repair]\n";
        return 2;
    }
    using velmora::filesystem::path;
    // FERRY_INSTALL_LOG=1 writes the log to standard error (with its timestamps), else it is
    // dropped.
    const bool showLog = std::getenv("FERRY_INSTALL_LOG") != nullptr;
    logging::setLogHandler([showLog](std::string_view line) {
        if (showLog) std::cerr << line << '\n';
    });
    if (!velmora::net::initialize()) return 1;
    ferry::init();
    const std::string ca = argv[1] == std::string("-") ? std::string() : std::string(argv[1]);
    bool ok = false;
    std::error_code ignored;
    {
        velmora::net::NetQueue queue("ferry-install/1", ca);
        const velmora::filesystem::posix_filesystem fs;
        const UpdateEntry entry{"1", argv[2], argv[3], {}};
        const path target = fs.absolute_path(path::fromUnixyPath(argv[4]), fs.getcwd(ignored), ignored);
        const path staging = fs.absolute_path(path::fromUnixyPath(argv[5]), fs.getcwd(ignored), ignored);
        FerryInspection inspection;
        inspection.hashCache =
            staging.parent_path() / "FerryHashCache" / (SHA1::from_string(target.toUnixyPath()) + ".txt");
        inspection.readEverything = repair;
        std::string reason;
        if (!velmora::platform::isPrivateFolder(inspection.hashCache.parent_path(), reason)) {
            std::cerr << "ferry_install: " << inspection.hashCache.parent_path() << ": " << reason << "\n";
            return 1;
        }
        ok = ferryUpdate(fs, queue, {entry}, target, staging, nullptr, nullptr, nullptr, {}, nullptr, {}, inspection);
        LOG(Info) << "ferry_install: update returned";
    }
    LOG(Info) << "ferry_install: queue shut down";
    return ok ? 0 : 1;
}
