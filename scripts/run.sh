#!/usr/bin/env bash
# The main job: builds the bootstrap, installs it into a sandbox (its own HOME and XDG
# folders, nothing of the real user's touched), starts it, and shows its log.
#
#   bash scripts/run.sh [bootstrap arguments...]
#
# BUILD_DIR picks the build folder (default build/main); SANDBOX keeps the sandbox in a
# folder of your choice (default: a new temporary folder, left in place for a look).
# Until the launcher core is installed by an update, the bootstrap ends with status 1
# ("Couldn't load launcher core ..."); that is the expected outcome of this run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/main}
jobs=${JOBS:-$(nproc)}

"$root/scripts/setup.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" --parallel "$jobs" --target tesselon-launcher tesselon-updater

sandbox=${SANDBOX:-$(mktemp -d "${TMPDIR:-/tmp}/tesselon-sandbox.XXXXXX")}
mkdir -p "$sandbox/home"
bundle="$sandbox/home/.local/opt/tesselon-launcher"
cmake --install "$build" --prefix "$bundle" --component bootstrap >/dev/null
echo "run: installed into $bundle" >&2

status=0
env -i \
  HOME="$sandbox/home" \
  XDG_DATA_HOME="$sandbox/home/.local/share" \
  XDG_CACHE_HOME="$sandbox/home/.cache" \
  XDG_CONFIG_HOME="$sandbox/home/.config" \
  PATH=/usr/bin:/bin \
  LANG="${LANG:-C.UTF-8}" \
  "$bundle/bin/tesselon-launcher" "$@" || status=$?

log="$sandbox/home/.local/share/tesselon/launcher_log.txt"
echo "run: tesselon-launcher exited with status $status; its log ($log):" >&2
if [ -f "$log" ]; then
  cat "$log"
else
  echo "run: no log file was written" >&2
  exit 1
fi
# 0: the core ran or an update succeeded; 1: the updater failed or the core is not installed.
case $status in 0|1) exit 0 ;; *) exit "$status" ;; esac
