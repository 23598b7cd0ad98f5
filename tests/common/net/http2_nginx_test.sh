#!/usr/bin/env bash
# The queue against nginx on 127.0.0.1, which offers HTTP/2 on one listener and HTTP/1.1
# only on another, serving small files slowly (limit_rate), so that nginx's access log
# shows how many requests were in flight at once, over which protocol and connections:
#   HTTP/2, small requests    more than six in flight, all over HTTP/2, on two to six
#                             connections (the warm-up's, and the first request's)
#   HTTP/2, unknown sizes     six in flight
#   HTTP/2, small and bulk    the small requests on connections of their own, none of which
#                             carries a bulk one (unknown size)
#   HTTP/1.1 only             exactly six in flight, over HTTP/1.1
#   HTTP/2, streams set to 6  exactly six in flight, over HTTP/1.1 (the queue as before)
#
# usage: http2_nginx_test.sh QUEUE_PROBE SOURCE_DIR
set -euo pipefail
probe=$1 src=$2
. "$src/scripts/lib/site-server.sh"
site_require nginx openssl python3 curl

T=$(mktemp -d "${TMPDIR:-/tmp}/http2-nginx-XXXXXX")
cleanup() {
  site_nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "http2_nginx_test: FAILED: $*" >&2; exit 1; }

mkdir -p "$T/www"
count=18
for i in $(seq "$count"); do head -c 32768 /dev/urandom >"$T/www/f$i"; done
site_tls "$T" ec
h1=$(site_free_port)
h2=$(site_free_port)
[ "$h1" != "$h2" ] || h2=$(site_free_port)
site_nginx_start "$T" "$h1" "$T/www" "master_process off; worker_processes 1; events { worker_connections 256; }" \
  "log_format probe '\$request_method \$uri \$server_port \$server_protocol \$connection \$msec \$request_time';" \
  "access_log $T/access.log probe; limit_rate 24k;" "$h2"
site_nginx_wait "https://127.0.0.1:$h2/f1" "$T/ca.pem" || fail "nginx did not start"
site_nginx_wait "https://127.0.0.1:$h1/f1" "$T/ca.pem" || fail "nginx did not start"

# run NAME PORT MAX_STREAMS EXPECTED_BYTES WARM_UP: the probe, then the access log's lines of
# this run in $T/run.log (and nothing else in the log)
run() {
  local name=$1 port=$2 urls=() i
  for i in $(seq "$count"); do urls+=("https://127.0.0.1:$port/f$i"); done
  : >"$T/access.log"
  "$probe" "$T/ca.pem" "$3" "$4" "$5" "${urls[@]}" 2>"$T/probe.log" || { cat "$T/probe.log" >&2; fail "$name: a request failed"; }
  sleep 0.2  # nginx writes a request's line once it has ended
  cp "$T/access.log" "$T/run.log"
}
# check NAME MIN_IN_FLIGHT MAX_IN_FLIGHT PROTOCOL MIN_CONNECTIONS MAX_CONNECTIONS
check() {
  python3 - "$T/run.log" "$count" "$@" <<'PY'
import sys
log, count, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
low, high, protocol, fewest, most = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7]), int(sys.argv[8])
gets, connections = [], set()
for line in open(log):
    method, uri, port, proto, conn, end, took = line.split()
    connections.add(conn)
    if method == "GET":
        gets.append((float(end) - float(took), float(end), proto))
problems = []
if len(gets) != count:
    problems.append(f"{len(gets)} GETs, not {count}")
# The most requests in flight at once. nginx ends a request when it has written its last
# bytes, which the client may have read a little earlier and started the next request:
# every reply takes over a second here, so each is counted from 50 ms after its start to
# 50 ms before its end.
events = sorted([(s + 0.05, 1) for s, _, _ in gets] + [(e - 0.05, -1) for _, e, _ in gets], key=lambda x: (x[0], x[1]))
now = most_at_once = 0
for _, step in events:
    now += step
    most_at_once = max(most_at_once, now)
if not low <= most_at_once <= high:
    problems.append(f"{most_at_once} requests in flight at most, not {low} to {high}")
protocols = sorted({p for _, _, p in gets})
if protocols != [protocol]:
    problems.append(f"protocols {protocols}, not {protocol}")
if not fewest <= len(connections) <= most:
    problems.append(f"{len(connections)} connections, not {fewest} to {most}")
print(f"http2_nginx_test: {name}: {most_at_once} in flight at most, {protocols}, {len(connections)} connections")
if problems:
    sys.exit(f"http2_nginx_test: FAILED: {name}: " + "; ".join(problems))
PY
}

run "HTTP/2, small requests" "$h2" 48 32768 1
check "HTTP/2, small requests" 7 "$count" HTTP/2.0 2 6
grep -q '^HEAD ' "$T/run.log" || fail "HTTP/2, small requests: no warm-up reached the server"
run "HTTP/2, unknown sizes" "$h2" 48 0 0
check "HTTP/2, unknown sizes" 1 6 HTTP/2.0 1 6
run "HTTP/2, small and bulk" "$h2" 48 mixed:32768 1
check "HTTP/2, small and bulk" 7 "$count" HTTP/2.0 2 6
python3 - "$T/run.log" <<'PY' || fail "HTTP/2, small and bulk: a connection carried both"
import sys
lanes = {}
for line in open(sys.argv[1]):
    method, uri, port, proto, conn, end, took = line.split()
    n = int(uri.lstrip("/f"))
    # f1 went alone, before the protocol was known; f3, f6... were of unknown size
    if method == "GET" and n > 1:
        lanes.setdefault(conn, set()).add("bulk" if n % 3 == 0 else "small")
both = sorted(c for c, kinds in lanes.items() if len(kinds) > 1)
print(f"http2_nginx_test: HTTP/2, small and bulk: connections {dict((c, sorted(k)) for c, k in lanes.items())}")
sys.exit(f"connections {both} carried small and bulk requests" if both else 0)
PY
run "HTTP/1.1 only" "$h1" 48 32768 0
check "HTTP/1.1 only" 6 6 HTTP/1.1 1 6
run "HTTP/2, streams set to 6" "$h2" 6 32768 0
check "HTTP/2, streams set to 6" 6 6 HTTP/1.1 1 6
echo "5 passed, 0 failed"
