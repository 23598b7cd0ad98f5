#!/usr/bin/env bash
# Whole-process comparisons of update execution, on the Java-runtime-like tree (about 600
# files, 250 MiB, /work/shared/tools/make-runtime-tree) served by nginx over HTTPS on
# 127.0.0.1 with a certificate made here. ferry_install runs one update as the updater runs a
# component update (hash cache beside the staging folder). Its anchors are the pipelines a
# user would write with curl, openssl and sha1sum, each in its best form: curl --parallel
# --parallel-max 6 straight into the tree (--create-dirs), the downloads verified (openssl dgst
# -sha1 on every pinned core and compared with the manifest's list, or sha1sum -c split over
# the cores), and the tree finished (links, folders, execute bits, removed files) by one small
# script made beforehand:
#
#   full install     into an empty folder: ferry_install (also from a site without LZMA
#                    copies, where it fetches exactly what curl does); curl + verify + build
#                    with openssl and with sha1sum; curl alone
#   1% update        between two releases that differ in 1% of the files (each run goes the
#                    other way): ferry_install; ferry_install --repair (every installed file
#                    read: the update before the hash cache); the pipeline, which hashes the
#                    installed tree (xargs -P openssl dgst -sha1, compared with the wanted
#                    list) to learn what changed, then fetches, verifies (-c) and places the
#                    changed files
#   no-change update the release that is installed: ferry_install; the pipeline's hashing of
#                    the installed tree alone
#   memory           peak resident set of a full install (/usr/bin/time -v), at the tree's
#                    scale 1 and at SCALE
#   signed           the full install as a signed release makes it (the channel's content
#                    digests given: SHA-256 of the release manifest and every download, on
#                    the same pass as SHA-1), beside the same install unsigned
#
# Goals (issue 25): the 1% update at most 0.5 times the pipeline with openssl; the no-change
# update under 60 ms; peak memory at most 64 MiB at any scale; the signed install within 3% of
# the unsigned one (issue 21). Every timed command, on both
# sides, is pinned to the same cores (CPUS); nginx, which serves both alike, is not. The
# answers are checked before anything is timed: each side's installed tree must equal the
# published one.
#
#   bench/update/compare.sh [ROUNDS] [RUNS]   (default 5 rounds of 3 runs)
#
# environment: CPUS (taskset -c list; default the last five cores this process may use),
# SCALE (default 4; 0 leaves the larger tree out), BENCH_BUILD (default build/bench-update,
# configured Release with -DVELMORA_BUILD_BENCH=ON), MAKE_TREE, INTERLEAVED.
# Needs nginx, openssl, curl, hyperfine, python3, taskset, /usr/bin/time.
set -euo pipefail
rounds=${1:-5} runs=${2:-3}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD:-$src/build/bench-update}
. "$src/scripts/lib/site-server.sh"
site_require nginx openssl curl hyperfine python3 cmake taskset sha1sum
MAKE_TREE=${MAKE_TREE:-/work/shared/tools/make-runtime-tree}
INTERLEAVED=${INTERLEAVED:-/work/shared/tools/bench-interleaved}
scale=${SCALE:-4}

. "$src/scripts/lib/pinned-cores.sh"

T=$(mktemp -d "${TMPDIR:-/tmp}/update-bench-XXXXXX")
cleanup() {
  site_nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" --target ferry_install tesselon-publish >/dev/null
install_bin="$build/bench/update/ferry_install"
publish_bin="$build/tools/publish/tesselon-publish"

port=$(site_free_port)
base=https://127.0.0.1:$port/

# The two trees: A, and B with 1% of its files rewritten.
"$MAKE_TREE" --seed 1 "$T/tree-a" >/dev/null
"$MAKE_TREE" --seed 1 --change 6 "$T/tree-b" >/dev/null
files=$(find "$T/tree-a" -type f | wc -l)
bytes=$(du -sb "$T/tree-a" | cut -f1)
echo "tree: $files files, $bytes bytes; pinned to cores $CPUS ($cores)"

publish() {  # publish FOLDER VERSION [SITE_SUBFOLDER [OPTION]] -> "url sha1"
  "$publish_bin" release "$1" --site "$T/www/${3:-}" --base-url "$base${3:+$3/}" --component jre-x64 --version "$2" \
    ${4:-} --json | python3 -c 'import json,sys; m=json.load(sys.stdin)["manifest"]; print(m["url"], m["sha1"])'
}
# Release a is promoted and signed: the channel's content digests then stand beside its
# product manifest (the unsigned runs do not read them).
"$publish_bin" keygen "$T/release.key" >/dev/null 2>&1
read -r url_a sha_a < <(publish "$T/tree-a" a "" "--channel release --key $T/release.key")
digests=$(find "$T/www/v1" -name '*.json.sha256' | head -1)
[ -f "$digests" ] || { echo "the signed release has no content digests" >&2; exit 1; }
read -r url_b sha_b < <(publish "$T/tree-b" b)
# The same tree on a site without LZMA copies: the engine then fetches what curl fetches.
read -r url_raw sha_raw < <(publish "$T/tree-a" a raw --no-lzma)

site_tls "$T" rsa
site_nginx_start "$T" "$port" "$T/www" "master_process off; worker_processes 1; events { worker_connections 256; }" \
  "sendfile on; default_type application/octet-stream; keepalive_requests 10000;" "" "$port"
site_nginx_wait "$url_a" "$T/ca.pem" || exit 1
curl -s --cacert "$T/ca.pem" "$url_a" >"$T/a.json"
curl -s --cacert "$T/ca.pem" "$url_b" >"$T/b.json"

# The pipeline's prepared files, for going from release OLD (or nothing) to NEW in TREE:
#   P.cfg       curl config: every file to fetch, its raw URL and its place in the tree
#   P.check.NN  "sha1  path" lines of those files for sha1sum -c, split over the cores
#   P.fetched   the fetched paths, largest first, NUL-separated; P.expected the openssl -r
#               lines they must give, sorted by path
#   P.fix.sh    what curl does not do: removed files and links go, empty folders, links and
#               execute bits are made
#   P.all       every file of NEW, largest first (the hashing of an installed tree), and
#               P.all-expected its openssl -r lines, sorted by path
plan() {  # plan NEW.json OLD.json|- TREE PREFIX
  python3 - "$@" "$cores" <<'PY'
import json, os, sys
new_file, old_file, tree, prefix, cores = sys.argv[1:6]
cores = int(cores)
new = json.load(open(new_file))["files"]
old = json.load(open(old_file))["files"] if old_file != "-" else {}
def raw(e):
    return e.get("downloads", {}).get("raw")
def kind(e):
    return e.get("type", "File").lower()
fetch = []
for name, e in sorted(new.items()):
    if kind(e) != "file":
        continue
    o = old.get(name)
    if o and kind(o) == "file" and raw(o)["sha1"] == raw(e)["sha1"] and bool(o.get("executable")) == bool(e.get("executable")):
        continue
    fetch.append((raw(e)["size"], name, raw(e)))
fetch.sort(key=lambda f: -f[0])
with open(prefix + ".cfg", "w") as cfg:
    for _, name, r in fetch:
        cfg.write(f'url = "{r["url"]}"\noutput = "{tree}/{name}"\n')
checks = [open(f"{prefix}.check.{k:02d}", "w") for k in range(cores)]
for i, (_, name, r) in enumerate(fetch):
    checks[i % cores].write(f'{r["sha1"]}  {tree}/{name}\n')
for c in checks:
    c.close()
with open(prefix + ".fetched", "w") as out:
    out.write("".join(f"{tree}/{name}\0" for _, name, _ in fetch))
with open(prefix + ".expected", "w") as out:
    out.write("".join(f'{r["sha1"]} *{tree}/{name}\n' for _, name, r in sorted(fetch, key=lambda f: f[1])))
allfiles = sorted(((raw(e)["size"], n) for n, e in new.items() if kind(e) == "file"), key=lambda f: -f[0])
with open(prefix + ".all", "w") as out:
    out.write("".join(f"{tree}/{n}\0" for _, n in allfiles))
with open(prefix + ".all-expected", "w") as out:
    out.write("".join(f'{raw(new[n])["sha1"]} *{tree}/{n}\n' for _, n in sorted(allfiles, key=lambda f: f[1])))
lines = ["set -e"]
gone = [n for n, e in old.items() if n not in new or kind(new[n]) != kind(e) or
        (kind(e) == "link" and new[n].get("target") != e.get("target"))]
if gone:
    lines.append("rm -rf " + " ".join(f"'{tree}/{n}'" for n in sorted(gone, reverse=True)))
dirs = [n for n, e in new.items() if kind(e) == "directory" and n not in old]
if dirs:
    lines.append("mkdir -p " + " ".join(f"'{tree}/{n}'" for n in sorted(dirs)))
for n, e in sorted(new.items()):
    if kind(e) == "link" and (n not in old or old[n].get("target") != e.get("target") or kind(old[n]) != "link"):
        lines.append(f"mkdir -p '{os.path.dirname(tree + '/' + n)}' && ln -s '{e['target']}' '{tree}/{n}'")
exe = [n for _, n, _ in fetch if new[n].get("executable")]
if exe:
    lines.append("chmod +x " + " ".join(f"'{tree}/{n}'" for n in exe))
plain = [n for _, n, _ in fetch if not new[n].get("executable") and n in old and old[n].get("executable")]
if plain:
    lines.append("chmod -x " + " ".join(f"'{tree}/{n}'" for n in plain))
open(prefix + ".fix.sh", "w").write("\n".join(lines) + "\n")
PY
}
plan "$T/a.json" - "$T/anchor-full" "$T/full"
plan "$T/b.json" "$T/a.json" "$T/anchor-updated" "$T/ab"
plan "$T/a.json" "$T/b.json" "$T/anchor-updated" "$T/ba"
echo "1% update: $(grep -c '^url' "$T/ab.cfg") changed files"

curl_cmd="curl -s --no-progress-meter --fail --cacert '$T/ca.pem' --parallel --parallel-max 6 --create-dirs"
verify_openssl() {  # verify_openssl PREFIX
  echo "xargs -0 -P$cores -n16 openssl dgst -sha1 -r <'$1.fetched' | LC_ALL=C sort -k2 | cmp -s - '$1.expected'"
}
verify_sha1sum() {
  echo "printf '%s\n' '$1'.check.* | xargs -P$cores -n1 sha1sum --quiet --strict -c"
}
hash_tree() {  # hash_tree PREFIX: what the installed tree holds, against the wanted list
  echo "xargs -0 -P$cores -n16 openssl dgst -sha1 -r <'$1.all' | LC_ALL=C sort -k2 | cmp -s - '$1.all-expected'"
}

cat >"$T/full-ferry.sh" <<SH
rm -rf "$T/f" && exec $pin "$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/f/target" "$T/f/staging" >/dev/null
SH
cat >"$T/full-ferry-signed.sh" <<SH
rm -rf "$T/f" && exec $pin "$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/f/target" "$T/f/staging" --digests "$digests" >/dev/null
SH
cat >"$T/full-ferry-raw.sh" <<SH
rm -rf "$T/f" && exec $pin "$install_bin" "$T/ca.pem" "$url_raw" "$sha_raw" "$T/f/target" "$T/f/staging" >/dev/null
SH
for verify in openssl sha1sum; do
  cat >"$T/full-curl-$verify.sh" <<SH
rm -rf "$T/anchor-full" && exec $pin sh -c "$curl_cmd -K '$T/full.cfg' && $(verify_$verify "$T/full") && sh '$T/full.fix.sh'"
SH
done
cat >"$T/full-curl.sh" <<SH
rm -rf "$T/anchor-full" && exec $pin $curl_cmd -K "$T/full.cfg"
SH

# The answers first: each side's tree equals the published one.
check_tree() {  # check_tree WANTED GOT WHAT
  if ! diff -r "$1" "$2" >/dev/null 2>&1; then
    echo "compare.sh: $3 did not give the published tree" >&2
    exit 1
  fi
  (cd "$1" && find . -type f -perm -u+x | sort) >"$T/x1"
  (cd "$2" && find . -type f -perm -u+x | sort) >"$T/x2"
  cmp -s "$T/x1" "$T/x2" || { echo "compare.sh: $3 has other execute bits" >&2; exit 1; }
}
for script in full-ferry full-ferry-raw; do
  bash "$T/$script.sh" 2>/dev/null
  check_tree "$T/tree-a" "$T/f/target" "$script"
done
for verify in openssl sha1sum; do
  bash "$T/full-curl-$verify.sh"
  check_tree "$T/tree-a" "$T/anchor-full" "curl + $verify"
done

# The updates: each run takes the installed tree to the other release.
"$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/updated" "$T/u/staging" >/dev/null 2>&1
cp -a "$T/updated" "$T/anchor-updated"
echo a >"$T/updated.state"
echo a >"$T/anchor.state"
for mode in "" "--repair"; do
  cat >"$T/update-ferry${mode}.sh" <<SH
if [ "\$(cat "$T/updated.state")" = a ]; then next=b url="$url_b" sha=$sha_b; else next=a url="$url_a" sha=$sha_a; fi
$pin "$install_bin" "$T/ca.pem" "\$url" "\$sha" "$T/updated" "$T/u/staging" $mode >/dev/null 2>&1 && echo \$next >"$T/updated.state"
SH
done
cat >"$T/update-pipeline.sh" <<SH
if [ "\$(cat "$T/anchor.state")" = a ]; then next=b plan="$T/ab"; else next=a plan="$T/ba"; fi
$pin sh -c "$(hash_tree "\$plan") ; $curl_cmd -K '\$plan.cfg' && $(verify_sha1sum "\$plan") && sh '\$plan.fix.sh'" &&
  echo \$next >"$T/anchor.state"
SH
cat >"$T/nochange-ferry.sh" <<SH
exec $pin "$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/steady" "$T/s/staging" >/dev/null 2>&1
SH
cat >"$T/nochange-pipeline.sh" <<SH
exec $pin sh -c "$(hash_tree "$T/steady-plan")"
SH
"$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/steady" "$T/s/staging" >/dev/null 2>&1
plan "$T/a.json" - "$T/steady" "$T/steady-plan"
sleep 1  # the hash cache trusts no file written within its margin before it looked
for k in 1 2; do
  bash "$T/update-ferry.sh"
  bash "$T/update-pipeline.sh"
  state=$(cat "$T/updated.state")
  check_tree "$T/tree-$state" "$T/updated" "ferry_install's update to $state"
  check_tree "$T/tree-$(cat "$T/anchor.state")" "$T/anchor-updated" "the pipeline's update"
done
bash "$T/nochange-ferry.sh"
check_tree "$T/tree-a" "$T/steady" "ferry_install without changes"
bash "$T/nochange-pipeline.sh" || { echo "compare.sh: the installed tree's hashes differ from the manifest's" >&2; exit 1; }

compare() {
  if [ -x "$INTERLEAVED" ]; then
    "$INTERLEAVED" -r "$rounds" -n "$runs" "$@"
  else
    local args=()
    while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
    hyperfine -N --warmup 1 --runs $((rounds * runs)) "${args[@]}"
  fi
}

echo "== full install (above 1: faster than ferry_install)"
compare "ferry_install" "bash $T/full-ferry.sh" "ferry_install, raw site" "bash $T/full-ferry-raw.sh" \
  "curl + openssl + build" "bash $T/full-curl-openssl.sh" "curl + sha1sum -c + build" "bash $T/full-curl-sha1sum.sh" \
  "curl alone" "bash $T/full-curl.sh"

echo "== signed full install (SHA-256 of every content as well; the goal: within 3% of unsigned)"
bash "$T/full-ferry-signed.sh" && diff -r "$T/tree-a" "$T/f/target" >/dev/null ||
  { echo "the signed install does not give the published tree" >&2; exit 1; }
# ... and it does check: with other SHA-256s for the contents in the digests, it fails.
python3 - "$digests" "$T/other.sha256" "$sha_a" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
open(sys.argv[2], "w").write(json.dumps({k: v if k == sys.argv[3] else "e" * 64 for k, v in d.items()}))
PY
if "$install_bin" "$T/ca.pem" "$url_a" "$sha_a" "$T/other/target" "$T/other/staging" --digests "$T/other.sha256" >/dev/null 2>&1; then
  echo "the signed install accepted a content whose SHA-256 is not the signed one" >&2
  exit 1
fi
rm -rf "$T/other"
compare "ferry_install" "bash $T/full-ferry.sh" "ferry_install, signed" "bash $T/full-ferry-signed.sh"

echo "== 1% update (above 1: faster than the pipeline; the goal: ferry_install at least 2)"
compare "openssl + curl + -c" "bash $T/update-pipeline.sh" "ferry_install" "bash $T/update-ferry.sh" \
  "ferry_install --repair" "bash $T/update-ferry--repair.sh"

echo "== no-change update (the goal: ferry_install under 60 ms)"
compare "openssl of the tree" "bash $T/nochange-pipeline.sh" "ferry_install" "bash $T/nochange-ferry.sh"

echo "== peak memory of a full install"
peak() {  # peak URL SHA1 WANTED
  rm -rf "$T/f"
  /usr/bin/time -v $pin "$install_bin" "$T/ca.pem" "$1" "$2" "$T/f/target" "$T/f/staging" 2>"$T/time.txt" >/dev/null
  check_tree "$3" "$T/f/target" "the measured install"
  grep -E 'Maximum resident set size|Elapsed' "$T/time.txt"
}
echo "scale 1 ($bytes bytes):"
peak "$url_a" "$sha_a" "$T/tree-a"
if [ "$scale" != 0 ]; then
  "$MAKE_TREE" --seed 2 --scale "$scale" "$T/tree-s" >/dev/null
  read -r url_s sha_s < <(publish "$T/tree-s" s)
  echo "scale $scale ($(du -sb "$T/tree-s" | cut -f1) bytes):"
  peak "$url_s" "$sha_s" "$T/tree-s"
  rm -rf "$T/tree-s"
fi
