// A fixed pool of worker threads that runs submitted functions in priority order.
//
// Folder inspection hashes the files of an installed component on one pool of eight
// threads (named threadpool_sha1_worker_0 to _7; Linux shows the first 15 bytes of a
// thread name, so ps and top list them all as threadpool_sha1) and collects the digests
// through a Worker's futures. A pool starts exactly the threads it is given: callers size
// it with util::threadsWithinCores, so a process allowed fewer cores runs fewer threads.
//
// Ordering: the task with the smallest priority number runs first; equal priorities run in
// no defined order. Each result (or the exception a task threw) reaches the caller through
// the std::future returned when the task was queued.
//
// Ownership and lifetime: the pool owns its threads and its queued tasks. Destroying it
// waits until every task queued so far has run, then joins the threads. A pool with zero
// threads never runs anything; its destructor returns at once and drops its tasks unrun
// (their futures then report std::future_errc::broken_promise).
//
// Threads: addTask may be called from any thread, including from a task running on the
// same pool. addThreads, a Worker's addWork and consumeResults belong to the one thread
// that owns the pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace util {

// Names the calling thread for debuggers and ps/top. Linux keeps the first 15 bytes.
void set_thread_name(const std::string& name);

}  // namespace util

namespace threadpool {

class Executer {
public:
    // Starts threadCount workers (none when 0 or negative). Throws std::system_error when
    // a thread cannot be started, after stopping the workers already started.
    Executer(std::string name, int threadCount);
    ~Executer();

    Executer(const Executer&) = delete;
    Executer& operator=(const Executer&) = delete;

    // Starts `count` more workers, named "threadpool_" + name + "_" + index with the index
    // counting from 0 within this call. Throws std::system_error when a thread cannot be
    // started.
    void addThreads(int count);

    // Queues `function`; lower priority numbers run first.
    template <class F>
    auto addTask(F&& function, long long priority) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

    struct Task {
        // Type-erased work item: complete() runs the function and fulfils its promise.
        struct IPromise {
            virtual ~IPromise() = default;
            virtual void complete() = 0;
        };

        std::unique_ptr<IPromise> promise;
        std::int64_t priority = 0;

        // Inverted so that std::priority_queue keeps the smallest priority on top.
        bool operator<(const Task& other) const { return priority > other.priority; }
    };

    template <class T>
    struct Promise : Task::IPromise {
        explicit Promise(std::function<T()> f) : function(std::move(f)) {}

        void complete() override {
            try {
                if constexpr (std::is_void_v<T>) {
                    function();
                    promise.set_value();
                } else {
                    promise.set_value(function());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        }

        std::function<T()> function;
        std::promise<T> promise;
    };

private:
    void run();
    // Sets the stop flag, wakes every worker and joins them: each ends once the queue is
    // empty. A failed join ends the process.
    void stopAndJoin() noexcept;

    std::string name;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::atomic<bool> stop{false};
    std::priority_queue<Task> queue;
};

template <class F>
auto Executer::addTask(F&& function, long long priority) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto promise = std::make_unique<Promise<R>>(std::function<R()>(std::forward<F>(function)));
    std::future<R> future = promise->promise.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push(Task{std::move(promise), static_cast<std::int64_t>(priority)});
    }
    wakeUp.notify_one();
    return future;
}

// The futures of submitted work, in submission order.
template <class T>
class FutureTracker {
public:
    void track(std::future<T> future) { futures.push_back(std::move(future)); }

    // Waits for every tracked future in submission order and returns their results; the
    // tracker is empty afterwards. A task's exception is rethrown here (the results not yet
    // collected are then dropped; their tasks still run).
    std::vector<T> consumeResults() {
        std::vector<std::future<T>> pending;
        pending.swap(futures);
        std::vector<T> results;
        results.reserve(pending.size());
        for (auto& future : pending) results.push_back(future.get());
        return results;
    }

    std::size_t size() const { return futures.size(); }

private:
    std::vector<std::future<T>> futures;
};

// A pool whose futures are kept for the caller: addWork, then consumeResults. Consume
// before the Worker is destroyed to keep the results.
template <class T>
class Worker : public Executer, public FutureTracker<T> {
public:
    Worker(std::string name, int threadCount) : Executer(std::move(name), threadCount) {}

    void addWork(std::function<T()> function, long long priority) {
        this->track(addTask(std::move(function), priority));
    }
};

}  // namespace threadpool
