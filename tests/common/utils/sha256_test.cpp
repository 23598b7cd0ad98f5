/*
 * Checks SHA256 against known digests, against libsodium and on files. The parameterized suite
 * runs once per supported block routine, selecting it in SetUp and restoring the last supported
 * one in TearDown, since the selection outlives a single object. The dispatch tests rely on that
 * restored state when they look at the active routine. The file tests use a temporary folder and a
 * wrapper that fails chosen file calls.
 */
#include "utils/SHA256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "filesystem/posix_filesystem.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

// Test names and failure messages show the routine by name.
static void PrintTo(SHA256::Implementation implementation, std::ostream* out) {
    *out << SHA256::implementationName(implementation);
}

namespace {

using velmora::filesystem::posix_filesystem;
using velmora::test_support::failing_filesystem;
using velmora::test_support::fs_call;
using velmora::test_support::temp_dir;

// Also shows that an object is reset: a final() with nothing fed since the last one must give this
// digest.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// libsodium's SHA-256, an implementation of its own, as the reference.
std::string referenceDigest(const std::string& message) {
    // The raw digest is 32 bytes; its hex text takes two characters per byte and a closing NUL, 65
    // in all. sodium_bin2hex writes lower-case digits, which the comparison with from_string
    // depends on.
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    char text[2 * sizeof digest + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
}

// Every block routine this CPU can run gets the whole suite.
class Sha256Routine : public ::testing::TestWithParam<SHA256::Implementation> {
protected:
    // If the routine is refused the test body doesn't run, so results are never credited to the
    // wrong routine.
    void SetUp() override { ASSERT_TRUE(SHA256::useImplementation(GetParam())); }
    void TearDown() override { SHA256::useImplementation(SHA256::supportedImplementations().back()); }
};

TEST_P(Sha256Routine, MatchesTheFips180Examples) {
    // FIPS 180-4's examples and the padding boundary: 55 bytes leave room for the 0x80 byte
    // and the length in the last block, 56 do not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", kEmptyDigest},
        {"abc", kAbcDigest},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Both the 64-byte message and the million bytes (15625 blocks) end exactly on a block, so the
    // padding fills a block of its own.
    for (const auto& [message, digest] : cases) {
        EXPECT_EQ(SHA256::from_string(message), digest) << message.size() << " bytes";
    }
}

TEST_P(Sha256Routine, AgreesWithLibsodiumOnEveryLengthUpToEighteenBlocks) {
    // sodium_init returns 1 when the library is already set up, as it is from the second routine
    // on, and -1 on failure; so 0 and 1 both have to pass.
    ASSERT_GE(sodium_init(), 0);
    // The longest message is 1215 bytes, 18 whole blocks and 63 trailing bytes, so each tail
    // length occurs with each block count from 0 to 18.
    const std::string data = randomBytes(18 * 64 + 63, 11);
    for (std::size_t size = 0; size <= data.size(); ++size) {
        const std::string message = data.substr(0, size);
        // ASSERT stops at the first wrong length; a broken routine could otherwise report up to
        // 1216 failures.
        ASSERT_EQ(SHA256::from_string(message), referenceDigest(message)) << size << " bytes";
    }
}

TEST_P(Sha256Routine, GivesTheSameDigestWhateverThePiecesAndAlignment) {
    const std::string data = randomBytes(5000, 7);
    const std::string whole = SHA256::from_string(data);
    for (std::size_t piece : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 4096u}) {
        SHA256 sha;
        // std::min keeps the last call inside the data: 5000 bytes in pieces of 200 end evenly,
        // but in pieces of 129 the last one has 98.
        for (std::size_t at = 0; at < data.size(); at += piece) sha.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(sha.final(), whole) << "pieces of " << piece;
    }
    for (std::size_t offset = 0; offset < 8; ++offset) {
        SHA256 sha;
        // The short first call leaves 0 to 7 bytes waiting, so the large one begins inside a block
        // and at a shifted address.
        sha.update(data.data(), offset);
        sha.update(data.data() + offset, data.size() - offset);
        sha.update(nullptr, 0);
        EXPECT_EQ(sha.final(), whole) << "split at " << offset;
    }
}

TEST_P(Sha256Routine, CanHashAgainAfterFinal) {
    SHA256 sha;
    sha.update("first message");
    const std::string first = sha.final();
    sha.update("first message");
    EXPECT_EQ(sha.final(), first);
    EXPECT_EQ(sha.final(), kEmptyDigest);
    sha.update("abc");
    sha.reset();
    EXPECT_EQ(sha.final(), kEmptyDigest);
    sha.update("abc");
    // finalBytes gives the digest as raw bytes, in the order of the hex text: kAbcDigest begins
    // with "ba" and ends with "ad", which are bytes 0 and 31.
    const auto bytes = sha.finalBytes();
    EXPECT_EQ(bytes[0], 0xba);
    EXPECT_EQ(bytes[31], 0xad);
    EXPECT_EQ(sha.final(), kEmptyDigest) << "finalBytes leaves the object reset too";
}

// GoogleTest puts this into the test name, so two routines must not share a name.
std::string routineName(const ::testing::TestParamInfo<SHA256::Implementation>& info) {
    return SHA256::implementationName(info.param);
}

INSTANTIATE_TEST_SUITE_P(EverySupported, Sha256Routine, ::testing::ValuesIn(SHA256::supportedImplementations()),
                         routineName);

TEST(Sha256Dispatch, ListsWhatTheCpuRunsAndPicksTheFastest) {
    const auto supported = SHA256::supportedImplementations();
    ASSERT_FALSE(supported.empty());
    // The portable routine has to come first, which leaves the last place to a faster one where
    // the CPU has it.
    EXPECT_EQ(supported.front(), SHA256::Implementation::portable);
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The SHA bit (leaf 7, EBX bit 29) counts only together with SSE4.1 and SSSE3. With all three
    // the list holds portable and shani, otherwise portable alone.
    const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 29)) != 0 &&
                     __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    EXPECT_EQ(supported.size(), sha ? 2u : 1u) << "the CPU " << (sha ? "has" : "lacks") << " the SHA extensions";
#endif
    EXPECT_EQ(SHA256::activeImplementation(), supported.back())
        << SHA256::implementationName(SHA256::activeImplementation());
}

TEST(Sha256Dispatch, RefusesARoutineTheCpuCannotRun) {
    // Two entries mean that shani is listed, so there is no routine left to refuse.
    if (SHA256::supportedImplementations().size() == 2) GTEST_SKIP() << "this CPU runs every routine";
    EXPECT_FALSE(SHA256::useImplementation(SHA256::Implementation::shani));
    // With a single routine in the list, the refused call must leave the portable one active.
    EXPECT_EQ(SHA256::activeImplementation(), SHA256::Implementation::portable);
    EXPECT_EQ(SHA256::from_string("abc"), kAbcDigest);
}

class Sha256File : public ::testing::Test {
protected:
    temp_dir tmp;
    posix_filesystem disk;
};

TEST_F(Sha256File, HashesTheWholeContentInSeveralReads) {
    // Three times 64 KiB and 17 bytes, so the content ends in a short tail.
    const std::string content = randomBytes(3 * 65536 + 17, 5);
    tmp.write("big.bin", content);
    // Set beforehand to show that success clears an old error.
    std::error_code error = std::make_error_code(std::errc::io_error);
    const auto digest = SHA256::from_file(disk, tmp / "big.bin", error);
    ASSERT_TRUE(digest.has_value()) << error.message();
    EXPECT_EQ(*digest, SHA256::from_string(content));
    EXPECT_FALSE(error) << error.message();
}

TEST_F(Sha256File, GivesNothingForAMissingFileOrAFailedRead) {
    std::error_code error;
    EXPECT_EQ(SHA256::from_file(disk, tmp / "missing", error), std::nullopt);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();

    tmp.write("data", randomBytes(200000, 3));
    failing_filesystem fs(disk);
    // One read has already succeeded by then, and the digest of that partial content must not come
    // back.
    fs.fail(fs_call::read_file, EIO, tmp / "data", 1);  // the second read fails
    EXPECT_EQ(SHA256::from_file(fs, tmp / "data", error), std::nullopt);
    // The variable still held the missing-file error from above, so this also shows that a new
    // failure replaces the old code.
    EXPECT_EQ(error.value(), EIO) << error.message();
    EXPECT_EQ(fs.calls(fs_call::close_file), 1) << "the file must be closed after a failed read";
}

}  // namespace
