#!/usr/bin/env bash
# From process start to the launcher core, for a start with nothing to update, beside one
# curl process fetching the same product manifest.
#
#   bench/start/compare.sh [ROUNDS] [RUNS]      (default 10 rounds of 10 runs)
#
# Everything runs on 127.0.0.1: nginx serves the product manifest over HTTPS with a
# certificate made here, from a generated configuration in a temporary folder on a free
# port. The bootstrap is built for that URL and CA (its own build folder, BENCH_BUILD,
# default build/bench-start; a second run only rebuilds the build settings), installed into
# a sandbox whose versions match the manifest, and started with a core that ends the
# process when RunLauncher is called. Both commands are timed whole, in interleaved rounds
# (/work/shared/tools/bench-interleaved or, without it, hyperfine).
# Goal: the bootstrap's median at most curl's median + 20 ms.
set -euo pipefail
rounds=${1:-10} runs=${2:-10}
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD:-$src/build/bench-start}
. "$src/bench/lib/nginx.sh"
bench_require nginx openssl curl hyperfine python3 cmake

T=$(mktemp -d)
cleanup() {
  bench_nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT

port=$(bench_free_port)
hash=0000000000000000000000000000000000000000
manifest_path=/v1/products/launcher/$hash/linux.json
url=https://127.0.0.1:$port$manifest_path

# A throw-away CA and a server certificate for 127.0.0.1.
bench_tls "$T" rsa

# The manifest names exactly the versions installed below: nothing is to be updated.
mkdir -p "$T/www$(dirname "$manifest_path")"
release() {
  printf '"%s":[{"availability":{"group":0,"progress":100},"manifest":{"sha1":"%s","size":10,"url":"https://127.0.0.1:%s/%s.json"},"version":{"name":"%s","released":"2024-01-01T00:00:00Z"}}]' \
    "$1" "$(printf 'b%.0s' {1..40})" "$port" "$2" "$2"
}
printf '{%s,%s,%s}\n' "$(release launcher-bootstrap bench-boot)" "$(release launcher-core-v2 bench-core)" \
  "$(release jre-x64 bench-jre)" >"$T/www$manifest_path"

bench_nginx_start "$T" "$port" "$T/www" "" "default_type application/json;"
bench_nginx_wait "$url" "$T/ca.pem" || exit 1

# The bootstrap for this URL and CA, and the benchmark core.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF \
  -DVELMORA_BUILD_BENCH=ON -DTESSELON_PRODUCT_MANIFEST_URL="$url" -DTESSELON_CA_BUNDLE="$T/ca.pem" >"$T/cmake.log" ||
  { cat "$T/cmake.log" >&2; exit 1; }
cmake --build "$build" --target tesselon-launcher tesselon-updater bench_start_core >"$T/build.log" ||
  { tail -30 "$T/build.log" >&2; exit 1; }
cmake --install "$build" --prefix "$T/bundle" --component bootstrap >/dev/null
data=$T/home/.local/share/tesselon
mkdir -p "$data/launcher" "$data/runtime/jre-x64"
cp "$build/bench/start/core/liblauncher.so" "$data/launcher/liblauncher.so"
printf bench-boot >"$data/launcher/bootstrap.version"
printf bench-core >"$data/launcher/.version"
printf bench-jre >"$data/runtime/jre-x64/.version"

start=(env -i HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" XDG_CACHE_HOME="$T/home/.cache" PATH=/usr/bin:/bin
  "$T/bundle/bin/tesselon-launcher")
"${start[@]}" >"$T/first.out" 2>&1 || { echo "the bootstrap failed:" >&2; cat "$T/first.out" "$data/launcher_log.txt" >&2; exit 1; }
grep -q "Version of launcher-core-v2 is current" "$data/launcher_log.txt" && grep -q "Running launcher!" "$data/launcher_log.txt" &&
  ! grep -q "update is needed" "$data/launcher_log.txt" ||
  { echo "not a start with nothing to update:" >&2; cat "$data/launcher_log.txt" >&2; exit 1; }

echo "product manifest: $url ($(wc -c <"$T/www$manifest_path") bytes), $(nproc) CPUs"
curl_cmd="curl -s --cacert $T/ca.pem -o /dev/null $url"
boot_cmd="${start[*]}"
if [ -x /work/shared/tools/bench-interleaved ]; then
  /work/shared/tools/bench-interleaved -r "$rounds" -n "$runs" curl "$curl_cmd" bootstrap "$boot_cmd"
else
  hyperfine -N --warmup 3 --runs $((rounds * runs)) -n curl "$curl_cmd" -n bootstrap "$boot_cmd"
fi
