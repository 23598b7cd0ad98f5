#!/usr/bin/env bash
# Whole-process comparison of the update engine's SHA-1 and LZMA decoding with the usual
# command-line tools, through hyperfine:
#   hashing:  velmora-utils sha1   vs  sha1sum, openssl dgst -sha1 (as configured, and with
#             its SHA extensions masked off so that it runs its vector code)
#   decoding: velmora-utils unlzma vs  xz --format=lzma -dc, 7zz e -so
# Every command reads the same file; decoded output is discarded. The outputs are checked
# against each other before anything is timed, and the commands run in interleaved rounds.
#
# usage: bench/utils/compare.sh [BUILD_DIR]
#   BUILD_DIR  a build with -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release in which the
#              target velmora-utils was built (default: build/bench)
# environment:
#   CORPUS     a file to use as input (default: the first CORPUS_MB MiB of the system's
#              shared libraries, concatenated in sorted order: native code, as in a release)
#   CORPUS_MB  size of the default input in MiB (default 64)
#   ROUNDS     interleaved rounds (default 5), RUNS runs of each command per round (default 2)
#   SHARED_TOOLS  folder of bench-interleaved (default /work/shared/tools; without it the
#              commands are timed by hyperfine one after the other)
#   CPU        the processor every command is pinned to with taskset (default: the last one
#              this process may use; "none" pins nothing). Each of these tools decodes or
#              hashes one stream on one thread, so both sides get the same single core.
# Tools: WITH_BENCH_TOOLS=1 scripts/setup.sh installs hyperfine, 7zip, xz-utils, openssl.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" 2>/dev/null && pwd || echo "${1:-$root/build/bench}")
tool="$build/bench/utils/velmora-utils"
rounds=${ROUNDS:-5}
runs=${RUNS:-2}
tools=${SHARED_TOOLS:-/work/shared/tools}

if [ ! -x "$tool" ]; then
  echo "compare.sh: $tool not found; build it first:" >&2
  echo "  cmake -S $root -B $build -G Ninja -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
  echo "  ninja -C $build velmora-utils" >&2
  exit 1
fi
for command in hyperfine sha1sum openssl xz 7zz python3 sh; do
  if ! command -v "$command" >/dev/null; then
    echo "compare.sh: $command not found (WITH_BENCH_TOOLS=1 scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "${CORPUS:-}" ]; then
  cp "$CORPUS" "$work/corpus.bin"
else
  bytes=$(( ${CORPUS_MB:-64} * 1024 * 1024 ))
  # head stops reading once it has enough; the broken pipe that leaves behind is expected.
  (set +o pipefail; find /usr/lib -type f -name '*.so*' -size +1M 2>/dev/null | LC_ALL=C sort |
     xargs cat 2>/dev/null | head -c "$bytes" > "$work/corpus.bin")
fi
echo "compare.sh: input $(stat -c %s "$work/corpus.bin") bytes; compressing it with xz --format=lzma -6 ..." >&2
xz --format=lzma -6 -c "$work/corpus.bin" > "$work/corpus.lzma"
echo "compare.sh: compressed to $(stat -c %s "$work/corpus.lzma") bytes" >&2

# The same answers first: a fast wrong tool proves nothing.
expected=$(sha1sum < "$work/corpus.bin" | cut -d' ' -f1)
ours=$("$tool" sha1 "$work/corpus.bin" | cut -d' ' -f1)
decoded=$("$tool" unlzma "$work/corpus.lzma" | sha1sum | cut -d' ' -f1)
if [ "$ours" != "$expected" ] || [ "$decoded" != "$expected" ]; then
  echo "compare.sh: wrong result: sha1sum $expected, velmora-utils sha1 $ours, unlzma output $decoded" >&2
  exit 1
fi

# Interleaved rounds (every command once per round, in a rotating order), so that a slow
# phase of a shared machine hits every command alike, all on the same core.
CPU=${CPU:-$(python3 -c 'import os; print(sorted(os.sched_getaffinity(0))[-1])')}
pin=()
if [ "$CPU" != none ] && command -v taskset >/dev/null; then
  pin=(taskset -c "$CPU")
fi
size=$(stat -c %s "$work/corpus.bin")
cd "$work"
interleaved() {
  if [ -x "$tools/bench-interleaved" ]; then
    "${pin[@]}" "$tools/bench-interleaved" -r "$rounds" -n "$runs" -b "$size" "$@"
  else
    echo "compare.sh: $tools/bench-interleaved not found; timing with hyperfine, not interleaved" >&2
    local args=()
    while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
    "${pin[@]}" hyperfine -N --warmup 1 --runs $((rounds * runs)) "${args[@]}"
  fi
}
echo "== SHA-1 of $size bytes on core $CPU (above 1: faster than velmora-utils)"
interleaved \
  "velmora-utils sha1" "$tool sha1 corpus.bin" \
  "sha1sum" "sha1sum corpus.bin" \
  "openssl dgst -sha1" "openssl dgst -sha1 corpus.bin" \
  "openssl, SHA extensions off" "env OPENSSL_ia32cap=:~0x20000000 openssl dgst -sha1 corpus.bin"
echo "== LZMA decoding to $size bytes (above 1: faster than velmora-utils)"
interleaved \
  "velmora-utils unlzma" "sh -c '$tool unlzma corpus.lzma > /dev/null'" \
  "xz --format=lzma -dc" "sh -c 'xz --format=lzma -dc corpus.lzma > /dev/null'" \
  "7zz e -so" "sh -c '7zz e -so corpus.lzma > /dev/null'"
echo
lscpu | grep -m1 'Model name' || true
