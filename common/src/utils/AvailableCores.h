// How many cores this process may run on, for sizing thread pools.
//
// std::thread::hardware_concurrency counts the machine's CPUs; a process started with
// taskset, in a cpuset or in a container with a CPU quota may use fewer, and a pool sized
// by the machine then runs more threads than cores: slower, and every extra LZMA encoder or
// hashing buffer costs memory. availableCores counts the CPUs of the calling thread's
// affinity mask (which threads it starts inherit) and lowers that to a cgroup v2 CPU quota
// (cpu.max of the process's cgroup and of each cgroup above it, rounded up to whole cores).
//
// Ownership: no resources. Threads: any thread; the quota is read once per process, the
// affinity mask at every call (taskset -p may change it while the process runs).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The cores the calling thread may use: never 0. Falls back to hardware_concurrency when
// the affinity mask cannot be read, and to 1 when that is unknown too.
unsigned availableCores();

// `wanted` threads, but no more than availableCores() and at least 1: the size of a pool
// whose natural width is fixed (eight hashing threads) on a process allowed fewer cores.
unsigned threadsWithinCores(unsigned wanted);

namespace cores_detail {

// The cores a cpu.max text allows ("200000 100000" is 2, "150000 100000" rounds up to 2,
// "50000 100000" is 1); empty for "max ..." (no quota) and for text that is not of that form.
std::optional<unsigned> coresOfCpuMax(std::string_view text);

// The tightest cgroup v2 quota on the process whose /proc/self/cgroup and
// /proc/self/mountinfo texts are given, reading each cpu.max from its own cgroup up to the
// root of the cgroup2 mount through `readFile` (empty: no such file). Empty when there is no
// cgroup2 mount, the process is in none, or no cgroup on the way has a quota.
std::optional<unsigned> cgroupCpuLimit(std::string_view procSelfCgroup, std::string_view mountinfo,
                                       const std::function<std::optional<std::string>(const std::string&)>& readFile);

}  // namespace cores_detail

}  // namespace util
