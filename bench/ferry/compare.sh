#!/usr/bin/env bash
# Whole-process comparison of folder inspection with a plain shell pipeline, on the same
# Java-runtime-shaped tree (about 600 files, 250 MiB) and a warm page cache, in one hyperfine
# run:
#   ferry_bench --inspect DIR                       (8 hashing threads, smallest files first)
#   find DIR -type f -print0 | xargs -0 -P8 sha1sum
# For reference it also times the pipeline with one sha1sum per file (-n1): without -n,
# xargs hands all ~600 names to a single sha1sum process.
#
# Usage: bench/ferry/compare.sh [BUILD_DIR]   (default build/bench; configured with
#        -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release; needs hyperfine)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/bench}"
bench="$build/bench/ferry/ferry_bench"

command -v hyperfine >/dev/null || { echo "compare.sh: hyperfine is not installed (WITH_BENCH_TOOLS=1 scripts/setup.sh)" >&2; exit 1; }
[ -x "$bench" ] || { echo "compare.sh: $bench not built (ninja -C $build ferry_bench)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ferry-compare-XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$bench" --make-tree "$work/jre"

hyperfine --warmup 3 --runs 20 --export-markdown "$work/result.md" \
  -n "ferry inspection" "'$bench' --inspect '$work/jre'" \
  -n "find | xargs -P8 sha1sum" "find '$work/jre' -type f -print0 | xargs -0 -P8 sha1sum > /dev/null" \
  -n "find | xargs -P8 -n1 sha1sum" "find '$work/jre' -type f -print0 | xargs -0 -P8 -n1 sha1sum > /dev/null"
cat "$work/result.md"
