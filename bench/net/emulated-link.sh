#!/usr/bin/env bash
# A full install over an emulated network link, against curl. Two network namespaces made
# here, a client and a server, each with a tap device; the taps are joined through
# vde_switch and wirefilter, which delays every packet by half the round trip in each
# direction; an nftables rule in each namespace drops a given share of the IP packets that
# arrive there (random loss, both directions). nginx in the server namespace serves the
# Java-runtime-like tree (make-runtime-tree at each scale, published with tesselon-publish
# without LZMA copies, so that every side moves the same bytes) over HTTPS with a
# throw-away CA, on two listeners: 443 offers HTTP/2 and HTTP/1.1 (ALPN), 8443 HTTP/1.1
# only. In the client namespace, on the same cores (taskset), in interleaved rounds:
#
#   ours          ferry_install of the release from the HTTP/2 listener (the update engine
#                 and its network queue, as the updater runs them)
#   curl h1 x6    curl --http1.1 --parallel --parallel-max 6 of the same contents
#   curl h2 x50   curl --http2 --parallel --parallel-max 50 of the same contents (one
#                 connection, up to 50 streams)
#   and, when asked: ours from the HTTP/1.1-only listener (OURS_H1=1), ours from a site
#   with LZMA copies, which moves fewer bytes (OURS_LZMA=1)
#
# curl gets the list of contents for free (the engine first downloads the release
# manifest), largest first, and writes every content to a file. Each run deletes what the
# previous run of its command wrote. Every side's result is checked by SHA-1 before the
# timing (and the last timed run's after it): the installed tree against the published
# one, each curl file against the content's SHA-1. TCP congestion control is the system's
# (the namespaces inherit it; CONGESTION=reno sets another allowed one in both). Printed per
# condition: the measured round trip (a TCP connect); the SYNs the server received from each
# side in the check run (its connections) and that run's seconds; the packets dropped (by
# the loss rules; by the taps' send queues when the link falls behind); bench-interleaved's
# table; and at the end a summary of median seconds with ours in times of each curl (the
# median of per-round ratios; below 1 means ours is faster). The whole matrix takes about
# half an hour with the default rounds. The link carries what two user-space processes
# forward: on a busy machine its throughput drops and the taps' queues overflow, which TCP
# takes as congestion; compare figures of one run, not across runs.
#
# Goals: ours at most 1.0 times curl h2 x50 at every condition; at RTT 0 never slower
# than before; at 80 ms with 1% loss at most 0.8 times curl h1 x6 (no collapse).
#
# usage: bench/net/emulated-link.sh [BUILD_DIR]
#   BUILD_DIR   a Release build with -DVELMORA_BUILD_BENCH=ON (default build/bench; made
#               and brought up to date here for ferry_install and tesselon-publish)
# environment:
#   CONDITIONS  round trips in ms, each with an optional /LOSS in percent
#               (default "0 20 80 80/1")
#   SCALES      tree scales (default "0.25 1")
#   ROUNDS      interleaved rounds after the warm-up (default 3), RUNS runs each (default 1)
#   CORES       the clients' cores for taskset (default 0-3)
#   RUN_TIMEOUT seconds after which one run counts as not finished (default 300)
#   CONGESTION  TCP congestion control in both namespaces (default: as the system has it)
#   LINK_NICE   niceness of vde_switch, wirefilter and nginx (default -10): they stand for
#               the network and a server elsewhere, which a busy machine should not starve
#   OURS_H1, OURS_LZMA  add the lines above (1)
#   OURS_LOG    a file name prefix: the check run of ours writes its log there (FERRY_INSTALL_LOG),
#               one file per scale and condition (PREFIX-SCALE-RTT[-LOSS].log)
#   JOBS        build parallelism (default 4)
# Needs root (namespaces, taps, nftables): otherwise, or when a tool is missing, it says so
# and exits 0 without measuring. Tools: iproute2, nftables, vde2, nginx-light, curl,
# openssl, hyperfine, python3 (WITH_BENCH_TOOLS=1 scripts/setup.sh). Everything it makes
# (namespaces, taps, nftables tables, vde_switch, wirefilter, nginx, temporary folder) is
# removed at the end, also after a failure or Ctrl-C.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/lib/site-server.sh"
build=${1:-$src/build/bench}
conditions=${CONDITIONS:-"0 20 80 80/1"}
scales=${SCALES:-"0.25 1"}
rounds=${ROUNDS:-3}
runs=${RUNS:-1}
cores=${CORES:-0-3}
run_timeout=${RUN_TIMEOUT:-300}
link_nice=${LINK_NICE:--10}
make_tree=${MAKE_TREE:-/work/shared/tools/make-runtime-tree}
interleaved=${INTERLEAVED:-/work/shared/tools/bench-interleaved}
me=emulated-link.sh

skip() {
  echo "$me: skipped, nothing measured: $*" >&2
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces, tap devices, nftables)"
for tool in ip nft vde_switch wirefilter nginx curl openssl hyperfine python3 taskset timeout cmake; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    skip "$tool is missing (WITH_BENCH_TOOLS=1 scripts/setup.sh installs the tools)"
done
for tool in "$make_tree" "$interleaved"; do [ -x "$tool" ] || skip "$tool is missing"; done

# Names of this run: two runs at once do not meet.
id=$$
nsc=tsl-netbench-$id-c nss=tsl-netbench-$id-s
tapc=nbc$id taps=nbs$id
addrc=10.226.26.1 addrs=10.226.26.2
T=$(mktemp -d "${TMPDIR:-/tmp}/netbench-XXXXXX")
chmod 755 "$T"
vde_pid="" wf_pid=""

stop_pid() {  # stop_pid PID: SIGTERM, then SIGKILL after two seconds
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
stop_wirefilter() {
  stop_pid "$wf_pid"
  wf_pid=""
}
# The script's own output, for the clean-up (a signal can stop it inside a redirection).
exec 3>&1 4>&2
cleanup() {
  local status=$? ns pid
  trap - EXIT INT TERM
  set +e
  exec 1>&3 2>&4
  # Everything running in a namespace of this run was started by this run: the clients
  # first, then the link and the server.
  for ns in "$nsc" "$nss"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
  done
  stop_wirefilter
  stop_pid "$vde_pid"
  site_nginx_stop
  for ns in "$nsc" "$nss"; do
    ip netns exec "$ns" nft delete table inet tsl_netbench 2>/dev/null
  done
  ip -n "$nsc" tuntap del dev "$tapc" mode tap 2>/dev/null
  ip -n "$nss" tuntap del dev "$taps" mode tap 2>/dev/null
  ip netns del "$nsc" 2>/dev/null
  ip netns del "$nss" 2>/dev/null
  rm -rf "$T"
  echo "$me: removed the namespaces, taps, nftables tables, vde_switch, wirefilter, nginx and $T" >&2
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The programs: ours and the publishing tool, Release.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_BUILD_BENCH=ON >"$T/cmake.log" 2>&1 || { cat "$T/cmake.log" >&2; exit 1; }
fi
cmake --build "$build" --parallel "${JOBS:-4}" --target ferry_install tesselon-publish >"$T/build.log" 2>&1 ||
  { cat "$T/build.log" >&2; exit 1; }
install_bin=$build/bench/update/ferry_install
publish_bin=$build/tools/publish/tesselon-publish

# The link: client tap - vde_switch - wirefilter - server tap. The switch's socket folder
# lies in the file system, so wirefilter in the other namespace reaches it.
ip netns add "$nsc" 2>"$T/netns.log" || skip "cannot make a network namespace: $(cat "$T/netns.log")"
ip netns add "$nss"
for ns in "$nsc" "$nss"; do ip -n "$ns" link set lo up; done
ip -n "$nsc" tuntap add dev "$tapc" mode tap
ip -n "$nss" tuntap add dev "$taps" mode tap
ip -n "$nsc" addr add "$addrc/24" dev "$tapc"
ip -n "$nss" addr add "$addrs/24" dev "$taps"
ip -n "$nsc" link set "$tapc" up
ip -n "$nss" link set "$taps" up
# Static neighbours: no ARP round trips (or ARP losses) in the middle of a measurement.
mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
ip -n "$nsc" neigh replace "$addrs" lladdr "$(mac "$nss" "$taps")" dev "$tapc" nud permanent
ip -n "$nss" neigh replace "$addrc" lladdr "$(mac "$nsc" "$tapc")" dev "$taps" nud permanent
if [ -n "${CONGESTION:-}" ]; then
  for ns in "$nsc" "$nss"; do
    ip netns exec "$ns" sysctl -q -w "net.ipv4.tcp_congestion_control=$CONGESTION" 2>/dev/null || {
      echo "$me: cannot set $CONGESTION; a namespace may use one of: $(sysctl -n net.ipv4.tcp_allowed_congestion_control)" >&2
      exit 1
    }
  done
fi
congestion=$(ip netns exec "$nsc" sysctl -n net.ipv4.tcp_congestion_control)
nice -n "$link_nice" ip netns exec "$nsc" vde_switch --daemon --hub --tap "$tapc" --sock "$T/vde" --pidfile "$T/vde.pid" \
  </dev/null >"$T/vde.log" 2>&1
for _ in $(seq 50); do [ -s "$T/vde.pid" ] && break; sleep 0.1; done
vde_pid=$(cat "$T/vde.pid" 2>/dev/null || true)
[ -n "$vde_pid" ] || { echo "$me: vde_switch did not start:" >&2; cat "$T/vde.log" >&2; exit 1; }

# set_link RTT LOSS: wirefilter anew with half the round trip each way; the loss rules.
set_link() {
  local rtt=$1 loss=$2 half ns
  stop_wirefilter
  rm -f "$T/wf.pid"
  half=$(python3 -c "print(f'{$rtt / 2:g}')")
  nice -n "$link_nice" ip netns exec "$nss" wirefilter --daemon --pidfile "$T/wf.pid" -v "$T/vde:tap://$taps" -d "$half" \
    </dev/null >"$T/wf.log" 2>&1
  for _ in $(seq 50); do [ -s "$T/wf.pid" ] && break; sleep 0.1; done
  wf_pid=$(cat "$T/wf.pid" 2>/dev/null || true)
  [ -n "$wf_pid" ] || { echo "$me: wirefilter did not start:" >&2; cat "$T/wf.log" >&2; exit 1; }
  # In each namespace a table whose input chain drops LOSS percent of the IP packets (numgen
  # draws 0..9999 per packet: hundredths); the server's also counts the SYNs it receives.
  for ns in "$nsc" "$nss"; do
    ip netns exec "$ns" nft delete table inet tsl_netbench 2>/dev/null || true
    {
      echo "table inet tsl_netbench {"
      echo "  chain input {"
      echo "    type filter hook input priority 0; policy accept;"
      [ "$ns" = "$nsc" ] || echo "    tcp flags & (syn | ack) == syn counter"
      [ "$loss" = 0 ] || echo "    numgen random mod 10000 < $(python3 -c "print(round($loss * 100))") counter drop"
      echo "  }"
      echo "}"
    } | ip netns exec "$ns" nft -f -
  done
}
# counted drops|syns: packets the loss rules dropped (both namespaces) or SYNs the server saw
counted() {
  local ns n total=0 pattern=numgen
  [ "$1" = syns ] && pattern="tcp flags"
  for ns in "$nsc" "$nss"; do
    n=$(ip netns exec "$ns" nft list table inet tsl_netbench | grep "$pattern" | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
    total=$((total + ${n:-0}))
  done
  echo "$total"
}
# queue_drops: packets the taps' send queues dropped (both namespaces), when the link did not
# take them as fast as they were sent (it is two processes that share the machine's CPUs)
queue_drops() {
  echo $(($(ip netns exec "$nsc" cat "/sys/class/net/$tapc/statistics/tx_dropped") +
    $(ip netns exec "$nss" cat "/sys/class/net/$taps/statistics/tx_dropped")))
}
in_client() { ip netns exec "$nsc" taskset -c "$cores" "$@"; }
# in_background CMD...: runs CMD as a job and waits for it, so that Ctrl-C or a TERM stops
# this script at once (a foreground child that does not die of the signal would hold it up;
# timeout(1) leaves the terminal's process group); the clean-up then ends the job.
in_background() {
  "$@" &
  wait $!
}

# The server: one nginx, both listeners, in the server namespace.
site_tls "$T" ec "$addrs"
# nginx reads inherited sockets from an environment variable NGINX: it must not see ours.
cat >"$T/nginx-in-ns" <<SH
#!/bin/sh
unset NGINX
exec nice -n $link_nice ip netns exec $nss $NGINX "\$@"
SH
chmod +x "$T/nginx-in-ns"
mkdir -p "$T/www"
NGINX=$T/nginx-in-ns
SITE_NGINX_ADDRESS=$addrs
site_nginx_start "$T" 8443 "$T/www" \
  "user root; worker_processes 4; master_process on; events { worker_connections 1024; }" \
  "sendfile on; tcp_nopush on; keepalive_requests 100000; keepalive_timeout 300s; default_type application/octet-stream;" \
  "" 443
echo ok >"$T/www/ping"
set_link 0 0
up=""
for _ in $(seq 100); do
  in_client curl -sf --cacert "$T/ca.pem" -o /dev/null "https://$addrs/ping" 2>/dev/null && { up=1; break; }
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$up" ] || { echo "$me: nginx does not answer in the server namespace:" >&2; cat "$T/nginx-error.log" >&2; exit 1; }
for port in 443 8443; do
  alpn=$(in_client curl -s --cacert "$T/ca.pem" -o /dev/null -w '%{http_version}' "https://$addrs:$port/ping")
  echo "$me: listener $port answers with HTTP/$alpn" >&2
done

# check_tree SOURCE INSTALLED: the same entries, link targets, executable bits and SHA-1s.
check_tree() {
  python3 - "$1" "$2" <<'PY'
import hashlib, os, stat, sys
def walk(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir",)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", hashlib.sha1(f.read()).hexdigest(), bool(st.st_mode & stat.S_IXUSR))
    return out
a, b = walk(sys.argv[1]), walk(sys.argv[2])
bad = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
if bad:
    sys.exit(f"{sys.argv[2]} differs from {sys.argv[1]} in {len(bad)} entries, first {bad[:3]}")
PY
}
# check_contents FOLDER COUNT: COUNT files, each named by the SHA-1 of its bytes.
check_contents() {
  python3 - "$1" "$2" <<'PY'
import hashlib, os, sys
folder, count = sys.argv[1], int(sys.argv[2])
names = os.listdir(folder)
bad = [n for n in names if hashlib.sha1(open(os.path.join(folder, n), "rb").read()).hexdigest() != n]
if bad or len(names) != count:
    sys.exit(f"{folder}: {len(names)} of {count} contents, {len(bad)} with a wrong SHA-1 (first {bad[:3]})")
PY
}
# publish TREE SITE BASE [OPTION]: the release into $T/www/SITE; prints "url sha1".
publish() {
  "$publish_bin" release "$1" --site "$T/www/$2" --base-url "$3" --component jre-x64 --version 1 ${4:-} --json |
    python3 -c 'import json, sys; m = json.load(sys.stdin)["manifest"]; print(m["url"], m["sha1"])'
}
# curl_config MANIFEST OUT: url/output pairs of every distinct raw content, largest first.
curl_config() {
  python3 - "$1" "$2" <<'PY'
import json, sys
files = json.load(open(sys.argv[1]))["files"]
raws = {e["downloads"]["raw"]["sha1"]: e["downloads"]["raw"] for e in files.values() if e.get("downloads", {}).get("raw")}
for raw in sorted(raws.values(), key=lambda r: (-r["size"], r["sha1"])):
    print(f'url = "{raw["url"]}"\noutput = "{sys.argv[2]}/{raw["sha1"]}"')
PY
}

# Every command line of a scale as a script: the measured program after deleting what the
# last run wrote, in the client namespace (bench-interleaved runs there, on the cores).
summary=$T/summary.txt
: >"$summary"
started=$(date +%s)
for scale in $scales; do
  tree=$T/tree-$scale
  "$make_tree" --seed 1 --scale "$scale" "$tree" >/dev/null
  files=$(find "$tree" -type f | wc -l)
  bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  rm -rf "$T/www/h2" "$T/www/h1" "$T/www/lzma"
  read -r url_h2 sha_h2 < <(publish "$tree" h2 "https://$addrs/h2/" --no-lzma)
  read -r url_h1 sha_h1 < <(publish "$tree" h1 "https://$addrs:8443/h1/" --no-lzma)
  [ "${OURS_LZMA:-0}" = 1 ] && read -r url_lz sha_lz < <(publish "$tree" lzma "https://$addrs/lzma/")
  manifest_h2=$T/www/h2/${url_h2#https://$addrs/h2/}
  manifest_h1=$T/www/h1/${url_h1#https://$addrs:8443/h1/}
  curl_config "$manifest_h1" "$T/out-h1" >"$T/h1.cfg"
  curl_config "$manifest_h2" "$T/out-h2" >"$T/h2.cfg"
  contents=$(grep -c '^url' "$T/h2.cfg")
  echo "== scale $scale: $files files, $bytes bytes, $contents distinct contents; TCP $congestion; clients on cores $cores" >&2

  commands=()
  add() {  # add NAME SCRIPT_BODY
    local script=$T/cmd-${#commands[@]}.sh
    printf '%s\n' "$2" >"$script"
    commands+=("$1" "timeout $run_timeout bash $script")
  }
  ours() {  # ours URL SHA1 TARGET
    echo "rm -rf $3 $3.staging && exec $install_bin $T/ca.pem $1 $2 $3 $3.staging >/dev/null"
  }
  add "ours" "$(ours "$url_h2" "$sha_h2" "$T/ours-h2")"
  add "curl h1 x6" "rm -rf $T/out-h1 && mkdir $T/out-h1 &&
exec curl -s --no-progress-meter --fail --http1.1 --cacert $T/ca.pem --parallel --parallel-max 6 -K $T/h1.cfg"
  add "curl h2 x50" "rm -rf $T/out-h2 && mkdir $T/out-h2 &&
exec curl -s --no-progress-meter --fail --http2 --cacert $T/ca.pem --parallel --parallel-max 50 -K $T/h2.cfg"
  [ "${OURS_H1:-0}" = 1 ] && add "ours, h1 server" "$(ours "$url_h1" "$sha_h1" "$T/ours-h1")"
  [ "${OURS_LZMA:-0}" = 1 ] && add "ours, LZMA site" "$(ours "$url_lz" "$sha_lz" "$T/ours-lz")"

  check_all() {  # every side's last result against the published tree
    check_tree "$tree" "$T/ours-h2"
    check_contents "$T/out-h1" "$contents"
    check_contents "$T/out-h2" "$contents"
    [ "${OURS_H1:-0}" != 1 ] || check_tree "$tree" "$T/ours-h1"
    [ "${OURS_LZMA:-0}" != 1 ] || check_tree "$tree" "$T/ours-lz"
  }

  for condition in $conditions; do
    rtt=${condition%%/*} loss=0
    [ "$condition" = "${condition#*/}" ] || loss=${condition#*/}
    set_link "$rtt" "$loss"
    # The round trip as TCP sees it: the least connect time of five.
    measured=$(for _ in 1 2 3 4 5; do
      in_client curl -s --cacert "$T/ca.pem" -o /dev/null -w '%{time_connect}\n' "https://$addrs/ping"
    done | sort -n | head -1)
    label="RTT ${rtt} ms, loss ${loss}%"
    echo "-- scale $scale, $label (connect took $(python3 -c "print(f'{$measured * 1000:.1f}')") ms)" >&2
    before=$(counted drops) queued=$(queue_drops)
    failed="" connections=""
    for ((k = 1; k < ${#commands[@]}; k += 2)); do
      syns=$(counted syns) t0=$(date +%s.%N) logged=""
      [ -n "${OURS_LOG:-}" ] && [ "${commands[k - 1]}" = ours ] && logged=FERRY_INSTALL_LOG=1
      in_background in_client env $logged bash -c "${commands[k]}" >"$T/check.log" 2>&1 || {
        cat "$T/check.log" >&2
        failed="${commands[k - 1]} failed or did not finish within ${run_timeout} s"
        break
      }
      [ -z "$logged" ] || cp "$T/check.log" "$OURS_LOG-$scale-$rtt${loss/#/-}.log"
      connections+=" ${commands[k - 1]}: $(($(counted syns) - syns)) SYNs, $(python3 -c "print(f'{$(date +%s.%N) - $t0:.1f}')") s;"
    done
    echo "   check run (the server's SYNs, seconds):${connections%;}" >&2
    [ -n "$failed" ] || check_all || failed="a result differs from the published tree"
    if [ -z "$failed" ]; then
      t0=$(date +%s)
      if in_background in_client "$interleaved" -r "$rounds" -n "$runs" -b "$bytes" "${commands[@]}" >"$T/result.txt" 2>"$T/result.err"; then
        cat "$T/result.txt"
        check_all || failed="a timed run's result differs from the published tree"
      else
        cat "$T/result.err" >&2
        failed="a timed run failed or did not finish within ${run_timeout} s"
      fi
      echo "   ($(($(date +%s) - t0)) s; packets dropped: $(($(counted drops) - before)) by the loss rules," \
        "$(($(queue_drops) - queued)) by the taps' queues)" >&2
    fi
    if [ -n "$failed" ]; then
      echo "$me: scale $scale, $label: $failed" >&2
      printf '%s\t%s\t%s\n' "$scale" "$label" "FAILED: $failed" >>"$summary"
      continue
    fi
    python3 - "$T/result.txt" "$scale" "$label" >>"$summary" <<'PY'
import re, sys
rows = {}
for line in open(sys.argv[1]):
    m = re.match(r"(.+?)\s+med\s+([\d.]+)s.*x([\d.]+) \(", line)
    if m:
        rows[m.group(1).strip()] = (float(m.group(2)), m.group(3))
parts = [f"{name} {sec:.2f}s" for name, (sec, _) in rows.items()]
ratios = [f"ours/{name} {ratio}" for name, (_, ratio) in rows.items() if name.startswith("curl")]
print(sys.argv[2], sys.argv[3], "; ".join(parts), "; ".join(ratios), sep="\t")
PY
  done
done

echo "== summary ($rounds rounds x $runs runs, $(($(date +%s) - started)) s; ours/curl: ours' time in times of curl's, below 1 is faster)"
column -t -s $'\t' "$summary"
