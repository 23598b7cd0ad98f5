// Releases built by inspecting an installed folder: what is recorded, what stops the walk,
// and what a file that cannot be hashed does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "ferry/Release.h"
#include "filesystem/posix_filesystem.h"
#include "paths.h"
#include "test_support/cpu_affinity.h"
#include "test_support/failing_filesystem.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "utils/SHA1.h"

namespace ferry {
namespace {

using velmora::test_support::log_capture;
using velmora::filesystem::path;
using velmora::test_support::fs_call;

using test::EMPTY_SHA1;
using test::HELLO_SHA1;
using test::P;
using test::unixy;

// Builds releases by walking real files in a temporary folder and compares the recorded
// directories, files and links, the returned error code and the captured log with what each tree
// should give. A test that needs a call to fail, or to be counted, wraps the fixture's real
// filesystem in a failing_filesystem and hands that wrapper to the walk. The cache tests walk one
// folder twice over one cache file, so their order matters: first walk, change of files or times,
// second walk.
class Inspection : public velmora::test_support::temp_dir_test {
protected:
    path root() const { return tmp / "install"; }

    velmora::filesystem::posix_filesystem disk;
    log_capture log;
};

TEST_F(Inspection, ofAnEmptyFolderHasOnlyTheRoot) {
    tmp.mkdirs("install");
    // The code starts out as an error, so the later check that it is unset shows that a successful
    // walk clears it and does not merely leave it alone.
    std::error_code error = std::make_error_code(std::errc::io_error);
    const release r = release::fromInspectedFolder(disk, root(), error);
    EXPECT_TRUE(r.valid) << log.all();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(unixy(r.directories), std::vector<std::string>{"."});
    EXPECT_TRUE(r.files.empty());
    EXPECT_TRUE(r.links.empty());
    EXPECT_TRUE(r.sources.empty());
}

TEST_F(Inspection, recordsFilesWithHashSizeAndExecuteBitAndLinksWithoutEnteringThem) {
    tmp.write("install/bin/run", "hello");
    // In 0744 only the owner may execute, so the owner's bit alone is enough for the file to count
    // as executable.
    ASSERT_EQ(chmod(tmp.str("install/bin/run").c_str(), 0744), 0);
    tmp.write("install/lib/a/empty", "");
    tmp.write("outside/secret", "hello");
    // Both links lead to folders that hold files. If the walk entered them, the list of files
    // would also show "lib/current/empty" and "out/secret".
    tmp.symlink("install/lib/current", "a");
    tmp.symlink("install/out", "../outside");
    std::error_code error;
    const release r = release::fromInspectedFolder(disk, root(), error);
    ASSERT_TRUE(r.valid) << log.all();
    EXPECT_EQ(unixy(r.directories), (std::vector<std::string>{".", "bin", "lib", "lib/a"}));
    ASSERT_EQ(test::unixyKeys(r.files), (std::vector<std::string>{"bin/run", "lib/a/empty"}));
    const file_entry& run = r.files.at(P("bin/run"));
    EXPECT_EQ(run.sha1, HELLO_SHA1);
    EXPECT_EQ(run.size, 5u);
    EXPECT_EQ(run.permissions, permissions::executable);
    const file_entry& empty = r.files.at(P("lib/a/empty"));
    EXPECT_EQ(empty.sha1, EMPTY_SHA1);
    EXPECT_EQ(empty.permissions, permissions::not_executable);
    ASSERT_EQ(r.links.size(), 2u);
    EXPECT_EQ(r.links.at(P("lib/current")).toUnixyPath(), "a");
    EXPECT_EQ(r.links.at(P("out")).toUnixyPath(), "../outside");
}

TEST_F(Inspection, followsAnInstallFolderThatIsALink) {
    tmp.write("real/bin/run", "hello");
    // The root is the one link the walk goes through; a link found below it is recorded and not
    // entered.
    tmp.symlink("install", "real");
    std::error_code error;
    const release r = release::fromInspectedFolder(disk, root(), error);
    ASSERT_TRUE(r.valid) << log.all();
    EXPECT_TRUE(r.links.empty()) << "the install folder itself is not recorded as a link";
    EXPECT_EQ(unixy(r.directories), (std::vector<std::string>{".", "bin"}));
    EXPECT_EQ(r.files.at(P("bin/run")).sha1, HELLO_SHA1);
}

TEST_F(Inspection, ofAMissingFolderIsInvalidWithTwoErrorLines) {
    std::error_code error;
    const release r = release::fromInspectedFolder(disk, root(), error);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(log.containing("symlink_status failed with path ").size(), 1u) << log.all();
    EXPECT_EQ(log.containing("Failed to iterate over the ").size(), 1u) << log.all();
}

TEST_F(Inspection, keepsAFileThatCannotBeHashedWithAnEmptySha1) {
    tmp.write("install/good", "hello");
    const path bad = tmp.write("install/bad", "hello");
    velmora::test_support::failing_filesystem failing(disk);
    // Only the opening of this one file fails. Its size does not depend on opening it, so 5 is
    // still recorded, and the empty SHA-1 is the mark the release carries of the failed hash: it
    // stays valid and no error is returned.
    failing.fail(fs_call::open_file, EACCES, bad);
    std::error_code error;
    const release r = release::fromInspectedFolder(failing, root(), error);
    EXPECT_TRUE(r.valid) << log.all();
    EXPECT_FALSE(error);
    EXPECT_EQ(r.files.at(P("bad")).sha1, "");
    EXPECT_EQ(r.files.at(P("bad")).size, 5u);
    EXPECT_EQ(r.files.at(P("good")).sha1, HELLO_SHA1);
    EXPECT_EQ(log.containing("couldn't get file hash for ").size(), 1u) << log.all();
}

// Names the filesystem call that fails and the log line expected from it. An empty line means that
// only the walk's closing line is checked.
struct StopCase {
    const char* name;
    fs_call call;
    const char* line;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one that Inspection already has.
class InspectionStops : public Inspection, public ::testing::WithParamInterface<StopCase> {};

TEST_P(InspectionStops, atTheFirstEntryThatCannotBeExamined) {
    tmp.write("install/sub/file", "hello");
    tmp.symlink("install/sub/link", "file");
    const StopCase& c = GetParam();
    velmora::test_support::failing_filesystem failing(disk);
    // The failure must sit on a path for which the walk makes that very call: links are read with
    // read_symlink, folders are opened for listing, and the remaining two calls are failed on the
    // plain file.
    const char* target = c.call == fs_call::read_symlink ? "install/sub/link"
                         : c.call == fs_call::open_directory ? "install/sub"
                                                             : "install/sub/file";
    failing.fail(c.call, EACCES, tmp / target);
    std::error_code error;
    const release r = release::fromInspectedFolder(failing, root(), error);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(error.value(), EACCES) << error.message();
    // The cases "status" and "listing" have an empty text, whose first character is the
    // terminating zero, so they skip this check.
    if (*c.line) {
        EXPECT_EQ(log.containing(c.line).size(), 1u) << log.all();
    }
    EXPECT_EQ(log.containing("Failed to iterate over the ").size(), 1u) << log.all();
}

INSTANTIATE_TEST_SUITE_P(
    FailingCalls, InspectionStops,
    ::testing::Values(StopCase{"status", fs_call::symlink_status, ""},  // the walk's own query fails first
                      StopCase{"size", fs_call::stamp, "file_size failed with path "},
                      StopCase{"link", fs_call::read_symlink, "read_symlink failed with path "},
                      StopCase{"listing", fs_call::open_directory, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Inspection, refusesWhatIsNeitherFileDirectoryNorLink) {
    tmp.mkdirs("install");
    ASSERT_EQ(mkfifo(tmp.str("install/pipe").c_str(), 0600), 0);
    std::error_code error;
    const release r = release::fromInspectedFolder(disk, root(), error);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(log.containing(" is something we can't handle yet").size(), 1u) << log.all();
}

// A clock an hour ahead: every file the test wrote has long settled (Sha1Cacher's rule).
std::int64_t settledClock() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           3'600'000'000'000;
}

// The cache file as a later run finds it: written after the files.
void ageFiles(const std::string& cacheFile) {
    // Moves only the cache file's access and modification times, to 3600 seconds past its present
    // modification time; the installed files keep theirs. A failed ASSERT here leaves this helper
    // but does not stop the test that called it.
    struct stat st {};
    ASSERT_EQ(::stat(cacheFile.c_str(), &st), 0);
    timespec times[2] = {{st.st_mtim.tv_sec + 3600, 0}, {st.st_mtim.tv_sec + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, cacheFile.c_str(), times, 0), 0);
}

TEST_F(Inspection, withAPersistentCacheDoesNotReadUnchangedFilesAgain) {
    tmp.write("install/a", "hello");
    tmp.write("install/d/b", "");
    std::error_code error;
    const release first =
        release::fromInspectedFolderWithPersistentCache(disk, root(), tmp / "cache.txt", error, settledClock);
    ASSERT_TRUE(first.valid) << log.all();
    EXPECT_NE(tmp.read("cache.txt").find("d/b" + std::string(" /#// ") + EMPTY_SHA1 + " "), std::string::npos)
        << tmp.read("cache.txt");

    // The files cannot be opened any more, yet their hashes come from the cache.
    velmora::test_support::failing_filesystem failing(disk);
    failing.fail(fs_call::open_file, EACCES, tmp / "install/a");
    failing.fail(fs_call::open_file, EACCES, tmp / "install/d/b");
    ageFiles(tmp.str("cache.txt"));
    const release second =
        release::fromInspectedFolderWithPersistentCache(failing, root(), tmp / "cache.txt", error, settledClock);
    ASSERT_TRUE(second.valid) << log.all();
    EXPECT_EQ(second.files.at(P("a")).sha1, HELLO_SHA1);
    EXPECT_EQ(second.files.at(P("d/b")).sha1, EMPTY_SHA1);
    // A failed opening would leave this line, together with an empty SHA-1, so its absence shows
    // that neither file had to be hashed again.
    EXPECT_TRUE(log.containing("couldn't get file hash").empty()) << log.all();
}

TEST_F(Inspection, withAPersistentCacheSeesAFileRewrittenBehindItsBack) {
    tmp.write("install/a", "hello");
    std::error_code error;
    ASSERT_TRUE(release::fromInspectedFolderWithPersistentCache(disk, root(), tmp / "cache.txt", error, settledClock)
                    .valid);
    struct stat before {};
    ASSERT_EQ(::stat(tmp.str("install/a").c_str(), &before), 0);
    tmp.write("install/a", "jello");  // the same size; the old modification time put back
    // After this the size and the modification time both equal those of the first walk, so a cache
    // that compared only these would answer with the hash of "hello". The status-change time
    // cannot be put back by utimensat, which sets it to the present, and so still tells of the
    // rewrite.
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, tmp.str("install/a").c_str(), times, 0), 0);
    ageFiles(tmp.str("cache.txt"));
    const release second =
        release::fromInspectedFolderWithPersistentCache(disk, root(), tmp / "cache.txt", error, settledClock);
    ASSERT_TRUE(second.valid) << log.all();
    EXPECT_EQ(second.files.at(P("a")).sha1, SHA1::from_string("jello"));
}

TEST_F(Inspection, hashesManyFilesOnThePool) {
    // Enough files that every one of the eight threads gets work; every result must arrive.
    for (int i = 0; i < 200; ++i) tmp.write("install/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "hello");
    std::error_code error;
    const release r = release::fromInspectedFolder(disk, root(), error);
    ASSERT_TRUE(r.valid) << log.all();
    ASSERT_EQ(r.files.size(), 200u);
    for (const auto& [p, f] : r.files) EXPECT_EQ(f.sha1, HELLO_SHA1) << p.toUnixyPath();
}

TEST_F(Inspection, startsNoMoreHashingThreadsThanTheCoresItMayUse) {
    for (int i = 0; i < 40; ++i) tmp.write("install/f" + std::to_string(i), "hello");
    const std::size_t allowed = velmora::test_support::allowed_cpus().size();
    for (std::size_t cores : {std::size_t{1}, std::size_t{2}}) {
        if (cores > allowed) continue;
        // The hashing threads all exist while any of them opens a file.
        velmora::test_support::failing_filesystem counting(disk);
        std::size_t before = 0;
        std::atomic<std::size_t> most{0};
        counting.before_each([&](fs_call call, const path&) {
            if (call != fs_call::open_file) return;
            const std::size_t now = velmora::test_support::process_thread_count();
            // Raises the peak without a lock. A failed exchange reloads seen, and the loop goes on
            // only while now is still larger: with now = 5 and seen = 3, another thread storing 4
            // causes one more try, while one storing 6 ends the loop.
            for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
        });
        release r;
        velmora::test_support::run_on_cpus(cores, [&] {
            // The count is taken inside the pinned call, just before the walk, so that threads
            // already alive there are not taken for hashing threads.
            before = velmora::test_support::process_thread_count();
            std::error_code error;
            r = release::fromInspectedFolder(counting, root(), error);
        });
        ASSERT_TRUE(r.valid) << log.all();
        EXPECT_EQ(r.files.size(), 40u);
        // With before = 3 and cores = 2, a peak of 4 or 5 passes; 3 would mean that no thread was
        // added, and 6 one too many.
        EXPECT_GE(most.load(), before + 1) << "no hashing thread seen on " << cores << " cores";
        EXPECT_LE(most.load() - before, cores) << "hashing threads on a process allowed " << cores << " cores";
    }
}

}  // namespace
}  // namespace ferry
