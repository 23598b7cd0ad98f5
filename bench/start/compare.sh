#!/usr/bin/env bash
# From process start to the launcher core, for a start with nothing to update, beside one
# curl process fetching the same product manifest. Goal: the bootstrap's start takes at most
# 1.1 times curl's.
#
#   bench/start/compare.sh [ROUNDS] [RUNS]      (default 10 rounds of 10 runs)
#
# environment:
#   BENCH_SOURCE   the source tree whose bootstrap is measured (default: this one), e.g. a
#                  checkout of an older revision for a before/after comparison
#   BENCH_BUILD    its build folder for this benchmark (default <BENCH_SOURCE>/build/bench-start;
#                  a second run only rebuilds the build settings)
#   BENCH_CPUS     the cores both sides run on, as taskset takes them (default 2,3 on a
#                  machine with four cores or more, else all); nginx runs on core 1 then
#   BENCH_REPORTS  1 (default): the bootstrap has error-report settings, as a release has
#                  (a service address on 127.0.0.1 where nothing listens); 0: none
#   HANDOVER       1 (default): also time the same GET made by velmora-start-fetch on the
#                  calling thread and through the network queue, when BENCH_SOURCE has it
#   BENCH_SIGNED   1 (default, when BENCH_SOURCE has signed releases): also time the same
#                  start by a bootstrap built with a release key (TESSELON_RELEASE_KEYS), the
#                  manifest signed beside it (velmora-sign-manifest): it fetches the signature
#                  document with the manifest and checks it; the difference to the unsigned
#                  bootstrap's median is printed (goal: at most 1 ms)
#   BENCH_TLS      rsa (default) or ec: the key type of the server's certificate
#   BENCH_HTTP2    1 (default): nginx offers HTTP/2 beside HTTP/1.1 (ALPN); 0: HTTP/1.1 only
#   JOBS           build parallelism (default 4)
#
# Everything runs on 127.0.0.1: nginx serves the product manifest over HTTPS with a
# certificate made here, from a generated configuration in a temporary folder on a free
# port. The bootstrap is built for that URL and CA (Release), installed into a sandbox whose
# versions and preference files match the manifest, and started with a core
# (bench_core.cpp, compiled here) that takes every call a core is given, counts its start
# and ends the process. Both commands run under the same clean environment and on the same
# cores, timed whole in interleaved rounds (/work/shared/tools/bench-interleaved, or
# hyperfine without it). curl runs in its fastest form: no configuration file (-q), silent,
# body to /dev/null. Answers are checked: before timing, the bootstrap must decide that
# nothing is to be updated and reach the core, and curl's body must be the manifest; after
# timing, nginx must have served the manifest once per timed run of each side, and the core
# must have counted every run of the bootstrap. perf stat figures (task-clock, page faults,
# context switches) follow where perf works.
set -euo pipefail
rounds=${1:-10} runs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "${BENCH_SOURCE:-$here/../..}" && pwd)
build=${BENCH_BUILD:-$src/build/bench-start}
. "$here/../../scripts/lib/site-server.sh"
site_require nginx openssl curl hyperfine python3 cmake taskset

if [ -n "${BENCH_CPUS:-}" ]; then
  cpus=$BENCH_CPUS
elif [ "$(nproc)" -ge 4 ]; then
  cpus=2,3
else
  cpus=0-$(($(nproc) - 1))
fi

T=$(mktemp -d)
cleanup() {
  site_nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT

port=$(site_free_port)
hash=0000000000000000000000000000000000000000
manifest_path=/v1/products/launcher/$hash/linux.json
url=https://127.0.0.1:$port$manifest_path
manifest=$T/www$manifest_path

# A throw-away CA and a server certificate for 127.0.0.1 (BENCH_TLS=ec for P-256 keys).
site_tls "$T" "${BENCH_TLS:-rsa}"

# The manifest names exactly the versions installed below: nothing is to be updated.
mkdir -p "$(dirname "$manifest")"
release() {
  printf '"%s":[{"availability":{"group":0,"progress":100},"manifest":{"sha1":"%s","size":10,"url":"https://127.0.0.1:%s/%s.json"},"version":{"name":"%s","released":"2024-01-01T00:00:00Z"}}]' \
    "$1" "$(printf 'b%.0s' {1..40})" "$port" "$2" "$2"
}
printf '{%s,%s,%s}\n' "$(release launcher-bootstrap bench-boot)" "$(release launcher-core-v2 bench-core)" \
  "$(release jre-x64 bench-jre)" >"$manifest"

# Each served request as "<status> <uri> <user agent>", to count both sides' fetches.
site_nginx_start "$T" "$port" "$T/www" "" "default_type application/json; log_format counted '\$status \$request_uri \$http_user_agent';" \
  "access_log $T/access.log counted;" "$([ "${BENCH_HTTP2:-1}" = 1 ] && echo "$port")"
site_nginx_wait "$url" "$T/ca.pem" || exit 1
[[ $cpus == 2,3 ]] && taskset -pc 1 "$nginx_pid" >/dev/null

# The bootstrap for this URL and CA.
reports=()
if [ "${BENCH_REPORTS:-1}" = 1 ]; then
  report_port=$(site_free_port)
  reports=(-DTESSELON_ERROR_REPORT_HOST="127.0.0.1:$report_port" -DTESSELON_ERROR_REPORT_PROJECT_ID=1
    -DTESSELON_ERROR_REPORT_KEY=0123456789abcdef0123456789abcdef)
fi
signed=
[ "${BENCH_SIGNED:-1}" = 1 ] && [ -f "$src/bench/start/sign_manifest.cpp" ] && signed=1
configure() {  # extra cmake arguments
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF \
    -DVELMORA_BUILD_BENCH=ON -DTESSELON_PRODUCT_MANIFEST_URL="$url" -DTESSELON_CA_BUNDLE="$T/ca.pem" \
    -DTESSELON_ERROR_REPORT_HOST= -DTESSELON_ERROR_REPORT_PROJECT_ID= -DTESSELON_ERROR_REPORT_KEY= "${reports[@]}" \
    ${signed:+-DTESSELON_RELEASE_KEYS=} "$@" >"$T/cmake.log" || { cat "$T/cmake.log" >&2; exit 1; }
}
configure
targets=(tesselon-launcher tesselon-updater)
fetch_tool=
if [ "${HANDOVER:-1}" = 1 ] && [ -f "$src/bench/start/fetch_modes.cpp" ]; then
  targets+=(velmora-start-fetch)
  fetch_tool=$build/bench/start/velmora-start-fetch
fi
[ -n "$signed" ] && targets+=(velmora-sign-manifest)
cmake --build "$build" --parallel "${JOBS:-4}" --target "${targets[@]}" >"$T/build.log" ||
  { tail -30 "$T/build.log" >&2; exit 1; }
cmake --install "$build" --prefix "$T/bundle" --component bootstrap >/dev/null
signed_boot=
if [ -n "$signed" ]; then
  # The same build trusting a key that signed the manifest: only the build settings differ.
  release_key=$("$build/bench/start/velmora-sign-manifest" "$T/release.key" "$manifest" release) ||
    { echo "velmora-sign-manifest failed" >&2; exit 1; }
  configure -DTESSELON_RELEASE_KEYS="$release_key"
  cmake --build "$build" --parallel "${JOBS:-4}" --target tesselon-launcher tesselon-updater >"$T/build.log" ||
    { tail -30 "$T/build.log" >&2; exit 1; }
  cmake --install "$build" --prefix "$T/bundle-signed" --component bootstrap >/dev/null
  signed_boot=$T/bundle-signed/bin/tesselon-launcher
  configure  # the next run of this script starts from the unsigned build
fi
"${CXX:-c++}" -O2 -shared -fPIC -fvisibility=hidden -o "$T/liblauncher.so" "$here/bench_core.cpp"

# The sandbox: the installed versions, and the preference files the launcher core writes.
data=$T/home/.local/share/tesselon
mkdir -p "$data/launcher" "$data/runtime/jre-x64"
cp "$T/liblauncher.so" "$data/launcher/liblauncher.so"
printf bench-boot >"$data/launcher/bootstrap.version"
printf bench-core >"$data/launcher/.version"
printf bench-jre >"$data/runtime/jre-x64/.version"
printf '{"clientToken":"5d1f3c1e-8a4b-4c2d-9e6f-0a1b2c3d4e5f","settings":{"channel":"release"}}\n' \
  >"$data/launcher_profiles.json"
printf '{"channel":"release","deviceId":1234567,"locale":"en-US"}\n' >"$data/launcher_settings.json"

# Both sides run with this environment and on these cores.
clean=(taskset -c "$cpus" env -i HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share"
  XDG_CACHE_HOME="$T/home/.cache" PATH=/usr/bin:/bin)
boot=$T/bundle/bin/tesselon-launcher
curl_cmd="curl -q -s --cacert $T/ca.pem -o /dev/null $url"
ran() { stat -c %s "$data/core-ran" 2>/dev/null || echo 0; }
served() { grep -cxF "200 $manifest_path $1" "$T/access.log" || true; }

# The answers, before anything is timed.
"${clean[@]}" "$boot" >"$T/first.out" 2>&1 ||
  { echo "the bootstrap failed:" >&2; cat "$T/first.out" "$data/launcher_log.txt" >&2; exit 1; }
{ grep -q "Version of launcher-core-v2 is current" "$data/launcher_log.txt" &&
  grep -q "Running launcher!" "$data/launcher_log.txt" && ! grep -q "update is needed" "$data/launcher_log.txt" &&
  [ "$(ran)" = 1 ]; } || { echo "not a start with nothing to update:" >&2; cat "$data/launcher_log.txt" >&2; exit 1; }
boot_agent=$(grep "^200 $manifest_path" "$T/access.log" | tail -1 | cut -d' ' -f3-)
signatures() { grep -c "^200 $manifest_path.sig " "$T/access.log" || true; }
if [ -n "$signed_boot" ]; then
  "${clean[@]}" "$signed_boot" >"$T/signed.out" 2>&1 ||
    { echo "the signed bootstrap failed:" >&2; cat "$T/signed.out" "$data/launcher_log.txt" >&2; exit 1; }
  { grep -q "Signed release accepted: sequence" "$data/launcher_log.txt" &&
    grep -q "Running launcher!" "$data/launcher_log.txt" && ! grep -q "update is needed" "$data/launcher_log.txt" &&
    [ "$(ran)" = 2 ] && [ "$(signatures)" = 1 ]; } ||
    { echo "the signed bootstrap did not accept the signed manifest and reach the core:" >&2
      cat "$data/launcher_log.txt" >&2; exit 1; }
fi
"${clean[@]}" curl -q -s --cacert "$T/ca.pem" -o "$T/curl.body" "$url"
cmp -s "$T/curl.body" "$manifest" || { echo "curl's body is not the manifest" >&2; exit 1; }
curl_agent=$(grep "^200 $manifest_path" "$T/access.log" | tail -1 | cut -d' ' -f3-)
[ "$boot_agent" != "$curl_agent" ] || { echo "both sides send the user agent $curl_agent" >&2; exit 1; }

echo "product manifest: $url ($(wc -c <"$manifest") bytes, nginx offers $([ "${BENCH_HTTP2:-1}" = 1 ] && echo "HTTP/2 and ")HTTP/1.1); $(nproc) CPUs, both sides on $cpus"
echo "bootstrap: $(readelf -d "$boot" | grep -c NEEDED) libraries needed directly, $(readelf -d "$boot" | grep -o 'Flags: .*' | head -1)"
echo "error-report settings: $([ "${BENCH_REPORTS:-1}" = 1 ] && echo "set (127.0.0.1:$report_port)" || echo none)"
if command -v strace >/dev/null; then
  # What one start does: the threads it starts and the connections it makes.
  for side in "" signed; do
    side_boot=$boot
    [ -n "$side" ] && { [ -n "$signed_boot" ] || continue; side_boot=$signed_boot; }
    "${clean[@]}" strace -f -qq -e trace=clone,clone3,connect -o "$T/strace.txt" "$side_boot" >/dev/null 2>&1 || true
    threads=$(grep -cE "clone3?\(" "$T/strace.txt" || true)
    inet=$(grep -E "connect\(.*AF_INET" "$T/strace.txt" | grep -oE 'sin_port=htons\([0-9]+\)' | sort | uniq -c |
      sed 's/sin_port=htons(\([0-9]*\))/port \1/' | tr -s ' ' | paste -sd, -)
    echo "a${side:+ $side} start: $threads thread(s) started; TCP connections:${inet:- none} (manifest on port $port)"
    if [ -n "${report_port:-}" ] && grep -q "sin_port=htons($report_port)" "$T/strace.txt"; then
      echo "the${side:+ $side} start connected to the error-report service: it reported something" >&2
      exit 1
    fi
  done
fi

# The timed runs, interleaved. With the fetch tool, the same GET made by it on the calling
# thread and through the network queue (with the connectivity test, and with it answering at
# once) runs beside them: the same libraries and transfer set-up as the bootstrap, without the
# rest of a start, so the table shows where the bootstrap's time goes.
sides=(curl "$curl_cmd" bootstrap "$boot")
[ -n "$signed_boot" ] && sides+=("bootstrap, signed" "$signed_boot")
if [ -n "$fetch_tool" ]; then
  for mode in direct queue queue-online; do
    "${clean[@]}" "$fetch_tool" "$mode" "$url" "$T/ca.pem" "$manifest" ||
      { echo "velmora-start-fetch $mode failed" >&2; exit 1; }
    sides+=("fetch-$mode" "$fetch_tool $mode $url $T/ca.pem $manifest")
  done
fi
boot_before=$(served "$boot_agent") curl_before=$(served "$curl_agent") ran_before=$(ran) sig_before=$(signatures)
if [ -x /work/shared/tools/bench-interleaved ]; then
  "${clean[@]}" /work/shared/tools/bench-interleaved -r "$rounds" -n "$runs" "${sides[@]}" | tee "$T/times.txt"
  expected=$((rounds * runs + 1))  # the warm-up round runs each once
else
  hyperfine_sides=()
  for ((i = 0; i < ${#sides[@]}; i += 2)); do hyperfine_sides+=(-n "${sides[i]}" "${sides[i + 1]}"); done
  "${clean[@]}" hyperfine -N --warmup 3 --runs $((rounds * runs)) "${hyperfine_sides[@]}" | tee "$T/times.txt"
  expected=$((rounds * runs + 3))
fi
bootstraps=1 signed_runs=0
[ -n "$signed_boot" ] && bootstraps=2 signed_runs=$expected
for side in "bootstrap $(($(served "$boot_agent") - boot_before)) $((bootstraps * expected))" \
  "curl $(($(served "$curl_agent") - curl_before)) $expected" "core $(($(ran) - ran_before)) $((bootstraps * expected))" \
  "signature $(($(signatures) - sig_before)) $signed_runs"; do
  set -- $side
  [ "$2" = "$3" ] || { echo "$1: $2 answered runs, expected $3" >&2; exit 1; }
done
echo "checked: each of the $expected runs per side fetched the manifest$([ -n "$signed_boot" ] && echo " (the signed side its signature document too)"); every bootstrap run reached the core"
if [ -n "$signed_boot" ]; then
  awk -F'med *' '/^bootstrap, signed / { split($2, a, "s"); signed = a[1] } /^bootstrap / { split($2, a, "s"); plain = a[1] }
    END { if (signed && plain) printf "signed - unsigned bootstrap: %+.2f ms (medians; goal: at most 1 ms)\n", (signed - plain) * 1000 }' \
    "$T/times.txt"
fi
ratio=$(awk '$1 == "bootstrap" { for (i = 1; i <= NF; i++) if ($i ~ /^x[0-9.]+$/) print substr($i, 2) }' "$T/times.txt")
[ -n "$ratio" ] && awk -v r="$ratio" 'BEGIN { printf "bootstrap / curl = %.2f (goal: at most 1.10)\n", 1 / r }'

# The dynamic loader's own figures for both sides (LD_DEBUG=statistics, median of 5 starts).
for side in curl bootstrap; do
  if [ "$side" = curl ]; then cmd=($curl_cmd); else cmd=("$boot"); fi
  for _ in 1 2 3 4 5; do
    "${clean[@]}" LD_DEBUG=statistics "${cmd[@]}" 2>&1 >/dev/null | awk -F': *' '
      $2 ~ /^[[:space:]]*total startup time in dynamic loader$/ { split($3, c, " "); cycles = c[1] }
      $2 ~ /^[[:space:]]*number of relocations$/ && !done { relocations = $3; done = 1 }
      END { print cycles, relocations }'
  done | sort -n | sed -n 3p | awk -v s="$side" '{ printf "dynamic loader, %-10s %9d cycles at start-up, %6d symbol relocations\n", s ":", $1, $2 }'
done

# perf stat, in alternating blocks (supporting figures; the ratio above is the measure).
if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
  block=$((runs > 5 ? runs : 5))
  perf_sides=(curl bootstrap)
  [ -n "$signed_boot" ] && perf_sides+=(signed)
  for side in "${perf_sides[@]}" "${perf_sides[@]}" "${perf_sides[@]}"; do
    case $side in curl) cmd=($curl_cmd) ;; bootstrap) cmd=("$boot") ;; signed) cmd=("$signed_boot") ;; esac
    "${clean[@]}" perf stat -x, -r "$block" -e task-clock,page-faults,context-switches,cpu-migrations \
      "${cmd[@]}" 2>&1 >/dev/null | sed "s/^/$side,/" >>"$T/perf.csv"
  done
  python3 - "$T/perf.csv" <<'PY'
import collections, statistics as st, sys
values = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.strip().split(",")
    if len(f) > 3 and f[1] and f[1][0].isdigit():
        values[(f[0], f[3].split(":")[0])].append(float(f[1]))
events = ["task-clock", "page-faults", "context-switches", "cpu-migrations"]
print(f"perf stat (median of 3 alternating blocks): {'':4}" + "".join(f"{e:>18}" for e in events))
for side in ["curl", "bootstrap", "signed"]:
    if not values[(side, "task-clock")]:
        continue
    cells = [st.median(values[(side, e)]) if values[(side, e)] else float("nan") for e in events]
    print(f"  {side:44}" + f"{cells[0]:15.2f} ms" + "".join(f"{c:18.1f}" for c in cells[1:]))
PY
fi
