#!/usr/bin/env bash
# Sets everything up, builds, and runs every test; failures are printed in full.
#
# Two passes by default:
#   1. the plain build (BUILD_DIR, default build/main, the default compiler);
#   2. the whole suite again, built with clang under AddressSanitizer and
#      UndefinedBehaviorSanitizer (ASAN_BUILD_DIR, default build/asan).
# Options (environment):
#   SANITIZE=0   skip the sanitizer pass
#   TSAN=1       add a ThreadSanitizer pass (TSAN_BUILD_DIR, default build/tsan)
#   JOBS=N       build and test jobs (default: the number of CPUs)
# Any sanitizer report fails the test that produced it: every runtime halts on the first
# error. Leak checking stays on, also in the child processes the tests start (they inherit
# these options unless a test gives them a clean environment, where the same defaults hold).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
jobs=${JOBS:-$(nproc)}
export JOBS=$jobs

run_tests() {
  (cd "$1" && ctest --output-on-failure --parallel "$jobs" --timeout 300)
}

# sanitized_pass <build dir> <-fsanitize list> : configures (always, so the flags hold), builds
# with clang and runs the suite.
sanitized_pass() {
  local dir=$1 sanitizers=$2
  local flags="-O1 -g -fno-omit-frame-pointer -fsanitize=$sanitizers -fno-sanitize-recover=all"
  # A plug-in library is linked with --no-undefined, but the sanitizer runtime lives in the
  # executable that loads it: "-z undefs", given last (the standard-libraries slot of every
  # link line), lets such a library leave those symbols to the executable.
  BUILD_DIR=$dir "$root/scripts/build.sh" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$sanitizers" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=$sanitizers" \
    "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=$sanitizers" \
    "-DCMAKE_CXX_STANDARD_LIBRARIES=-Wl,-z,undefs" "-DCMAKE_C_STANDARD_LIBRARIES=-Wl,-z,undefs"
  run_tests "$dir"
}

export BUILD_DIR=${BUILD_DIR:-$root/build/main}
"$root/scripts/build.sh"
run_tests "$BUILD_DIR"

if [ "${SANITIZE:-1}" != 0 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=report_objects=0 \
    sanitized_pass "${ASAN_BUILD_DIR:-$root/build/asan}" address,undefined
fi

if [ "${TSAN:-0}" = 1 ]; then
  echo "== ThreadSanitizer (clang)"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt" \
    sanitized_pass "${TSAN_BUILD_DIR:-$root/build/tsan}" thread
fi
