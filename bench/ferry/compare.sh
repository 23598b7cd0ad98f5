#!/usr/bin/env bash
# Whole-process comparison of folder inspection with the pipelines a user would write, on one
# Java-runtime-shaped tree (about 600 files, 250 MiB, varied content) with a warm page cache,
# every command pinned to the same cores (taskset) and timed in interleaved rounds, so that a
# slow phase of a shared machine hits every command alike:
#   compute limit            ferry_bench --hash-memory <tree bytes> <cores>: the tree's bytes
#                            hashed in memory, split evenly over the cores (nothing read,
#                            nothing waited for); inspection's goal is at most 1.5 times this
#   ferry inspection         ferry_bench --inspect DIR   (the engine's hashing threads)
#   ferry, warm hash cache   ferry_bench --inspect-cached DIR CACHE   (every file unchanged)
#   xargs openssl            find DIR -type f -print0 | xargs -0 -P<cores> -n<N> openssl dgst -sha1
#   xargs sha1sum            find DIR -type f -print0 | xargs -0 -P<cores> -n<N> sha1sum
# The baselines get their best form: openssl (SHA extensions; on this kind of machine some 2.6
# times faster than sha1sum) as well as sha1sum, every pinned core (-P), and batches of N names
# (-n), N chosen for each by a first timing of 4, 16, 64 and 256, the largest files first in
# the list (so that the largest does not start last). The answers of all three hashers are
# compared before anything is timed.
#
# usage: bench/ferry/compare.sh [BUILD_DIR]   (default build/release; configured with
#        -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release; ninja -C BUILD_DIR ferry_bench)
# environment:
#   CPUS         the cores every command is pinned to, as taskset -c takes them (default: the
#                last five this process may use, or all when fewer)
#   TREE         an existing tree to use instead of a generated one
#   MAKE_TREE    the tree writer (default: make-runtime-tree from SHARED_TOOLS when present,
#                else ferry_bench --make-tree)
#   SHARED_TOOLS folder of make-runtime-tree and bench-interleaved (default /work/shared/tools)
#   ROUNDS, RUNS interleaved rounds and runs per command in each (default 5 and 3)
# Needs hyperfine (WITH_BENCH_TOOLS=1 scripts/setup.sh), openssl, taskset and python3.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/release}"
bench="$build/bench/ferry/ferry_bench"
tools="${SHARED_TOOLS:-/work/shared/tools}"

for tool in hyperfine openssl sha1sum taskset python3; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed (WITH_BENCH_TOOLS=1 scripts/setup.sh)" >&2; exit 1; }
done
[ -x "$bench" ] || { echo "compare.sh: $bench not built (ninja -C $build ferry_bench)" >&2; exit 1; }

# The cores: CPUS, else the last five of this process's own.
. "$root/scripts/lib/pinned-cores.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/ferry-compare-XXXXXX")"
trap 'rm -rf "$work"' EXIT
tree="${TREE:-}"
if [ -z "$tree" ]; then
  tree="$work/jre"
  if [ -n "${MAKE_TREE:-}" ]; then
    $MAKE_TREE "$tree" >/dev/null
  elif [ -x "$tools/make-runtime-tree" ]; then
    "$tools/make-runtime-tree" "$tree" >/dev/null
  else
    "$bench" --make-tree "$tree"
  fi
fi
bytes=$(du -sb "$tree" | cut -f1)
echo "compare.sh: $(find "$tree" -type f | wc -l) files, $bytes bytes in $tree; pinned to cores $CPUS ($cores)" >&2

# The file list for the pipelines, largest first (the pipeline's best order).
(cd "$tree" && find . -type f -printf '%s %p\0' | sort -z -rn | sed -z 's/^[0-9]* //') >"$work/files"

# The same answers first: a fast wrong tool proves nothing.
"$bench" --list "$tree" | LC_ALL=C sort -k2 >"$work/ours.txt"
(cd "$tree" && xargs -0 -P"$cores" -n16 sha1sum <"$work/files" | sed 's|  \./|  |' | LC_ALL=C sort -k2) >"$work/sha1sum.txt"
(cd "$tree" && xargs -0 -P"$cores" -n16 openssl dgst -sha1 -r <"$work/files" | sed 's| \*\./|  |' | LC_ALL=C sort -k2) \
  >"$work/openssl.txt"
for theirs in sha1sum openssl; do
  if ! cmp -s "$work/ours.txt" "$work/$theirs.txt"; then
    echo "compare.sh: ferry_bench and $theirs disagree:" >&2
    diff "$work/ours.txt" "$work/$theirs.txt" | head >&2
    exit 1
  fi
done
cache="$work/cache.txt"
"$bench" --inspect-cached "$tree" "$cache"  # fills the hash cache
sleep 1                                       # (a file written within the cache's margin is not trusted)
"$bench" --inspect-cached "$tree" "$cache"

pipeline() { echo "$pin sh -c 'cd \"$tree\" && xargs -0 -P$cores -n$2 $1 <\"$work/files\" >/dev/null'"; }

# Each baseline's best batch size on this machine.
best_batch() {  # best_batch HASHER -> N
  local best_n=16 best_time="" n t
  for n in 4 16 64 256; do
    hyperfine -N --warmup 1 --runs 5 --export-json "$work/n.json" "$(pipeline "$1" "$n")" >/dev/null 2>&1
    t=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/n.json")
    echo "compare.sh: $1 -n$n: median $t s" >&2
    if [ -z "$best_time" ] || python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$t" "$best_time"; then
      best_n=$n best_time=$t
    fi
  done
  echo "$best_n"
}
n_openssl=$(best_batch "openssl dgst -sha1")
n_sha1sum=$(best_batch sha1sum)

args=(
  "compute limit ($cores cores)" "$pin '$bench' --hash-memory $bytes $cores"
  "ferry inspection" "$pin '$bench' --inspect '$tree'"
  "ferry, warm hash cache" "$pin '$bench' --inspect-cached '$tree' '$cache'"
  "xargs -n$n_openssl openssl" "$(pipeline "openssl dgst -sha1" "$n_openssl")"
  "xargs -n$n_sha1sum sha1sum" "$(pipeline sha1sum "$n_sha1sum")"
)
echo "== inspection (ratios above 1: faster than the compute limit; the goal is at least 0.67)"
if [ -x "$tools/bench-interleaved" ]; then
  "$tools/bench-interleaved" -r "${ROUNDS:-5}" -n "${RUNS:-3}" -b "$bytes" "${args[@]}"
else
  echo "compare.sh: $tools/bench-interleaved not found; timing with hyperfine, not interleaved" >&2
  hyperfine_args=()
  while [ ${#args[@]} -gt 0 ]; do hyperfine_args+=(-n "${args[0]}" "${args[1]}"); args=("${args[@]:2}"); done
  hyperfine --warmup 3 --runs 20 "${hyperfine_args[@]}"
fi
lscpu | grep -m1 'Model name' || true
