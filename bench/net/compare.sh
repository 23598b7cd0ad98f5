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
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "compare.sh: generating the tree ..." >&2
"$tree_tool" "$work/site/jre" >/dev/null

# A CA and a server certificate for 127.0.0.1, valid for a day, made here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=compare.sh CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx-tmp"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
master_process on;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx-tmp/body;
    proxy_temp_path $work/nginx-tmp/proxy;
    fastcgi_temp_path $work/nginx-tmp/fastcgi;
    uwsgi_temp_path $work/nginx-tmp/uwsgi;
    scgi_temp_path $work/nginx-tmp/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        root $work/site;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!
base="https://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -s --cacert "$work/ca.pem" -o /dev/null "$base/" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx-error.log" >&2; exit 1; }
  sleep 0.05
done

# The URL list, for both tools; curl's config file writes every body to /dev/null.
(cd "$work/site" && find jre -type f | LC_ALL=C sort) |
  python3 -c 'import sys, urllib.parse
base = sys.argv[1]
for line in sys.stdin:
    print(base + "/" + urllib.parse.quote(line.rstrip("\n")))' "$base" > "$work/urls.txt"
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
