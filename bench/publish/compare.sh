#!/usr/bin/env bash
# Whole-process comparisons of tesselon-publish on the Java-runtime-like tree (about 600
# files, 250 MiB, written by make-runtime-tree), timed in interleaved rounds
# (bench-interleaved). Both sides run under the same CPU affinity (taskset -c CPUS, or the
# script's own when CPUS is unset), and the tool is given no --jobs: it finds the cores it
# may use itself, as every other command's thread count comes from the same cores (nproc).
#   1. publishing into an empty site (hash, store every content, LZMA copies on every
#      allowed core) against xz in its best form for the same job: one xz --format=lzma -6
#      per file, on every allowed core, the largest files first so that the longest ones
#      start at once:
#        sort -rn sizes | xargs -0 -P"$cores" -n1 xz --format=lzma -6 -k -f
#   2. publishing the unchanged tree again (hash it, find every content stored, write
#      nothing) against hashing it on every allowed core, with openssl (SHA extensions where
#      the CPU has them) and with sha1sum, 32 files per process in the order find gives them
#      (largest first or one file per process was slower for both):
#        find DIR -type f -print0 | xargs -0 -P"$cores" -n32 openssl dgst -sha1
# Before anything is timed the answers are checked: the site with `tesselon-publish check`
# (every copy decodes to its content), every xz stream with xz -t, and every digest openssl
# and sha1sum print against the SHA-1 the release manifest gives the file. Then the sizes
# (the tool's LZMA copies against xz -6 of the same files, those the tool found worth a
# copy) and what one publish took: the threads it ran at once, its wall time and its peak
# memory.
#
# usage: bench/publish/compare.sh [BUILD_DIR]
#   BUILD_DIR  a build in which tesselon-publish was built (default: build/bench, configured
#              with -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release)
# environment:
#   TREE_TOOL  the tree generator (default /work/shared/tools/make-runtime-tree)
#   BENCH      the interleaving tool (default /work/shared/tools/bench-interleaved)
#   ROUNDS     interleaved rounds (default 5)
#   CPUS       a taskset core list both sides run on, e.g. 0-4 (default: every core this
#              shell may use)
# Tools: WITH_BENCH_TOOLS=1 scripts/setup.sh installs hyperfine and xz-utils.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" 2>/dev/null && pwd || echo "${1:-$root/build/bench}")
tool="$build/tools/publish/tesselon-publish"
tree_tool=${TREE_TOOL:-/work/shared/tools/make-runtime-tree}
bench=${BENCH:-/work/shared/tools/bench-interleaved}

if [ ! -x "$tool" ]; then
  echo "compare.sh: $tool not found; build it first:" >&2
  echo "  cmake -S $root -B $build -G Ninja -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
  echo "  cmake --build $build --target tesselon-publish" >&2
  exit 1
fi
for t in hyperfine xz sha1sum openssl python3 taskset; do
  command -v "$t" >/dev/null || { echo "compare.sh: $t is not installed (WITH_BENCH_TOOLS=1 scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/publish-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tree_tool" "$work/tree" >/dev/null
cp -a "$work/tree" "$work/tree-xz"   # xz writes its copies beside the files: a tree of its own
cpus=${CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
pin="taskset -c $cpus"
cores=$($pin nproc)
# The largest files first, NUL-separated, for xargs.
find "$work/tree-xz" -type f -printf '%s %p\n' | sort -rn | cut -d' ' -f2- | tr '\n' '\0' >"$work/largest-first"

publish="$pin '$tool' release '$work/tree' --site '$work/site' --base-url https://127.0.0.1:8443/ --component jre-x64 --version 1"
xz_all="$pin xargs -0 -P$cores -n1 xz --format=lzma -6 -k -f <'$work/largest-first'"
hash_with() {  # the command line hashing the tree with $1 (openssl dgst -sha1 | sha1sum)
  echo "$pin find '$work/tree' -type f -print0 | $pin xargs -0 -P$cores -n32 $1"
}

echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sm "$work/tree" | cut -f1) MiB; $cores cores ($cpus)"

# Threads at once, wall time and peak memory of one command line (bash and taskset exec the
# tool, so the child is the tool; its threads are counted every 5 ms).
measure() {
  python3 - "$1" <<'PY'
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(["bash", "-c", sys.argv[1]], stdout=subprocess.DEVNULL)
most = 0
while True:
    pid, status, usage = os.wait4(child.pid, os.WNOHANG)
    if pid:
        break
    try:
        most = max(most, len(os.listdir(f"/proc/{child.pid}/task")))
    except FileNotFoundError:
        pass
    time.sleep(0.005)
wall = time.monotonic() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(f"measure: {sys.argv[1]} failed")
print(f"{most} threads at once (the main one included), {wall:.1f} s wall, peak memory {usage.ru_maxrss / 1024:.0f} MiB")
PY
}

# Answers first.
echo "one publish into an empty site: $(measure "$publish")"
"$tool" check --site "$work/site"
bash -c "$xz_all"
find "$work/tree-xz" -name '*.lzma' -print0 | xargs -0 -P"$cores" -n16 xz --format=lzma -t
echo "xz: every stream decodes"
manifest=$(ls "$work"/site/manifests/*.json)
bash -c "$(hash_with "openssl dgst -sha1 -r")" >"$work/openssl.txt"
bash -c "$(hash_with sha1sum)" >"$work/sha1sum.txt"
python3 - "$work" "$manifest" <<'PY'
import json, sys
work, manifest = sys.argv[1], sys.argv[2]
want = {f"{work}/tree/{key}": entry["downloads"]["raw"]["sha1"]
        for key, entry in json.load(open(manifest))["files"].items() if "downloads" in entry}
for name in ("openssl", "sha1sum"):
    got = {}
    for line in open(f"{work}/{name}.txt"):
        digest, path = line.rstrip("\n").split(" ", 1)
        got[path.lstrip(" *")] = digest
    if got != want:
        wrong = sorted(p for p in want.keys() | got.keys() if got.get(p) != want.get(p))
        sys.exit(f"{name}: {len(wrong)} digests differ from the manifest's, e.g. {wrong[:3]}")
    print(f"{name}: all {len(got)} digests are the manifest's")
PY

# Sizes: the files the tool made a copy of, both ways; and everything xz wrote.
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
objects = f"{work}/site/objects"
copies = {n[:-5] for n in os.listdir(objects) if n.endswith(".lzma")}
ours = sum(os.path.getsize(f"{objects}/{s}.lzma") for s in copies)
raw = sum(os.path.getsize(f"{objects}/{s}") for s in copies)
# The same files in xz's tree, found by their SHA-1.
import hashlib
xz_same = xz_all = 0
seen = set()
for d, _, files in os.walk(f"{work}/tree-xz"):
    for f in files:
        if not f.endswith(".lzma"):
            continue
        p = os.path.join(d, f)
        size = os.path.getsize(p)
        xz_all += size
        sha = hashlib.sha1(open(p[:-5], "rb").read()).hexdigest()
        if sha in copies and sha not in seen:
            seen.add(sha)
            xz_same += size
print(f"compressible files (the {len(copies)} the tool made a copy of): {raw / 1e6:.1f} MB raw")
print(f"  tesselon-publish LZMA copies: {ours / 1e6:.2f} MB")
print(f"  xz --format=lzma -6:          {xz_same / 1e6:.2f} MB  (tool/xz {ours / xz_same:.3f})")
print(f"xz on every file: {xz_all / 1e6:.1f} MB written (the tool writes no copy that is not 10% smaller)")
PY
echo "one re-publish of the unchanged tree: $(measure "$publish")"

# Times: every run starts from an empty site, and xz from the same files (-f overwrites).
"$bench" -r "${ROUNDS:-5}" \
  "tesselon-publish release" "bash -c \"rm -rf '$work/site' && $publish >/dev/null\"" \
  "xz -6 largest first" "bash -c \"$xz_all\""

"$tool" release "$work/tree" --site "$work/site" --base-url https://127.0.0.1:8443/ --component jre-x64 --version 1 >/dev/null
"$bench" -r "${ROUNDS:-5}" -n 3 \
  "tesselon-publish (unchanged)" "bash -c \"$publish >/dev/null\"" \
  "xargs -P openssl dgst" "bash -c \"$(hash_with "openssl dgst -sha1") >/dev/null\"" \
  "xargs -P sha1sum" "bash -c \"$(hash_with sha1sum) >/dev/null\""
