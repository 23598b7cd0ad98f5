#!/usr/bin/env bash
# Configures and builds the project with Ninja into BUILD_DIR (default build/main).
# Extra arguments go to the CMake configure step, e.g. -DVELMORA_BUILD_BENCH=ON.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/main}
jobs=${JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja "$@"
fi
cmake --build "$build" --parallel "$jobs"
