#include "utils/ThreadPool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Occupies the only worker of a pool until release() is called.
class Blocker {
public:
    explicit Blocker(threadpool::Executer& pool) {
        started = pool.addTask([this] {
            running.count_down();
            gate.get_future().wait();
        }, -1000);
        running.wait();
    }
    void release() { gate.set_value(); }

private:
    std::promise<void> gate;
    std::latch running{1};
    std::future<void> started;
};

TEST(ThreadPool, RunsQueuedTasksInPriorityOrderWhileTheWorkersAreBusy) {
    threadpool::Executer pool("order", 1);
    Blocker blocker(pool);
    std::mutex mutex;
    std::vector<long long> order;
    std::vector<std::future<void>> done;
    for (long long priority : {30, 10, 20, -5, 10}) {
        done.push_back(pool.addTask([&, priority] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(priority);
        }, priority));
    }
    blocker.release();
    for (auto& f : done) f.get();
    EXPECT_EQ(order, (std::vector<long long>{-5, 10, 10, 20, 30}));
}

TEST(ThreadPool, DestructionRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    std::thread releaser;
    {
        threadpool::Executer pool("drain", 2);
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        for (int i = 0; i < 2; ++i) pool.addTask([open, &ran] { open.wait(); ++ran; }, 0);
        for (int i = 0; i < 100; ++i) pool.addTask([&ran] { ++ran; }, i);
        // The destructor starts while the workers are still held and the queue is full.
        releaser = std::thread([gate = std::move(gate)]() mutable {
            std::this_thread::sleep_for(20ms);
            gate.set_value();
        });
    }
    EXPECT_EQ(ran.load(), 102);
    releaser.join();
}

TEST(ThreadPool, HandsResultsAndExceptionsBackThroughTheFutures) {
    threadpool::Executer pool("results", 2);
    auto value = pool.addTask([] { return std::string("digest"); }, 0);
    auto failing = pool.addTask([]() -> int { throw std::runtime_error("read failed"); }, 0);
    auto after = pool.addTask([] { return 7; }, 1);
    EXPECT_EQ(value.get(), "digest");
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(after.get(), 7) << "a throwing task must not end its worker";
}

TEST(ThreadPool, AcceptsTasksQueuedFromItsOwnTasks) {
    threadpool::Executer pool("nested", 1);
    auto outer = pool.addTask([&pool] { return pool.addTask([] { return 42; }, 0); }, 0);
    std::future<int> inner = outer.get();
    EXPECT_EQ(inner.get(), 42);
}

TEST(ThreadPool, NamesItsWorkersAfterThePoolAndTheirIndex) {
    threadpool::Executer pool("p", 3);
    std::latch allThere(3);
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
        done.push_back(pool.addTask([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                names.insert(currentThreadName());
            }
            allThere.arrive_and_wait();  // keeps each task on its own thread
        }, 0));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(names, (std::set<std::string>{"threadpool_p_0", "threadpool_p_1", "threadpool_p_2"}));
}

TEST(ThreadPool, WithZeroThreadsRunsNothingAndDropsItsTasks) {
    std::atomic<bool> ran{false};
    std::future<void> future;
    {
        threadpool::Executer pool("idle", 0);
        pool.addThreads(-3);
        future = pool.addTask([&ran] { ran = true; }, 0);
        EXPECT_EQ(future.wait_for(10ms), std::future_status::timeout);
    }
    EXPECT_FALSE(ran.load());
    try {
        future.get();
        ADD_FAILURE() << "a dropped task must break its promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

// Runs in a forked child whose address space is capped a little above its current size, so
// that thread stacks run out after the first few workers have started.
void constructPoolBeyondTheAddressSpace() {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (96u << 20);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    alarm(10);  // a pool that hangs while unwinding dies of SIGALRM
    try {
        threadpool::Executer pool("many", 100000);
        _exit(2);  // every thread started: the cap did not bite
    } catch (const std::system_error&) {
        _exit(0);
    } catch (const std::bad_alloc&) {
        _exit(0);  // the cap also bit while the error was being built: it still got here
    } catch (...) {
        _exit(3);
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif
#else
constexpr bool underThreadSanitizer = false;
#endif

TEST(ThreadPool, ReportsAThreadThatCannotStartAsAnExceptionFromTheConstructor) {
    // The workers started before the failure are stopped and joined, so the exception
    // reaches the caller; unwinding past them would hang on the wake-up condition.
    if (underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer itself cannot start a thread beyond the address-space cap";
    EXPECT_EXIT(constructPoolBeyondTheAddressSpace(), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPoolWorker, ConsumesResultsInSubmissionOrder) {
    threadpool::Worker<int> worker("track", 1);
    Blocker blocker(worker);
    // Later submissions get smaller priority numbers, so they finish first.
    for (int i = 0; i < 6; ++i) worker.addWork([i] { return i; }, 100 - i);
    blocker.release();
    EXPECT_EQ(worker.consumeResults(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(worker.size(), 0u);
    EXPECT_TRUE(worker.consumeResults().empty());
}

TEST(ThreadPoolWorker, RethrowsATaskExceptionAndIsEmptyAfterwards) {
    threadpool::Worker<int> worker("throw", 2);
    worker.addWork([] { return 1; }, 0);
    worker.addWork([]() -> int { throw std::runtime_error("hash failed"); }, 0);
    worker.addWork([] { return 3; }, 0);
    EXPECT_THROW(worker.consumeResults(), std::runtime_error);
    EXPECT_EQ(worker.size(), 0u);
    worker.addWork([] { return 4; }, 0);
    EXPECT_EQ(worker.consumeResults(), std::vector<int>{4});
}

TEST(SetThreadName, KeepsTheFirstFifteenBytes) {
    std::string seen;
    std::thread([&seen] {
        util::set_thread_name("threadpool_sha1_worker_7");
        seen = currentThreadName();
    }).join();
    EXPECT_EQ(seen, "threadpool_sha1");
}

}  // namespace
