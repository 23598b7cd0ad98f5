#!/usr/bin/env bash
# The demo's two speed questions, measured on the demo's own site (scripts/run.sh):
#   1. a start with nothing to update (process start to the core's return and exit) beside
#      one curl of the product manifest; goal: at most curl + 20 ms;
#   2. the first install of the demo (the bootstrap updates itself, relaunches, installs
#      the core and the runtime, relaunches, runs the core) beside curl --parallel fetching
#      the same files.
#
#   bench/e2e/compare.sh [ROUNDS] [RUNS]     (default 5 rounds; 10 runs of 1., 3 of 2.)
#
# It runs the demo (BUILD_DIR / DEMO_BUILD_DIR as there; build it Release for figures
# worth quoting: the demo folder is configured as scripts/run.sh does) and measures from
# its hook while nginx serves the site. Commands run in interleaved rounds through
# hyperfine, in an order rotated each round; a round's ratio is curl's median divided by
# the bootstrap's (above 1: the bootstrap is faster). Everything stays on 127.0.0.1.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rounds=${1:-5} runs=${2:-10}

if [ -z "${DEMO_SANDBOX:-}" ]; then
  command -v hyperfine >/dev/null || { echo "hyperfine missing (WITH_BENCH_TOOLS=1 scripts/setup.sh)" >&2; exit 1; }
  command -v curl >/dev/null || { echo "curl missing" >&2; exit 1; }
  sandbox=$(mktemp -d "${TMPDIR:-/tmp}/tesselon-bench.XXXXXX")
  if ! SANDBOX=$sandbox BENCH_ROUNDS=$rounds BENCH_RUNS=$runs DEMO_HOOK="bash $here/compare.sh" \
    bash "$here/../../scripts/run.sh" >"$sandbox.log" 2>&1; then
    tail -40 "$sandbox.log" >&2
    echo "bench: the demo failed; its output is in $sandbox.log" >&2
    exit 1
  fi
  cat "$sandbox/bench/results.txt"
  echo "(the demo's own output: $sandbox.log; the sandbox: $sandbox)"
  exit 0
fi

# --- From here on: the demo's hook; nginx serves the site. -----------------------------
rounds=${BENCH_ROUNDS:-5} runs=${BENCH_RUNS:-10}
T=$DEMO_SANDBOX/bench
mkdir -p "$T"
access=$DEMO_SANDBOX/nginx/access.log

cat >"$T/start.sh" <<EOF
exec env -i HOME=$DEMO_HOME XDG_DATA_HOME=$DEMO_HOME/.local/share XDG_CACHE_HOME=$DEMO_HOME/.cache \\
  XDG_CONFIG_HOME=$DEMO_HOME/.config PATH=/usr/bin:/bin LANG=C.UTF-8 $DEMO_BUNDLE/bin/tesselon-launcher
EOF
# The chain of relaunched processes holds the pipe: cat ends when the last one has.
cat >"$T/chain.sh" <<EOF
bash $T/start.sh 2>&1 | cat >/dev/null
EOF
# Back to the state before the first start: bootstrap build 1, nothing else installed.
cat >"$T/reset.sh" <<EOF
rm -rf $DEMO_APPDATA $DEMO_BUNDLE $DEMO_HOME/.cache
cp -a $DEMO_OLD_BUNDLE $DEMO_BUNDLE
mkdir -p $DEMO_APPDATA/runtime/jre-x64
EOF

# One untimed first install, to learn which files it fetches now.
bash "$T/reset.sh"
mark=$(wc -l <"$access")
bash "$T/chain.sh"
tail -n +"$((mark + 1))" "$access" | awk '{ print $1 }' | sort -u >"$T/uris"
grep -q "Launcher ended with 0" "$DEMO_APPDATA/launcher_log.txt" || { echo "bench: the first install failed" >&2; exit 1; }
files=$(wc -l <"$T/uris")
bytes=$(tail -n +"$((mark + 1))" "$access" | sort -u -k1,1 | awk '{ n += $3 } END { print n }')
{
  printf 'exec curl --parallel --parallel-max 50 --fail --silent --no-progress-meter --cacert %s' "$DEMO_CA"
  while read -r uri; do printf ' -o /dev/null %s' "${DEMO_BASE_URL%/}$uri"; done <"$T/uris"
  echo
} >"$T/curl-all.sh"
bash "$T/curl-all.sh" 2>"$T/curl.err" || { cat "$T/curl.err" >&2; echo "bench: curl could not fetch the files" >&2; exit 1; }

# interleaved NAME PREPARE CMD_A NAME_A CMD_B NAME_B RUNS: prints medians and the ratio.
interleaved() {
  local title=$1 prepare=$2 runs=$6 r
  for ((r = 0; r <= rounds; r++)); do
    local order=("$3" "$4" "$5")
    if ((r % 2)); then order=("$5" "$4" "$3"); fi
    local this=$runs
    ((r == 0)) && this=1
    hyperfine -N --runs "$this" ${prepare:+--prepare "$prepare"} --export-json "$T/$title.$r.json" \
      -n "${order[0]}" "bash $T/${order[0]}.sh" -n "${order[2]}" "bash $T/${order[2]}.sh" >/dev/null 2>&1 ||
      { echo "bench: hyperfine failed for $title" >&2; exit 1; }
  done
  python3 - "$T" "$title" "$3" "$5" "$rounds" <<'PY'
import json, statistics as st, sys
d, title, a, b, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
rs = [{x["command"]: x["times"] for x in json.load(open(f"{d}/{title}.{r}.json"))["results"]} for r in range(1, rounds + 1)]
ta = [t for r in rs for t in r[a]]; tb = [t for r in rs for t in r[b]]
ratio = [st.median(r[b]) / st.median(r[a]) for r in rs]
print(f"  {a:10} median {st.median(ta) * 1000:8.1f} ms  (min {min(ta) * 1000:.1f}, max {max(ta) * 1000:.1f})")
print(f"  {b:10} median {st.median(tb) * 1000:8.1f} ms  (min {min(tb) * 1000:.1f}, max {max(tb) * 1000:.1f})")
print(f"  difference of medians {(st.median(ta) - st.median(tb)) * 1000:+.1f} ms; {b}/{a} per round x{st.median(ratio):.2f} ({min(ratio):.2f}-{max(ratio):.2f})")
PY
}

cat >"$T/bootstrap.sh" <<EOF
bash $T/start.sh >/dev/null 2>&1
EOF
printf 'exec curl --fail -s --cacert %s -o /dev/null %s\n' "$DEMO_CA" "$DEMO_PRODUCT_URL" >"$T/curl.sh"
exec >"$T/results.txt"
echo "bench: $(nproc) CPUs, $rounds interleaved rounds"
echo "1. start with nothing to update (the whole process, core included) vs one curl of the product manifest"
bash "$T/bootstrap.sh"
interleaved start "" bootstrap - curl "$runs"

cp "$T/chain.sh" "$T/install.sh"
cp "$T/curl-all.sh" "$T/curl-parallel.sh"
echo "2. first install ($files files, $((bytes / 1024)) KiB: manifests, the bootstrap, the core, the runtime) vs curl --parallel of the same files"
interleaved install "bash $T/reset.sh" install - curl-parallel "$(((runs + 2) / 3))"
