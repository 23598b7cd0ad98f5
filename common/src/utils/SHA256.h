// SHA-256 digests as 64 lower-case hexadecimal digits: what a signed release pins the
// product manifest, every release manifest and every content by, beside their SHA-1.
//
// SHA256 has the shape of SHA1 (utils/SHA1.h), so that a download handler can feed one
// received piece to both on the same pass (updateBoth, below): feed bytes with update, take
// the text with final, which also resets the object for the next message. The 64-byte blocks are
// compressed by the fastest routine this CPU can run, chosen once at first use (the SHA
// extensions' instructions, else portable C++); every routine gives the same digest.
//
// Ownership: a plain value holding at most 63 pending bytes; no resources.
// Threads: one object per thread; the static helpers may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "filesystem/filesystem.h"

class SHA1;

class SHA256 {
public:
    SHA256();

    // Back to the initial hash values with nothing fed.
    void reset();

    // Feeds bytes; any length, including 0.
    void update(const char* data, std::size_t length);
    void update(std::string_view text) { update(text.data(), text.size()); }

    // Feeds the whole content of `file`, read through `fs` in pieces of 64 KiB. False when
    // the file cannot be opened or a read fails (`error` then holds the filesystem's code);
    // the bytes read before a failing read have been fed.
    bool update(const velmora::filesystem::base_filesystem& fs, const velmora::filesystem::path& file,
                std::error_code& error);

    // The digest of everything fed since the last reset, as 64 lower-case hex digits.
    // Leaves the object reset.
    std::string final();
    // The same as 32 bytes.
    std::array<unsigned char, 32> finalBytes();

    static std::string from_string(std::string_view text);

    // The digest of the file's content; empty when it cannot be opened or read.
    static std::optional<std::string> from_file(const velmora::filesystem::base_filesystem& fs,
                                                const velmora::filesystem::path& file, std::error_code& error);

    // The block compression routines. Tests and benchmarks run each one the CPU supports;
    // the program itself never changes the automatic choice.
    enum class Implementation { portable, shani };

    // Those this CPU can run, the automatic choice last.
    static std::vector<Implementation> supportedImplementations();
    static Implementation activeImplementation();
    // Makes `implementation` the routine of every SHA256 object in the process; false (and
    // no change) when the CPU cannot run it. Not to be called while other threads hash.
    static bool useImplementation(Implementation implementation);
    static const char* implementationName(Implementation implementation);

private:
    void compressPending();
    void finish();
    friend void updateBoth(SHA1& sha1, SHA256& sha256, const char* data, std::size_t length);

    std::array<std::uint32_t, 8> state;
    std::array<unsigned char, 64> pending;
    std::size_t pendingLength = 0;
    std::uint64_t blocks = 0;
};

// Feeds the same bytes to both, with the result of sha1.update and then sha256.update. Where
// both hash on the SHA extensions and have been fed as many bytes since their reset (or
// their copy), each block's SHA-1 and SHA-256 are computed interleaved, in about two thirds
// of the time one after the other takes: what a download pinned by SHA-256 as well as SHA-1
// does with every piece it receives.
void updateBoth(SHA1& sha1, SHA256& sha256, const char* data, std::size_t length);
