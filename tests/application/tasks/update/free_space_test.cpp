// ferryUpdate on disks that are too small: the space check before anything is downloaded
// (on a tmpfs mounted for the test, which needs root), and disks that fill up anyway.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <regex>

#include "test_support/failing_filesystem.h"
#include "update_fixture.h"

namespace {

using update_test::differences;
using update_test::PublishedRelease;
using update_test::UpdateFixture;
using velmora::test_support::fs_call;

// Bytes no LZMA copy is offered for, so a download is as large as its file.
std::string incompressible(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

class SmallDisk : public UpdateFixture {
protected:
    // Mounts a tmpfs of `bytes` at tmp/<relative>; skips the test where that is not allowed.
    void mountSmallDisk(const std::string& relative, std::uint64_t bytes) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        tmp.mkdirs(relative);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", tmp.str(relative).c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounts.push_back(tmp.str(relative));
    }
    void TearDown() override {
        UpdateFixture::TearDown();
        for (const std::string& mount : mounts) ::umount2(mount.c_str(), MNT_DETACH);
    }
    std::vector<std::string> mounts;
};

TEST_F(SmallDisk, ATargetTooSmallIsRefusedBeforeAnyDownloadAndTheDetailSaysHowMuchMore) {
    mountSmallDisk("small", 2u << 20);
    targetDir = tmp.path() / "small/target";
    file("r1", "small.bin", incompressible(100000, 1));
    ASSERT_TRUE(update({entryFor(publish("r1"))})) << "a small release fits";
    const update_test::TreeSnapshot before = update_test::snapshot(tmp.str("small/target"));

    file("r2", "big.bin", incompressible(1200000, 2));
    const PublishedRelease r2 = publish("r2");
    const std::size_t seen = server->requests().size();
    EXPECT_FALSE(update({entryFor(r2)}));
    EXPECT_EQ(outcome.failure, FerryFailure::NoSpace);
    EXPECT_TRUE(std::regex_match(outcome.detail, std::regex(tmp.str("small/target") + " needs [0-9.]+ kB more free space")))
        << outcome.detail;
    EXPECT_TRUE(logged("Not enough free space for the update: "));
    EXPECT_EQ(server->requests().size(), seen + 1) << "only the manifest";
    EXPECT_EQ(differences(before, update_test::snapshot(tmp.str("small/target"))), "") << "nothing is touched";
    EXPECT_FALSE(tmp.exists("staging"));
}

TEST_F(SmallDisk, StagingAndTargetOnOneDiskCountTogetherAndAMovedFileOnce) {
    mountSmallDisk("small", 4u << 20);
    targetDir = tmp.path() / "small/target";
    stagingDir = tmp.path() / "small/staging";
    // Staged once and moved into place: 2.5 MB on the 4 MiB disk, not twice that.
    file("r1", "moved.bin", incompressible(2500000, 3));
    ASSERT_TRUE(update({entryFor(publish("r1"))})) << outcome.detail;

    // One content at two paths is staged and then copied twice: 3.6 MB on this disk.
    const std::string shared = incompressible(1200000, 4);
    file("r2", "one.bin", shared);
    file("r2", "two.bin", shared);
    const PublishedRelease r2 = publish("r2");
    EXPECT_FALSE(update({entryFor(r2)}));
    EXPECT_EQ(outcome.failure, FerryFailure::NoSpace);
    EXPECT_NE(outcome.detail.find("its disk also holds the downloads, in " + tmp.str("small/staging")),
              std::string::npos)
        << outcome.detail;
    EXPECT_TRUE(tmp.exists("small/target/moved.bin")) << "nothing is touched";

    // Staging elsewhere, the target's disk holds what is copied there.
    stagingDir = tmp.path() / "staging";
    EXPECT_TRUE(update({entryFor(r2)})) << outcome.detail;
    EXPECT_EQ(differences(release("r2"), update_test::snapshot(tmp.str("small/target"))), "");
}

TEST_F(SmallDisk, ADiskThatFillsUpWhileApplyingIsNamedAndItsStagingRemoved) {
    file("r1", "dup1", "one content at two paths");
    file("r1", "dup2", "one content at two paths");
    const PublishedRelease r1 = publish("r1");
    velmora::test_support::failing_filesystem full(fs);
    full.fail(fs_call::open_file, ENOSPC, tmp.path() / "target/dup1.tmp");
    EXPECT_FALSE(update({entryFor(r1)}, nullptr, nullptr, {}, &full));
    EXPECT_EQ(outcome.failure, FerryFailure::NoSpace);
    EXPECT_EQ(outcome.detail, tmp.str("target") + " needs more free space: its disk filled up while the update was applied");
    EXPECT_TRUE(logged("Update failed for: "));
    EXPECT_TRUE(logged("is full: the update could not be applied (No space left on device)."));
    EXPECT_FALSE(tmp.exists("staging"));
}

// Answers the space check with plenty, then the truth: downloads start on a disk too small.
class optimistic_filesystem : public velmora::test_support::failing_filesystem {
public:
    using failing_filesystem::failing_filesystem;
    velmora::filesystem::space_info space(const path& p, std::error_code& ec) const override {
        if (lies_ > 0) {
            --lies_;
            ec.clear();
            return {true, 1ull << 40, 1ull << 40, 1ull << 40, 4096, 0};
        }
        return failing_filesystem::space(p, ec);
    }

private:
    mutable int lies_ = 2;  // the staging and the target folder of the check
};

TEST_F(SmallDisk, AStagingDiskFoundFullAfterFailedDownloadsIsNamedAndEmptied) {
    mountSmallDisk("small", 1u << 20);
    stagingDir = tmp.path() / "small/staging";
    file("r1", "big.bin", incompressible(1500000, 5));
    const PublishedRelease r1 = publish("r1");
    optimistic_filesystem optimistic(fs);
    EXPECT_FALSE(update({entryFor(r1)}, nullptr, nullptr, {}, &optimistic));
    EXPECT_TRUE(logged("Some downloads failed, update will not proceed."));
    EXPECT_EQ(outcome.failure, FerryFailure::NoSpace);
    EXPECT_EQ(outcome.detail, tmp.str("small/staging") + " needs more free space: its disk is full");
    EXPECT_TRUE(logged("The disk of the staging folder "));
    EXPECT_FALSE(tmp.exists("small/staging")) << "the downloads go, so the space comes back";
    EXPECT_FALSE(tmp.exists("target/big.bin"));
}

} // namespace
