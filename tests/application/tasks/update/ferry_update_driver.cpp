// A process that runs one ferryUpdate, for the tests that kill it part-way:
//   ferry_update_driver <CA file or -> <manifest url> <manifest sha1> <target> <staging>
// Exit status 0 when the update was applied, 1 otherwise, 2 for bad arguments.
#include <cstdlib>
#include <iostream>
#include <string>

#include "application/tasks/FerryUpdate.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "net/NetQueue.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: ferry_update_driver <CA file or -> <manifest url> <manifest sha1> <target> <staging>\n";
        return 2;
    }
    using velmora::filesystem::path;
    if (!velmora::net::initialize()) return 1;
    ferry::registerManifestTypes();
    const std::string ca = argv[1] == std::string("-") ? std::string() : std::string(argv[1]);
    velmora::net::NetQueue queue("ferry-update-driver/1", ca);
    const velmora::filesystem::posix_filesystem fs;
    const UpdateEntry entry{"1", argv[2], argv[3], {}};
    const bool ok = ferryUpdate(fs, queue,
                                {.entries = {entry},
                                 .targetDir = path::fromUnixyPath(argv[4]),
                                 .stagingDir = path::fromUnixyPath(argv[5])});
    // Ends at once: the queue's orderly shutdown may wait up to a second for its worker, and
    // the tests that use this driver time its runs.
    std::cout.flush();
    std::_Exit(ok ? 0 : 1);
}
