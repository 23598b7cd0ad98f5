/*
 * Checks that a savefile collects new bytes in a temporary beside the target and that they reach
 * the target's name on commit, so a failed, cancelled or abandoned write leaves the old content.
 * The fixture wraps the real disk in a filesystem that can be told to fail a chosen call; savefile
 * works through the wrapper, while the checks look at the folder directly. A typical test builds a
 * savefile, writes, then commits, cancels or drops it, and reads back the target, state, error and
 * leftover temporaries.
 */
#include "filesystem/savefile.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/posix_filesystem.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

namespace velmora::filesystem {
namespace {

using test_support::fs_call;

const std::error_code no_error;

std::error_code err(std::errc e) { return std::make_error_code(e); }

class Savefile : public test_support::temp_dir_test {
protected:
    // Names in the folder other than `except` that look like temporaries.
    int temporaries_left(const std::string& dir = "") {
        int count = 0;
        std::error_code ec;
        // Lists through the real disk, so an injected failure cannot hide a leftover.
        auto listing = disk.open_directory(tmp / dir, ec);
        std::string name;
        while (listing->advance(ec, name)) {
            count += name.find(".savefile") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    posix_filesystem disk;
    // Must stay below disk: members are initialised in declaration order, and this one is built on
    // it.
    test_support::failing_filesystem fs{disk};
};

TEST_F(Savefile, CommitReplacesTheTargetWithExactlyTheWrittenBytes) {
    tmp.write("cache.txt", "old old old old");
    // The explicit length carries the text past the embedded zero byte: 9 bytes up to the newline,
    // 1 zero, 6 letters, 1 byte 0xff and the literal's own terminating zero make 18.
    const std::string data("line one\n\0binary\xff", 18);
    {
        savefile out(fs, tmp / "cache.txt", true);
        ASSERT_EQ(out.state, savefile::opened) << out.error.message();
        EXPECT_EQ(out.temporary, tmp / "cache.txt.savefile0");
        EXPECT_TRUE(out.write(data.data(), 9));
        EXPECT_TRUE(out.write(data.data() + 9, data.size() - 9));
        EXPECT_EQ(tmp.read("cache.txt"), "old old old old"); // not before the commit
        EXPECT_TRUE(out.commit());
        EXPECT_EQ(out.state, savefile::committed);
        EXPECT_EQ(out.error, no_error);
        EXPECT_FALSE(out.write("x", 1)); // nothing is open any more
        EXPECT_FALSE(out.commit());
        EXPECT_EQ(out.state, savefile::committed);
    }
    // Read after the block, so the destructor has run and is shown to leave a committed target
    // alone.
    EXPECT_EQ(tmp.read("cache.txt"), data);
    EXPECT_EQ(temporaries_left(), 0);
}

TEST_F(Savefile, CreatesANewTarget) {
    savefile out(fs, tmp / "new.json", false);
    EXPECT_TRUE(out.write("{}", 2));
    EXPECT_TRUE(out.commit());
    EXPECT_EQ(tmp.read("new.json"), "{}");
}

TEST_F(Savefile, WithoutCommitTheOldContentStaysAndTheTemporaryGoes) {
    tmp.write("cache.txt", "old");
    {
        savefile out(fs, tmp / "cache.txt", true);
        EXPECT_TRUE(out.write("new", 3));
    }
    EXPECT_EQ(tmp.read("cache.txt"), "old");
    EXPECT_EQ(temporaries_left(), 0);

    savefile cancelled(fs, tmp / "cache.txt", true);
    cancelled.write("new", 3);
    // The object is still alive during the checks below, so this call, not the destructor, must
    // remove the temporary.
    cancelled.cancelWriting();
    EXPECT_EQ(cancelled.state, savefile::cancelled);
    EXPECT_EQ(cancelled.error, no_error);
    EXPECT_FALSE(cancelled.write("x", 1));
    EXPECT_EQ(tmp.read("cache.txt"), "old");
    EXPECT_EQ(temporaries_left(), 0);
}

TEST_F(Savefile, RefusesTargetsItCannotReplace) {
    tmp.mkdirs("dir");
    tmp.write("file", "");
    struct { path target; std::int32_t state; std::errc error; } cases[] = {
        {path(), savefile::no_file_name, std::errc::no_such_file_or_directory},
        {tmp / "missing/cache.txt", savefile::parent_not_directory, std::errc::not_a_directory},
        {tmp / "file/cache.txt", savefile::parent_not_directory, std::errc::not_a_directory},
        {tmp / "dir", savefile::target_not_file, std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        savefile out(fs, c.target, true);
        EXPECT_EQ(out.state, c.state) << c.target;
        EXPECT_EQ(out.error, err(c.error)) << c.target;
        EXPECT_FALSE(out.write("x", 1));
        EXPECT_FALSE(out.commit());
    }
    EXPECT_FALSE(tmp.exists("missing"));
    EXPECT_EQ(temporaries_left(), 0);
    EXPECT_EQ(temporaries_left("dir"), 0);
}

TEST_F(Savefile, NeverTouchesATemporaryNameThatIsTaken) {
    tmp.write("cache.txt.savefile0", "someone else's");
    tmp.symlink("cache.txt.savefile1", tmp.str("elsewhere"));            // dangling
    {
        savefile out(fs, tmp / "cache.txt", true);
        ASSERT_EQ(out.state, savefile::opened);
        // Names 0 and 1 are taken, so the search reaches 2. The dangling link counts as taken
        // although it leads to no file; writing through it would create "elsewhere".
        EXPECT_EQ(out.temporary, tmp / "cache.txt.savefile2");
        out.write("mine", 4);
        EXPECT_TRUE(out.commit());
    }
    EXPECT_EQ(tmp.read("cache.txt.savefile0"), "someone else's");
    EXPECT_FALSE(tmp.exists("elsewhere"));
    EXPECT_EQ(tmp.read("cache.txt"), "mine");
}

TEST_F(Savefile, TwoWritersOfOneTargetGetTheirOwnTemporaries) {
    savefile first(fs, tmp / "t", true);
    savefile second(fs, tmp / "t", true);
    EXPECT_NE(first.temporary, second.temporary);
    first.write("1", 1);
    second.write("2", 1);
    EXPECT_TRUE(first.commit());
    EXPECT_TRUE(second.commit());
    EXPECT_EQ(tmp.read("t"), "2");
}

TEST_F(Savefile, GivesUpAfterTenThousandTakenNames) {
    // With every open reporting a taken name, the numbers 0 to 9999 are tried once each. Running
    // out shows in the state alone: error stays clear, whereas an open refused with EACCES reports
    // that code.
    fs.fail(fs_call::open_file, EEXIST);
    savefile out(fs, tmp / "cache.txt", true);
    EXPECT_EQ(out.state, savefile::no_temporary);
    EXPECT_EQ(out.error, no_error);
    EXPECT_EQ(fs.calls(fs_call::open_file), 10000);
    EXPECT_EQ(out.temporary, tmp / "cache.txt.savefile9999");
}

TEST_F(Savefile, ReportsFailuresInStateAndError) {
    struct { const char* what; fs_call call; int errno_value; std::int32_t state; } cases[] = {
        {"parent query", fs_call::status, EIO, savefile::query_failed},
        {"open", fs_call::open_file, EACCES, savefile::no_temporary},
        {"write", fs_call::write_file, ENOSPC, savefile::write_failed},
        {"close", fs_call::close_file, EIO, savefile::commit_failed},
        {"rename", fs_call::rename, EXDEV, savefile::commit_failed},
    };
    for (const auto& c : cases) {
        tmp.write("cache.txt", "old");
        fs.clear();
        fs.fail(c.call, c.errno_value);
        savefile out(fs, tmp / "cache.txt", true);
        // The first two cases already fail in the constructor, the third in write(), and the last
        // two get as far as commit().
        if (out.state == savefile::opened && out.write("new", 3)) {
            out.commit();
        }
        EXPECT_EQ(out.state, c.state) << c.what;
        EXPECT_EQ(out.error, std::error_code(c.errno_value, std::generic_category())) << c.what;
        EXPECT_EQ(tmp.read("cache.txt"), "old") << c.what;
        // The savefile is still in scope, so a failure has to clean up at once and not wait for
        // the destructor.
        EXPECT_EQ(temporaries_left(), 0) << c.what;
    }
}

TEST_F(Savefile, TargetQueryFailureIsQueryFailed) {
    // Limiting the failure to the target's path lets the parent query pass, which reaches the
    // second query; the "parent query" case above fails on the first.
    fs.fail(fs_call::status, EIO, tmp / "cache.txt");
    savefile out(fs, tmp / "cache.txt", true);
    EXPECT_EQ(out.state, savefile::query_failed);
    EXPECT_EQ(out.error, err(std::errc::io_error));
}

TEST_F(Savefile, FailDiscardsTheTemporaryAndKeepsTheState) {
    savefile out(fs, tmp / "cache.txt", true);
    out.write("x", 1);
    std::error_code ec = err(std::errc::interrupted);
    // The code is passed by reference and overwritten with the outcome of the discard, so the
    // interrupted error turns into no error. The state stays opened although nothing can be
    // written any more.
    EXPECT_TRUE(out.fail(ec));
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(out.state, savefile::opened);
    EXPECT_FALSE(out.write("x", 1));
    EXPECT_FALSE(tmp.exists("cache.txt"));
    EXPECT_EQ(temporaries_left(), 0);
    EXPECT_TRUE(out.fail(ec)); // nothing open: nothing to do
}

} // namespace
} // namespace velmora::filesystem
