#!/usr/bin/env bash
# Whole-process comparisons of tesselon-publish on the Java-runtime-like tree (about 600
# files, 250 MiB, written by make-runtime-tree), each in one hyperfine run with a warm page
# cache:
#   1. publishing into an empty site (hash, store every content, LZMA copies on all cores)
#      against compressing the same files with xz on all cores:
#        find DIR -type f -print0 | xargs -0 -P"$(nproc)" -n1 xz --format=lzma -6 -k
#   2. publishing the unchanged tree again (hash it, find every content stored, write
#      nothing) against hashing it on all cores:
#        find DIR -type f -print0 | xargs -0 -P"$(nproc)" -n1 sha1sum
# Before anything is timed, the site is checked with `tesselon-publish check`.
#
# usage: bench/publish/compare.sh [BUILD_DIR]
#   BUILD_DIR  a build in which tesselon-publish was built (default: build/bench, configured
#              with -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release)
# environment:
#   TREE_TOOL  the tree generator (default /work/shared/tools/make-runtime-tree)
#   RUNS       timed runs of each command (default 3 for the first pair, 10 for the second)
# Tools: WITH_BENCH_TOOLS=1 scripts/setup.sh installs hyperfine and xz-utils.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" 2>/dev/null && pwd || echo "${1:-$root/build/bench}")
tool="$build/tools/publish/tesselon-publish"
tree_tool=${TREE_TOOL:-/work/shared/tools/make-runtime-tree}

if [ ! -x "$tool" ]; then
  echo "compare.sh: $tool not found; build it first:" >&2
  echo "  cmake -S $root -B $build -G Ninja -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
  echo "  cmake --build $build --target tesselon-publish" >&2
  exit 1
fi
for t in hyperfine xz sha1sum; do
  command -v "$t" >/dev/null || { echo "compare.sh: $t is not installed (WITH_BENCH_TOOLS=1 scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/publish-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tree_tool" "$work/tree" >/dev/null
cores=$(nproc)
publish="'$tool' release '$work/tree' --site '$work/site' --base-url https://127.0.0.1:8443/ --component jre-x64 --version 1"
xz_all="find '$work/tree' -type f -print0 | xargs -0 -P$cores -n1 xz --format=lzma -6 -k"

echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sm "$work/tree" | cut -f1) MiB; $cores cores"
eval "$publish" >/dev/null
"$tool" check --site "$work/site"
echo "LZMA copies: $(find "$work/site/objects" -name '*.lzma' | wc -l), site $(du -sm "$work/site" | cut -f1) MiB"
rm -rf "$work/site"

# xz -k writes FILE.lzma beside each file; those go before each run so every run compresses
# the same files, and so does the site before each publish.
hyperfine --warmup 1 --runs "${RUNS:-3}" --export-markdown "$work/first.md" \
  --prepare "rm -rf '$work/site'" -n "tesselon-publish release (new site)" "$publish" \
  --prepare "find '$work/tree' -name '*.lzma' -delete" -n "find | xargs -P$cores -n1 xz --format=lzma -6 -k" "$xz_all"
find "$work/tree" -name '*.lzma' -delete
cat "$work/first.md"

eval "$publish" >/dev/null
hyperfine --warmup 2 --runs "${RUNS:-10}" --export-markdown "$work/again.md" \
  -n "tesselon-publish release (unchanged)" "$publish" \
  -n "find | xargs -P$cores -n1 sha1sum" "find '$work/tree' -type f -print0 | xargs -0 -P$cores -n1 sha1sum >/dev/null"
cat "$work/again.md"
