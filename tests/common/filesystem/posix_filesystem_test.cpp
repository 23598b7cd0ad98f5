// The POSIX primitives on a real temporary folder.
#include "filesystem/posix_filesystem.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace velmora::filesystem {
namespace {

using test_support::temp_dir_test;

const std::error_code no_error;

// Codes are compared together with their category, so an expected error matches only a code
// reported in the generic category, where make_error_code puts it.
std::error_code err(std::errc e) { return std::make_error_code(e); }

// Reads the entry itself, since lstat does not follow a link; the mask removes the file type bits.
mode_t mode_of(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

class PosixPrimitives : public temp_dir_test {
protected:
    posix_filesystem fs;
    std::error_code ec = err(std::errc::interrupted); // a stale value every call must replace
};

TEST_F(PosixPrimitives, StatusReportsTypeAndOwnerExecuteBit) {
    // Modes are set by chmod after creation, so the umask of the test run cannot change the
    // execute bits under test.
    tmp.write("plain.txt", "x");
    ::chmod(tmp.str("plain.txt").c_str(), 0644);
    tmp.write("script.sh", "#!/bin/sh\n");
    ::chmod(tmp.str("script.sh").c_str(), 0755);
    tmp.mkdirs("dir");
    ::chmod(tmp.str("dir").c_str(), 0755);
    ::mkfifo(tmp.str("fifo").c_str(), 0600);
    tmp.symlink("link", "script.sh");

    // Permissions are reduced to the owner's execute bit, 0 or 1, with 0xFFFF where there is no
    // entry to ask. A missing path is an answer here and not an error, so the loop expects a
    // cleared code for those rows as well.
    struct { const char* name; file_type type; std::uint32_t permissions; } cases[] = {
        {"plain.txt", file_type::regular, 0},
        {"script.sh", file_type::regular, 1},
        {"dir", file_type::directory, 1},
        {"fifo", file_type::fifo, 0},
        {"link", file_type::regular, 1},            // followed
        {"missing", file_type::not_found, 0xFFFF},
        {"plain.txt/x", file_type::not_found, 0xFFFF}, // ENOTDIR counts as missing
    };
    for (const auto& c : cases) {
        file_status st = fs.status(tmp / c.name, ec);
        EXPECT_EQ(ec, no_error) << c.name;
        EXPECT_EQ(st.type, c.type) << c.name << ": " << int(st.type);
        EXPECT_EQ(st.permissions, c.permissions) << c.name;
    }
    EXPECT_EQ(fs.symlink_status(tmp / "link", ec).type, file_type::symlink);
}

TEST_F(PosixPrimitives, DanglingLinkDoesNotExistButIsALink) {
    tmp.symlink("dangling", "nowhere");
    // Existence follows the link, so a link to nowhere counts as absent without an error, while
    // symlink_status looks at the link itself and finds it.
    EXPECT_FALSE(fs.exists(tmp / "dangling", ec));
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(fs.status(tmp / "dangling", ec).type, file_type::not_found);
    EXPECT_EQ(fs.symlink_status(tmp / "dangling", ec).type, file_type::symlink);
    EXPECT_EQ(ec, no_error);
}

// In contrast to a dangling link, a cycle leaves the answer open, so the type is unknown rather
// than not_found. exists() returns false in both cases, and the error code is what tells them
// apart.
TEST_F(PosixPrimitives, QueriesThroughALinkCycleFailWithTheSystemsError) {
    tmp.symlink("a", "b");
    tmp.symlink("b", "a");
    file_status st = fs.status(tmp / "a", ec);
    EXPECT_EQ(ec, err(std::errc::too_many_symbolic_link_levels));
    EXPECT_EQ(st.type, file_type::unknown);
    EXPECT_EQ(st.permissions, 0xFFFFu);
    EXPECT_FALSE(fs.exists(tmp / "a", ec));
    EXPECT_EQ(ec, err(std::errc::too_many_symbolic_link_levels));
}

// The all-ones value means that there is no size. A directory gives it without an error and a
// missing file with one, so the value alone does not show a failure.
TEST_F(PosixPrimitives, FileSizeOnlyForRegularFiles) {
    tmp.write("five", "12345");
    tmp.mkdirs("dir");
    EXPECT_EQ(fs.file_size(tmp / "five", ec), 5u);
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(fs.file_size(tmp / "dir", ec), ~std::uint64_t{0});
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(fs.file_size(tmp / "missing", ec), ~std::uint64_t{0});
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
}

TEST_F(PosixPrimitives, MkdirAcceptsAnExistingDirectoryButNotAFile) {
    tmp.mkdirs("dir");
    tmp.write("file", "");
    // Success means that a directory is there afterwards, whether or not this call made it.
    EXPECT_TRUE(fs.mkdir(tmp / "dir", ec));
    EXPECT_EQ(ec, no_error);
    EXPECT_TRUE(fs.mkdir(tmp / "new", ec));
    // Group and other bits are left out of the check, since the umask may take them away.
    EXPECT_EQ(mode_of(tmp.str("new")) & 0700, 0700u);
    EXPECT_FALSE(fs.mkdir(tmp / "file", ec));
    EXPECT_EQ(ec, err(std::errc::file_exists));
    EXPECT_FALSE(fs.rmdir(tmp / "missing", ec));
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
}

TEST_F(PosixPrimitives, ReadSymlinkReturnsTheTargetTextAsGiven) {
    // 3 + 1500 + 2 = 1505 bytes, so a reader with a small fixed buffer would cut the target short.
    const std::string long_target = "../" + std::string(1500, 'x') + "/y";
    struct { const char* name; std::string target; } cases[] = {
        {"rel", "../up/file"}, {"abs", "/etc/passwd"}, {"long", long_target}};
    for (const auto& c : cases) {
        tmp.symlink(c.name, c.target);
        EXPECT_EQ(fs.read_symlink(tmp / c.name, ec).toUnixyPath(), c.target) << c.name;
        EXPECT_EQ(ec, no_error);
    }
    tmp.write("file", "");
    EXPECT_TRUE(fs.read_symlink(tmp / "file", ec).empty());
    EXPECT_EQ(ec, err(std::errc::invalid_argument));
}

TEST_F(PosixPrimitives, SymlinkCreatesTheLinkPointingAtTheTarget) {
    // The link comes first and the target second, the reverse of the POSIX call. The target does
    // not have to exist, and the second call shows that an existing link is not replaced.
    EXPECT_TRUE(fs.symlink(tmp / "link", path::fromUnixyPath("../some/target"), ec));
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(fs.read_symlink(tmp / "link", ec), path::fromUnixyPath("../some/target"));
    EXPECT_FALSE(fs.symlink(tmp / "link", path::fromUnixyPath("other"), ec));
    EXPECT_EQ(ec, err(std::errc::file_exists));
}

TEST_F(PosixPrimitives, SetExecutableChangesOnlyRegularFiles) {
    tmp.write("f", "");
    ::chmod(tmp.str("f").c_str(), 0640);
    EXPECT_TRUE(fs.set_executable(tmp / "f", true, ec));
    // The three execute bits move together: 0640 | 0111 is 0751, and clearing 0111 leads back to
    // 0640.
    EXPECT_EQ(mode_of(tmp.str("f")), 0751u);
    EXPECT_TRUE(fs.set_executable(tmp / "f", false, ec));
    EXPECT_EQ(mode_of(tmp.str("f")), 0640u);
    tmp.mkdirs("dir");
    tmp.symlink("link", "f");
    for (const char* name : {"dir", "link"}) {
        EXPECT_FALSE(fs.set_executable(tmp / name, true, ec)) << name;
        EXPECT_EQ(ec, err(std::errc::invalid_argument)) << name;
    }
    EXPECT_EQ(mode_of(tmp.str("f")), 0640u); // the link was not followed
}

TEST_F(PosixPrimitives, LastWriteTimeIsMicrosecondsOfTheEntryItself) {
    tmp.write("f", "");
    tmp.symlink("link", "f");
    // The first element is the access time, left alone by UTIME_OMIT; the second is the
    // modification time in seconds and nanoseconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.str("f").c_str(), times, 0), 0);
    const timespec link_times[2] = {{0, UTIME_OMIT}, {2000000000, 999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.str("link").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
    // Nanoseconds are cut, not rounded: 123456789 ns add 123456 microseconds to 1000000000 s, and
    // the link's 999 ns add none.
    EXPECT_EQ(fs.last_write_time(tmp / "f", ec).time_since_epoch().count(), 1000000000123456);
    EXPECT_EQ(fs.last_write_time(tmp / "link", ec).time_since_epoch().count(), 2000000000000000);
    // The epoch is the failure value but also a valid time, so a caller has to look at the error
    // code.
    EXPECT_EQ(fs.last_write_time(tmp / "missing", ec).time_since_epoch().count(), 0);
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
}

// The old bytes are not kept: a plain truncation to 3 would leave "old", while three zero bytes
// are expected. The same file then shrinks to nothing and grows to 70000.
TEST_F(PosixPrimitives, ResizeGivesAFileOfZerosOfThatLength) {
    tmp.write("f", "old content");
    for (std::uint64_t size : {3u, 0u, 70000u}) {
        EXPECT_TRUE(fs.resize(tmp / "f", size, ec)) << size;
        EXPECT_EQ(ec, no_error);
        EXPECT_EQ(tmp.read("f"), std::string(size, '\0')) << size;
    }
    EXPECT_FALSE(fs.resize(tmp / "missing-dir/f", 1, ec));
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
}

TEST_F(PosixPrimitives, OpenFileModesAndTheirExtraLetters) {
    tmp.write("existing", "abc");
    tmp.write("outside", "keep");
    tmp.symlink("link", tmp.str("outside"));

    // With x the open is refused when the name is already taken.
    file_handle h = fs.open_file(tmp / "existing", "wbx", ec);
    EXPECT_EQ(h.file, nullptr);
    EXPECT_EQ(ec, err(std::errc::file_exists));
    h = fs.open_file(tmp / "link", "wbx", ec); // a link is "something there" too
    EXPECT_EQ(ec, err(std::errc::file_exists));
    // With n a link as the last component is not followed; had it been, opening for writing would
    // have emptied "outside".
    h = fs.open_file(tmp / "link", "wbn", ec);
    EXPECT_EQ(h.file, nullptr);
    EXPECT_EQ(ec, err(std::errc::too_many_symbolic_link_levels));
    EXPECT_EQ(tmp.read("outside"), "keep");
    // The file exists, so the mode text is the reason to fail: empty, an unknown first letter, an
    // unknown extra letter, and x on a plain read mode.
    for (const char* bad : {"", "q", "rz", "rx"}) {
        h = fs.open_file(tmp / "existing", bad, ec);
        EXPECT_EQ(ec, err(std::errc::invalid_argument)) << "mode \"" << bad << "\"";
    }
    h = fs.open_file(tmp / "missing", "rb", ec);
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));

    // Ending with "abcde" shows that append writes after the old text and that the refused opens
    // above did not truncate it.
    h = fs.open_file(tmp / "existing", "ab", ec);
    ASSERT_NE(h.file, nullptr);
    EXPECT_TRUE(fs.write_file(h, "de", 2, ec));
    EXPECT_TRUE(fs.close_file(h, ec));
    EXPECT_EQ(tmp.read("existing"), "abcde");
}

TEST_F(PosixPrimitives, HandleReadWriteSeekAndSize) {
    file_handle h = fs.open_file(tmp / "f", "w+b", ec);
    ASSERT_NE(h.file, nullptr);
    ASSERT_EQ(ec, no_error);
    const std::string data = "0123456789";
    EXPECT_TRUE(fs.write_file(h, data.data(), data.size(), ec));
    EXPECT_TRUE(fs.write_file(h, nullptr, 0, ec));
    // The size counts the bytes just written, although the test has neither flushed nor closed the
    // stream.
    EXPECT_EQ(fs.file_size(h, ec), 10u);
    // C streams need a reposition or flush between writing and reading, so this seek is required
    // too. Offset 4 makes "4" the next byte.
    EXPECT_TRUE(fs.set_file_pointer(h, 4, ec));
    std::string out;
    // Each read replaces the content of `out`. Reaching the end is a success with fewer bytes, and
    // a success with an empty string means that nothing is left.
    EXPECT_TRUE(fs.read_file(h, out, 3, ec));
    EXPECT_EQ(out, "456");
    EXPECT_TRUE(fs.read_file(h, out, 100, ec)); // short read at the end of the file
    EXPECT_EQ(out, "789");
    EXPECT_TRUE(fs.read_file(h, out, 100, ec));
    EXPECT_EQ(out, "");
    EXPECT_EQ(fs.file_size(h, ec), 10u); // and the position is kept
    EXPECT_TRUE(fs.close_file(h, ec));
    // Closing clears the pointer in the caller's handle, so the second close below gets a null
    // handle and still reports success.
    EXPECT_EQ(h.file, nullptr);
    EXPECT_EQ(ec, no_error);
    EXPECT_TRUE(fs.close_file(h, ec)); // a closed handle closes again harmlessly
}

TEST_F(PosixPrimitives, NullHandleCallsFailWithEinval) {
    file_handle none;
    std::string out;
    EXPECT_FALSE(fs.read_file(none, out, 1, ec));
    EXPECT_EQ(ec, err(std::errc::invalid_argument));
    // Without the clear, the code left by the previous call would satisfy the next check.
    ec.clear();
    EXPECT_FALSE(fs.write_file(none, "x", 1, ec));
    EXPECT_EQ(ec, err(std::errc::invalid_argument));
    ec.clear();
    EXPECT_FALSE(fs.set_file_pointer(none, 0, ec));
    EXPECT_EQ(ec, err(std::errc::invalid_argument));
    ec.clear();
    EXPECT_EQ(fs.file_size(none, ec), ~std::uint64_t{0});
    EXPECT_EQ(ec, err(std::errc::invalid_argument));
}

TEST_F(PosixPrimitives, ReadingAStreamOpenedForWritingIsAnIoError) {
    file_handle h = fs.open_file(tmp / "f", "wb", ec);
    ASSERT_NE(h.file, nullptr);
    std::string out;
    // The handle is valid but open for writing alone, so this is an I/O error and not the EINVAL
    // of a null handle. The false return also keeps it apart from the end of the file.
    EXPECT_FALSE(fs.read_file(h, out, 10, ec));
    EXPECT_EQ(ec, err(std::errc::io_error));
    fs.close_file(h, ec);
}

TEST_F(PosixPrimitives, DirectoryListingSkipsDotEntriesAndStaysFinished) {
    tmp.write("d/a", "");
    tmp.write("d/b", "");
    auto listing = fs.open_directory(tmp / "d", ec);
    ASSERT_NE(listing, nullptr);
    ASSERT_EQ(ec, no_error);
    // A multiset keeps duplicates, so a name listed twice would show; it also takes the listing
    // order out of the comparison.
    std::multiset<std::string> names;
    std::string name;
    while (listing->advance(ec, name)) {
        names.insert(name);
    }
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(names, (std::multiset<std::string>{"a", "b"}));
    EXPECT_TRUE(listing->finished());
    EXPECT_FALSE(listing->advance(ec, name));
    EXPECT_EQ(name, "");

    auto missing = fs.open_directory(tmp / "nope", ec);
    // A failed open still gives a listing object, already finished, so the failure has to be read
    // from the error code and not from a null pointer.
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(missing->finished());
    EXPECT_FALSE(missing->advance(ec, name));
    EXPECT_EQ(ec, err(std::errc::invalid_argument));
}

TEST_F(PosixPrimitives, RemoveImplTakesFilesLinksAndEmptyDirectoriesOnly) {
    tmp.write("f", "");
    tmp.write("full/x", "");
    tmp.mkdirs("empty");
    // This link to a non-empty folder is removed as a link, whatever the folder holds; the folder
    // itself is refused because removal does not recurse.
    tmp.symlink("link", "full");
    for (const char* name : {"f", "empty", "link"}) {
        EXPECT_TRUE(fs.remove_impl(tmp / name, ec)) << name;
        EXPECT_FALSE(tmp.exists(name)) << name;
    }
    EXPECT_TRUE(tmp.exists("full/x")); // the link's target stays
    EXPECT_FALSE(fs.remove_impl(tmp / "full", ec));
    EXPECT_EQ(ec, err(std::errc::directory_not_empty));
}

TEST_F(PosixPrimitives, WorkingDirectoryAndAbsolutePaths) {
    // The working directory belongs to the whole process, so it is stored here and put back at the
    // end for the tests that follow.
    const path before = fs.getcwd(ec);
    ASSERT_EQ(ec, no_error);
    tmp.write("sub/f", "");
    ASSERT_TRUE(fs.chdir(tmp / "sub", ec));
    // getcwd gives a path without symbolic links, so this holds only if the temporary folder's own
    // path has none.
    EXPECT_EQ(fs.getcwd(ec), tmp / "sub");
    EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("f"), ec), tmp / "sub/f");
    // Relative paths are resolved with their dots folded, and a name that does not exist gives the
    // empty path and an error.
    EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("../sub/./f"), ec), tmp / "sub/f");
    EXPECT_TRUE(fs.absolute_path(path::fromUnixyPath("missing"), ec).empty());
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
    EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("f"), tmp.path(), ec), tmp / "f");
    // An absolute path comes back unchanged and does not need the base, which does not exist here.
    EXPECT_EQ(fs.absolute_path(path::fromUnixyPath("/x/y"), tmp / "missing", ec), path::fromUnixyPath("/x/y"));
    EXPECT_FALSE(fs.chdir(tmp / "missing", ec));
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
    fs.chdir(before, ec);
}

TEST_F(PosixPrimitives, IsWritableOfAFileAndOfAMissingPath) {
    tmp.write("f", "");
    EXPECT_TRUE(fs.is_writable(tmp / "f", ec));
    EXPECT_EQ(ec, no_error);
    // A path that is not there is an error, whereas a file that merely refuses writing is an
    // answer, as the next test shows.
    EXPECT_FALSE(fs.is_writable(tmp / "missing", ec));
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
}

// The real permission check, in a child process that gives up root first (permission bits
// stop nothing for root): "not writable" is an answer, not an error.
TEST_F(PosixPrimitives, IsWritableAnswersFalseWithoutAnErrorOnEacces) {
    tmp.write("readonly", "");
    // Lets the other user reach the file, so that a refusal comes from the file's own 0444.
    ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.str("readonly").c_str(), 0444), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // A failed expectation in the child would not reach the parent's test result, so the exit
    // status carries the outcome.
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        std::error_code result = std::make_error_code(std::errc::interrupted);
        const bool writable = fs.is_writable(tmp / "readonly", result);
        ::_exit(writable ? 1 : result ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported writable, 2: reported an error, 3: could not drop privileges";
}

TEST_F(PosixPrimitives, SpaceWalksUpToTheNearestExistingFolder) {
    // None of the three folders exists, so the query climbs past still, deeper and missing and
    // ends at the temporary folder.
    space_info info = fs.space(tmp / "missing/deeper/still", ec);
    EXPECT_EQ(ec, no_error);
    EXPECT_TRUE(info.valid);
    EXPECT_GT(info.capacity, 0u);
    // Free space includes blocks reserved for the superuser and available space leaves them out,
    // hence capacity >= free >= available.
    EXPECT_GE(info.capacity, info.free);
    EXPECT_GE(info.free, info.available);
    EXPECT_GT(info.block_size, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(tmp.str().c_str(), &st), 0);
    EXPECT_EQ(info.device, static_cast<std::uint64_t>(st.st_dev)) << "the filesystem of the nearest existing folder";
}

TEST_F(PosixPrimitives, ExchangeSwapsTwoFoldersOrAFileAndAFolderAtOnce) {
    tmp.write("a/one", "1");
    tmp.write("b/two", "2");
    ASSERT_TRUE(fs.exchange(tmp / "a", tmp / "b", ec)) << ec.message();
    EXPECT_EQ(tmp.read("a/two"), "2");
    EXPECT_EQ(tmp.read("b/one"), "1");
    tmp.write("f", "file");
    // By now the folder "a" holds two. After this swap the name "a" is the file and "f" is the
    // folder, so the kinds do not have to match.
    ASSERT_TRUE(fs.exchange(tmp / "f", tmp / "a", ec)) << ec.message();
    EXPECT_EQ(tmp.read("a"), "file");
    EXPECT_EQ(tmp.read("f/two"), "2");
    EXPECT_FALSE(fs.exchange(tmp / "a", tmp / "missing", ec));
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
    EXPECT_EQ(tmp.read("a"), "file") << "a failed exchange changes nothing";
}

TEST_F(PosixPrimitives, SyncTakesFilesAndFoldersButNotWhatIsMissingOrALink) {
    tmp.write("d/f", "x");
    tmp.symlink("l", "d");
    EXPECT_TRUE(fs.sync(tmp / "d/f", ec)) << ec.message();
    EXPECT_TRUE(fs.sync(tmp / "d", ec)) << ec.message();
    EXPECT_FALSE(fs.sync(tmp / "missing", ec));
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
    // The link is refused although its target is the folder that was synced above.
    EXPECT_FALSE(fs.sync(tmp / "l", ec));
    EXPECT_EQ(ec, err(std::errc::too_many_symbolic_link_levels));
}

// Sets and restores the four temporary-folder variables around one case.
class TempDirectoryPath : public ::testing::Test {
protected:
    // Listed in order of precedence. saved[i] belongs to names[i], so SetUp and TearDown must go
    // through the names in the same order.
    static constexpr const char* names[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
    void SetUp() override {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            // The value is copied before the variable is removed, since the pointer from getenv
            // need not stay valid. The optional keeps an unset variable apart from one set to an
            // empty text.
            saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < saved.size(); ++i) {
            if (saved[i]) {
                ::setenv(names[i], saved[i]->c_str(), 1);
            } else {
                ::unsetenv(names[i]);
            }
        }
    }
    std::vector<std::optional<std::string>> saved;
};

TEST_F(TempDirectoryPath, TakesTheFirstVariableThatIsSetInItsOrder) {
    // The order within a row does not matter: with TEMPDIR set before TEMP, TEMP still wins and
    // gives /c. With none of the four set the result is /tmp.
    struct { std::vector<std::pair<const char*, const char*>> env; const char* expected; } cases[] = {
        {{}, "/tmp"},
        {{{"TMP", "/var/t"}}, "/var/t"},
        {{{"TEMPDIR", "/d"}, {"TEMP", "/c"}}, "/c"},
        {{{"TEMPDIR", "/d"}}, "/d"},
        {{{"TMPDIR", "/a"}, {"TMP", "/b"}, {"TEMP", "/c"}}, "/a"},
        {{{"TMPDIR", ""}, {"TMP", "/b"}}, ""}, // set but empty still wins: the empty path
    };
    posix_filesystem fs;
    for (const auto& c : cases) {
        // Removes what the previous row left behind, or its TMP would win over the TEMPDIR of a
        // later row.
        for (const char* n : names) {
            ::unsetenv(n);
        }
        for (const auto& [n, v] : c.env) {
            ::setenv(n, v, 1);
        }
        std::error_code ec = std::make_error_code(std::errc::interrupted);
        const path p = fs.temp_directory_path(ec);
        EXPECT_EQ(ec, no_error);
        EXPECT_EQ(p, path::fromUnixyPath(c.expected)) << "expected " << c.expected << ", got " << p;
    }
}

TEST(BaseFilesystem, EveryPrimitiveIsNotSupported) {
    base_filesystem fs;
    const path p = path::fromUnixyPath("/x");
    const auto not_supported = err(std::errc::not_supported);
    std::error_code ec;
    EXPECT_FALSE(fs.exists(p, ec));
    EXPECT_EQ(ec, not_supported);
    ec.clear();
    EXPECT_EQ(fs.status(p, ec).type, file_type::unknown);
    EXPECT_EQ(ec, not_supported);
    ec.clear();
    // Here a failed open gives a null pointer, unlike the POSIX version, which returns a finished
    // listing.
    EXPECT_EQ(fs.open_directory(p, ec), nullptr);
    EXPECT_EQ(ec, not_supported);
    ec.clear();
    file_handle h = fs.open_file(p, "rb", ec);
    EXPECT_EQ(h.file, nullptr);
    EXPECT_EQ(ec, not_supported);
    ec.clear();
    EXPECT_TRUE(fs.canonical(p, ec).empty()); // composites fail through the primitives
    EXPECT_EQ(ec, not_supported);
}

} // namespace
} // namespace velmora::filesystem
