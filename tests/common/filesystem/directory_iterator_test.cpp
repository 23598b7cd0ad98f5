/*
 * Walks real files in a temporary folder and checks which entries the recursive iterator yields,
 * in what order and with which error. The fixture stacks a filesystem that can be told to fail on
 * the real one, and its helper runs a walk to the end and returns relative names. The iterator
 * reports through the error code given at construction, also for failures met while advancing, so
 * that code has to outlive the walk. One test walks the real filesystem directly from a child
 * process.
 */
#include "filesystem/directory_iterator.h"

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/posix_filesystem.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

namespace velmora::filesystem {
namespace {

using test_support::fs_call;
using ::testing::UnorderedElementsAre;

const std::error_code no_error;

class DirectoryWalk : public test_support::temp_dir_test {
protected:
    // The walk below `dir` as paths relative to it, in the order met.
    std::vector<std::string> walk(const path& dir, std::error_code& ec) {
        std::vector<std::string> seen;
        for (recursive_directory_iterator it(fs, dir, ec), end; it != end; ++it) {
            EXPECT_EQ(it->filesystem, &fs);
            path rel = it->path;
            // Also drops the root, which leaves a relative path: with `dir` as /t/a, two
            // components go and /t/a/b/y becomes b/y.
            rel.erase_first_n(dir.components.size());
            seen.push_back(rel.toUnixyPath());
        }
        return seen;
    }

    // Must stay above `fs`, which is constructed from it; members are built in declaration order.
    posix_filesystem disk;
    test_support::failing_filesystem fs{disk};
    // Starts as a stale error, so a later check for no error proves that the walk cleared it.
    std::error_code ec = std::make_error_code(std::errc::interrupted);
};

TEST_F(DirectoryWalk, EmptyOrMissingStartIsAtTheEndAtOnce) {
    tmp.mkdirs("empty");
    recursive_directory_iterator empty(fs, tmp / "empty", ec);
    EXPECT_EQ(empty, recursive_directory_iterator());
    EXPECT_EQ(ec, no_error);
    recursive_directory_iterator missing(fs, tmp / "missing", ec);
    EXPECT_EQ(missing, recursive_directory_iterator());
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(DirectoryWalk, YieldsEveryEntryOnceEachDirectoryRightBeforeItsContents) {
    for (const char* f : {"a/x", "a/b/y", "a/b/c/z", "a/b/w", "a/d/v", "a/e"}) {
        tmp.write(f, "");
    }
    tmp.mkdirs("a/empty");
    const std::vector<std::string> seen = walk(tmp / "a", ec);
    EXPECT_EQ(ec, no_error);
    // Siblings come in whatever order the system lists them, so the set is checked here and the
    // nesting below.
    EXPECT_THAT(seen, UnorderedElementsAre("x", "b", "b/y", "b/c", "b/c/z", "b/w", "d", "d/v", "e", "empty"));
    // Depth first: what lies below a directory follows it without a gap.
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        position[seen[i]] = i;
    }
    // The number of entries below each directory: b has b/y, b/c, b/c/z and b/w, so the four
    // places after b must start with "b/".
    for (const auto& [dir, count] : std::map<std::string, std::size_t>{{"b", 4}, {"b/c", 1}, {"d", 1}, {"empty", 0}}) {
        for (std::size_t k = 1; k <= count; ++k) {
            ASSERT_LT(position[dir] + k, seen.size()) << dir;
            // A reverse search from position 0 can match only at the very start, so 0 means that
            // the name begins with the prefix.
            EXPECT_EQ(seen[position[dir] + k].rfind(dir + "/", 0), 0u) << seen[position[dir] + k] << " after " << dir;
        }
    }
}

TEST_F(DirectoryWalk, LinksAreYieldedButNotEntered) {
    tmp.write("target/inside", "");
    tmp.write("a/f", "");
    tmp.symlink("a/link", tmp.str("target"));
    // Points back at "a" itself; a walk that entered it would meet the same entries again under
    // loop/.
    tmp.symlink("a/loop", ".");
    EXPECT_THAT(walk(tmp / "a", ec), UnorderedElementsAre("f", "link", "loop"));
    EXPECT_EQ(ec, no_error);
}

TEST_F(DirectoryWalk, AnyFailureEndsTheWalkWithItsErrorInTheCallersCode) {
    tmp.write("a/sub/f", "");
    tmp.write("a/g", "");
    struct { fs_call call; int err; } cases[] = {
        {fs_call::open_directory, EACCES},   // an unreadable subdirectory
        {fs_call::directory_advance, EIO},   // its listing breaks
        {fs_call::symlink_status, ELOOP},    // an entry cannot be queried
    };
    for (const auto& c : cases) {
        fs.clear();
        fs.fail(c.call, c.err, tmp / "a/sub");
        std::vector<std::string> seen = walk(tmp / "a", ec);
        EXPECT_EQ(ec, std::error_code(c.err, std::generic_category())) << int(c.call);
        // Whether g or sub was yielded before the failure depends on the listing order, so only
        // the entry behind the failure is checked.
        EXPECT_THAT(seen, ::testing::Not(::testing::Contains("sub/f"))) << int(c.call);
    }
}

// The real permission check, in a child process that gives up root first (permission bits
// stop nothing for root).
TEST_F(DirectoryWalk, UnreadableSubdirectoryEndsTheWalkWithEacces) {
    tmp.write("a/locked/secret", "");
    tmp.write("a/open/f", "");
    ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.str("a").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.str("a/locked").c_str(), 0), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit, which skips the fixture's teardown and the exit handlers, so
    // the temporary folder stays for the parent to clean up.
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        std::error_code walk_ec;
        bool saw_secret = false;
        bool saw_locked = false;
        recursive_directory_iterator it(disk, tmp / "a", walk_ec), end;
        for (; it != end; ++it) {
            saw_secret = saw_secret || it->path.components.back() == "secret";
            saw_locked = saw_locked || it->path.components.back() == "locked";
        }
        // The EACCES must come from entering "locked", not from a start folder this user
        // cannot reach at all.
        ::_exit(saw_secret ? 2 : !saw_locked ? 4 : walk_ec == std::errc::permission_denied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the walk ended without EACCES, 2: it entered the locked folder, "
                                         "3: could not drop privileges, 4: the locked folder was never reached";
}

TEST_F(DirectoryWalk, CopiesShareOneWalk) {
    tmp.write("a/1", "");
    tmp.write("a/2", "");
    recursive_directory_iterator it(fs, tmp / "a", ec);
    recursive_directory_iterator copy = it;
    EXPECT_EQ(it, copy);
    const path first = it->path;
    ++copy;
    EXPECT_NE(it->path, first); // advanced through the copy
    // The walk has two entries. The step through the copy reached the second and this one passes
    // it, so both iterators are at the end.
    ++it;
    EXPECT_EQ(it, recursive_directory_iterator());
    EXPECT_EQ(copy, recursive_directory_iterator());
}

TEST_F(DirectoryWalk, RangeForWalksTheSameEntries) {
    tmp.write("a/b/c", "");
    std::vector<std::string> seen;
    for (const directory_entry& e : recursive_directory_iterator(fs, tmp / "a", ec)) {
        seen.push_back(e.path.toUnixyPath());
    }
    EXPECT_THAT(seen, ::testing::ElementsAre(tmp.str("a/b"), tmp.str("a/b/c")));
}

TEST_F(DirectoryWalk, EachEntryCarriesItsOwnStatus) {
    tmp.write("d/f", "x");
    tmp.symlink("d/l", "f");
    std::map<std::string, file_type> types;
    for (const directory_entry& e : recursive_directory_iterator(fs, tmp.path(), ec)) {
        types[e.path.components.back()] = e.status.type;
    }
    EXPECT_EQ(ec, no_error);
    // The link l points at a regular file but is reported as a symlink, so the status describes
    // the entry and not its target.
    EXPECT_EQ(types, (std::map<std::string, file_type>{
                         {"d", file_type::directory}, {"f", file_type::regular}, {"l", file_type::symlink}}));
}

TEST(DirectoryEntry, ReplaceFilenameSwapsTheLastComponent) {
    directory_entry e{nullptr, path::fromUnixyPath("/a/b"), {}};
    e.replace_filename(path::fromUnixyPath("c"));
    EXPECT_EQ(e.path, path::fromUnixyPath("/a/c"));
    // A rooted name takes the place of the whole path, as in a join, instead of the last component
    // alone.
    e.replace_filename(path::fromUnixyPath("/rooted"));
    EXPECT_EQ(e.path, path::fromUnixyPath("/rooted"));
}

} // namespace
} // namespace velmora::filesystem
