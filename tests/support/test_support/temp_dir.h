// A fresh, empty folder for one test, removed with everything in it at the end.
//
//   velmora::test_support::temp_dir tmp;             // e.g. /tmp/velmora-test-Ab12Cd
//   tmp.write("sub/a.txt", "hello");                // creates sub/ as needed
//   EXPECT_EQ(tmp.read("sub/a.txt"), "hello");
//   velmora::filesystem::path p = tmp.path() / "sub/a.txt";
//
// The folder is made with mkdtemp under $TMPDIR (else /tmp) and resolved, so its path has
// no symbolic links in it. The helpers work with the C++ standard library and POSIX calls,
// never with the code under test, so they can be used to check it. Permission bits that a
// test removed are restored before the clean-up.
//
// temp_dir_test is the same as a GoogleTest fixture: TEST_F(temp_dir_test, ...) { tmp... }.
//
// Ownership: owns the folder on disk. Threads: one test thread; not copyable.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "filesystem/path.h"

namespace velmora::test_support {

class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    // The folder (absolute, no links).
    const filesystem::path& path() const { return path_; }
    // The folder, or `relative` below it, as unixy text for system calls.
    std::string str(std::string_view relative = {}) const;
    // The folder joined with a relative unixy path.
    filesystem::path operator/(std::string_view relative) const;

    // Writes `content` to `relative` (parents created), replacing the file; returns its path.
    filesystem::path write(std::string_view relative, std::string_view content) const;
    // The content of `relative`; fails the test (and returns "") when it cannot be read.
    std::string read(std::string_view relative) const;
    // Creates the folder `relative` with its parents; returns its path.
    filesystem::path mkdirs(std::string_view relative) const;
    // Creates the symbolic link `relative` whose content is `target` (taken as given).
    filesystem::path symlink(std::string_view relative, std::string_view target) const;
    // Whether anything (a dangling link included) stands at `relative`.
    bool exists(std::string_view relative) const;

private:
    filesystem::path path_;
};

// The whole content of `file` (any path), or "" when it cannot be read; unlike
// temp_dir::read, a missing file is no test failure.
std::string read_file(const std::string& file);

class temp_dir_test : public ::testing::Test {
protected:
    temp_dir tmp;
};

} // namespace velmora::test_support
