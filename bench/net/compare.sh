#!/usr/bin/env bash
# Whole-process comparison of the network queue with curl, over HTTPS from nginx on
# 127.0.0.1 (same TLS library on both sides, same server):
#   bulk:  velmora-net-fetch (everything queued, six at a time) vs
#          curl --parallel --parallel-max 6, fetching the same ~600 files (~250 MiB) of a
#          Java-runtime-like tree
#   small: one small GET, process start to exit, vs a one-shot curl
# nginx runs with a configuration generated in a temporary folder, on a free port, with a
# throw-away CA and server certificate, and is stopped at the end. Every download is
# checked before anything is timed. Ratios come from interleaved rounds (bench-interleaved):
# above 1 means faster than curl.
#
# usage: bench/net/compare.sh [BUILD_DIR]
#   BUILD_DIR  a build with -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release in which the
#              target velmora-net-fetch was built (default: build/bench)
# environment:
#   ROUNDS     interleaved rounds (default 10)
#   BULK_RUNS  runs per round of the bulk download (default 3)
#   SMALL_RUNS runs per round of the small GET (default 20)
#   INTERLEAVE the interleaving runner (default /work/shared/tools/bench-interleaved)
# Tools: nginx-light, curl, openssl, hyperfine, python3 (WITH_BENCH_TOOLS=1 scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/site-server.sh"
build=$(cd "${1:-$root/build/bench}" 2>/dev/null && pwd || echo "${1:-$root/build/bench}")
tool="$build/bench/net/velmora-net-fetch"
interleave=${INTERLEAVE:-/work/shared/tools/bench-interleaved}
tree_tool=${TREE_TOOL:-/work/shared/tools/make-runtime-tree}
rounds=${ROUNDS:-10}
bulk_runs=${BULK_RUNS:-3}
small_runs=${SMALL_RUNS:-20}

if [ ! -x "$tool" ]; then
  echo "compare.sh: $tool not found; build it first:" >&2
  echo "  cmake -S $root -B $build -G Ninja -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release" >&2
  echo "  ninja -C $build velmora-net-fetch" >&2
  exit 1
fi
for command in nginx curl openssl hyperfine python3; do
  if ! command -v "$command" >/dev/null; then
    echo "compare.sh: $command not found (WITH_BENCH_TOOLS=1 scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
cleanup() {
  site_nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

echo "compare.sh: generating the tree ..." >&2
"$tree_tool" "$work/site/jre" >/dev/null

# A CA and a server certificate for 127.0.0.1 (EC keys), made here.
site_tls "$work" ec

port=$(site_free_port)
base="https://127.0.0.1:$port"
# The URL list, for both tools; curl's config file writes every body to /dev/null.
(cd "$work/site" && find jre -type f | LC_ALL=C sort) |
  python3 -c 'import sys, urllib.parse
base = sys.argv[1]
for line in sys.stdin:
    print(base + "/" + urllib.parse.quote(line.rstrip("\n")))' "$base" > "$work/urls.txt"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
site_nginx_start "$work" "$port" "$work/site" \
  "$user_line worker_processes auto; master_process on; events { worker_connections 1024; }" \
  "sendfile on; tcp_nopush on; keepalive_requests 100000; default_type application/octet-stream;" "" "$port"
site_nginx_wait "$(head -1 "$work/urls.txt")" "$work/ca.pem" || exit 1

while read -r url; do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done < "$work/urls.txt" > "$work/curl.cfg"
files=$(wc -l < "$work/urls.txt")
bytes=$(cd "$work/site" && find jre -type f -printf '%s\n' | awk '{s += $1} END {print s}')
small=$(cd "$work/site" && find jre -type f -size -8k -printf '%s %p\n' | sort -n | tail -1 | cut -d' ' -f2)
echo "compare.sh: $files files, $bytes bytes; small file $small; nginx on port $port" >&2

# Everything arrives before anything is timed.
"$tool" --ca "$work/ca.pem" --list "$work/urls.txt" 2> "$work/check.log" || { cat "$work/check.log" >&2; exit 1; }
grep -q " $files of $files files, $bytes bytes" "$work/check.log" || { cat "$work/check.log" >&2; exit 1; }
curl -s --no-progress-meter --fail --parallel --parallel-max 6 --cacert "$work/ca.pem" -K "$work/curl.cfg" ||
  { echo "compare.sh: curl failed" >&2; exit 1; }

cpus=$(nproc)
echo "== bulk: $files files, six at a time, $cpus CPUs (nginx on all of them) ==" >&2
"$interleave" -r "$rounds" -n "$bulk_runs" -b "$bytes" \
  "curl --parallel" "curl -s --no-progress-meter --fail --parallel --parallel-max 6 --cacert $work/ca.pem -K $work/curl.cfg" \
  "velmora-net-fetch" "$tool --ca $work/ca.pem --list $work/urls.txt"

echo "== small: one GET of $small, process start to exit ==" >&2
"$interleave" -r "$rounds" -n "$small_runs" \
  "curl one-shot" "curl -s --fail --cacert $work/ca.pem -o /dev/null $base/$small" \
  "velmora-net-fetch" "$tool --ca $work/ca.pem $base/$small"
