// Running code as a process limited to a few cores (taskset, a cpuset) would run it, and
// counting the threads it starts meanwhile.
//
//   std::size_t extra = 0;
//   velmora::test_support::run_on_cpus(2, [&] {
//       const std::size_t before = velmora::test_support::process_thread_count();
//       ... a hook inside the work notes process_thread_count() - before ...
//   });
//
// run_on_cpus starts a thread of its own whose CPU affinity is the first `count` CPUs the
// test may use (fewer when it may use fewer), runs `body` there and joins it: the threads
// `body` starts inherit that mask, and the test's own thread keeps its own. POSIX calls only,
// never the code under test.
//
// Threads: any; process_thread_count counts every thread of the process.
#pragma once

#include <sched.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test_support {

// The CPUs the calling thread may run on, in order.
inline std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

inline void run_on_cpus(std::size_t count, const std::function<void()>& body) {
    std::thread thread([&] {
        const std::vector<int> cpus = allowed_cpus();
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < count && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0) << "cannot restrict a test thread to " << count << " CPUs";
        body();
    });
    thread.join();
}

// The threads of this process now (the entries of /proc/self/task).
inline std::size_t process_thread_count() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count;
}

}  // namespace velmora::test_support
