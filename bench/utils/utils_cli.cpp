// velmora-utils: hashes or decodes one file with the update engine's own code, for
// whole-process comparisons with sha1sum, openssl and xz (bench/utils/compare.sh).
//
//   velmora-utils sha1 FILE     prints "<40 hex digits>  FILE", as sha1sum does
//   velmora-utils unlzma FILE   writes the decoded content of an LZMA-alone FILE to stdout
//
// Exit status 0 on success, 1 on a failure (written to stderr), 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "filesystem/posix_filesystem.h"
#include "utils/LZMADecoder.h"
#include "utils/SHA1.h"

namespace {

using velmora::filesystem::path;
using velmora::filesystem::posix_filesystem;

int hashFile(const std::string& name) {
    posix_filesystem fs;
    std::error_code error;
    const auto digest = SHA1::from_file(fs, path::fromUnixyPath(name), error);
    if (!digest) {
        std::cerr << "velmora-utils: " << name << ": " << error.message() << "\n";
        return 1;
    }
    std::cout << *digest << "  " << name << "\n";
    return 0;
}

int decodeFile(const std::string& name) {
    posix_filesystem fs;
    std::error_code error;
    auto handle = fs.open_file(path::fromUnixyPath(name), "rb", error);
    if (handle.file == nullptr) {
        std::cerr << "velmora-utils: " << name << ": " << error.message() << "\n";
        return 1;
    }
    static char outputBuffer[1 << 20];
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    LZMADecoder decoder([](std::string_view chunk) {
        return std::fwrite(chunk.data(), 1, chunk.size(), stdout) == chunk.size();
    });
    std::string input;
    input.reserve(1 << 20);
    bool ok = true;
    while (ok) {
        if (!fs.read_file(handle, input, 1 << 20, error)) {
            std::cerr << "velmora-utils: " << name << ": " << error.message() << "\n";
            ok = false;
            break;
        }
        if (input.empty()) break;
        ok = decoder.write(input);
    }
    std::error_code closeError;
    fs.close_file(handle, closeError);
    if (ok && !decoder.finish()) ok = false;
    if (std::fflush(stdout) != 0) ok = false;
    if (!ok) std::cerr << "velmora-utils: " << name << ": not a complete LZMA-alone stream\n";
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "sha1") != 0 && std::strcmp(argv[1], "unlzma") != 0)) {
        std::cerr << "usage: velmora-utils sha1|unlzma FILE\n";
        return 2;
    }
    return std::strcmp(argv[1], "sha1") == 0 ? hashFile(argv[2]) : decodeFile(argv[2]);
}
