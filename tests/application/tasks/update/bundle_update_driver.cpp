// A process that replaces one bundle, for the tests that kill it at every operation:
//   bundle_update_driver <manifest url> <manifest sha1> <bundle> <staging> <k> <swap|no-swap>
// An operation is a filesystem call that changes the disk. At operation k (from 0; -1: none)
// it writes "k\n" to file descriptor 3 and waits to be killed; a run that ends writes
// "done <operations>\n" there. "no-swap": the filesystem cannot swap two folders (EINVAL).
// Exit status 0 when the bundle was replaced, 1 otherwise, 2 for bad arguments.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "application/tasks/BundleUpdate.h"
#include "ferry/Manifests.h"
#include "filesystem/posix_filesystem.h"
#include "net/NetQueue.h"
#include "test_support/failing_filesystem.h"

namespace {

using velmora::test_support::fs_call;

bool changesTheDisk(fs_call call) {
    switch (call) {
    case fs_call::mkdir:
    case fs_call::rmdir:
    case fs_call::rename:
    case fs_call::exchange:
    case fs_call::symlink:
    case fs_call::set_executable:
    case fs_call::remove_impl:
    case fs_call::open_file:
    case fs_call::write_file:
    case fs_call::close_file:
    case fs_call::sync:
    case fs_call::resize:
        return true;
    default:
        return false;
    }
}

void tell(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(3, text.data(), text.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7 || (std::string(argv[6]) != "swap" && std::string(argv[6]) != "no-swap")) {
        std::cerr << "usage: bundle_update_driver <manifest url> <manifest sha1> <bundle> <staging> <k> <swap|no-swap>\n";
        return 2;
    }
    using velmora::filesystem::path;
    if (!velmora::net::initialize()) return 1;
    ferry::registerManifestTypes();
    velmora::net::NetQueue queue("bundle-update-driver/1", "");
    const velmora::filesystem::posix_filesystem disk;
    velmora::test_support::failing_filesystem fs(disk);
    if (std::string(argv[6]) == "no-swap") fs.fail(fs_call::exchange, EINVAL);
    const long stopAt = std::strtol(argv[5], nullptr, 10);
    std::atomic<long> operations{0};
    fs.before_each([&](fs_call call, const path&) {
        if (!changesTheDisk(call)) return;
        if (operations.fetch_add(1) != stopAt) return;
        tell(std::to_string(stopAt));
        for (;;) ::pause();
    });
    const UpdateEntry entry{"1", argv[1], argv[2], {}};
    const bool ok = replaceBundle(fs, queue, entry, path::fromUnixyPath(argv[3]), path::fromUnixyPath(argv[4]),
                                  nullptr, nullptr, nullptr);
    tell("done " + std::to_string(operations.load()));
    // Ends at once: the queue's orderly shutdown may wait for its worker.
    std::cout.flush();
    std::_Exit(ok ? 0 : 1);
}
