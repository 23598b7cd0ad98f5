/*
 * Checks SHA1 against published digests, against its own portable routine and on files. The
 * parameterized suite selects one block routine before each test and puts the last supported one
 * back afterwards, because that choice is shared by the whole process. The dispatch tests compare
 * the list of routines with what the CPU reports and check that an unsupported one is refused. The
 * file tests hash real files in a temporary folder, with a wrapper that makes chosen file calls
 * fail.
 */
#include "utils/SHA1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "filesystem/posix_filesystem.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

// Test names and failure messages show the routine by name.
static void PrintTo(SHA1::Implementation implementation, std::ostream* out) {
    *out << SHA1::implementationName(implementation);
}

namespace {

using velmora::filesystem::path;
using velmora::filesystem::posix_filesystem;
using velmora::test_support::failing_filesystem;
using velmora::test_support::fs_call;
using velmora::test_support::temp_dir;

// A file that can't be opened gives an empty string rather than an error, so the callers check how
// many records they got.
std::string readData(const std::string& name) {
    std::ifstream in(std::string(VELMORA_TEST_DATA) + "/sha1/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes two digits per byte, so "616263" becomes "abc"; an odd last digit is dropped. std::stoi
// throws if a pair doesn't start with a hex digit.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The message holds raw bytes, the digest lower-case hex text as from_string returns it.
struct Vector {
    std::string message;
    std::string digest;
};

// The "Len = / Msg = / MD =" records of a NIST response file.
std::vector<Vector> readVectors(const std::string& name) {
    std::istringstream lines(readData(name));
    std::vector<Vector> vectors;
    std::string line;
    std::size_t bits = 0;
    std::string message;
    while (std::getline(lines, line)) {
        // With CRLF line ends getline leaves the '\r', which would become part of the digest text
        // and make the comparison fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Len = ", 0) == 0) bits = std::stoul(line.substr(6));
        // Len counts bits and has to come before its Msg. The cut matters for the empty message:
        // "Msg = 00" under "Len = 0" decodes to one byte and is cut to none.
        if (line.rfind("Msg = ", 0) == 0) message = fromHex(line.substr(6)).substr(0, bits / 8);
        // MD closes a record, so the message read just before it is stored here.
        if (line.rfind("MD = ", 0) == 0) vectors.push_back({message, line.substr(5)});
    }
    return vectors;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The low byte of
// each generator output is kept.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// Every block routine this CPU can run gets the whole suite.
class Sha1Routine : public ::testing::TestWithParam<SHA1::Implementation> {
protected:
    // A fatal failure here keeps the test body from running, so a refused routine can't pass by
    // testing another one.
    void SetUp() override { ASSERT_TRUE(SHA1::useImplementation(GetParam())); }
    // Goes back to the last supported routine, which the dispatch test expects to find active.
    void TearDown() override { SHA1::useImplementation(SHA1::supportedImplementations().back()); }
};

TEST_P(Sha1Routine, MatchesTheNistShortAndLongMessages) {
    for (const char* file : {"SHA1ShortMsg.rsp", "SHA1LongMsg.rsp"}) {
        const auto vectors = readVectors(file);
        // Without this count a missing or shortened data file would leave few or no vectors and
        // the test would still pass. The short messages run from 0 to 64 bytes, which makes 65.
        ASSERT_EQ(vectors.size(), std::string(file) == "SHA1ShortMsg.rsp" ? 65u : 64u) << file;
        for (const auto& v : vectors) {
            EXPECT_EQ(SHA1::from_string(v.message), v.digest) << file << ", " << v.message.size() << " bytes";
        }
    }
}

// Each checkpoint chains 1000 digests: a round hashes the last three digests joined together, 60
// bytes, which needs a second block for the padding. The result becomes the seed of the next
// checkpoint, so one wrong digest also spoils the checkpoints after it.
TEST_P(Sha1Routine, MatchesTheNistMonteCarloCheckpoints) {
    std::istringstream lines(readData("SHA1Monte.rsp"));
    std::string line;
    std::string seed;
    int checkpoints = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Seed = ", 0) == 0) seed = fromHex(line.substr(7));
        if (line.rfind("MD = ", 0) != 0) continue;
        // The first round hashes the seed three times over; real digests then push the copies out
        // one by one.
        std::string md[3] = {seed, seed, seed};
        SHA1 sha;  // one object for all of them: each final() leaves it reset
        for (int i = 3; i < 1003; ++i) {
            sha.update(md[0] + md[1] + md[2]);
            md[0] = md[1];
            md[1] = md[2];
            md[2] = fromHex(sha.final());
        }
        seed = md[2];
        EXPECT_EQ(fromHex(line.substr(5)), seed) << "checkpoint " << checkpoints;
        ++checkpoints;
    }
    // Catches an empty or cut data file, for which the loop would compare too little or nothing.
    EXPECT_EQ(checkpoints, 100);
}

TEST_P(Sha1Routine, FinishesAroundThePaddingBoundary) {
    // 55 bytes leave room for the 0x80 byte and the length in the last block; 56 do not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    // The million bytes are exactly 15625 blocks, so like the 64-byte case they need one more
    // block made of padding alone.
    for (const auto& [message, digest] : cases) {
        EXPECT_EQ(SHA1::from_string(message), digest) << message.size() << " bytes";
    }
}

TEST_P(Sha1Routine, GivesTheSameDigestWhateverThePiecesAndAlignment) {
    const std::string data = randomBytes(5000, 7);
    const std::string whole = SHA1::from_string(data);
    for (std::size_t piece : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 4096u}) {
        SHA1 sha;
        // The last piece is usually shorter: with pieces of 4096 the second call passes the
        // remaining 904 bytes. Sizes next to 64 and 128 leave a part block waiting between calls.
        for (std::size_t at = 0; at < data.size(); at += piece) sha.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(sha.final(), whole) << "pieces of " << piece;
    }
    // Misaligned starts and a tail that leaves 0..3 blocks for the vector routines' pairs.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        SHA1 sha;
        // Feeding 0 to 7 bytes first makes the next call start inside a block and read from a
        // shifted address.
        sha.update(data.data(), offset);
        sha.update(data.data() + offset, data.size() - offset);
        sha.update(data.data(), 0);
        // A null pointer with length zero has to be accepted and leave the digest unchanged.
        sha.update(nullptr, 0);
        EXPECT_EQ(sha.final(), whole) << "split at " << offset;
    }
}

TEST_P(Sha1Routine, AgreesWithThePortableRoutineOnEveryBlockCount) {
    // The portable routine is pinned by the NIST vectors above; this covers 0 to 17 whole
    // blocks handed over in one call, with 0..63 trailing bytes.
    const std::string data = randomBytes(18 * 64, 11);
    std::vector<std::string> expected;
    // The reference digests are taken with the portable routine, and the tested one has to be
    // selected again before the second loop; otherwise the portable routine would be compared with
    // itself.
    SHA1::useImplementation(SHA1::Implementation::portable);
    // 13 shares no factor with 64, so the first 64 sizes already reach each tail length from 0 to
    // 63. The largest size is 1144 bytes, 17 blocks and 56 bytes.
    for (std::size_t size = 0; size <= data.size(); size += 13) expected.push_back(SHA1::from_string(data.substr(0, size)));
    SHA1::useImplementation(GetParam());
    std::size_t i = 0;
    for (std::size_t size = 0; size <= data.size(); size += 13, ++i) {
        EXPECT_EQ(SHA1::from_string(data.substr(0, size)), expected[i]) << size << " bytes";
    }
}

TEST_P(Sha1Routine, CanHashAgainAfterFinal) {
    SHA1 sha;
    sha.update("first message");
    const std::string first = sha.final();
    // The same digest can come out again only if final() dropped the earlier message.
    sha.update("first message");
    EXPECT_EQ(sha.final(), first);
    EXPECT_EQ(sha.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    sha.update("abc");
    // The pending "abc" must be gone, so the digest below is that of the empty message.
    sha.reset();
    EXPECT_EQ(sha.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
std::string routineName(const ::testing::TestParamInfo<SHA1::Implementation>& info) {
    return SHA1::implementationName(info.param);
}

INSTANTIATE_TEST_SUITE_P(EverySupported, Sha1Routine, ::testing::ValuesIn(SHA1::supportedImplementations()),
                         routineName);

// What the CPU reports, asked here independently of the routine table.
std::vector<SHA1::Implementation> routinesThisCpuRuns() {
    // The order counts, since the list is later compared element by element and its last entry is
    // taken as the fastest.
    std::vector<SHA1::Implementation> expected = {SHA1::Implementation::portable};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("ssse3")) expected.push_back(SHA1::Implementation::ssse3);
    // AVX2 alone is not enough: the avx2 routine is expected only where BMI1 and BMI2 are present
    // too.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) {
        expected.push_back(SHA1::Implementation::avx2);
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Bit 29 of EBX in CPUID leaf 7, subleaf 0, reports the SHA extensions. The call returns 0
    // when the CPU lacks that leaf, and then the bit isn't looked at.
    const bool sha = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 29)) != 0;
    if (sha && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3")) {
        expected.push_back(SHA1::Implementation::shani);
    }
#endif
    return expected;
}

std::string names(const std::vector<SHA1::Implementation>& implementations) {
    std::string text;
    for (auto implementation : implementations) text += std::string(SHA1::implementationName(implementation)) + " ";
    return text;
}

TEST(Sha1Dispatch, ListsExactlyTheRoutinesTheCpuRunsAndPicksTheFastest) {
    const auto supported = SHA1::supportedImplementations();
    const auto expected = routinesThisCpuRuns();
    EXPECT_EQ(supported, expected) << "listed: " << names(supported) << "; the CPU runs: " << names(expected);
    ASSERT_FALSE(supported.empty());
    // Holds after the parameterized tests as well, because their TearDown selects this same
    // routine again.
    EXPECT_EQ(SHA1::activeImplementation(), supported.back()) << SHA1::implementationName(SHA1::activeImplementation());
}

TEST(Sha1Dispatch, RefusesARoutineTheCpuCannotRun) {
    const auto supported = SHA1::supportedImplementations();
    const auto active = SHA1::activeImplementation();
    int refused = 0;
    for (auto candidate : {SHA1::Implementation::portable, SHA1::Implementation::ssse3, SHA1::Implementation::avx2,
                           SHA1::Implementation::shani}) {
        const bool listed = std::find(supported.begin(), supported.end(), candidate) != supported.end();
        if (listed) continue;
        ++refused;
        EXPECT_FALSE(SHA1::useImplementation(candidate)) << SHA1::implementationName(candidate);
        // A refusal must leave the earlier choice in place, and hashing below must still work with
        // it.
        EXPECT_EQ(SHA1::activeImplementation(), active) << SHA1::implementationName(candidate);
        EXPECT_EQ(SHA1::from_string("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
    // Skipping is decided after the loop, because only then is it known that there was nothing to
    // refuse.
    if (refused == 0) GTEST_SKIP() << "this CPU runs every routine";
}

// GoogleTest builds a new fixture for each test, so each gets its own temp_dir object.
class Sha1File : public ::testing::Test {
protected:
    temp_dir tmp;
    posix_filesystem disk;
};

TEST_F(Sha1File, HashesTheWholeContentInSeveralReads) {
    // That is 196625 bytes: three times 64 KiB and a tail of 17.
    const std::string content = randomBytes(3 * 65536 + 17, 5);
    tmp.write("big.bin", content);
    // Starts out set, so the last check proves that a successful call clears it.
    std::error_code error = std::make_error_code(std::errc::io_error);
    const auto digest = SHA1::from_file(disk, tmp / "big.bin", error);
    ASSERT_TRUE(digest.has_value()) << error.message();
    EXPECT_EQ(*digest, SHA1::from_string(content));
    EXPECT_FALSE(error) << error.message();
}

TEST_F(Sha1File, GivesTheEmptyDigestForAnEmptyFile) {
    tmp.write("empty", "");
    std::error_code error;
    EXPECT_EQ(SHA1::from_file(disk, tmp / "empty", error), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(Sha1File, GivesNothingForAMissingFile) {
    std::error_code error;
    EXPECT_EQ(SHA1::from_file(disk, tmp / "missing", error), std::nullopt);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();
}

TEST_F(Sha1File, GivesNothingWhenAReadFails) {
    tmp.write("data", randomBytes(200000, 3));
    failing_filesystem fs(disk);
    // The first read succeeds, so some content has been taken in when the error comes; the digest
    // of that part must not be returned.
    fs.fail(fs_call::read_file, EIO, tmp / "data", 1);  // the second read fails
    std::error_code error;
    EXPECT_EQ(SHA1::from_file(fs, tmp / "data", error), std::nullopt);
    EXPECT_EQ(error.value(), EIO) << error.message();
    EXPECT_EQ(fs.calls(fs_call::close_file), 1) << "the file must be closed after a failed read";
}

TEST_F(Sha1File, IgnoresAFailingClose) {
    tmp.write("data", "abc");
    failing_filesystem fs(disk);
    // By the time the file is closed its bytes have been read, so the digest stands and no error
    // is reported.
    fs.fail(fs_call::close_file, EIO);
    std::error_code error;
    EXPECT_EQ(SHA1::from_file(fs, tmp / "data", error), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_FALSE(error) << error.message();
}

TEST_F(Sha1File, FeedsAFileAfterEarlierBytes) {
    tmp.write("tail", "c");
    SHA1 sha;
    // The result is the digest of "abc" only if the file's "c" continues the message instead of
    // starting a new one.
    sha.update("ab");
    std::error_code error;
    ASSERT_TRUE(sha.update(disk, tmp / "tail", error)) << error.message();
    EXPECT_EQ(sha.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
