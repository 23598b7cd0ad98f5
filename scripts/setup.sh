#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: packages already present are skipped, and apt-get update runs only
# when something is missing. Works as root, and through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libcurl4-openssl-dev zlib1g-dev libjsoncpp-dev lzma-dev
  libhowardhinnant-date-dev libutfcpp-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl
  clang libclang-rt-14-dev nginx-light python3-jsonschema desktop-file-utils
  appstream librsvg2-bin mandoc lintian dpkg-dev rclone
)
# Only needed to look at the graphical progress dialog by hand (Xvfb and a screenshot).
if [ "${WITH_DESKTOP_TOOLS:-0}" = 1 ]; then
  packages+=(xvfb zenity x11-apps imagemagick)
fi
# Only needed for the whole-process comparisons in bench/ (vde2, nftables and iproute2 for
# the emulated link of bench/net/emulated-link.sh).
if [ "${WITH_BENCH_TOOLS:-0}" = 1 ]; then
  packages+=(hyperfine 7zip xz-utils coreutils openssl liblzma-dev curl vde2 nftables iproute2)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
