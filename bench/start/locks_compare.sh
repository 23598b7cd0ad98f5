#!/usr/bin/env bash
# What the update lock and the log history cost on the happy path: this checkout's bootstrap
# beside the one of an earlier revision (default: the parent of the commit that brought the
# locks), both built Release for the same site, in interleaved rounds.
#
#   bench/start/locks_compare.sh [BASE_REV] [ROUNDS] [RUNS]    (default 10 rounds of 10 runs)
#
#  1. a start with nothing to update: process start to the core (which ends the process);
#  2. an install of the launcher core and a Java-runtime-like tree (make-runtime-tree, scale
#     0.1, about 25 MiB): the bootstrap hands over to the updater, which installs both,
#     relaunches, and the new instance runs the core; the whole chain is timed, together
#     with the removal of what the previous run installed (the same for both).
# Everything runs on 127.0.0.1: nginx serves the site over HTTPS with a throw-away CA. The
# bootstraps are built in BENCH_BUILD-base and BENCH_BUILD-this (default build/bench-locks);
# the earlier revision's sources come from `git archive`. KEEP=1 leaves the temporary
# folder (bundles, homes, start.sh and install.sh of both) for a closer look. Goal: both
# ratios within 2%.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
base_rev=${1:-$(git -C "$src" log --format=%H -1 --grep='^Update lock: one update at a time')^}
rounds=${2:-10} runs=${3:-10}
build=${BENCH_BUILD:-$src/build/bench-locks}
tree_tool=${MAKE_RUNTIME_TREE:-/work/shared/tools/make-runtime-tree}
. "$src/scripts/lib/site-server.sh"
site_require nginx openssl curl hyperfine python3 cmake git
[ -x "$tree_tool" ] || { echo "missing: $tree_tool (MAKE_RUNTIME_TREE)" >&2; exit 1; }

T=$(mktemp -d)
cleanup() {
  site_nginx_stop
  if [ "${KEEP:-0}" = 1 ]; then echo "kept: $T" >&2; else rm -rf "$T"; fi
}
trap cleanup EXIT

port=$(site_free_port)
hash=0000000000000000000000000000000000000000
manifest_path=v1/products/launcher/$hash/linux.json
base_url=https://127.0.0.1:$port/
site_tls "$T" rsa
mkdir -p "$T/www"
site_nginx_start "$T" "$port" "$T/www" "" "default_type application/octet-stream;" "" "$port"

# The two bootstraps for this site; the earlier revision's sources stay beside its build.
base_hash=$(git -C "$src" rev-parse "$base_rev")
base_src=$build-base.src
if [ "$(cat "$base_src/.revision" 2>/dev/null)" != "$base_hash" ]; then
  rm -rf "$base_src"
  mkdir -p "$base_src"
  git -C "$src" archive "$base_hash" | tar -x -C "$base_src"
  echo "$base_hash" >"$base_src/.revision"
fi
configure() {  # source build
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON \
    -DTESSELON_PRODUCT_MANIFEST_URL="$base_url$manifest_path" -DTESSELON_CA_BUNDLE="$T/ca.pem" >"$T/cmake.log" ||
    { cat "$T/cmake.log" >&2; exit 1; }
}
configure "$base_src" "$build-base"
configure "$src" "$build-this"
cmake --build "$build-base" --target tesselon-launcher tesselon-updater >"$T/build.log" ||
  { tail -30 "$T/build.log" >&2; exit 1; }
cmake --build "$build-this" --target tesselon-launcher tesselon-updater tesselon-publish bench_start_core \
  >"$T/build.log" || { tail -30 "$T/build.log" >&2; exit 1; }

# The site: the benchmark core and the runtime-like tree; the bootstrap release is named
# after the build number, so the installed bootstraps are current.
publish="$build-this/tools/publish/tesselon-publish"
mkdir -p "$T/core"
cp "$build-this/bench/start/core/liblauncher.so" "$T/core/liblauncher.so"
"$tree_tool" "$T/jre" --scale 0.1 >/dev/null
for release in "launcher-core-v2 bench-core $T/core" "jre-x64 bench-jre $T/jre"; do
  set -- $release
  "$publish" release "$3" --site "$T/www" --base-url "$base_url" --manifest-path "$manifest_path" \
    --component "$1" --version "$2" --channel release >/dev/null
done
mkdir -p "$T/boot"
printf 'bench\n' >"$T/boot/placeholder"
"$publish" release "$T/boot" --site "$T/www" --component launcher-bootstrap \
  --version "$(sed -n 's/^TESSELON_BUILD_NUMBER:STRING=//p' "$build-this/CMakeCache.txt")" --channel release >/dev/null
site_nginx_wait "$base_url$manifest_path" "$T/ca.pem" || exit 1

# Per variant: an installed bundle, a home with everything current, and one with nothing but
# the bootstrap's version (the install benchmark starts from there).
for v in base this; do
  cmake --install "$build-$v" --prefix "$T/$v/bundle" --component bootstrap >/dev/null
  for home in current empty; do
    data=$T/$v/$home/.local/share/tesselon
    mkdir -p "$data/launcher" "$data/runtime/jre-x64"
  done
  data=$T/$v/current/.local/share/tesselon
  cp "$T/core/liblauncher.so" "$data/launcher/liblauncher.so"
  printf bench-core >"$data/launcher/.version"
  printf bench-jre >"$data/runtime/jre-x64/.version"
  cat >"$T/$v/start.sh" <<SH
exec env -i HOME=\$1 XDG_DATA_HOME=\$1/.local/share XDG_CACHE_HOME=\$1/.cache PATH=/usr/bin:/bin $T/$v/bundle/bin/tesselon-launcher
SH
  # The chain of relaunched processes holds the pipe: cat ends when the last one has.
  cat >"$T/$v/install.sh" <<SH
d=$T/$v/empty/.local/share/tesselon
rm -rf "\$d/launcher" "\$d/runtime" && mkdir -p "\$d/launcher" "\$d/runtime/jre-x64"
bash $T/$v/start.sh $T/$v/empty 2>&1 | cat >/dev/null
SH
  bash "$T/$v/start.sh" "$T/$v/current" >/dev/null 2>&1 ||
    { echo "$v: the no-update start failed" >&2; cat "$T/$v/current/.local/share/tesselon/launcher_log.txt" >&2; exit 1; }
  grep -q "Running launcher!" "$T/$v/current/.local/share/tesselon/launcher_log.txt" &&
    ! grep -q "update is needed" "$T/$v/current/.local/share/tesselon/launcher_log.txt" ||
    { echo "$v: not a start with nothing to update" >&2; exit 1; }
  bash "$T/$v/install.sh"
  [ -x "$T/$v/bundle/bin/tesselon-launcher" ] && ! grep -q "Updating bootstrap" "$T/$v/empty/.local/share/tesselon/updater_log.txt" &&
    [ "$(cat "$T/$v/empty/.local/share/tesselon/runtime/jre-x64/.version")" = bench-jre ] &&
    diff -r -x .version "$T/jre" "$T/$v/empty/.local/share/tesselon/runtime/jre-x64" >/dev/null ||
    { echo "$v: the install did not install the runtime" >&2; exit 1; }
done

echo "base: $base_hash; $(nproc) CPUs; runtime tree $(du -sh "$T/jre" | cut -f1)"
[ "${MEASURE:-1}" = 1 ] || exit 0
echo "== 1. start with nothing to update"
/work/shared/tools/bench-interleaved -r "$rounds" -n "$runs" \
  base "bash $T/base/start.sh $T/base/current" this "bash $T/this/start.sh $T/this/current"
echo "== 2. install of the core and the runtime (chain of bootstrap, updater, relaunched bootstrap)"
/work/shared/tools/bench-interleaved -r "$rounds" -n "$(((runs + 2) / 3))" \
  base "bash $T/base/install.sh" this "bash $T/this/install.sh"
