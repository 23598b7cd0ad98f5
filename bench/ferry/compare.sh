#!/usr/bin/env bash
# Whole-process comparison of folder inspection with the pipeline a user would write, on one
# Java-runtime-shaped tree (about 600 files, 250 MiB, varied content) with a warm page cache,
# timed in interleaved rounds so that a slow phase of a shared machine hits every command:
#   ferry inspection         ferry_bench --inspect DIR       (the engine's eight hashing threads)
#   ferry, warm hash cache   ferry_bench --inspect-cached DIR CACHE   (every file unchanged)
#   find | xargs sha1sum     find DIR -type f -print0 | xargs -0 -P<cores> -n<N> sha1sum
# The baseline gets its best form: every core (-P), and batches of N names (-n; without it
# xargs hands all ~600 names to one sha1sum). N is chosen by a first timing of 1, 4, 16 and 64.
# The answers are compared before anything is timed.
#
# usage: bench/ferry/compare.sh [BUILD_DIR]   (default build/bench; configured with
#        -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release; ninja -C BUILD_DIR ferry_bench)
# environment:
#   TREE         an existing tree to use instead of a generated one
#   MAKE_TREE    the tree writer (default: make-runtime-tree from SHARED_TOOLS when present,
#                else ferry_bench --make-tree)
#   SHARED_TOOLS folder of make-runtime-tree and bench-interleaved (default /work/shared/tools)
#   ROUNDS, RUNS interleaved rounds and runs per command in each (default 5 and 3)
# Needs hyperfine (WITH_BENCH_TOOLS=1 scripts/setup.sh) and python3.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/bench}"
bench="$build/bench/ferry/ferry_bench"
tools="${SHARED_TOOLS:-/work/shared/tools}"
cores=$(nproc)

command -v hyperfine >/dev/null || { echo "compare.sh: hyperfine is not installed (WITH_BENCH_TOOLS=1 scripts/setup.sh)" >&2; exit 1; }
[ -x "$bench" ] || { echo "compare.sh: $bench not built (ninja -C $build ferry_bench)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ferry-compare-XXXXXX")"
trap 'rm -rf "$work"' EXIT
tree="${TREE:-}"
if [ -z "$tree" ]; then
  tree="$work/jre"
  if [ -n "${MAKE_TREE:-}" ]; then
    $MAKE_TREE "$tree"
  elif [ -x "$tools/make-runtime-tree" ]; then
    "$tools/make-runtime-tree" "$tree"
  else
    "$bench" --make-tree "$tree"
  fi
fi
echo "compare.sh: $(find "$tree" -type f | wc -l) files, $(du -sm "$tree" | cut -f1) MiB in $tree; $cores cores" >&2

# The same answers first: a fast wrong tool proves nothing.
"$bench" --list "$tree" | LC_ALL=C sort -k2 > "$work/ours.txt"
(cd "$tree" && find . -type f -print0 | xargs -0 -P"$cores" -n16 sha1sum | sed 's|  \./|  |' | LC_ALL=C sort -k2) > "$work/theirs.txt"
if ! cmp -s "$work/ours.txt" "$work/theirs.txt"; then
  echo "compare.sh: ferry_bench and sha1sum disagree:" >&2
  diff "$work/ours.txt" "$work/theirs.txt" | head >&2
  exit 1
fi
cache="$work/cache.txt"
"$bench" --inspect-cached "$tree" "$cache"  # fills the hash cache

pipeline() { echo "find '$tree' -type f -print0 | xargs -0 -P$cores -n$1 sha1sum > /dev/null"; }

# The baseline's best batch size on this machine.
best_n=16 best_time=
for n in 1 4 16 64; do
  hyperfine --warmup 1 --runs 5 --export-json "$work/n$n.json" "$(pipeline "$n")" >/dev/null 2>&1
  t=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/n$n.json")
  echo "compare.sh: xargs -n$n: median $t s" >&2
  if [ -z "$best_time" ] || python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$t" "$best_time"; then
    best_n=$n best_time=$t
  fi
done

names=("ferry inspection" "ferry, warm hash cache" "find | xargs -P$cores -n$best_n sha1sum")
commands=("'$bench' --inspect '$tree'" "'$bench' --inspect-cached '$tree' '$cache'" "$(pipeline "$best_n")")
bytes=$(du -sb "$tree" | cut -f1)
if [ -x "$tools/bench-interleaved" ]; then
  "$tools/bench-interleaved" -r "${ROUNDS:-5}" -n "${RUNS:-3}" -b "$bytes" \
    "${names[0]}" "${commands[0]}" "${names[1]}" "${commands[1]}" "${names[2]}" "${commands[2]}"
else
  echo "compare.sh: $tools/bench-interleaved not found; timing with hyperfine, not interleaved" >&2
  hyperfine --warmup 3 --runs 20 \
    -n "${names[0]}" "${commands[0]}" -n "${names[1]}" "${commands[1]}" -n "${names[2]}" "${commands[2]}"
fi
lscpu | grep -m1 'Model name' || true
