/*
 * Carries the number of relaunches in a row from one process to the next through the environment,
 * and refuses further updates once that number reaches the bound.
 */
#include "application/RelaunchChain.h"

#include <cstdlib>

#include "application/platform/Environment.h"
#include "sentry/SentryAPI.h"

namespace {

// Reads and removes the variable on the first call.
int& chainCount() {
    static int count = [] {
        int value = parseRelaunchCount(velmora::platform::environment().variable(kRelaunchCountVariable));
        ::unsetenv(kRelaunchCountVariable);
        return value;
    }();
    return count;
}

} // namespace

int parseRelaunchCount(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos) return 0;
    // Ten or more digits could overflow the conversion, so the length alone decides: even
    // "0000000001" counts as kMaxRelaunches.
    if (value->size() > 9) return kMaxRelaunches;
    const long number = std::strtol(value->c_str(), nullptr, 10);
    return number >= kMaxRelaunches ? kMaxRelaunches : static_cast<int>(number);
}

int relaunchCount() { return chainCount(); }

bool shouldUpdateInThisChain(bool needsUpdate) {
    // relaunchCount() stands first so that the variable is read and removed even when no update is
    // needed.
    if (relaunchCount() < kMaxRelaunches || !needsUpdate) return needsUpdate;
    static bool logged = false;
    if (!logged) {
        logged = true;
        REPORT(Error) << "Bootstrap was relaunched " << relaunchCount()
                      << " times in a row after updates and still finds an update to make; no more updates "
                         "are made in this chain, starting the installed launcher core.";
    }
    return false;
}

// relaunchCount() runs before setenv, so its removal of the variable cannot undo the new value.
void prepareRelaunchEnvironment() {
    ::setenv(kRelaunchCountVariable, std::to_string(relaunchCount() + 1).c_str(), 1);
}
