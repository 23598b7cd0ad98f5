// Bounding the chain of relaunches after updates.
//
// After a successful update the bootstrap starts a fresh instance of itself and exits. A
// bootstrap whose published version name differs from its own build number finds itself
// outdated again on every start, so without a bound it would update and relaunch for ever.
// `relaunch` therefore hands the number of relaunches so far to the new instance in the
// environment variable TESSELON_RELAUNCH_COUNT; an instance that has been relaunched
// kMaxRelaunches times in a row updates nothing more, says why in the log, and starts the
// installed launcher core. A start by the user (no variable) begins a new chain.
//
// The variable is read once and removed from the environment at the first call, so the
// launcher core and the updater never see it; only the relaunched instance gets it back.
//
// Ownership: the count read at start-up is process-wide state of this module.
// Threads: main thread only (it reads and writes the process environment).
#pragma once

#include <optional>
#include <string>

inline constexpr const char* kRelaunchCountVariable = "TESSELON_RELAUNCH_COUNT";
inline constexpr int kMaxRelaunches = 3;

// The count a variable's value stands for: decimal digits only, at most kMaxRelaunches
// (a larger number counts as kMaxRelaunches); unset, empty or anything else is 0.
int parseRelaunchCount(const std::optional<std::string>& value);

// How many times in a row this instance's chain has relaunched so far.
int relaunchCount();

// The run's update decision within its chain: `needsUpdate` unless the chain has reached
// its bound, which is logged (and reported) once. Always reads and removes the variable.
bool shouldUpdateInThisChain(bool needsUpdate);

// Sets the variable for the instance about to be relaunched: relaunchCount() + 1.
void prepareRelaunchEnvironment();
