// SHA-1 digests as 40 lower-case hexadecimal digits: the identity of every content the
// update engine installs, and the folder name of a channel's product manifest.
//
// SHA1 is a small streaming hasher (FIPS 180-4): feed bytes with update, take the text
// with final, which also resets the object for the next message. The 64-byte blocks are
// compressed by the fastest routine this CPU can run, chosen once at first use (the SHA
// extensions' instructions, else a vectorised message schedule with AVX2 or SSSE3, else
// portable C++); every routine gives the same digest.
//
// Ownership: a plain value holding at most 63 pending bytes; no resources.
// Threads: one object per thread; the static helpers may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.h"

class SHA1 {
public:
    SHA1();

    // Back to the initial hash values with nothing fed.
    void reset();

    // Feeds bytes; any length, including 0.
    void update(const char* data, std::size_t length);
    void update(const std::string& text);

    // Feeds the whole content of `file`, read through `fs` in pieces of 64 KiB. False when
    // the file cannot be opened or a read fails (`error` then holds the filesystem's code);
    // the bytes read before a failing read have been fed.
    bool update(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& file,
                std::error_code& error);

    // The digest of everything fed since the last reset, as 40 lower-case hex digits.
    // Leaves the object reset.
    std::string final();

    static std::string from_string(const std::string& text);

    // The digest of the file's content; empty when it cannot be opened or read.
    static std::optional<std::string> from_file(const velmora::filesystem::base_filesystem& fs,
                                                const velmora::filesystem::path& file, std::error_code& error);

    // The block compression routines. Tests and benchmarks run each one the CPU supports;
    // the program itself never changes the automatic choice.
    enum class Implementation { portable, ssse3, avx2, shani };

    // Those this CPU can run, the automatic choice last.
    static std::vector<Implementation> supportedImplementations();
    static Implementation activeImplementation();
    // Makes `implementation` the routine of every SHA1 object in the process; false (and
    // no change) when the CPU cannot run it. Not to be called while other threads hash.
    static bool useImplementation(Implementation implementation);
    static const char* implementationName(Implementation implementation);

private:
    void compressPending();
    // Interleaves the blocks with a SHA256's (utils/SHA256.h).
    friend void updateBoth(SHA1& sha1, class SHA256& sha256, const char* data, std::size_t length);

    std::array<std::uint32_t, 5> state;
    std::array<unsigned char, 64> pending;
    std::size_t pendingLength = 0;
    std::uint64_t blocks = 0;
};
