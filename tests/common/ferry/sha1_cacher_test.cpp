// The SHA-1 cache: its file format (and the earlier one), what a malformed file does, when a
// cached hash is trusted (the whole stamp, the racily-clean rules), and saving through an
// atomic save file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "ferry/Sha1Cacher.h"
#include "filesystem/posix_filesystem.h"
#include "paths.h"
#include "test_support/failing_filesystem.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "utils/SHA1.h"

namespace ferry {
namespace {

using velmora::test_support::log_capture;
using velmora::filesystem::path;
using velmora::test_support::fs_call;

using test::HELLO_SHA1;
// Not the SHA-1 of "hello", so a lookup that returns it proves the answer came from the cache
// file, while HELLO_SHA1 proves the file was read.
const std::string CACHED(40, 'c');  // a hash only the cache can know
// The fraction of a second is not zero, so T * 1000 gives a modification time of
// 1700000000123456000 ns, which does not look cut to whole seconds.
constexpr long long T = 1700000000123456;  // microseconds
constexpr std::int64_t kHour = 3'600'000'000'000;

// Nanoseconds since the epoch, the same scale as the times in a stamp, so the two can be compared
// directly.
std::int64_t wallNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A clock an hour ahead: every file the test wrote has long settled.
std::int64_t settledClock() { return wallNow() + kHour; }

// Sets access and modification time alike. The change time cannot be chosen: the kernel moves it
// to the present as part of this very call. A failed ASSERT leaves only this helper, and the
// calling test runs on.
void setTimes(const std::string& file, std::int64_t nanos) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = nanos / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = nanos % 1'000'000'000;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Uses lstat, so a link would be stamped itself and not its target. The braces fill the stamp in
// the order size, modification time, change time, inode, which differs from the order in a cache
// line.
Sha1Cacher::stamp_type stampOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    auto nanos = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return {std::uint64_t(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim), std::uint64_t(st.st_ino)};
}

// The current line form: path, separator, hash, then modification time, change time, size and
// inode, split by single spaces and ended by a line feed. The tests compare whole files with this,
// so it must match the cache's output byte for byte.
std::string lineFor(const std::string& internal, const std::string& hash, const Sha1Cacher::stamp_type& s) {
    return internal + Sha1Cacher::SEPARATOR + hash + " " + std::to_string(s.mtime_ns) + " " +
           std::to_string(s.ctime_ns) + " " + std::to_string(s.size) + " " + std::to_string(s.inode) + "\n";
}

class Sha1CacherTest : public velmora::test_support::temp_dir_test {
protected:
    // The modification time is pinned to T, but the change time is the real present. That is why
    // most tests pass settledClock: with the true time the file would count as just written.
    void SetUp() override {
        file = tmp.write("tree/a/b", "hello");
        setTimes(tmp.str("tree/a/b"), T * 1000);
    }
    path cacheFile() const { return tmp / "cache.txt"; }
    Sha1Cacher::stamp_type stamp() const { return stampOf(tmp.str("tree/a/b")); }
    // The line the cache writes for a/b with `hash` and the file's stamp.
    std::string line(const std::string& hash) const { return lineFor("a/b", hash, stamp()); }
    // A line of the earlier form: the hash and the modification time in microseconds.
    std::string earlierLine(const std::string& hash) const {
        // One number follows the hash here where the current form has four.
        return std::string("a/b") + Sha1Cacher::SEPARATOR + hash + " " + std::to_string(T) + "\n";
    }
    // Writes the cache file as a run after the test's writes would have: its own time lies
    // after the files' stamps.
    void writeCache(const std::string& text) const {
        tmp.write("cache.txt", text);
        // Without this the cache file could share a timestamp with the file it describes, and its
        // entries would be dropped on loading as not older than the cache file.
        setTimes(tmp.str("cache.txt"), wallNow() + kHour);
    }
    std::optional<std::string> hashOf(Sha1Cacher& cache) const { return cache.getHash(file, path::fromUnixyPath("a/b")); }

    // Lives in the fixture so that it outlasts each cache made in a test body, whose destructor
    // still saves through it.
    velmora::filesystem::posix_filesystem disk;
    path file;
    log_capture log;
};

// The name becomes the suffix of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct LoadCase {
    const char* name;
    std::string text;      // the cache file; "{line}" stands for a well-formed line of CACHED
    std::string expected;  // what getHash gives
    bool malformed;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class CacheFileLines : public Sha1CacherTest, public ::testing::WithParamInterface<LoadCase> {};

// The placeholders are filled in here because a good line needs the change time and inode of a
// file that SetUp has only just written. "{line}" is 6 characters and "{line-without-feed}" is 19;
// neither text contains the other, so the two searches do not interfere.
TEST_P(CacheFileLines, loadOrEmptyTheCache) {
    const LoadCase& c = GetParam();
    std::string text = c.text;
    const std::string good = line(CACHED);
    if (auto at = text.find("{line}"); at != std::string::npos) text.replace(at, 6, good);
    if (auto at = text.find("{line-without-feed}"); at != std::string::npos)
        text.replace(at, 19, good.substr(0, good.size() - 1));
    writeCache(text);
    {
        // The inner block matters: the cache is saved by its destructor, so the file may be
        // checked only after the block ends.
        Sha1Cacher cache(disk, cacheFile(), settledClock);
        EXPECT_EQ(hashOf(cache), c.expected);
    }
    EXPECT_EQ(log.containing("Error reading cached SHA-1: ").size(), c.malformed ? 1u : 0u) << log.all();
    // Whatever was read, the file is rewritten from the entries the cache ends with.
    EXPECT_EQ(tmp.read("cache.txt"), line(c.expected));
}

// A std::string whatever the type of SEPARATOR, so that a plain literal such as "a/b" can be added
// to it.
const std::string SEP = Sha1Cacher::SEPARATOR;

// The time 9223372036854775808 is 2^63, one more than a signed 64-bit number holds. Three numbers
// after the hash match neither form, which have one and four. A malformed line discards the good
// ones before it too, whereas a line of the earlier form logs no error and merely leads to a fresh
// hash.
INSTANTIATE_TEST_SUITE_P(
    CacheFiles, CacheFileLines,
    ::testing::Values(
        LoadCase{"well_formed_line", "{line}", CACHED, false},
        LoadCase{"well_formed_line_without_final_line_feed", "{line-without-feed}", CACHED, false},
        LoadCase{"trailing_space", "{line-without-feed} \n", HELLO_SHA1, true},
        LoadCase{"no_separator", "a/b " + CACHED + " 1 2 5 7\n", HELLO_SHA1, true},
        LoadCase{"time_not_a_number", "a/b" + SEP + CACHED + " soon\n", HELLO_SHA1, true},
        LoadCase{"time_beyond_64_bits", "a/b" + SEP + CACHED + " 9223372036854775808\n", HELLO_SHA1, true},
        LoadCase{"too_few_numbers", "a/b" + SEP + CACHED + " 1 2 5\n", HELLO_SHA1, true},
        LoadCase{"a_negative_size", "a/b" + SEP + CACHED + " 1 2 -5 7\n", HELLO_SHA1, true},
        LoadCase{"a_bad_line_after_a_good_one_empties_everything", "{line}x\n", HELLO_SHA1, true},
        LoadCase{"the_second_line_for_a_path_wins",
                 "a/b" + SEP + std::string(40, 'd') + " 1 2 5 7\n{line}", CACHED, false},
        // The earlier form knows only the time to the microsecond: read, never trusted.
        LoadCase{"a_line_of_the_earlier_form_is_hashed_again",
                 "a/b" + SEP + CACHED + " " + std::to_string(T) + "\n", HELLO_SHA1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each field of the stamp on its own: a file that differs in any is read again.
TEST_F(Sha1CacherTest, hashesAgainAFileWhoseStampDiffersInAnyField) {
    const Sha1Cacher::stamp_type real = stamp();
    // Each round alters one field by a single unit and leaves the other three equal to the real
    // stamp, so a comparison that skipped that field would return CACHED.
    for (int field = 0; field < 4; ++field) {
        Sha1Cacher::stamp_type other = real;
        if (field == 0) other.mtime_ns += 1;
        if (field == 1) other.ctime_ns -= 1;
        if (field == 2) other.size += 1;
        if (field == 3) other.inode += 1;
        writeCache(lineFor("a/b", CACHED, other));
        {
            Sha1Cacher cache(disk, cacheFile(), settledClock);
            EXPECT_EQ(hashOf(cache), HELLO_SHA1) << "field " << field;
        }
        // The entry now carries the real stamp and has replaced the stale one; it was not added
        // beside it.
        EXPECT_EQ(tmp.read("cache.txt"), line(HELLO_SHA1)) << "field " << field;
    }
}

TEST_F(Sha1CacherTest, hashesAgainAFileRewrittenWithTheSameSizeAndModificationTime) {
    {
        Sha1Cacher cache(disk, cacheFile(), settledClock);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
    }
    // "jello" has five bytes like "hello", so the size gives nothing away.
    tmp.write("tree/a/b", "jello");
    setTimes(tmp.str("tree/a/b"), T * 1000);  // the modification time as it was; the change time moved
    // Moves the cache file past the new change time. Otherwise the entry could be dropped for its
    // age alone, and the test would not show that the stamps were compared.
    setTimes(tmp.str("cache.txt"), wallNow() + kHour);
    Sha1Cacher cache(disk, cacheFile(), settledClock);
    EXPECT_EQ(hashOf(cache), SHA1::from_string("jello"));
}

// A file written shortly before its stamp was read may be written again within the same
// timestamp: its hash is used for nothing, not even within the run, and never saved.
TEST_F(Sha1CacherTest, doesNotTrustAHashOfAFileWrittenJustBeforeItWasStamped) {
    // The later of the two times is the base, so the fixed clocks below lie a known distance after
    // the file's last change: half the margin is too soon, twice the margin is enough.
    const std::int64_t changed = std::max(stamp().mtime_ns, stamp().ctime_ns);
    velmora::test_support::failing_filesystem counting(disk);
    int reads = 0;
    // Counts only opens of the hashed file, so that opening the cache file does not disturb the
    // number.
    counting.before_each([&](fs_call call, const path& p) {
        if (call == fs_call::open_file && p == file) ++reads;
    });
    {
        Sha1Cacher cache(counting, cacheFile(), [changed] { return changed + Sha1Cacher::kRacyMargin / 2; });
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
        EXPECT_EQ(reads, 2) << "a file written just before is read at every lookup";
    }
    EXPECT_EQ(tmp.read("cache.txt"), "");
    reads = 0;
    {
        Sha1Cacher cache(counting, cacheFile(), [changed] { return changed + 2 * Sha1Cacher::kRacyMargin; });
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
    }
    EXPECT_EQ(reads, 1) << "a settled file is read once";
    EXPECT_EQ(tmp.read("cache.txt"), line(HELLO_SHA1));
}

TEST_F(Sha1CacherTest, allowsForTimesCutToWholeSeconds) {
    // Whole seconds on both times suggest a filesystem that keeps only those (FAT: even ones).
    Sha1Cacher::stamp_type coarse{5, 1'700'000'000'000'000'000, 1'700'000'000'000'000'000, 1};
    // Both times are whole seconds, so two seconds are added to the margin: exactly two seconds
    // after the change is too early, and two seconds plus the margin is enough.
    EXPECT_FALSE(Sha1Cacher::isSettled(coarse, coarse.ctime_ns + 2'000'000'000));
    EXPECT_TRUE(Sha1Cacher::isSettled(coarse, coarse.ctime_ns + 2'000'000'000 + Sha1Cacher::kRacyMargin));
    Sha1Cacher::stamp_type fine = coarse;
    // A fraction of 123 ns in one of the times is enough to lift the two-second allowance. The
    // margin alone then decides: one nanosecond short of it is unsettled, one past it is settled.
    fine.ctime_ns += 123;
    EXPECT_TRUE(Sha1Cacher::isSettled(fine, fine.ctime_ns + 1 + Sha1Cacher::kRacyMargin));
    EXPECT_FALSE(Sha1Cacher::isSettled(fine, fine.ctime_ns + Sha1Cacher::kRacyMargin - 1));
}

TEST_F(Sha1CacherTest, dropsALoadedEntryNotOlderThanTheCacheFileItself) {
    tmp.write("cache.txt", line(CACHED));
    // The stamp matches and the clock is far ahead, so only the cache file's own time can reject
    // the entry. An equal time already counts as not older.
    setTimes(tmp.str("cache.txt"), stamp().ctime_ns);  // written in the very tick of the file's change
    {
        Sha1Cacher cache(disk, cacheFile(), settledClock);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
    }
    EXPECT_EQ(tmp.read("cache.txt"), line(HELLO_SHA1));
}

TEST_F(Sha1CacherTest, putHashOfTheStoredEntryChangesNothing) {
    writeCache(line(CACHED));
    {
        Sha1Cacher cache(disk, cacheFile(), settledClock);
        // The stored hash is not that of "hello", yet the call succeeds: putHash takes the
        // caller's hash and does not compare it with the content.
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("a/b"), CACHED));
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("other"), HELLO_SHA1));
        EXPECT_EQ(hashOf(cache), CACHED);
    }
    // Lines in fast_path_compare order: fewer components first.
    EXPECT_EQ(tmp.read("cache.txt"), lineFor("other", HELLO_SHA1, stamp()) + line(CACHED));
}

TEST_F(Sha1CacherTest, leavesAnUnchangedCacheFileInPlace) {
    writeCache(line(CACHED));
    struct stat before {}, after {};
    ASSERT_EQ(::stat(tmp.str("cache.txt").c_str(), &before), 0);
    {
        Sha1Cacher cache(disk, cacheFile(), settledClock);
        EXPECT_EQ(hashOf(cache), CACHED);
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("a/b"), CACHED));
    }
    ASSERT_EQ(::stat(tmp.str("cache.txt").c_str(), &after), 0);
    // A save puts a new file in place by renaming, which would show as a different inode even if
    // the text were the same.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged cache is not written again";
    EXPECT_EQ(tmp.read("cache.txt"), line(CACHED));
}

TEST_F(Sha1CacherTest, writesAnEmptyCacheEmpty) {
    tmp.write("cache.txt", "");
    { Sha1Cacher cache(disk, cacheFile()); }
    EXPECT_EQ(tmp.read("cache.txt"), "");
    { Sha1Cacher cache(disk, tmp / "new.txt"); }
    EXPECT_EQ(tmp.read("new.txt"), "") << "a missing cache file is created at destruction";
    EXPECT_TRUE(log.containing("Error").empty()) << log.all();
}

TEST_F(Sha1CacherTest, neitherReadsNorWritesThroughALinkAtTheCachePath) {
    // A fully valid line with a late enough file time, so following the link would return CACHED
    // and be noticed.
    const std::string elsewhere = line(CACHED);
    tmp.write("elsewhere.txt", elsewhere);
    setTimes(tmp.str("elsewhere.txt"), wallNow() + kHour);
    tmp.symlink("cache.txt", "elsewhere.txt");
    {
        Sha1Cacher cache(disk, cacheFile(), settledClock);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1) << "what the link points to is not read";
    }
    EXPECT_EQ(tmp.read("elsewhere.txt"), elsewhere) << "nor written";
    struct stat st {};
    ASSERT_EQ(::lstat(tmp.str("cache.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the cache file";
    EXPECT_EQ(tmp.read("cache.txt"), line(HELLO_SHA1));
}

TEST_F(Sha1CacherTest, keepsTheOldFileWhenTheSaveCannotCommit) {
    writeCache(line(CACHED));
    velmora::test_support::failing_filesystem failing(disk);
    // The rename is the last step of a save, so the new content has been written by then and only
    // the commit fails.
    failing.fail(fs_call::rename, EACCES);
    {
        Sha1Cacher cache(failing, cacheFile(), settledClock);
        // Changes the stored hash, since an unchanged cache would not be saved and the rename
        // would never be tried.
        EXPECT_TRUE(cache.putHash(file, path::fromUnixyPath("a/b"), HELLO_SHA1));
    }
    EXPECT_EQ(log.containing("Could not write cache file: ").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("error: generic:" + std::to_string(EACCES)).size(), 1u) << log.all();
    EXPECT_EQ(tmp.read("cache.txt"), line(CACHED));
    // The temporary file of the failed save is removed as well.
    EXPECT_FALSE(tmp.exists("cache.txt.savefile0"));
}

TEST_F(Sha1CacherTest, startsEmptyWhenTheCacheFileCannotBeRead) {
    writeCache(line(CACHED));
    velmora::test_support::failing_filesystem failing(disk);
    // The path limits the failure to the cache file, so the hashed file can still be read and the
    // lookup succeeds.
    failing.fail(fs_call::read_file, EIO, cacheFile());
    Sha1Cacher cache(failing, cacheFile(), settledClock);
    EXPECT_EQ(hashOf(cache), HELLO_SHA1);
    EXPECT_EQ(log.containing("Error while reading file ").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("Failed to read sha1 cache file").size(), 1u) << log.all();
}

TEST_F(Sha1CacherTest, treatsAFolderAtTheCachePathAsNoCache) {
    tmp.mkdirs("cache.txt");
    {
        Sha1Cacher cache(disk, cacheFile(), settledClock);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
    }
    // A file cannot be renamed over a folder, so the lookup works but the save at destruction
    // fails with one message.
    EXPECT_EQ(log.containing("Could not write cache file: ").size(), 1u) << log.all();
}

TEST_F(Sha1CacherTest, givesNoHashForAFileThatCannotBeStampedOrRead) {
    // Built without a cache path, this form keeps its entries in memory only.
    Sha1Cacher cache(disk, settledClock);
    EXPECT_EQ(cache.getHash(tmp / "missing", path::fromUnixyPath("missing")), std::nullopt);
    EXPECT_EQ(log.containing("Error while caching hash for ").size(), 1u) << log.all();
    EXPECT_FALSE(cache.putHash(tmp / "missing", path::fromUnixyPath("missing"), HELLO_SHA1));
    EXPECT_EQ(log.containing("Error while caching hash for ").size(), 2u) << log.all();

    velmora::test_support::failing_filesystem failing(disk);
    failing.fail(fs_call::read_file, EIO, file);
    Sha1Cacher unreadable(failing, settledClock);
    EXPECT_EQ(hashOf(unreadable), std::nullopt);
    // The same cache object is asked again once reading works, so a remembered failure would show
    // as a second nullopt.
    failing.clear();
    EXPECT_EQ(hashOf(unreadable), HELLO_SHA1) << "a failed hash is not stored";
}

TEST_F(Sha1CacherTest, hashesFilesLargerThanItsReadBuffer) {
    std::string large;
    // The text repeats every 23 bytes, which shares no factor with a power of two, so blocks of
    // such a size differ from their neighbours and a repeated or swapped one would change the
    // hash.
    for (int i = 0; i < 300000; ++i) large += static_cast<char>('a' + i % 23);
    const path big = tmp.write("tree/big", large);
    Sha1Cacher cache(disk);
    EXPECT_EQ(cache.getHash(big, path::fromUnixyPath("big")), SHA1::from_string(large));
}

TEST_F(Sha1CacherTest, inMemoryFormTouchesNoFile) {
    velmora::test_support::failing_filesystem failing(disk);
    {
        Sha1Cacher cache(failing, settledClock);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
        EXPECT_EQ(hashOf(cache), HELLO_SHA1);
        EXPECT_EQ(failing.calls(fs_call::open_file), 1) << "the second lookup is answered from memory";
    }
    // Checked again after the destructor has run: destroying the cache opened and renamed nothing.
    EXPECT_EQ(failing.calls(fs_call::open_file), 1);
    EXPECT_EQ(failing.calls(fs_call::rename), 0);
}

}  // namespace
}  // namespace ferry
