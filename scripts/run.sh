#!/usr/bin/env bash
# The main job: the whole product on one machine, the way a player and an operator meet it.
#
#   bash scripts/run.sh
#
#  1. builds what it needs (tesselon-publish and the demo core in BUILD_DIR, default
#     build/main), makes the operator's release key (tesselon-publish keygen, in the
#     sandbox), chooses a free port on 127.0.0.1, and builds a "demo" configuration of the
#     bootstrap whose product manifest URL and CA bundle point at the local site below, on
#     that port, and that trusts that key (build folder DEMO_BUILD_DIR, default
#     <BUILD_DIR>-demo; it is configured twice per run, as the installed build 1 and the
#     published build 2, and only the build-settings source is compiled again each time);
#  2. makes a sandbox (its own HOME and XDG folders) with a throw-away CA and a
#     certificate for 127.0.0.1;
#  3. serves a site folder with nginx over TLS on 127.0.0.1 (stopped at the end, also when
#     a step fails), on the port the bootstraps were built for; when another program has
#     taken that port meanwhile, it chooses another free port, builds both bootstraps
#     again for it and serves there (a few times at most);
#  4. publishes with tesselon-publish, into the site and signed with the release key: the
#     demo launcher core as "launcher-core-v2", a small generated Java-runtime-like tree as
#     "jre-x64", and the bootstrap's bundle (build 2) as "launcher-bootstrap";
#  5. installs bootstrap build 1 and starts it: it updates itself, relaunches, installs the
#     core and the runtime, relaunches and runs the core; the whole chain of processes is
#     waited for (bounded) and summed up;
#  6. starts it again: nothing is downloaded, the core runs at once;
#  7. publishes a runtime release with one changed file and starts again: one content is
#     downloaded;
#  8. someone who can write the site but has not the operator's key replaces one content of
#     the runtime and publishes it, every SHA-1 matching, signed with a key of their own:
#     the bootstrap refuses the release, updates nothing and runs the installed core.
# A failing step is named and the script exits non-zero. Nothing leaves 127.0.0.1.
#
# SANDBOX: the sandbox folder (default a new temporary folder, left in place for a look; it
# must not exist yet or be empty). CHAIN_TIMEOUT: seconds a start's chain may take (60).
# SHOW_DIALOG=1 lets the bootstrap see the desktop session (DISPLAY, WAYLAND_DISPLAY,
# XAUTHORITY), so the updater shows its progress dialog; RATE_LIMIT=200k slows nginx down
# (its limit_rate) so that the dialog can be watched. DEMO_HOOK names a command that runs
# after the last step while nginx still serves the site (bench/e2e/compare.sh measures
# there), with DEMO_SANDBOX, DEMO_BUNDLE (installed), DEMO_OLD_BUNDLE, DEMO_APPDATA,
# DEMO_HOME, DEMO_CA, DEMO_BASE_URL, DEMO_PRODUCT_URL and DEMO_FIRST_REQUESTS (the requests
# of the first start, "<uri> <status> <bytes>" per line) in its environment.
#
# The same flow is the end-to-end test (ctest -R e2e_demo), which passes bootstraps built
# for it instead of building: E2E_OLD_BUNDLE and E2E_NEW_BUNDLE (bundle folders with
# bin/tesselon-launcher and libexec/tesselon-updater, builds E2E_OLD_VERSION and
# E2E_NEW_VERSION), E2E_PUBLISH (tesselon-publish), E2E_CORE (liblauncher.so),
# E2E_RELEASE_KEY and E2E_RELEASE_PUBLIC_KEY (the secret-key file to sign with and the public
# key the bootstraps trust), SANDBOX (the sandbox the bootstraps were built for: the CA is
# $SANDBOX/tls/ca.pem), E2E_PORT_FILE (the file that holds the port the bootstraps are built
# for), E2E_CMAKE and E2E_BUILD_DIR (when that port is taken, the demo writes another one
# into that file and builds the target e2e_demo_bundles of that build folder again).
# E2E_EXTRA_STEPS=1 adds two steps: a runtime release whose changed content is missing from
# the site (the update fails, the player is told, nothing installed changes and the
# installed core runs), and a bootstrap published under a version name that is not its
# build number (the chain stops updating after a bounded number of relaunches and runs the
# core).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib/site-server.sh"

step_name="start"
step_started=""
step() {  # name: ends the step before (with its time) and begins this one
  local now
  now=$(date +%s%N)
  [ -z "$step_started" ] || echo "run:    ($step_name: $(((now - step_started) / 1000000)) ms)" >&2
  step_started=$now
  step_name=$1
  echo "run: == $1" >&2
}
fail() {
  echo "run: $*" >&2
  exit 1
}

bundle=""
stop_chain() {
  # Whatever still runs from the sandbox's bundle (only processes this script started).
  [ -n "$bundle" ] || return 0
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in "$bundle"/*) kill -9 "${proc#/proc/}" 2>/dev/null || true ;; esac
  done
}
hook_pid=""
on_exit() {
  local status=$?
  [ -z "$hook_pid" ] || kill "$hook_pid" 2>/dev/null || true
  stop_chain
  site_nginx_stop
  if [ "$status" -ge 128 ]; then
    echo "run: INTERRUPTED in step \"$step_name\"${sandbox:+; the sandbox is $sandbox}" >&2
  elif [ "$status" -ne 0 ]; then
    echo "run: FAILED in step \"$step_name\" (status $status)${sandbox:+; the sandbox is $sandbox}" >&2
  fi
  exit "$status"
}
trap on_exit EXIT
# A signal ends the script through on_exit too, so nginx and the chain are stopped.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

manifest_path=v1/products/launcher/0000000000000000000000000000000000000000/linux.json

# build_bootstraps PORT: both bootstraps (old_bundle, build old_version, and new_bundle,
# build new_version), built for the site on 127.0.0.1:PORT.
build_bootstraps() {
  if [ -n "${E2E_OLD_BUNDLE:-}" ]; then
    # The test's build folder makes them; only a port other than the one they were built
    # for needs a build, of the build-settings sources and the links.
    [ "$(cat "$E2E_PORT_FILE")" = "$1" ] && return 0
    printf '%s\n' "$1" >"$E2E_PORT_FILE"
    "$E2E_CMAKE" --build "$E2E_BUILD_DIR" --target e2e_demo_bundles
    return
  fi
  # The demo configuration: this run's URL, CA and release key; build 1 is installed, build
  # 2 published.
  local version
  for version in $old_version $new_version; do
    cmake -S "$root" -B "$demo" -G Ninja -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_TOOLS=OFF \
      -DTESSELON_BUILD_NUMBER="$version" \
      -DTESSELON_PRODUCT_MANIFEST_URL="https://127.0.0.1:$1/$manifest_path" \
      -DTESSELON_CA_BUNDLE="$sandbox/tls/ca.pem" \
      -DTESSELON_RELEASE_KEYS="$release_public_key" \
      -DTESSELON_ERROR_REPORT_HOST= >/dev/null
    cmake --build "$demo" --parallel "$jobs" --target tesselon-launcher tesselon-updater
    rm -rf "$sandbox/builds/$version"
    cmake --install "$demo" --prefix "$sandbox/builds/$version" --component bootstrap >/dev/null
  done
}

# ---------------------------------------------------------------------------------------
step "build"
if [ -n "${E2E_OLD_BUNDLE:-}" ]; then
  old_version=${E2E_OLD_VERSION:?} new_version=${E2E_NEW_VERSION:?}
  old_bundle=$E2E_OLD_BUNDLE new_bundle=$E2E_NEW_BUNDLE
  publish=${E2E_PUBLISH:?} core=${E2E_CORE:?} sandbox=${SANDBOX:?}
  : "${E2E_CMAKE:?}" "${E2E_BUILD_DIR:?}"
  port=$(cat "${E2E_PORT_FILE:?}") || fail "cannot read the port of the test's bootstraps"
  release_key=${E2E_RELEASE_KEY:?} release_public_key=${E2E_RELEASE_PUBLIC_KEY:?}
  mkdir -p "$sandbox"
  [ -z "$(ls -A "$sandbox")" ] || fail "the sandbox $sandbox is not empty"
else
  build=${BUILD_DIR:-$root/build/main}
  demo=${DEMO_BUILD_DIR:-$build-demo}
  jobs=${JOBS:-$(nproc)}
  "$root/scripts/setup.sh"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --parallel "$jobs" --target tesselon-publish demo_core
  publish=$build/tools/publish/tesselon-publish
  core=$build/examples/demo-core/liblauncher.so
  sandbox=${SANDBOX:-$(mktemp -d "${TMPDIR:-/tmp}/tesselon-demo.XXXXXX")}
  mkdir -p "$sandbox"
  [ -z "$(ls -A "$sandbox")" ] || fail "the sandbox $sandbox is not empty"
  old_version=1 new_version=2
  # The operator's release key, kept in the sandbox (off the site the server serves).
  mkdir -p "$sandbox/keys"
  release_key=$sandbox/keys/release.key
  release_public_key=$("$publish" keygen "$release_key" 2>/dev/null) || fail "tesselon-publish keygen failed"
  # The port is chosen before the bootstraps name it in their build settings.
  port=$(site_free_port)
  build_bootstraps "$port"
  old_bundle=$sandbox/builds/$old_version new_bundle=$sandbox/builds/$new_version
fi
for f in "$old_bundle/bin/tesselon-launcher" "$old_bundle/libexec/tesselon-updater" \
  "$new_bundle/bin/tesselon-launcher" "$new_bundle/libexec/tesselon-updater" "$publish" "$core"; do
  [ -x "$f" ] || [ -f "$f" ] || fail "missing $f"
done
for tool in "$NGINX" openssl python3 timeout strip; do
  command -v "$tool" >/dev/null || fail "missing $tool (scripts/setup.sh installs it)"
done

# ---------------------------------------------------------------------------------------
step "sandbox and CA"
S=$sandbox
home=$S/home
appdata=$home/.local/share/tesselon
bundle=$home/.local/opt/tesselon-launcher
mkdir -p "$home" "$S/tls" "$S/site" "$S/nginx" "$S/trees"
tls=$S/tls
site_tls "$tls" ec 127.0.0.1 "Tesselon demo CA"
rm -f "$tls/ca.key"  # nothing more is signed with it

# ---------------------------------------------------------------------------------------
step "nginx"
# The site is served before anything is published into it, so that the port is settled
# before a manifest names it. nginx's configuration, error log (nginx-error.log) and
# access log (access.log: "<uri> <status> <bytes>" per request) lie in $S/nginx.
serve() {  # 0: nginx serves on $port over TLS with the demo's CA; 2: the port is taken; 1: it failed
  SITE_NGINX_TLS=$tls site_nginx_start "$S/nginx" "$port" "$S/site" "" \
    "log_format demo '\$request_uri \$status \$body_bytes_sent'; default_type application/octet-stream; types { application/json json; }" \
    "access_log $S/nginx/access.log demo;${RATE_LIMIT:+ limit_rate $RATE_LIMIT;}" "$port" 2>"$S/nginx/start.log"
  # The empty site answers 403 or 404: what counts is a TLS handshake the demo's CA accepts.
  site_nginx_wait "https://127.0.0.1:$port/" "$tls/ca.pem" any
}
for attempt in 1 2 3 4; do
  status=0
  serve || status=$?
  [ "$status" -eq 0 ] && break
  if [ "$status" -eq 2 ] && [ "$attempt" -lt 4 ]; then
    taken=$port
    port=$(site_free_port)
    echo "run: 127.0.0.1:$taken is taken by another program; building the bootstraps for 127.0.0.1:$port instead" >&2
    build_bootstraps "$port"
    continue
  fi
  cat "$S/nginx/start.log" >&2 2>/dev/null || true
  fail "nginx did not serve the site on 127.0.0.1:$port"
done
base_url=https://127.0.0.1:$port/
product_url=$base_url$manifest_path

# ---------------------------------------------------------------------------------------
step "publish"
# The tools below see the sandbox's home too, never the user's.
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache XDG_CONFIG_HOME=$home/.config
# A small tree shaped like a Java runtime: a launcher script, libraries (incompressible),
# text (compressible, so offered as LZMA), a link, an empty folder and an empty file.
make_runtime_tree() {
  local dir=$1 i
  mkdir -p "$dir/bin" "$dir/lib/server" "$dir/conf/security" "$dir/legal/java.base"
  printf '#!/bin/sh\necho "demo runtime"\n' >"$dir/bin/java"
  chmod 755 "$dir/bin/java"
  for i in $(seq 1 24); do head -c $((i * 6000)) /dev/urandom >"$dir/lib/libpart$i.so"; done
  head -c 300000 /dev/urandom >"$dir/lib/server/libjvm.so"
  ln -s server/libjvm.so "$dir/lib/libjvm.so"
  seq 1 40000 >"$dir/lib/classlist"
  printf 'security.provider.1=DEMO\njdk.tls.disabledAlgorithms=SSLv3\n' >"$dir/conf/security/java.security"
  : >"$dir/release"
}
# The core and both bootstraps (the published build and the installed one) are used
# without their debug information, as a release would ship them.
mkdir -p "$S/trees/core"
cp "$core" "$S/trees/core/liblauncher.so"
make_runtime_tree "$S/trees/jre-1"
cp -a "$new_bundle" "$S/trees/bootstrap"
cp -a "$old_bundle" "$S/trees/installed"
executables=("$S/trees/bootstrap/bin/tesselon-launcher" "$S/trees/bootstrap/libexec/tesselon-updater"
  "$S/trees/installed/bin/tesselon-launcher" "$S/trees/installed/libexec/tesselon-updater")
strip --strip-debug "$S/trees/core/liblauncher.so" "${executables[@]}"
publish_release() {  # component version folder: published, promoted and signed
  "$publish" release "$3" --site "$S/site" --base-url "$base_url" --manifest-path "$manifest_path" \
    --component "$1" --version "$2" --channel release --key "$release_key" --json >"$S/publish-$1-$2.json" ||
    fail "tesselon-publish could not publish $1 $2 (see above)"
}
publish_release launcher-core-v2 1.0 "$S/trees/core"
publish_release jre-x64 17.0.1 "$S/trees/jre-1"
publish_release launcher-bootstrap "$new_version" "$S/trees/bootstrap"
"$publish" check --site "$S/site" --trusted-keys "$release_public_key" >"$S/check.out" ||
  { cat "$S/check.out" >&2; fail "the site does not check"; }
: >"$S/nginx/access.log"

# ---------------------------------------------------------------------------------------
# One start: the installed bootstrap in the sandbox's environment, its standard output and
# error (and those of every process it starts) in $S/<name>.out. The chain of relaunched
# processes holds the pipe open, so reading it to its end waits for the whole chain.
CHAIN_TIMEOUT=${CHAIN_TIMEOUT:-60}
log_mark=0
start_bootstrap() {  # name
  local name=$1 statuses
  touch "$S/$name.mark"
  log_mark=$(wc -l <"$S/nginx/access.log")
  local t0 t1
  t0=$(date +%s%N)
  local session=()
  if [ "${SHOW_DIALOG:-0}" = 1 ]; then
    for var in DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR; do
      [ -z "${!var:-}" ] || session+=("$var=${!var}")
    done
  fi
  set +e
  # Both ends are bounded: the first process (and its process group) and the reading of the
  # pipe, which relaunched processes hold open.
  timeout -k 2 "$CHAIN_TIMEOUT" env -i HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    "${session[@]}" "$bundle/bin/tesselon-launcher" 2>&1 | timeout "$CHAIN_TIMEOUT" cat >"$S/$name.out"
  statuses=("${PIPESTATUS[@]}")
  set -e
  t1=$(date +%s%N)
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
  first_status=${statuses[0]}
  # nginx logs a request once it has sent the answer, which may be just after the client
  # has read it: wait until its log stops growing.
  local size=-1 i
  for i in $(seq 20); do
    [ "$(stat -c %s "$S/nginx/access.log")" = "$size" ] && break
    size=$(stat -c %s "$S/nginx/access.log")
    sleep 0.05
  done
  if [ "${statuses[1]}" -ne 0 ] || [ "$first_status" -eq 124 ] || [ "$first_status" -eq 137 ]; then
    stop_chain
    cat "$S/$name.out" >&2
    fail "the chain of bootstrap processes did not end within ${CHAIN_TIMEOUT} s"
  fi
}

# The requests of the last start, from nginx's log: "<uri> <status> <bytes>".
requests() { tail -n +"$((log_mark + 1))" "$S/nginx/access.log"; }
count_requests() { requests | awk -v p="$1" 'index($1, p) == 1' | wc -l; }
failed_requests() { requests | awk '$2 >= 400' | wc -l; }

# A short account of the last start: every process of the chain in the order it started
# (from the logs it wrote), what it decided or did, how long its log ran, what was
# downloaded (from nginx's log), the progress the updater showed and the core's output.
account() {  # name title
  requests >"$S/$1.requests"
  python3 "$root/scripts/lib/start_summary.py" "$2" "$elapsed" "$first_status" "$appdata" "$S/$1.mark" "$S/$1.out" \
    "$S/$1.requests"
}

expect_core_ran() {  # name
  [ "$first_status" -eq 0 ] || { cat "$S/$1.out" >&2; fail "the bootstrap exited with status $first_status"; }
  grep -q "Demo core: bootstrap version $new_version " "$S/$1.out" ||
    { cat "$S/$1.out" >&2; fail "the demo core of bootstrap $new_version did not run"; }
  grep -q "Launcher ended with 0" "$appdata/launcher_log.txt" || fail "the log does not say the core ended"
  [ "$(failed_requests)" -eq 0 ] || { requests >&2; fail "some requests failed"; }
}

# ---------------------------------------------------------------------------------------
step "first start: install and update everything"
mkdir -p "$(dirname "$bundle")"
# The installed build 1 (prepared with the published one).
cp -a "$S/trees/installed" "$bundle"
# The bootstrap keeps a runtime up to date where one is expected: the installer makes its folder.
mkdir -p "$appdata/runtime/jre-x64"
start_bootstrap first
account first "First start (bootstrap $old_version installed; everything is outdated)"
requests >"$S/first.requests"
expect_core_ran first
diff -r --no-dereference "$S/trees/bootstrap" "$bundle" >&2 || fail "the bundle is not the published one"
[ "$(cat "$appdata/launcher/.version")" = 1.0 ] || fail "the core's version file is not 1.0"
[ "$(cat "$appdata/runtime/jre-x64/.version")" = 17.0.1 ] || fail "the runtime's version file is not 17.0.1"
diff -r --no-dereference -x .version "$S/trees/jre-1" "$appdata/runtime/jre-x64" >&2 ||
  fail "the installed runtime differs from the published tree"
[ -f "$appdata/launcher_log.2.txt" ] || fail "the log of the first instance was not kept (launcher_log.2.txt)"
grep -q "We need to update" "$appdata/launcher_log.2.txt" || fail "launcher_log.2.txt is not the first instance's log"
[ -d "$S/home/.cache/TesselonLauncher/FerryStaging" ] && fail "the staging folder was left behind"

# ---------------------------------------------------------------------------------------
step "second start: nothing to update"
start_bootstrap second
account second "Second start (everything current)"
expect_core_ran second
[ "$(count_requests /)" -eq 2 ] && [ "$(count_requests "/$manifest_path")" -eq 2 ] &&
  [ "$(count_requests "/$manifest_path.sig")" -eq 1 ] ||
  { requests >&2; fail "the second start downloaded more than the product manifest and its signature document"; }
grep -q "Signed release accepted: sequence " "$appdata/launcher_log.txt" || fail "the log does not say the release was accepted"

# ---------------------------------------------------------------------------------------
step "new runtime release with one changed file"
cp -a "$S/trees/jre-1" "$S/trees/jre-2"
printf 'security.provider.1=DEMO\njdk.tls.disabledAlgorithms=SSLv3, TLSv1\n' >"$S/trees/jre-2/conf/security/java.security"
publish_release jre-x64 17.0.2 "$S/trees/jre-2"
start_bootstrap third
account third "Third start (runtime 17.0.2 published, one file changed)"
expect_core_ran third
[ "$(count_requests /objects/)" -eq 1 ] || { requests >&2; fail "not exactly one content was downloaded"; }
[ "$(cat "$appdata/runtime/jre-x64/.version")" = 17.0.2 ] || fail "the runtime's version file is not 17.0.2"
cmp -s "$S/trees/jre-2/conf/security/java.security" "$appdata/runtime/jre-x64/conf/security/java.security" ||
  fail "the changed file was not installed"

# ---------------------------------------------------------------------------------------
step "a content replaced on the server, without the operator's key"
# Someone who can write the site (a compromised server, mirror or hosting account) swaps one
# file of the runtime and publishes it properly, every SHA-1 matching, signed with a key of
# their own: the bootstrap trusts only the operator's.
cp -a "$S/site" "$S/site.operator"
cp -a "$S/trees/jre-2" "$S/trees/jre-swapped"
printf 'security.provider.1=SWAPPED\njdk.tls.disabledAlgorithms=\n' >"$S/trees/jre-swapped/conf/security/java.security"
"$publish" keygen "$S/keys-of-someone-else.key" >/dev/null 2>&1 || fail "tesselon-publish keygen failed"
"$publish" release "$S/trees/jre-swapped" --site "$S/site" --component jre-x64 --version 17.0.3 --channel release \
  --key "$S/keys-of-someone-else.key" >/dev/null || fail "the swapped runtime could not be published"
start_bootstrap swapped
account swapped "Fourth start (one runtime content replaced on the server, signed by another key)"
expect_core_ran swapped
grep -q "Signed release refused, nothing is updated: the signature document is not signed by a trusted key" \
  "$appdata/launcher_log.txt" || fail "the bootstrap's log does not say why the release was refused"
[ "$(count_requests /manifests/)" -eq 0 ] && [ "$(count_requests /objects/)" -eq 0 ] ||
  { requests >&2; fail "something of the refused release was downloaded"; }
[ "$(cat "$appdata/runtime/jre-x64/.version")" = 17.0.2 ] || fail "the runtime's version file changed"
cmp -s "$S/trees/jre-2/conf/security/java.security" "$appdata/runtime/jre-x64/conf/security/java.security" ||
  fail "the installed runtime changed"
# The operator's site again.
rm -rf "$S/site"
mv "$S/site.operator" "$S/site"

# ---------------------------------------------------------------------------------------
if [ "${E2E_EXTRA_STEPS:-0}" = 1 ]; then
  step "a runtime release whose changed content is missing from the site"
  cp -a "$S/trees/jre-2" "$S/trees/jre-3"
  printf 'changed again\n' >"$S/trees/jre-3/release"
  publish_release jre-x64 17.0.3 "$S/trees/jre-3"
  missing=$(sha1sum "$S/trees/jre-3/release" | cut -c1-40)
  rm -f "$S/site/objects/$missing" "$S/site/objects/$missing.lzma"
  start_bootstrap missing
  account missing "Fifth start (runtime 17.0.3 published, one content missing)"
  # The update fails, the player is told so, and the installed version is started.
  grep -q "The update failed and left the installed launcher core as it was" "$appdata/launcher_log.txt" ||
    fail "the bootstrap's log does not say the update failed and the installed core starts"
  grep -q "The installed version of Tesselon is started now" "$S/missing.out" ||
    fail "the player was not told that the installed version starts"
  [ "$first_status" -eq 0 ] || fail "the bootstrap exited with status $first_status"
  grep -q "Demo core: bootstrap version $new_version " "$S/missing.out" || fail "the installed core did not run"
  [ "$(cat "$appdata/runtime/jre-x64/.version")" = 17.0.2 ] || fail "the runtime's version file changed"
  cmp -s "$S/trees/jre-2/release" "$appdata/runtime/jre-x64/release" || fail "the installed runtime changed"
  [ "$(count_requests "/objects/$missing")" -ge 1 ] || fail "the missing content was not asked for"
  withdraw() {
    "$publish" rollout --site "$S/site" --channel release --component "$1" --version "$2" --withdraw \
      --key "$release_key" >/dev/null
  }
  withdraw jre-x64 17.0.3 || fail "tesselon-publish could not withdraw jre-x64 17.0.3"

  step "a bootstrap release whose version name is not its build number"
  publish_release launcher-bootstrap "$new_version-renamed" "$S/trees/bootstrap"
  start_bootstrap bound
  account bound "Sixth start (bootstrap published as $new_version-renamed)"
  expect_core_ran bound
  grep -q "relaunched 3 times in a row" "$appdata/launcher_log.txt" ||
    fail "the last instance does not say why it stopped updating"
  for n in 1 2 3; do
    grep -q "Bootstrap is relaunching" "$appdata/launcher_log.$n.txt" || fail "launcher_log.$n.txt is not a relaunching instance"
  done
  [ "$(grep -c "Running launcher bootstrap" "$appdata/launcher_log.txt")" -eq 1 ] || fail "unexpected log"
fi

if [ -n "${DEMO_HOOK:-}" ]; then
  step "hook: $DEMO_HOOK"
  DEMO_SANDBOX=$S DEMO_BUNDLE=$bundle DEMO_OLD_BUNDLE=$S/trees/installed DEMO_APPDATA=$appdata DEMO_HOME=$home \
    DEMO_CA=$tls/ca.pem DEMO_BASE_URL=$base_url DEMO_PRODUCT_URL=$product_url \
    DEMO_FIRST_REQUESTS=$S/first.requests $DEMO_HOOK &
  # Waited for, not run in the foreground, so that a signal ends the script at once.
  hook_pid=$!
  wait "$hook_pid"
  hook_pid=""
fi

step "done"
echo
echo "run: all steps passed. Sandbox: $S (logs in $appdata; site in $S/site; nginx log $S/nginx/access.log)"
