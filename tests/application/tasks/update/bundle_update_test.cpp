// Replacing the bootstrap's bundle: built beside it and swapped in whole, the folders an
// earlier run left, a new bundle that lacks an executable, and the one-by-one move where the
// filesystem cannot swap two folders or nothing can be made beside the bundle.
#include "application/tasks/BundleUpdate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "test_support/failing_filesystem.h"
#include "update_fixture.h"

namespace {

using update_test::differences;
using update_test::PublishedRelease;
using update_test::UpdateFixture;
using velmora::filesystem::path;
using velmora::test_support::failing_filesystem;
using velmora::test_support::fs_call;

class BundleUpdate : public UpdateFixture {
protected:
    // The base fixture is set up first, since the files below are written into its temporary
    // folder.
    void SetUp() override {
        UpdateFixture::SetUp();
        // The installed bundle: the old executables and a file the new release drops.
        tmp.write("bundle/bin/tesselon-launcher", "#!/bin/sh\necho old launcher\n");
        tmp.write("bundle/libexec/tesselon-updater", "#!/bin/sh\necho old updater\n");
        tmp.write("bundle/share/stale", "dropped by the new release");
        // Taken before anything is replaced; the tests in which an update must fail compare the
        // bundle with it to prove that nothing changed.
        installed = update_test::snapshot(tmp.str("bundle"));
    }
    // The last argument marks a file as executable. The readme goes without it, so a release has
    // files of both kinds.
    void newRelease(const std::string& name = "new") {
        file(name, "bin/tesselon-launcher", "#!/bin/sh\necho new launcher\n", true);
        file(name, "libexec/tesselon-updater", "#!/bin/sh\necho new updater\n", true);
        file(name, "share/doc/readme", "new");
    }
    // Without a filesystem argument the fixture's own one is used; tests pass a wrapper to count
    // calls or to inject faults. The reason for a failure ends up in outcome, the printed text in
    // stdoutText.
    bool replace(const PublishedRelease& release, const velmora::filesystem::base_filesystem* filesystem = nullptr) {
        ::testing::internal::CaptureStdout();
        const bool ok = replaceBundle(filesystem ? *filesystem : fs, *queue, entryFor(release), tmp.path() / "bundle",
                                      tmp.path() / "staging", nullptr, nullptr, nullptr, {}, &outcome);
        stdoutText = ::testing::internal::GetCapturedStdout();
        return ok;
    }
    // The entries beside the bundle, by name.
    std::vector<std::string> besideTheBundle() const {
        // Matches any name that contains "bundle", so the hidden .bundle.update and
        // .bundle.previous are found as well as the bundle itself.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(tmp.str()))
            if (entry.path().filename().string().find("bundle") != std::string::npos)
                names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    update_test::TreeSnapshot installed;
};

TEST_F(BundleUpdate, IsBuiltBesideAndSwappedInWholeLeavingNothingBeside) {
    newRelease();
    // No fault is set on this wrapper; it passes the calls on and counts them.
    failing_filesystem counting(fs);
    EXPECT_TRUE(replace(publish("new"), &counting));
    // The whole trees are compared, so share/stale, which the new release lacks, must be gone too.
    EXPECT_EQ(differences(release("new"), update_test::snapshot(tmp.str("bundle"))), "");
    EXPECT_EQ(counting.calls(fs_call::exchange), 1);
    EXPECT_GE(counting.calls(fs_call::sync), 5) << "three files, their folders and the new bundle are made durable";
    EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"bundle"});
    EXPECT_FALSE(tmp.exists("staging"));
}

TEST_F(BundleUpdate, ClearsWhatAnEarlierRunLeftAndNeverFollowsALinkStandingThere) {
    newRelease();
    tmp.write(".bundle.previous/bin/tesselon-launcher", "swapped out by a killed run");
    tmp.write("outside/keep", "keep");
    // The link stands at the very name under which the new bundle is built. Building or clearing
    // through it would change the folder outside.
    tmp.symlink(".bundle.update", tmp.str("outside"));
    EXPECT_TRUE(replace(publish("new")));
    EXPECT_EQ(differences(release("new"), update_test::snapshot(tmp.str("bundle"))), "");
    EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"bundle"});
    EXPECT_EQ(tmp.read("outside/keep"), "keep");
    // One entry means that keep is still alone: nothing was deleted there and nothing was built
    // there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.str("outside")), {}), 1);
}

TEST_F(BundleUpdate, RepairsAHalfBuiltBundleLeftBesideIt) {
    newRelease();
    // One leftover shares its path with a file of the release and the other is unknown to it. The
    // comparison of the trees fails if either survives.
    tmp.write(".bundle.update/bin/tesselon-launcher", "half written");
    tmp.write(".bundle.update/junk", "not in the release");
    EXPECT_TRUE(replace(publish("new")));
    EXPECT_EQ(differences(release("new"), update_test::snapshot(tmp.str("bundle"))), "");
    EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"bundle"});
}

TEST_F(BundleUpdate, ANewBundleWithoutTheUpdaterIsNotSwappedIn) {
    file("broken", "bin/tesselon-launcher", "#!/bin/sh\necho new launcher\n", true);
    // Published without the executable mark, so its bytes download and verify correctly and only
    // the check of the finished bundle can refuse it.
    file("broken", "libexec/tesselon-updater", "not executable");
    EXPECT_FALSE(replace(publish("broken")));
    EXPECT_TRUE(logged("has no executable libexec/tesselon-updater; the installed bundle is kept."));
    EXPECT_EQ(outcome.failure, FerryFailure::Other);
    EXPECT_EQ(differences(installed, update_test::snapshot(tmp.str("bundle"))), "");
}

TEST_F(BundleUpdate, AFailedBuildLeavesTheBundleAsItIs) {
    newRelease();
    const PublishedRelease published = publish("new");
    // Only this one content answers with 500. The manifest and the other files can still be
    // fetched, so the build stops part way.
    server->on(contentPath("new", "libexec/tesselon-updater"), velmora::test_support::reply{.status = 500});
    EXPECT_FALSE(replace(published));
    EXPECT_EQ(differences(installed, update_test::snapshot(tmp.str("bundle"))), "");
}

// Where the bundle's filesystem cannot swap two folders, or nothing can be made beside it.
struct MoveCase {
    const char* name;
    fs_call call;
    int error;
    const char* on;  // below tmp
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class BundleMovedIn : public BundleUpdate, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(BundleMovedIn, OneEntryAtATimeWithTheLauncherLast) {
    const MoveCase& c = GetParam();
    newRelease();
    // share/doc is a file here and a folder in the release, so the move must clear an entry of the
    // other kind before it can put its own there.
    tmp.write("bundle/share/doc", "a file where the new release has a folder");
    failing_filesystem failing(fs);
    // Limited to one path, so the same call still works everywhere else, and a folder can still be
    // made in another place.
    failing.fail(c.call, c.error, tmp.path() / c.on);
    std::mutex mutex;
    std::vector<path> renamedInto;  // rename calls whose source is in the folder built
    failing.before_each([&](fs_call call, const path& p) {
        if (call != fs_call::rename) return;
        // Keeps the list intact should filesystem calls arrive from more than one thread.
        std::lock_guard<std::mutex> lock(mutex);
        renamedInto.push_back(p);
    });
    EXPECT_TRUE(replace(publish("new"), &failing)) << outcome.detail;
    EXPECT_EQ(differences(release("new"), update_test::snapshot(tmp.str("bundle"))), "");
    EXPECT_EQ(besideTheBundle(), std::vector<std::string>{"bundle"});
    EXPECT_TRUE(logged("The new bundle is in place: "));
    ASSERT_FALSE(renamedInto.empty());
    EXPECT_EQ(renamedInto.back().components.back(), "tesselon-launcher") << renamedInto.back();
    // The source is <built folder>/bin/tesselon-launcher, so two parents up lies the folder the
    // bundle was built in. When only the swap fails that is .bundle.update beside the bundle; when
    // that folder cannot be made it is .update.
    EXPECT_EQ(renamedInto.back().parent_path().parent_path().components.back(),
              std::string(c.call == fs_call::exchange ? ".bundle.update" : ".update"));
}

// Both errors of the exchange call must lead to the same fallback as the refused folder. The names
// become part of the test names, hence the underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleMovedIn,
    ::testing::Values(MoveCase{"a_filesystem_that_cannot_swap_folders", fs_call::exchange, EINVAL, "bundle"},
                      MoveCase{"a_kernel_without_the_call", fs_call::exchange, ENOSYS, "bundle"},
                      MoveCase{"a_parent_folder_not_writable", fs_call::mkdir, EACCES, ".bundle.update"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
