// One ferryUpdate of a release into a folder, as the updater runs it, for the whole-process
// comparisons of compare.sh:
//   ferry_install <CA file or -> <manifest url> <manifest sha1> <target> <staging>
// Exit status 0 when the update was applied, 1 otherwise, 2 for bad arguments.
#include <cstdlib>
#include <iostream>
#include <string>

#include "application/tasks/FerryUpdate.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: ferry_install <CA file or -> <manifest url> <manifest sha1> <target> <staging>\n";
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
    {
        velmora::net::NetQueue queue("ferry-install/1", ca);
        const velmora::filesystem::posix_filesystem fs;
        const UpdateEntry entry{"1", argv[2], argv[3], {}};
        ok = ferryUpdate(fs, queue, {entry}, path::fromUnixyPath(argv[4]), path::fromUnixyPath(argv[5]), nullptr,
                         nullptr, nullptr);
        LOG(Info) << "ferry_install: update returned";
    }
    LOG(Info) << "ferry_install: queue shut down";
    return ok ? 0 : 1;
}
