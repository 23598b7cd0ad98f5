// velmora-sha256: the SHA-256 of one file with the update engine's own code, for
// whole-process comparisons with sha256sum and `openssl dgst -sha256`.
//
//   velmora-sha256 FILE   prints "<64 hex digits>  FILE", as sha256sum does
//
// Exit status 0 on success, 1 when the file cannot be read (written to stderr), 2 on bad usage.
#include <iostream>
#include <string>
#include <system_error>

#include "filesystem/posix_filesystem.h"
#include "utils/SHA256.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: velmora-sha256 FILE\n";
        return 2;
    }
    velmora::filesystem::posix_filesystem fs;
    std::error_code error;
    const auto digest = SHA256::from_file(fs, velmora::filesystem::path::fromUnixyPath(argv[1]), error);
    if (!digest) {
        std::cerr << "velmora-sha256: " << argv[1] << ": " << error.message() << "\n";
        return 1;
    }
    std::cout << *digest << "  " << argv[1] << "\n";
    return 0;
}
