// The SHA-1 cache: its file format, what a malformed file does, when a cached hash is used,
// and saving through an atomic save file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "ferry/Sha1Cacher.h"
#include "filesystem/posix_filesystem.h"
#include "paths.h"
#include "test_support/failing_filesystem.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace ferry {
namespace {

using velmora::test_support::log_capture;
using velmora::filesystem::path;
using velmora::test_support::fs_call;

using test::HELLO_SHA1;
// Runs the cache over one small file with a fixed modification time and checks which hash comes
// back. The stored hash differs from the real one of the content, so the answer itself shows
// whether it came from the cache or from reading the file. A cacher loads its file when
// constructed and saves when destroyed, so the tests close an inner scope before they read
// cache.txt. Disk errors are injected through a failing_filesystem wrapped around the real one,
// and the captured log tells which path was taken.
const std::string CACHED(40, 'c');  // a hash only the cache can know
// The last six digits are not zero, so a time cut to whole seconds anywhere on the way would no
// longer match.
constexpr long long T = 1700000000123456;  // microseconds

// T splits into 1700000000 seconds and 123456000 nanoseconds. A link would be timed itself, not
// its target. The assertion leaves only this helper, so the calling test goes on after a failure.
void setMtime(const std::string& file, long long micros) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = micros / 1000000;
    times[0].tv_nsec = times[1].tv_nsec = (micros % 1000000) * 1000;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

class Sha1CacherTest : public velmora::test_support::temp_dir_test {
protected:
    void SetUp() override {
        file = tmp.write("tree/a/b", "hello");
        setMtime(tmp.str("tree/a/b"), T);
    }
    path cacheFile() const { return tmp / "cache.txt"; }
    // Builds both the input files and the expected ones: path, separator, hash, one space,
    // microseconds, line feed.
    std::string line(const std::string& hash, long long micros) const {
        return std::string("a/b") + Sha1Cacher::SEPARATOR + hash + " " + std::to_string(micros) + "\n";
    }

    velmora::filesystem::posix_filesystem disk;
    path file;
    log_capture log;
};

struct LoadCase {
    const char* name;
    std::string text;      // the cache file; "{line}" stands for a well-formed line of CACHED at T
    std::string expected;  // what getHash gives
    bool malformed;
};

// Makes a failure message show the name of the case where googletest would otherwise print the
// bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class CacheFileLines : public Sha1CacherTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(CacheFileLines, loadOrEmptyTheCache) {
    const LoadCase& c = GetParam();
    std::string text = c.text;
    // The table cannot call line, a member of the fixture, so the placeholder is filled in here.
    // Its six characters are replaced at the first place only.
    if (auto at = text.find("{line}"); at != std::string::npos) text.replace(at, 6, line(CACHED, T));
    tmp.write("cache.txt", text);
    {
        // The scope ends the cacher, and so saves, before the file is read below.
        Sha1Cacher cache(disk, cacheFile());
        EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), c.expected);
    }
    // A malformed file is reported once and no entry of it is used; the file is then hashed
    // afresh.
    EXPECT_EQ(log.containing("Error reading cached SHA-1: ").size(), c.malformed ? 1u : 0u) << log.all();
    // Whatever was read, the file is rewritten from the entries the cache ends with.
    EXPECT_EQ(tmp.read("cache.txt"), line(c.expected, T));
}

// The value 9223372036854775808 is one more than the largest signed 64-bit number. In the row with
// the extra x, the good first line is dropped along with the bad second one, so the real hash is
// returned. Where a path appears twice, the hash of d's gives way to the later CACHED.
INSTANTIATE_TEST_SUITE_P(
    CacheFiles, CacheFileLines,
    ::testing::Values(
        LoadCase{"well_formed_line", "{line}", CACHED, false},
        LoadCase{"well_formed_line_without_final_line_feed",
                 std::string("a/b") + Sha1Cacher::SEPARATOR + CACHED + " " + std::to_string(T), CACHED, false},
        LoadCase{"trailing_space", std::string("a/b") + Sha1Cacher::SEPARATOR + CACHED + " " + std::to_string(T) + " \n",
                 HELLO_SHA1, true},
        LoadCase{"no_separator", "a/b " + CACHED + " " + std::to_string(T) + "\n", HELLO_SHA1, true},
        LoadCase{"time_not_a_number", std::string("a/b") + Sha1Cacher::SEPARATOR + CACHED + " soon\n", HELLO_SHA1, true},
        LoadCase{"time_beyond_64_bits", std::string("a/b") + Sha1Cacher::SEPARATOR + CACHED + " 9223372036854775808\n",
                 HELLO_SHA1, true},
        LoadCase{"a_bad_line_after_a_good_one_empties_everything", "{line}x\n", HELLO_SHA1, true},
        LoadCase{"the_second_line_for_a_path_wins",
                 std::string("a/b") + Sha1Cacher::SEPARATOR + std::string(40, 'd') + " " + std::to_string(T) + "\n{line}",
                 CACHED, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The entry says T and the file T + 1, so one microsecond is enough to distrust the cached hash.
// The new hash is saved with the new time.
TEST_F(Sha1CacherTest, hashesAgainAFileOneMicrosecondNewer) {
    tmp.write("cache.txt", line(CACHED, T));
    setMtime(tmp.str("tree/a/b"), T + 1);
    {
        Sha1Cacher cache(disk, cacheFile());
        EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), HELLO_SHA1);
    }
    EXPECT_EQ(tmp.read("cache.txt"), line(HELLO_SHA1, T + 1));
}

TEST_F(Sha1CacherTest, putHashOfTheStoredEntryChangesNothing) {
    tmp.write("cache.txt", line(CACHED, T));
    {
        Sha1Cacher cache(disk, cacheFile());
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("a/b"), CACHED));
        // The same file on disk under another key: the entry takes its time from the file and its
        // name from the key, so it is stored at T too.
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("other"), HELLO_SHA1));
        EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), CACHED);
    }
    // Lines in fast_path_compare order: fewer components first.
    EXPECT_EQ(tmp.read("cache.txt"),
              "other" + std::string(Sha1Cacher::SEPARATOR) + HELLO_SHA1 + " " + std::to_string(T) + "\n" + line(CACHED, T));
}

TEST_F(Sha1CacherTest, leavesAnUnchangedCacheFileInPlace) {
    tmp.write("cache.txt", line(CACHED, T));
    // A save through a rename puts a new inode at the path, so an equal inode shows that no save
    // took place, which equal content alone could not.
    struct stat before {}, after {};
    ASSERT_EQ(::stat(tmp.str("cache.txt").c_str(), &before), 0);
    {
        Sha1Cacher cache(disk, cacheFile());
        EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), CACHED);
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("a/b"), CACHED));
    }
    ASSERT_EQ(::stat(tmp.str("cache.txt").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged cache is not written again";
    EXPECT_EQ(tmp.read("cache.txt"), line(CACHED, T));
}

TEST_F(Sha1CacherTest, writesAnEmptyCacheEmpty) {
    // An empty file is a well-formed cache without entries, not an error.
    tmp.write("cache.txt", "");
    { Sha1Cacher cache(disk, cacheFile()); }
    EXPECT_EQ(tmp.read("cache.txt"), "");
    { Sha1Cacher cache(disk, tmp / "new.txt"); }
    EXPECT_EQ(tmp.read("new.txt"), "") << "a missing cache file is created at destruction";
    EXPECT_TRUE(log.containing("Error").empty()) << log.all();
}

TEST_F(Sha1CacherTest, keepsTheOldFileWhenTheSaveCannotCommit) {
    tmp.write("cache.txt", line(CACHED, T));
    velmora::test_support::failing_filesystem failing(disk);
    // The new content is written beside the cache file and moved over it last, so failing the move
    // leaves the old file whole. The side file must be gone afterwards.
    failing.fail(fs_call::rename, EACCES);
    {
        Sha1Cacher cache(failing, cacheFile());
        // Changes the entry from CACHED, so there is something to save; an unchanged cache would
        // never reach the failing rename.
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("a/b"), HELLO_SHA1));
    }
    EXPECT_EQ(log.containing("Could not write cache file: ").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("error: generic:" + std::to_string(EACCES)).size(), 1u) << log.all();
    EXPECT_EQ(tmp.read("cache.txt"), line(CACHED, T));
    EXPECT_FALSE(tmp.exists("cache.txt.savefile0"));
}

TEST_F(Sha1CacherTest, startsEmptyWhenTheCacheFileCannotBeRead) {
    tmp.write("cache.txt", line(CACHED, T));
    velmora::test_support::failing_filesystem failing(disk);
    // Limited to the cache file, so the tree file can still be read and hashed.
    failing.fail(fs_call::read_file, EIO, cacheFile());
    Sha1Cacher cache(failing, cacheFile());
    EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), HELLO_SHA1);
    EXPECT_EQ(log.containing("Error while reading file ").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("Failed to read sha1 cache file").size(), 1u) << log.all();
}

TEST_F(Sha1CacherTest, treatsAFolderAtTheCachePathAsNoCache) {
    // Loading finds no usable file and the hash is computed as usual; only the save at destruction
    // fails, with one log line.
    tmp.mkdirs("cache.txt");
    {
        Sha1Cacher cache(disk, cacheFile());
        EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), HELLO_SHA1);
    }
    EXPECT_EQ(log.containing("Could not write cache file: ").size(), 1u) << log.all();
}

TEST_F(Sha1CacherTest, givesNoHashForAFileThatCannotBeTimedOrRead) {
    Sha1Cacher cache(disk);
    // The time is needed before anything can be stored, so a missing file gives no hash here and
    // false from putHash below, with one log line for each.
    EXPECT_EQ(cache.getHash(tmp / "missing", path::fromUnixyPath("missing")), std::nullopt);
    EXPECT_EQ(log.containing("Error while caching hash for ").size(), 1u) << log.all();
    EXPECT_FALSE(cache.putHash(tmp / "missing", path::fromUnixyPath("missing"), HELLO_SHA1));
    EXPECT_EQ(log.containing("Error while caching hash for ").size(), 2u) << log.all();

    velmora::test_support::failing_filesystem failing(disk);
    // This file can be timed but not read, so the failure comes in the hashing step.
    failing.fail(fs_call::read_file, EIO, file);
    Sha1Cacher unreadable(failing);
    EXPECT_EQ(unreadable.getHash(file, path::fromUnixyPath("a/b")), std::nullopt);
    // With the disk working again the same cacher must try once more, which it could not if the
    // failure had been kept as an entry.
    failing.clear();
    EXPECT_EQ(unreadable.getHash(file, path::fromUnixyPath("a/b")), HELLO_SHA1) << "a failed hash is not stored";
}

TEST_F(Sha1CacherTest, inMemoryFormTouchesNoFile) {
    velmora::test_support::failing_filesystem failing(disk);
    {
        Sha1Cacher cache(failing);
        EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), HELLO_SHA1);
        EXPECT_EQ(cache.getHash(file, path::fromUnixyPath("a/b")), HELLO_SHA1);
        EXPECT_EQ(failing.calls(fs_call::open_file), 1) << "the second lookup is answered from memory";
    }
    // Counted again after destruction: without a cache path nothing is opened or renamed for
    // saving.
    EXPECT_EQ(failing.calls(fs_call::open_file), 1);
    EXPECT_EQ(failing.calls(fs_call::rename), 0);
}

}  // namespace
}  // namespace ferry
