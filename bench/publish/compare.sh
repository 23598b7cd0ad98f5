#!/usr/bin/env bash
# Whole-process comparisons of tesselon-publish on the Java-runtime-like tree (about 600
# files, 250 MiB, written by make-runtime-tree), timed in interleaved rounds
# (bench-interleaved), both sides on the same cores (all of them, or CPUS):
#   1. publishing into an empty site (hash, store every content, LZMA copies on all cores)
#      against xz in its best form for the same job: one xz --format=lzma -6 per file, on
#      every core, the largest files first so that the longest ones start at once:
#        sort -rn sizes | xargs -0 -P"$cores" -n1 xz --format=lzma -6 -k -f
#   2. publishing the unchanged tree again (hash it, find every content stored, write
#      nothing) against hashing it on all cores:
#        find DIR -type f -print0 | xargs -0 -P"$cores" -n1 sha1sum
# Before anything is timed the answers are checked: the site with `tesselon-publish check`
# (every copy decodes to its content), every xz stream with xz -t. Then the sizes: the
# tool's LZMA copies against xz -6 of the same files (those the tool found worth a copy),
# and the peak memory of one publish (/usr/bin/time -v).
#
# usage: bench/publish/compare.sh [BUILD_DIR]
#   BUILD_DIR  a build in which tesselon-publish was built (default: build/bench, configured
#              with -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release)
# environment:
#   TREE_TOOL  the tree generator (default /work/shared/tools/make-runtime-tree)
#   BENCH      the interleaving tool (default /work/shared/tools/bench-interleaved)
#   ROUNDS     interleaved rounds (default 5)
#   CPUS       a taskset core list both sides run on (default: every core)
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
for t in hyperfine xz sha1sum python3 /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "compare.sh: $t is not installed (WITH_BENCH_TOOLS=1 scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/publish-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tree_tool" "$work/tree" >/dev/null
cp -a "$work/tree" "$work/tree-xz"   # xz writes its copies beside the files: a tree of its own
if [ -n "${CPUS:-}" ]; then
  pin="taskset -c $CPUS"
  cores=$(taskset -c "$CPUS" nproc)
else
  pin=""
  cores=$(nproc)
fi
# The largest files first, NUL-separated, for xargs.
find "$work/tree-xz" -type f -printf '%s %p\n' | sort -rn | cut -d' ' -f2- | tr '\n' '\0' >"$work/largest-first"

publish="$pin '$tool' release '$work/tree' --site '$work/site' --base-url https://127.0.0.1:8443/ --component jre-x64 --version 1 --jobs $cores"
xz_all="$pin xargs -0 -P$cores -n1 xz --format=lzma -6 -k -f <'$work/largest-first'"

echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sm "$work/tree" | cut -f1) MiB; $cores cores${CPUS:+ ($CPUS)}"

# Answers first.
/usr/bin/time -v -o "$work/time.txt" bash -c "$publish" >/dev/null
"$tool" check --site "$work/site"
bash -c "$xz_all"
find "$work/tree-xz" -name '*.lzma' -print0 | xargs -0 -P"$cores" -n16 xz --format=lzma -t
echo "xz: every stream decodes"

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
echo "peak memory of one publish: $(awk -F': ' '/Maximum resident/ {printf "%.0f MiB", $2 / 1024}' "$work/time.txt"), $(awk -F': ' '/Elapsed/ {print $2}' "$work/time.txt") wall"

# Times: every run starts from an empty site, and xz from the same files (-f overwrites).
"$bench" -r "${ROUNDS:-5}" \
  "tesselon-publish release" "bash -c \"rm -rf '$work/site' && $publish >/dev/null\"" \
  "xz -6 largest first" "bash -c \"$xz_all\""

"$tool" release "$work/tree" --site "$work/site" --base-url https://127.0.0.1:8443/ --component jre-x64 --version 1 >/dev/null
"$bench" -r "${ROUNDS:-5}" -n 3 \
  "tesselon-publish (unchanged)" "bash -c \"$publish >/dev/null\"" \
  "xargs -P sha1sum" "bash -c \"$pin find '$work/tree' -type f -print0 | $pin xargs -0 -P$cores -n1 sha1sum >/dev/null\""
