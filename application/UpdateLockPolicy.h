// How long a start waits for a lock that another start holds, and how often it looks.
//
// The policy of the update lock (UpdateLock.h) and of the short lock around the log
// rotation (LogHistory.h), apart from the flock mechanics (platform/FileLock.h): given the
// latest attempt and how long the wait has lasted, the next step. A held lock is kept; a
// busy one is tried again after a pause that doubles from `firstPause` up to `longestPause`
// (never past the deadline); once `timeout` has passed the wait is given up; a lock that
// cannot be had at all (no lock file, no locking on that filesystem) is gone without.
//
// Ownership: plain values. Threads: no state.
#pragma once

#include <chrono>

#include "application/platform/FileLock.h"

struct LockWaitPolicy {
    std::chrono::milliseconds timeout{120'000};
    std::chrono::milliseconds firstPause{10};
    std::chrono::milliseconds longestPause{250};
};

// The wait for the update lock: two minutes, so that a second start outlasts a whole update.
inline constexpr LockWaitPolicy kUpdateLockWait{};
// The wait for the log-rotation lock, which is held for a few renames only.
inline constexpr LockWaitPolicy kLogRotationLockWait{std::chrono::milliseconds(10'000), std::chrono::milliseconds(5),
                                                     std::chrono::milliseconds(100)};

enum class LockStep {
    Hold,        // the lock is ours
    TryAgain,    // busy: pause, then try again
    GiveUp,      // busy past the deadline
    GoWithout,   // no lock to be had here
};

struct LockNext {
    LockStep step;
    std::chrono::milliseconds pause{0};  // before the next try (TryAgain only)
};

// `attempt` is the result of try number `tries` (from 1), made `waited` after the first.
LockNext nextLockStep(const LockWaitPolicy& policy, velmora::platform::LockAttempt attempt,
                      std::chrono::milliseconds waited, int tries);
