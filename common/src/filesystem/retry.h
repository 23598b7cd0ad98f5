// The one place an interrupted system call is repeated, for every layer above.
//
// A call that a signal interrupts fails with EINTR and is worth making again as it stands;
// every other failure is the caller's to report. retry_interrupted repeats the call while
// it failed with EINTR and returns its last result, errno as that call left it. close(2)
// is never retried this way: on Linux the descriptor is gone after EINTR.
//
// Ownership: none. Threads: any thread (errno is the calling thread's).
#pragma once

#include <cerrno>

namespace velmora::filesystem {

// Repeats `call` while `failed(result)` holds and errno is EINTR (or EAGAIN too, when
// `also_eagain`).
template <class Call, class Failed>
auto retry_interrupted(Call call, Failed failed, bool also_eagain = false) {
    for (;;) {
        auto result = call();
        if (!failed(result) || !(errno == EINTR || (also_eagain && errno == EAGAIN))) return result;
    }
}

// For the calls that report a failure as -1 with errno set: open, read, write, flock,
// waitpid, stat, ...
template <class Call>
auto retry_interrupted(Call call) {
    return retry_interrupted(call, [](auto result) { return result == -1; });
}

} // namespace velmora::filesystem
