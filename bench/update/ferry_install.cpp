// One ferryUpdate of a release into a folder, as the updater runs a component update, for the
// whole-process comparisons of compare.sh:
//   ferry_install <CA file or -> <manifest url> <manifest sha1> <target> <staging> [--repair]
//                 [--digests <content digests>]
// The installed folder is inspected through the hash cache beside the staging folder
// (<staging>/../FerryHashCache/<SHA-1 of the target's path>.txt), as a component update does;
// --repair reads every installed file and writes the cache afresh. With --digests, a signed
// channel's content digests file (<product manifest>.sha256), the update is a signed one: the
// release manifest and every download are checked by SHA-256 too.
// Exit status 0 when the update was applied, 1 otherwise, 2 for bad arguments.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "application/platform/InstallLayout.h"
#include "application/tasks/FerryUpdate.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "logging/Log.h"
#include "net/NetQueue.h"
#include "signing/SignedRelease.h"
#include "utils/SHA1.h"

int main(int argc, char** argv) {
    bool repair = false;
    const char* digestsFile = nullptr;
    bool usage = argc < 6;
    for (int i = 6; i < argc && !usage; ++i) {
        const std::string option = argv[i];
        if (option == "--repair")
            repair = true;
        else if (option == "--digests" && i + 1 < argc)
            digestsFile = argv[++i];
        else
            usage = true;
    }
    if (usage) {
        std::cerr << "usage: ferry_install <CA file or -> <manifest url> <manifest sha1> <target> <staging> [--repair] "
                     "[--digests <content digests>]\n";
        return 2;
    }
    std::shared_ptr<const signing::ContentDigests> digests;
    if (digestsFile) {
        std::ifstream in(digestsFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        signing::ReadErrors errors;
        std::optional<signing::ContentDigests> read = signing::readContentDigests(text.str(), errors);
        if (!in || !read) {
            std::cerr << "ferry_install: " << digestsFile << ": " << signing::describeErrors(errors) << "\n";
            return 2;
        }
        digests = std::make_shared<const signing::ContentDigests>(std::move(*read));
    }
    using velmora::filesystem::path;
    // FERRY_INSTALL_LOG=1 writes the log to standard error (with its timestamps), else it is
    // dropped.
    const bool showLog = std::getenv("FERRY_INSTALL_LOG") != nullptr;
    logging::setLogHandler([showLog](std::string_view line) {
        if (showLog) std::cerr << line << '\n';
    });
    if (!velmora::net::initialize()) return 1;
    ferry::registerManifestTypes();
    const std::string ca = argv[1] == std::string("-") ? std::string() : std::string(argv[1]);
    bool ok = false;
    std::error_code ignored;
    {
        velmora::net::NetQueue queue("ferry-install/1", ca);
        const velmora::filesystem::posix_filesystem fs;
        UpdateEntry entry{"1", argv[2], argv[3], {}};
        entry.digests = digests;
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
        ok = ferryUpdate(fs, queue,
                         {.entries = {entry}, .targetDir = target, .stagingDir = staging, .inspection = inspection});
        LOG(Info) << "ferry_install: update returned";
    }
    LOG(Info) << "ferry_install: queue shut down";
    return ok ? 0 : 1;
}
