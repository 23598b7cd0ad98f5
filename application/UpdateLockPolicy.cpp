/*
 * Decides the next step of a lock wait from its arguments alone, without sleeping or locking.
 */
#include "application/UpdateLockPolicy.h"

#include <algorithm>

using velmora::platform::LockAttempt;

LockNext nextLockStep(const LockWaitPolicy& policy, LockAttempt attempt, std::chrono::milliseconds waited,
                      int tries) {
    switch (attempt) {
    case LockAttempt::Locked:
        return {LockStep::Hold};
    case LockAttempt::Failed:
        return {LockStep::GoWithout};
    case LockAttempt::Busy:
        break;
    }
    if (waited >= policy.timeout) return {LockStep::GiveUp};
    std::chrono::milliseconds pause = policy.firstPause;
    // With the update lock's policy, tries 1 to 6 give 10, 20, 40, 80, 160 and 320 ms, the last
    // cut to 250 below.
    for (int i = 1; i < tries && pause < policy.longestPause; ++i) pause *= 2;
    pause = std::min({pause, policy.longestPause, policy.timeout - waited});
    return {LockStep::TryAgain, std::max(pause, std::chrono::milliseconds(1))};
}
