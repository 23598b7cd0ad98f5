#!/usr/bin/env bash
# A site pushed to real hosting and installed from there: tesselon-publish pushes a site to a
# WebDAV remote (rclone serve webdav on 127.0.0.1), the server's log shows the order of the
# uploads (contents, then release manifests, then product manifests and signed documents),
# nginx serves the pushed copy over TLS with the README's cache headers, and the update
# engine (ferry_update_driver) installs from it. Then a second release replaces the first,
# gc removes the first from the site and from the remote, and the engine updates to it.
#
# usage: push_e2e_test.sh TESSELON_PUBLISH FERRY_UPDATE_DRIVER SOURCE_DIR
set -euo pipefail
publish=$1 driver=$2 src=$3
for tool in rclone python3 openssl; do
  command -v "$tool" >/dev/null || { echo "push_e2e_test: $tool is not installed (scripts/setup.sh)" >&2; exit 1; }
done
. "$src/scripts/lib/site-server.sh"
site_require nginx

T=$(mktemp -d "${TMPDIR:-/tmp}/push-e2e-XXXXXX")
webdav_pid=""
cleanup() {
  [ -n "$webdav_pid" ] && { kill "$webdav_pid" 2>/dev/null || true; wait "$webdav_pid" 2>/dev/null || true; }
  site_nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "push_e2e_test: FAILED: $*" >&2; exit 1; }
export RCLONE_CONFIG="$T/rclone.conf"   # a private, empty configuration
: >"$RCLONE_CONFIG"
cd "$T"

# Two releases of a small runtime-like tree: text that shrinks, noise that does not, a link.
python3 - <<'PY'
import os, random
random.seed(7)
words = [b"launcher ", b"runtime ", b"module ", b"class\n"]
def tree(root, change):
    os.makedirs(f"{root}/lib/mods", exist_ok=True)
    os.makedirs(f"{root}/bin", exist_ok=True)
    for i in range(12):
        text = b"".join(random.choice(words) for _ in range(3000 + 500 * i))
        if change and i == 3:
            text += b"changed\n"
        open(f"{root}/lib/mods/m{i}.txt", "wb").write(text)
    open(f"{root}/lib/noise.bin", "wb").write(random.randbytes(50000))
    open(f"{root}/bin/java", "w").write("#!/bin/sh\necho java\n")
    os.chmod(f"{root}/bin/java", 0o755)
    os.symlink("mods/m0.txt", f"{root}/lib/first")
    if change:
        open(f"{root}/lib/new.txt", "w").write("new in 2\n")
random.seed(7); tree("v1", False)
random.seed(7); tree("v2", True)
PY

port=$(site_free_port)
base="https://127.0.0.1:$port/"
product=v1/products/launcher/0000000000000000000000000000000000000000/linux.json
"$publish" keygen release.key >release.pub 2>/dev/null || fail "keygen"
"$publish" release v1 --site site --base-url "$base" --component jre-x64 --version 1 --channel release \
  --key release.key --json >r1.json

# The WebDAV remote: rclone serving a folder on a free port, logging every request.
mkdir served
rclone serve webdav --addr 127.0.0.1:0 -v --log-file "$T/webdav.log" "$T/served" &
webdav_pid=$!
for _ in $(seq 200); do grep -q "started on http" webdav.log 2>/dev/null && break; sleep 0.05; done
wport=$(grep -o 'started on http://127.0.0.1:[0-9]*' webdav.log | grep -o '[0-9]*$') || fail "rclone serve did not start"
remote=":webdav,url='http://127.0.0.1:$wport/':"

# upload_order FROM_LINE: the PUTs the server logged after line FROM_LINE are in the safe
# order (every object before every release manifest before the content digests before every
# product manifest or .sig), and there is at least one of each.
upload_order() {
  python3 - "$T/webdav.log" "$1" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()[int(sys.argv[2]):]
puts = [m.group(1) for l in lines if (m := re.search(r"INFO  : (/\S+): PUT from", l))]
def step(p):
    if p.startswith("/objects/"): return 0
    if p.startswith("/manifests/"): return 1
    return 2 if p.endswith(".sha256") else 3
steps = [step(p) for p in puts]
if not puts or steps != sorted(steps) or set(steps) != {0, 1, 2, 3}:
    sys.exit("uploads out of order or missing: " + " ".join(puts))
print(f"{len(puts)} uploads in order: {steps.count(0)} objects, {steps.count(1)} release manifests, "
      f"{steps.count(2)} content digests, {steps.count(3)} product manifests and signature documents")
PY
}

"$publish" push site "$remote" || fail "push of release 1"
upload_order 0 || fail "order of the first push"
cmp -s "site/$product.sig" "served/$product.sig" && cmp -s "site/$product.sha256" "served/$product.sha256" ||
  fail "the signature document or the content digests were not pushed"
[ ! -e served/site.json ] && [ ! -e served/site.lock ] || fail "the tool's own files were pushed"

# nginx serves the pushed copy, with the cache headers of the README's configuration.
site_tls "$T" ec
site_nginx_start "$T" "$port" "$T/served" "master_process off; worker_processes 1; events { worker_connections 64; }" \
  "$(sed -n '/^# nginx: begin/,/^# nginx: end/p' "$src/tests/tools/publish/nginx-cache.conf" | grep -v '^#')" "" "$port"
site_nginx_wait "$base$product" "$T/ca.pem" || fail "nginx did not serve the pushed copy"
headers() {
  python3 - "$1" "$T/ca.pem" <<'PY'
import ssl, sys, urllib.request
r = urllib.request.urlopen(sys.argv[1], context=ssl.create_default_context(cafile=sys.argv[2]), timeout=5)
print(r.headers.get("Cache-Control", ""))
PY
}
read -r url1 sha1_1 < <(python3 -c 'import json,sys; m=json.load(open("r1.json"))["manifest"]; print(m["url"], m["sha1"])')
object=$(cd served && ls objects | head -1)
[ "$(headers "${base}objects/$object")" = "public, max-age=31536000, immutable" ] || fail "an object's cache header"
[ "$(headers "$url1")" = "public, max-age=31536000, immutable" ] || fail "a release manifest's cache header"
[ "$(headers "$base$product")" = "public, max-age=60" ] || fail "the product manifest's cache header"

# The update engine installs release 1 from nginx.
"$driver" "$T/ca.pem" "$url1" "$sha1_1" "$T/target" "$T/staging" || fail "installing release 1 from nginx"
diff -r v1 target >/dev/null || fail "the installed release 1 differs from its folder"
echo "release 1 installed from the pushed copy"

# Release 2 replaces 1; gc removes 1's own files from the site, then from the remote.
"$publish" release v2 --site site --component jre-x64 --version 2 --channel release --key release.key --json >r2.json
"$publish" rollout --site site --channel release --component jre-x64 --version 1 --withdraw --key release.key >/dev/null
"$publish" check --site site --trusted-keys "$(cat release.pub)" >check.out || { cat check.out >&2; fail "check"; }
mark=$(wc -l <webdav.log)
"$publish" gc --site site >/dev/null
"$publish" gc --site site --remote "$remote" || fail "gc on the remote"
upload_order "$mark" || fail "order of the push before gc on the remote"
diff <(cd site && find objects manifests -type f | sort) <(cd served && find objects manifests -type f | sort) \
  || fail "the remote does not hold what the site holds after gc"
read -r url2 sha1_2 < <(python3 -c 'import json,sys; m=json.load(open("r2.json"))["manifest"]; print(m["url"], m["sha1"])')
"$driver" "$T/ca.pem" "$url2" "$sha1_2" "$T/target" "$T/staging" || fail "updating to release 2 from nginx"
diff -r v2 target >/dev/null || fail "the installed release 2 differs from its folder"
echo "release 2 installed after gc on the remote; push_e2e_test passed"
