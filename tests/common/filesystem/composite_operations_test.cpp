// The composite operations of base_filesystem, on the POSIX primitives and a real folder,
// with failures injected through the failing filesystem.
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "filesystem/posix_filesystem.h"
#include "test_support/failing_filesystem.h"
#include "test_support/temp_dir.h"

namespace velmora::filesystem {
namespace {

using test_support::fs_call;

// Equality of error codes compares the category as well as the value, so this matches a code that
// was cleared or default-constructed, which is 0 in the system category.
const std::error_code no_error;

// The result is in the generic category. A filesystem call that reported the same number in the
// system category would not compare equal to it.
std::error_code err(std::errc e) { return std::make_error_code(e); }

// Calls under test go through fs, which passes them on to disk unless a failure has been set for
// them, while tmp prepares and inspects the real folder.
class Composite : public test_support::temp_dir_test {
protected:
    // It must be declared before fs, which is constructed from it.
    posix_filesystem disk;
    test_support::failing_filesystem fs{disk};
    // It starts as an error on purpose, so an operation that succeeds without clearing the code is
    // caught by the comparison with no_error.
    std::error_code ec = err(std::errc::interrupted);
};

// ---- canonical and friends --------------------------------------------------------------

TEST_F(Composite, CanonicalFollowsChainsOfRelativeAndAbsoluteLinks) {
    tmp.write("real/dir/f", "x");
    tmp.symlink("l1", "real");                        // relative
    tmp.symlink("l2", tmp.str("l1"));                 // absolute, to another link
    // This one resolves in stages: l2 leads to l1 and on to real, then dir/../dir leaves real/dir,
    // so l3/f is real/dir/f.
    tmp.symlink("l3", "l2/dir/../dir");               // relative, with ..
    // The ".." is taken from the folder that holds the link, so real/dir/up is real and
    // l2/dir/up/dir/f ends at the same file as the others.
    tmp.symlink("real/dir/up", "..");                 // a link inside the walk
    tmp.symlink("fl", "real/dir/f");                  // a final link
    // The comparison relies on the path of tmp holding no links itself, as canonical would resolve
    // those too.
    const path expected = tmp / "real/dir/f";
    for (const char* via : {"l3/f", "l1/./dir/f", "l2/dir/up/dir/f", "real/dir/../dir/f", "fl"}) {
        EXPECT_EQ(fs.canonical(tmp / via, ec), expected) << via;
        EXPECT_EQ(ec, no_error) << via;
    }
    EXPECT_EQ(fs.canonical(tmp / "l2", ec), tmp / "real");
}

TEST_F(Composite, CanonicalOfARelativePathStartsAtTheWorkingDirectory) {
    tmp.write("real/f", "");
    tmp.symlink("l", "real");
    // The working directory belongs to the whole process, so it is saved and put back. The check
    // in between is an EXPECT, which lets the test reach the restoring call even when it fails.
    const path before = disk.getcwd(ec);
    ASSERT_TRUE(disk.chdir(tmp.path(), ec));
    EXPECT_EQ(fs.canonical(path::fromUnixyPath("l/f"), ec), tmp / "real/f");
    disk.chdir(before, ec);
}

TEST_F(Composite, CanonicalFailsForMissingPathsAndLinkCycles) {
    tmp.symlink("a", "b");
    tmp.symlink("b", "a");
    tmp.symlink("dangling", "nowhere");
    // A link to nothing is reported like a missing file, whereas a cycle has its own error. For
    // a/x the cycle is met at a, before x is ever looked for.
    struct { const char* name; std::errc expected; } cases[] = {
        {"missing", std::errc::no_such_file_or_directory},
        {"dangling", std::errc::no_such_file_or_directory},
        {"a", std::errc::too_many_symbolic_link_levels},
        {"a/x", std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fs.canonical(tmp / c.name, ec).empty()) << c.name;
        EXPECT_EQ(ec, err(c.expected)) << c.name << ": " << ec.message();
    }
}

// A filesystem made of links only: "/l<i>" points at "/l<i+1>" up to "/l<last>", which
// points at itself when `cycle` is set, or is a plain file. status claims everything
// exists, so only canonical's own bound can stop it.
class link_chain : public base_filesystem {
public:
    link_chain(int last, bool cycle) : last_(last), cycle_(cycle) {}
    // Mutable because read_symlink is const; it counts the links that canonical really followed.
    mutable int links_read = 0;

    path getcwd(std::error_code& ec) const override { ec.clear(); return path::fromUnixyPath("/"); }
    file_status status(const path&, std::error_code& ec) const override {
        ec.clear();
        return {file_type::regular, 0};
    }
    file_status symlink_status(const path& p, std::error_code& ec) const override {
        ec.clear();
        // With last 40 and no cycle, /l0 to /l39 are links and /l40 is a file. With last 0 and a
        // cycle, /l0 is itself a link.
        const bool is_link = index(p) < last_ || (index(p) == last_ && cycle_);
        return {is_link ? file_type::symlink : file_type::regular, 0};
    }
    path read_symlink(const path& p, std::error_code& ec) const override {
        ++links_read;
        ec.clear();
        const int i = index(p);
        // Below the last index the link leads one further; at the last it leads back to itself,
        // which is what closes the cycle.
        return path::fromUnixyPath("/l" + std::to_string(i < last_ ? i + 1 : i));
    }

private:
    // The last component must be one letter followed by a number, as in "l12" for 12; std::stoi
    // throws for a component without digits.
    static int index(const path& p) { return std::stoi(p.components.back().substr(1)); }
    int last_;
    bool cycle_;
};

// The chains of 40 and 41 links pin the limit from both sides, so changing max_links_followed
// means changing their lengths too.
TEST(CanonicalLinkBound, FollowsFortyLinksAndStopsACycleAfterThem) {
    std::error_code ec;
    link_chain forty(40, false); // /l0 -> ... -> /l40, a file: 40 links
    EXPECT_EQ(forty.canonical(path::fromUnixyPath("/l0"), ec), path::fromUnixyPath("/l40"));
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(forty.links_read, 40);

    // One link more than allowed fails although the chain does end in a file: the limit counts
    // links followed and does not detect cycles as such.
    link_chain forty_one(41, false);
    EXPECT_TRUE(forty_one.canonical(path::fromUnixyPath("/l0"), ec).empty());
    EXPECT_EQ(ec, err(std::errc::too_many_symbolic_link_levels));

    link_chain cycle(0, true); // /l0 -> /l0
    EXPECT_TRUE(cycle.canonical(path::fromUnixyPath("/l0"), ec).empty());
    EXPECT_EQ(ec, err(std::errc::too_many_symbolic_link_levels));
    EXPECT_EQ(cycle.links_read, base_filesystem::max_links_followed);
}

TEST_F(Composite, WeaklyCanonicalResolvesTheExistingHeadAndKeepsTheTailLexically) {
    tmp.mkdirs("real/dir");
    tmp.symlink("link", "real");
    // In the first row link/dir exists and becomes real/dir, while missing/../x has no folder to
    // resolve and shrinks to x by its text alone.
    struct { const char* in; path expected; } cases[] = {
        {"link/dir/missing/../x", tmp / "real/dir/x"},
        {"link/dir/missing/more", tmp / "real/dir/missing/more"},
        {"link/dir", tmp / "real/dir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs.weakly_canonical(tmp / c.in, ec), c.expected) << c.in;
        EXPECT_EQ(ec, no_error);
    }
    // Paths with no existing head are only normalised, and that is a success as well: a
    // stale error code must not survive it.
    struct { path in; path expected; } lexical_only[] = {
        {path::fromUnixyPath("no-such-top/x/../y"), path::fromUnixyPath("no-such-top/y")},
        {path::fromUnixyPath("/"), path::fromUnixyPath("/")},
    };
    for (const auto& c : lexical_only) {
        // Set again for each row, since the success of the row before would otherwise hide a code
        // that is left untouched.
        ec = err(std::errc::interrupted);
        EXPECT_EQ(fs.weakly_canonical(c.in, ec), c.expected) << c.in;
        EXPECT_EQ(ec, no_error) << c.in << ": " << ec.message();
    }
    // An I/O error does not show that the folder is missing, so it must be reported and not taken
    // as the point where the lexical tail begins.
    fs.fail(fs_call::status, EIO, tmp / "real");
    EXPECT_TRUE(fs.weakly_canonical(tmp / "real/missing", ec).empty());
    EXPECT_EQ(ec, err(std::errc::io_error));
}

TEST_F(Composite, RelativeCountsUpFromTheBase) {
    tmp.mkdirs("a/b/c");
    tmp.mkdirs("a/x");
    // The path comes first and the base second. Both share a, so one step up leaves x and b/c
    // follows.
    EXPECT_EQ(fs.relative(tmp / "a/b/c", tmp / "a/x", ec), path::fromUnixyPath("../b/c"));
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(fs.relative(tmp / "a", tmp / "a/b/c", ec), path::fromUnixyPath("../.."));
    EXPECT_EQ(fs.relative(tmp / "a/b/missing", tmp / "a", ec), path::fromUnixyPath("b/missing"));
    // Equal paths give an empty result with no error, so only the error code tells this apart from
    // a failure.
    EXPECT_TRUE(fs.relative(tmp / "a/b", tmp / "a/b", ec).empty());
    EXPECT_EQ(ec, no_error);
    const path rel = path::fromUnixyPath("no-such-top/q");
    // A relative path with no existing head cannot be expressed from an absolute base; it comes
    // back unchanged together with an error.
    EXPECT_EQ(fs.relative(rel, tmp.path(), ec), rel); // different roots
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
}

TEST_F(Composite, IsInSubtreeComparesWholeComponentsAfterResolving) {
    tmp.mkdirs("a/b");
    tmp.mkdirs("ab");
    tmp.symlink("via", "a");
    // The base comes first. The row with ab/x would be true for a plain comparison of text, since
    // "ab" begins with "a"; the rows with via hold only once the link is resolved, on either side.
    struct { const char* base; const char* p; bool expected; } cases[] = {
        {"a", "a/b/../c", true},
        {"a", "a", true},
        {"a/b", "a", false},
        {"a", "ab/x", false},
        {"a", "via/b/new", true},
        {"via", "a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs.is_in_subtree(tmp / c.base, tmp / c.p, ec), c.expected) << c.base << " holds " << c.p;
    }
    // Nothing of either path exists: decided lexically, whatever ec held before.
    ec = err(std::errc::interrupted);
    EXPECT_TRUE(fs.is_in_subtree(path::fromUnixyPath("no-such/a"), path::fromUnixyPath("no-such/a/b"), ec));
    EXPECT_EQ(ec, no_error) << ec.message();
}

// ---- creation and removal ---------------------------------------------------------------

TEST_F(Composite, RecursiveMkdirBelowTheWorkingDirectory) {
    const path before = disk.getcwd(ec);
    ASSERT_TRUE(disk.chdir(tmp.path(), ec));
    EXPECT_TRUE(fs.recursive_mkdir(path::fromUnixyPath("a/b/c"), ec));
    EXPECT_EQ(ec, no_error);
    EXPECT_TRUE(tmp.exists("a/b/c"));
    // An existing folder counts as success, so callers need not check for it first.
    EXPECT_TRUE(fs.recursive_mkdir(path::fromUnixyPath("a/b/c"), ec)); // already there
    tmp.write("f/file", "");
    // A file in the middle of the path stops the call with ENOTDIR, and nothing is made below it.
    EXPECT_FALSE(fs.recursive_mkdir(path::fromUnixyPath("f/file/x/y"), ec));
    EXPECT_EQ(ec, err(std::errc::not_a_directory));
    EXPECT_FALSE(tmp.exists("f/file/x"));
    disk.chdir(before, ec);

    // The failure is tied to p/q alone. Folders made before it are not rolled back, so p stays
    // behind.
    fs.fail(fs_call::mkdir, EACCES, tmp / "p/q");
    EXPECT_FALSE(fs.recursive_mkdir(tmp / "p/q/r", ec));
    EXPECT_EQ(ec, err(std::errc::permission_denied));
    EXPECT_TRUE(tmp.exists("p"));
    EXPECT_FALSE(tmp.exists("p/q"));
}

TEST_F(Composite, RecursiveMkdirMakesEveryFolderWithMode0775) {
    // Under umask 0 the mode asked for is the mode given.
    const mode_t previous = ::umask(0);
    // The result is kept in a variable so that the process-wide umask is restored before an ASSERT
    // can leave the test.
    const bool made = fs.recursive_mkdir(tmp / "m/n/o", ec);
    ::umask(previous);
    ASSERT_TRUE(made) << ec.message();
    // The parents are checked as well as the last folder, because each is made by the same call
    // and should get the same mode.
    for (const char* folder : {"m", "m/n", "m/n/o"}) {
        struct stat st {};
        ASSERT_EQ(::stat(tmp.str(folder).c_str(), &st), 0);
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of
        // these fails too.
        EXPECT_EQ(st.st_mode & 07777, 0775u) << folder;
    }
}

TEST_F(Composite, RemovingWhatIsNotThereSucceeds) {
    EXPECT_TRUE(fs.remove(tmp / "missing", ec));
    EXPECT_EQ(ec, no_error);
    ec = err(std::errc::interrupted);
    EXPECT_TRUE(fs.recursive_remove(tmp / "missing", ec));
    EXPECT_EQ(ec, no_error);
}

TEST_F(Composite, RecursiveRemoveTakesATreeButNotWhatLinksPointAt) {
    tmp.write("outside/keep", "k");
    tmp.write("tree/a/b/c", "");
    tmp.write("tree/x", "");
    // The link leads out of the tree. Removal must unlink it and not descend through it, or
    // outside/keep would go as well.
    tmp.symlink("tree/a/to-outside", tmp.str("outside"));
    EXPECT_TRUE(fs.recursive_remove(tmp / "tree", ec));
    EXPECT_EQ(ec, no_error);
    EXPECT_FALSE(tmp.exists("tree"));
    EXPECT_EQ(tmp.read("outside/keep"), "k");
    tmp.symlink("dirlink", "outside");
    // The same holds when the link is the argument itself: the link goes and its folder stays.
    EXPECT_TRUE(fs.recursive_remove(tmp / "dirlink", ec));
    EXPECT_FALSE(tmp.exists("dirlink"));
    EXPECT_TRUE(tmp.exists("outside/keep"));
}

TEST_F(Composite, RecursiveRemoveGoesOnPastAnUndeletableChild) {
    // A folder is listed in no fixed order, so several siblings make it likely that some are
    // visited after the stuck one.
    for (const char* f : {"d/1", "d/2", "d/stuck", "d/3", "d/sub/4"}) {
        tmp.write(f, "");
    }
    fs.fail(fs_call::remove_impl, EACCES, tmp / "d/stuck");
    EXPECT_FALSE(fs.recursive_remove(tmp / "d", ec));
    // The child's own error must survive the work that follows: later deletions succeed, and d
    // itself cannot go while d/stuck is in it.
    EXPECT_EQ(ec, err(std::errc::permission_denied)) << ec.message();
    EXPECT_TRUE(tmp.exists("d/stuck"));
    for (const char* gone : {"d/1", "d/2", "d/3", "d/sub"}) {
        EXPECT_FALSE(tmp.exists(gone)) << gone;
    }
}

TEST_F(Composite, RecursiveRemoveStopsWhenAListingCannotBeRead) {
    tmp.write("d/sub/f", "");
    // An incomplete listing cannot tell what is still in the folder, so the call ends with the
    // listing's error and leaves d/sub/f in place.
    fs.fail(fs_call::directory_advance, EIO, tmp / "d/sub");
    EXPECT_FALSE(fs.recursive_remove(tmp / "d", ec));
    EXPECT_EQ(ec, err(std::errc::io_error));
    EXPECT_TRUE(tmp.exists("d/sub/f"));
    fs.clear();
    // Here only the last step fails: the contents of d are already gone when its own rmdir is
    // refused.
    fs.fail(fs_call::rmdir, EBUSY, tmp / "d");
    EXPECT_FALSE(fs.recursive_remove(tmp / "d", ec));
    EXPECT_EQ(ec, err(std::errc::device_or_resource_busy));
    EXPECT_FALSE(tmp.exists("d/sub"));
}

TEST_F(Composite, RecursiveIsWritableAsksTheNearestExistingAncestor) {
    tmp.mkdirs("dir");
    // Neither missing folder exists, so the question passes upwards to dir, and its answer is
    // returned.
    EXPECT_TRUE(fs.recursive_is_writable(tmp / "dir/missing/deeper", ec));
    EXPECT_EQ(ec, no_error);
    fs.fail(fs_call::is_writable, EROFS, tmp / "dir");
    EXPECT_FALSE(fs.recursive_is_writable(tmp / "dir/missing", ec));
    fs.clear();
    // Failing to learn whether a folder exists is not the same as its absence, so the walk ends
    // with the error and does not go on to ask dir.
    fs.fail(fs_call::exists, EIO, tmp / "dir/missing");
    EXPECT_FALSE(fs.recursive_is_writable(tmp / "dir/missing", ec));
    EXPECT_EQ(ec, err(std::errc::io_error));
}

// ---- copy_file --------------------------------------------------------------------------

mode_t mode_of(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

TEST_F(Composite, CopyFileSetsOrClearsTheExecuteBits) {
    // Reads of 32768 bytes give three full ones, 98304 bytes, and a last one of 1696, so both the
    // loop and its short end are covered.
    const std::string big(100000, 'z'); // several 32768-byte reads
    tmp.write("src", big);
    ::chmod(tmp.str("src").c_str(), 0644);
    // The source is 0644 here, so the execute bits of the copy can only come from the argument.
    EXPECT_TRUE(fs.copy_file(tmp / "src", tmp / "exe", true, ec));
    EXPECT_EQ(ec, no_error);
    EXPECT_EQ(tmp.read("exe"), big);
    EXPECT_EQ(mode_of(tmp.str("exe")) & 0111, 0111u);
    ::chmod(tmp.str("src").c_str(), 0755);
    // Now the source is 0755 and the argument is false: the bits must be cleared, not inherited.
    EXPECT_TRUE(fs.copy_file(tmp / "src", tmp / "plain", false, ec));
    EXPECT_EQ(mode_of(tmp.str("plain")) & 0111, 0u);
    EXPECT_FALSE(tmp.exists("exe.tmp"));
    EXPECT_FALSE(tmp.exists("plain.tmp"));
}

TEST_F(Composite, FailedCopyLeavesTheDestinationAndNoTemporary) {
    // set_executable is in the list although the copy asks for false, because clearing the bits
    // goes through that call too. All five steps have to succeed before the destination may
    // change.
    struct { fs_call call; int err; } cases[] = {
        {fs_call::rename, EACCES},
        {fs_call::write_file, ENOSPC},
        {fs_call::read_file, EIO},
        {fs_call::close_file, EIO},
        {fs_call::set_executable, EPERM},
    };
    tmp.write("src", "new content");
    for (const auto& c : cases) {
        // Written anew for each row, so a row that did replace the file cannot affect the next.
        tmp.write("dst", "old");
        fs.clear();
        fs.fail(c.call, c.err);
        EXPECT_FALSE(fs.copy_file(tmp / "src", tmp / "dst", false, ec)) << int(c.call);
        EXPECT_EQ(ec, std::error_code(c.err, std::generic_category())) << int(c.call) << ": " << ec.message();
        EXPECT_EQ(tmp.read("dst"), "old") << int(c.call);
        EXPECT_FALSE(tmp.exists("dst.tmp")) << int(c.call);
    }
    fs.clear();
    EXPECT_FALSE(fs.copy_file(tmp / "missing", tmp / "dst", false, ec));
    EXPECT_EQ(ec, err(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(tmp.exists("dst.tmp"));
}

TEST_F(Composite, CopyFileDoesNotWriteThroughALinkAtItsTemporaryName) {
    tmp.write("src", "release file");
    tmp.write("elsewhere/victim", "precious");
    // The first link leads to an existing file, which a careless write would overwrite; the second
    // leads to a missing one, which opening for writing would create.
    tmp.symlink("dst.tmp", tmp.str("elsewhere/victim"));
    tmp.symlink("other.tmp", tmp.str("elsewhere/not-created"));
    EXPECT_TRUE(fs.copy_file(tmp / "src", tmp / "dst", false, ec)) << ec.message();
    EXPECT_TRUE(fs.copy_file(tmp / "src", tmp / "other", false, ec)) << ec.message();
    EXPECT_EQ(tmp.read("elsewhere/victim"), "precious");
    EXPECT_FALSE(tmp.exists("elsewhere/not-created"));
    EXPECT_EQ(tmp.read("dst"), "release file");
    EXPECT_EQ(tmp.read("other"), "release file");
    EXPECT_FALSE(tmp.exists("dst.tmp"));
}

TEST_F(Composite, CopyFileReplacesAStaleTemporaryFile) {
    tmp.write("src", "new");
    // The leftover is longer than the new content, so reusing the file without truncating it would
    // leave a tail after "new".
    tmp.write("dst.tmp", "stale leftover that is longer");
    EXPECT_TRUE(fs.copy_file(tmp / "src", tmp / "dst", false, ec));
    EXPECT_EQ(tmp.read("dst"), "new");
}

// ---- whole-file read ----------------------------------------------------------------------

TEST_F(Composite, ReadWholeFileNamesTheStepThatFailed) {
    const path file = tmp.write("f", "hello");
    whole_file_step step = whole_file_step::close;
    // The limit is inclusive: a file of 5 bytes passes a limit of 5.
    EXPECT_EQ(fs.read_whole_file(file, 5, ec, &step), std::optional<std::string>("hello"));
    EXPECT_EQ(ec, no_error);

    // The pairs follow the order in which the steps run, and each makes a single step fail.
    const std::pair<fs_call, whole_file_step> cases[] = {{fs_call::file_size, whole_file_step::size},
                                                         {fs_call::open_file, whole_file_step::open},
                                                         {fs_call::read_file, whole_file_step::read},
                                                         {fs_call::close_file, whole_file_step::close}};
    for (const auto& c : cases) {
        // A new wrapper for each row keeps failures from adding up and starts the call counts at
        // zero.
        test_support::failing_filesystem failing(disk);
        failing.fail(c.first, EIO);
        const std::optional<std::string> text = failing.read_whole_file(file, 5, ec, &step);
        // What was read whole is still handed over when only the close failed.
        EXPECT_EQ(text, c.second == whole_file_step::close ? std::optional<std::string>("hello") : std::nullopt);
        EXPECT_EQ(ec.value(), EIO) << static_cast<int>(c.second);
        EXPECT_EQ(step, c.second);
        // The close that follows a failed read succeeds, and must not replace the read's error or
        // its step in the result.
        if (c.second == whole_file_step::read) {
            EXPECT_EQ(failing.calls(fs_call::close_file), 1) << "the file is closed";
        }
    }
}

TEST_F(Composite, ReadWholeFileOpensNothingButARegularFileWithinTheLimit) {
    const path file = tmp.write("f", "hello");
    // Opening a FIFO for reading would normally block until a writer appears, so it has to be
    // refused by its type before the open.
    ASSERT_EQ(::mkfifo(tmp.str("fifo").c_str(), 0600), 0);
    whole_file_step step = whole_file_step::close;
    // A file over its limit is reported under the read step even though it was never opened; the
    // other rows already fail at the size step.
    struct Case {
        path p;
        std::uint64_t limit;
        std::errc error;
        whole_file_step step;
    } cases[] = {
        {file, 4, std::errc::file_too_large, whole_file_step::read},
        {tmp.path(), base_filesystem::no_size_limit, std::errc::invalid_argument, whole_file_step::size},
        {tmp / "fifo", base_filesystem::no_size_limit, std::errc::invalid_argument, whole_file_step::size},
        {tmp / "missing", 5, std::errc::no_such_file_or_directory, whole_file_step::size},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(fs.read_whole_file(c.p, c.limit, ec, &step)) << c.p;
        EXPECT_EQ(ec, err(c.error)) << c.p;
        EXPECT_EQ(step, c.step) << c.p;
    }
    // The count covers all four rows above, since they share this fixture's filesystem.
    EXPECT_EQ(fs.calls(fs_call::open_file), 0);

    // A size that cannot be held in memory is ENOMEM, not an exception.
    struct HugeFile : posix_filesystem {
        using posix_filesystem::file_size;
        std::uint64_t file_size(const path&, std::error_code& e) const override {
            e.clear();
            // One byte more than a std::string can ever hold, so the refusal does not depend on
            // the memory of the machine.
            return std::uint64_t{std::string().max_size()} + 1;
        }
    } huge;
    // There is no limit here, as otherwise the file would be refused as too large before memory
    // came into question.
    EXPECT_FALSE(huge.read_whole_file(file, base_filesystem::no_size_limit, ec, &step));
    EXPECT_EQ(ec, err(std::errc::not_enough_memory));
    EXPECT_EQ(step, whole_file_step::read);
}

} // namespace
} // namespace velmora::filesystem
