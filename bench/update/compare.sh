#!/usr/bin/env bash
# Whole-process comparisons of update execution, on the Java-runtime-like tree (about 600
# files, 250 MiB, /work/shared/tools/make-runtime-tree) served by nginx over HTTPS on
# 127.0.0.1 with a certificate made here:
#
#   full install   ferry_install into an empty folder, beside
#                  curl --parallel --parallel-max 6 of the same files followed by sha1sum of
#                  them (on every core), and beside that curl alone; ferry_install also from
#                  a site without LZMA copies (it then downloads exactly what curl does,
#                  where with them it decodes the compressible half of the tree)
#   1% update      ferry_install between two releases that differ in 1% of the files (each
#                  run goes the other way), beside inspecting the tree (sha1sum of every file
#                  on every core) plus curl of the changed files
#   memory         peak resident set of ferry_install during a full install (/usr/bin/time -v)
#
# Goals: full install at most 1.0 times the curl + sha1sum pair; the 1% update at most 1.2
# times inspection + fetch; peak memory at most 64 MiB. Each command's runs delete what the
# previous run wrote first, on both sides alike.
#
#   bench/update/compare.sh [ROUNDS] [RUNS]   (default 5 rounds of 3 runs)
#
# Builds Release binaries into BENCH_BUILD (default build/bench-update). Needs nginx,
# openssl, curl, hyperfine, python3; uses /work/shared/tools/bench-interleaved when present.
set -euo pipefail
rounds=${1:-5} runs=${2:-3}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD:-$src/build/bench-update}
. "$src/bench/lib/nginx.sh"
bench_require nginx openssl curl hyperfine python3 cmake
MAKE_TREE=${MAKE_TREE:-/work/shared/tools/make-runtime-tree}
INTERLEAVED=${INTERLEAVED:-/work/shared/tools/bench-interleaved}
jobs=$(nproc)

T=$(mktemp -d "${TMPDIR:-/tmp}/update-bench-XXXXXX")
cleanup() {
  bench_nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" --target ferry_install tesselon-publish >/dev/null
install_bin="$build/bench/update/ferry_install"
publish_bin="$build/tools/publish/tesselon-publish"

port=$(bench_free_port)
base=https://127.0.0.1:$port/

# The two trees: A, and B with 1% of its files rewritten.
"$MAKE_TREE" --seed 1 "$T/tree-a" >/dev/null
"$MAKE_TREE" --seed 1 --change 6 "$T/tree-b" >/dev/null
files=$(find "$T/tree-a" -type f | wc -l)
bytes=$(du -sb "$T/tree-a" | cut -f1)
echo "tree: $files files, $bytes bytes"

publish() {  # publish FOLDER VERSION [SITE_SUBFOLDER [OPTION]] -> "url sha1"
  "$publish_bin" release "$1" --site "$T/www/${3:-}" --base-url "$base${3:+$3/}" --component jre-x64 --version "$2" \
    ${4:-} --json | python3 -c 'import json,sys; m=json.load(sys.stdin)["manifest"]; print(m["url"], m["sha1"])'
}
read -r url_a sha_a < <(publish "$T/tree-a" a)
read -r url_b sha_b < <(publish "$T/tree-b" b)
# The same tree on a site without LZMA copies: the engine then fetches what curl fetches.
read -r url_raw sha_raw < <(publish "$T/tree-a" a raw --no-lzma)

bench_tls "$T" rsa
bench_nginx_start "$T" "$port" "$T/www" "master_process off; worker_processes 1; events { worker_connections 256; }" \
  "sendfile on; default_type application/octet-stream; keepalive_requests 10000;"
bench_nginx_wait "$url_a" "$T/ca.pem" || exit 1

# curl's side: the raw download of every content of a release (what a client without the
# engine fetches), written as a curl config of url/output pairs.
curl_config() {  # curl_config MANIFEST_URL OUT_DIR [ONLY_CHANGED_FROM_MANIFEST_URL] > file
  curl -s --cacert "$T/ca.pem" "$1" >"$T/m.json"
  [ -n "${3:-}" ] && curl -s --cacert "$T/ca.pem" "$3" >"$T/old.json" || : >"$T/old.json"
  python3 - "$T/m.json" "$T/old.json" "$2" <<'PY'
import json, sys
files = json.load(open(sys.argv[1]))["files"]
try:
    old = json.load(open(sys.argv[2]))["files"]
except ValueError:
    old = {}
seen = set()
for name, e in sorted(files.items()):
    raw = e.get("downloads", {}).get("raw")
    if not raw or raw["sha1"] in seen:
        continue
    if name in old and old[name].get("downloads", {}).get("raw", {}).get("sha1") == raw["sha1"]:
        continue
    seen.add(raw["sha1"])
    print(f'url = "{raw["url"]}"\noutput = "{sys.argv[3]}/{raw["sha1"]}"')
PY
}
curl_config "$url_a" "$T/curl-out" >"$T/full.cfg"
curl_config "$url_b" "$T/curl-out" "$url_a" >"$T/changed.cfg"
echo "1% update: $(grep -c '^url' "$T/changed.cfg") changed contents"

cat >"$T/full-ferry.sh" <<SH
rm -rf "$T/target" "$T/staging" && exec "$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/target" "$T/staging" >/dev/null
SH
cat >"$T/full-ferry-raw.sh" <<SH
rm -rf "$T/target" "$T/staging" && exec "$install_bin" "$T/ca.pem" "$url_raw" "$sha_raw" "$T/target" "$T/staging" >/dev/null
SH
cat >"$T/full-curl-sha1sum.sh" <<SH
rm -rf "$T/curl-out" && mkdir "$T/curl-out" &&
curl -s --fail --cacert "$T/ca.pem" --parallel --parallel-max 6 -K "$T/full.cfg" &&
find "$T/curl-out" -type f -print0 | xargs -0 -P $jobs -n 16 sha1sum >/dev/null
SH
cat >"$T/full-curl.sh" <<SH
rm -rf "$T/curl-out" && mkdir "$T/curl-out" &&
exec curl -s --fail --cacert "$T/ca.pem" --parallel --parallel-max 6 -K "$T/full.cfg"
SH
# Each run updates the installed tree to the other release.
"$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/updated" "$T/update-staging" >/dev/null
echo a >"$T/updated.state"
cat >"$T/update-ferry.sh" <<SH
if [ "\$(cat "$T/updated.state")" = a ]; then next=b url="$url_b" sha=$sha_b; else next=a url="$url_a" sha=$sha_a; fi
"$install_bin" "$T/ca.pem" "\$url" "\$sha" "$T/updated" "$T/update-staging" >/dev/null && echo \$next >"$T/updated.state"
SH
cat >"$T/update-baseline.sh" <<SH
rm -rf "$T/curl-out" && mkdir "$T/curl-out" &&
find "$T/updated" -type f -print0 | xargs -0 -P $jobs -n 16 sha1sum >/dev/null &&
curl -s --fail --cacert "$T/ca.pem" --parallel --parallel-max 6 -K "$T/changed.cfg"
SH

compare() {
  if [ -x "$INTERLEAVED" ]; then
    "$INTERLEAVED" -r "$rounds" -n "$runs" -b "$bytes" "$@"
  else
    local args=()
    while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
    hyperfine -N --warmup 1 --runs $((rounds * runs)) "${args[@]}"
  fi
}

echo "== full install (bytes: the tree)"
compare "curl + sha1sum" "bash $T/full-curl-sha1sum.sh" "ferry_install" "bash $T/full-ferry.sh" \
  "ferry_install, raw site" "bash $T/full-ferry-raw.sh" "curl alone" "bash $T/full-curl.sh"

echo "== 1% update"
compare "inspect + fetch" "bash $T/update-baseline.sh" "ferry_install" "bash $T/update-ferry.sh"

echo "== peak memory of a full install"
rm -rf "$T/target" "$T/staging"
/usr/bin/time -v "$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/target" "$T/staging" 2>"$T/time.txt" >/dev/null
grep -E 'Maximum resident set size|Elapsed' "$T/time.txt"
diff -r "$T/tree-a" "$T/target" >/dev/null && echo "installed tree equals the published one"
