#!/usr/bin/env bash
# Whole-process comparison of the update engine's SHA-1 and LZMA decoding with the usual
# command-line tools, through hyperfine:
#   hashing:  velmora-utils sha1   vs  sha1sum, openssl dgst -sha1 (as configured, and with
#             its SHA extensions masked off so that it runs its vector code)
#   decoding: velmora-utils unlzma vs  xz --format=lzma -dc, 7zz e -so
# Every command reads the same file; decoded output is discarded. The outputs are checked
# against each other before anything is timed.
#
# usage: bench/utils/compare.sh [BUILD_DIR]
#   BUILD_DIR  a build with -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release in which the
#              target velmora-utils was built (default: build/bench)
# environment:
#   CORPUS     a file to use as input (default: the first CORPUS_MB MiB of the system's
#              shared libraries, concatenated in sorted order: native code, as in a release)
#   CORPUS_MB  size of the default input in MiB (default 64)
#   RUNS       timed runs per command (default 10)
#   CPU        the processor every command is pinned to with taskset, for steadier times on
#              a shared machine (default: the last one; "none" to leave them unpinned)
# Tools: WITH_BENCH_TOOLS=1 scripts/setup.sh installs hyperfine, 7zip, xz-utils, openssl.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" 2>/dev/null && pwd || echo "${1:-$root/build/bench}")
tool="$build/bench/utils/velmora-utils"
runs=${RUNS:-10}

if [ ! -x "$tool" ]; then
  echo "compare.sh: $tool not found; build it first:" >&2
  echo "  cmake -S $root -B $build -G Ninja -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
  echo "  ninja -C $build velmora-utils" >&2
  exit 1
fi
for command in hyperfine sha1sum openssl xz 7zz python3; do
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

pin=()
cpu=${CPU:-$(( $(nproc) - 1 ))}
if [ "$cpu" != none ] && command -v taskset >/dev/null; then
  pin=(taskset -c "$cpu")
fi

cd "$work"
"${pin[@]}" hyperfine -N --warmup 1 --runs "$runs" --export-json sha1.json \
  -n "velmora-utils sha1" "$tool sha1 corpus.bin" \
  -n "sha1sum" "sha1sum corpus.bin" \
  -n "openssl dgst -sha1" "openssl dgst -sha1 corpus.bin" \
  -n "openssl dgst -sha1 (SHA extensions off)" "env OPENSSL_ia32cap=:~0x20000000 openssl dgst -sha1 corpus.bin"
"${pin[@]}" hyperfine -N --warmup 1 --runs "$runs" --output=null --export-json lzma.json \
  -n "velmora-utils unlzma" "$tool unlzma corpus.lzma" \
  -n "xz --format=lzma -dc" "xz --format=lzma -dc corpus.lzma" \
  -n "7zz e -so" "7zz e -so corpus.lzma"

python3 - "$(stat -c %s corpus.bin)" <<'PY'
import json, sys
size = int(sys.argv[1])
for name in ("sha1.json", "lzma.json"):
    results = json.load(open(name))["results"]
    ours = results[0]
    # Medians: on a shared machine a few runs slowed by other work move the mean, not these.
    print(f"\n{name[:-5]}: median time of each command / that of {ours['command']}  (> 1: ours is faster)")
    for r in results:
        print(f"  {r['command']:<42} {r['median']:8.3f} s  {size / r['median'] / 1e6:8.0f} MB/s  ratio {r['median'] / ours['median']:.2f}")
PY
echo
lscpu | grep -m1 'Model name' || true
