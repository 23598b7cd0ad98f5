#include "utils/ThreadPool.h"

#include <pthread.h>

namespace util {

void set_thread_name(const std::string& name) {
    // The kernel keeps 15 bytes plus the terminator and rejects longer names outright.
    const std::string shortName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace util

namespace threadpool {

Executer::Executer(std::string poolName, int threadCount) : name(std::move(poolName)) {
    try {
        addThreads(threadCount);
    } catch (...) {
        // The workers already started must end before the members go: unwinding past
        // joinable threads (and a condition variable they wait on) would hang or abort
        // instead of handing the exception to the caller.
        stopAndJoin();
        throw;
    }
}

Executer::~Executer() { stopAndJoin(); }

void Executer::stopAndJoin() noexcept {
    {
        // Set under the mutex: a worker that has just found the queue empty and the flag
        // clear must be waiting by the time it is woken, or it would sleep forever.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wakeUp.notify_all();
    for (auto& thread : threads) thread.join();
    // Anything still queued (only possible with zero threads) is destroyed unrun here.
}

void Executer::addThreads(int count) {
    for (int index = 0; index < count; ++index) {
        std::string threadName = "threadpool_" + name + "_" + std::to_string(index);
        threads.emplace_back([this, threadName = std::move(threadName)] {
            util::set_thread_name(threadName);
            run();
        });
    }
}

void Executer::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            while (queue.empty()) {
                if (stop) return;
                wakeUp.wait(lock);
            }
            // top() is const only to protect the heap order; the task is popped at once.
            task = std::move(const_cast<Task&>(queue.top()));
            queue.pop();
        }
        task.promise->complete();
    }
}

}  // namespace threadpool
