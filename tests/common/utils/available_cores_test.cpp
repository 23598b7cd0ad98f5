/*
 * Checks the number of usable cores and the thread count derived from it. One test narrows the
 * real CPU affinity with run_on_cpus; the quota tests pass plain text to coresOfCpuMax and
 * cgroupCpuLimit, with Files standing in for the disk, so they do not depend on the machine's
 * cgroups. Quotas come back as whole cores, or nullopt where none applies.
 */
#include "utils/AvailableCores.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/cpu_affinity.h"

namespace {

using util::cores_detail::cgroupCpuLimit;
using util::cores_detail::coresOfCpuMax;
using velmora::test_support::allowed_cpus;
using velmora::test_support::run_on_cpus;

TEST(AvailableCores, FollowsTheAffinityMaskOfTheCallingThread) {
    const std::size_t allowed = allowed_cpus().size();
    ASSERT_GT(allowed, 0u);
    // A quota may lower the count below the mask, never raise it.
    EXPECT_GE(util::availableCores(), 1u);
    EXPECT_LE(util::availableCores(), allowed);
    // With a single CPU the result is exact whatever the quota, since the count is at least 1 and
    // at most the mask.
    run_on_cpus(1, [] {
        EXPECT_EQ(util::availableCores(), 1u);
        EXPECT_EQ(util::threadsWithinCores(8), 1u);
    });
    // A machine that allows only one CPU cannot run this part. With two, a quota may still bring
    // the count down to 1, so eight requested threads are compared with availableCores and not
    // with 2.
    if (allowed >= 2) {
        run_on_cpus(2, [] {
            EXPECT_LE(util::availableCores(), 2u);
            EXPECT_EQ(util::threadsWithinCores(1), 1u);
            EXPECT_EQ(util::threadsWithinCores(8), util::availableCores());
        });
    }
}

TEST(AvailableCores, AskedForNoThreadsStillGivesOne) { EXPECT_EQ(util::threadsWithinCores(0), 1u); }

// Quota divided by period, rounded up: 150000 / 100000 gives 2 and 1000 / 100000 gives 1. A zero,
// negative, unreadable or missing number means no known limit, not zero cores.
TEST(AvailableCores, ReadsTheCoresOfACpuMaxQuota) {
    const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000\n", 2u},  // one and a half cores: two threads keep it busy
        {"50000 100000", 1u},
        {"1000 100000\n", 1u},
        {"800000 100000", 8u},
        {"0 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"100000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"-5 100000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, cores] : cases) EXPECT_EQ(coresOfCpuMax(text), cores) << "cpu.max: \"" << text << "\"";
}

// A reader over an in-memory set of files.
struct Files {
    std::map<std::string, std::string> files;
    // Names in the order of the requests, including files that do not exist, so a test can check
    // the path taken.
    std::vector<std::string> asked;
    std::optional<std::string> operator()(const std::string& name) {
        asked.push_back(name);
        auto found = files.find(name);
        if (found == files.end()) return std::nullopt;
        return found->second;
    }
};

// Only the middle line is a cgroup2 mount. The version 1 mount beneath it must not be taken for
// it.
constexpr const char* kMountinfo =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

TEST(AvailableCores, TakesTheTightestQuotaOfTheCgroupAndItsParents) {
    Files disk;
    disk.files["/sys/fs/cgroup/user.slice/cpu.max"] = "300000 100000\n";
    disk.files["/sys/fs/cgroup/user.slice/app.scope/cpu.max"] = "max 100000\n";
    // std::ref, because std::function would otherwise copy `disk`, and neither the recorded names
    // nor files changed later would be shared.
    std::function<std::optional<std::string>(const std::string&)> read = std::ref(disk);
    EXPECT_EQ(cgroupCpuLimit("0::/user.slice/app.scope\n", kMountinfo, read), 3u);
    EXPECT_EQ(disk.asked, (std::vector<std::string>{"/sys/fs/cgroup/user.slice/app.scope/cpu.max",
                                                    "/sys/fs/cgroup/user.slice/cpu.max", "/sys/fs/cgroup/cpu.max"}));

    // One and a half cores round up to 2, which is now below the parent's 3, so the child's quota
    // decides.
    disk.files["/sys/fs/cgroup/user.slice/app.scope/cpu.max"] = "150000 100000\n";
    EXPECT_EQ(cgroupCpuLimit("0::/user.slice/app.scope\n", kMountinfo, read), 2u);
}

TEST(AvailableCores, FindsNoQuotaWhereThereIsNone) {
    Files disk;
    // A quota of one core lies at the mount's root, so a nullopt below cannot be explained by a
    // missing file there.
    disk.files["/sys/fs/cgroup/cpu.max"] = "100000 100000\n";
    std::function<std::optional<std::string>(const std::string&)> read = std::ref(disk);
    // Only version 1 hierarchies: the unified line is missing.
    EXPECT_EQ(cgroupCpuLimit("4:cpu:/a\n1:name=systemd:/a\n", kMountinfo, read), std::nullopt);
    // No cgroup2 mount.
    EXPECT_EQ(cgroupCpuLimit("0::/\n", "31 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", read),
              std::nullopt);
    // A container's namespace: its own cgroup is the mount's root, and its quota counts.
    EXPECT_EQ(cgroupCpuLimit("0::/\n", kMountinfo, read), 1u);
    // A mount of a subtree that does not hold the process's cgroup is not it.
    const std::string other = "40 25 0:26 /other /mnt/cg rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(cgroupCpuLimit("0::/mine\n", other, read), std::nullopt);
}

TEST(AvailableCores, ReadsTheMountPointAsMountinfoEscapesIt) {
    Files disk;
    disk.files["/run/my cgroups/job/cpu.max"] = "400000 100000\n";
    std::function<std::optional<std::string>(const std::string&)> read = std::ref(disk);
    // Mountinfo writes a space as \040. The mount shows the subtree /batch, so that part is
    // removed from /batch/job and the file read is /run/my cgroups/job/cpu.max, with 400000 /
    // 100000 = 4 cores.
    const std::string mountinfo = "30 25 0:26 /batch /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(cgroupCpuLimit("0::/batch/job\n", mountinfo, read), 4u);
}

}  // namespace
