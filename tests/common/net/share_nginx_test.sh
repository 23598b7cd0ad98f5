#!/usr/bin/env bash
# A request sharing another one's connection (NetRequest::shareConnection), queued with it
# as the start queues the product manifest and its signature document, against nginx on
# 127.0.0.1 (nginx's access log names each request's protocol and connection):
#   HTTP/2 offered   both requests over HTTP/2 on one connection: one TLS handshake
#   HTTP/1.1 only    both answered over HTTP/1.1 (the shared one waits, then connects)
#
# usage: share_nginx_test.sh SHARE_PROBE SOURCE_DIR
set -euo pipefail
probe=$1 src=$2
. "$src/scripts/lib/site-server.sh"
site_require nginx openssl python3

T=$(mktemp -d "${TMPDIR:-/tmp}/share-nginx-XXXXXX")
cleanup() {
  site_nginx_stop
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "share_nginx_test: FAILED: $*" >&2; exit 1; }

mkdir -p "$T/www"
printf '{"manifest":1}\n' >"$T/www/linux.json"
printf '{"signature":1}\n' >"$T/www/linux.json.sig"
site_tls "$T" ec
h1=$(site_free_port)
h2=$(site_free_port)
[ "$h1" != "$h2" ] || h2=$(site_free_port)
site_nginx_start "$T" "$h1" "$T/www" "" "log_format share '\$request_method \$uri \$server_port \$server_protocol \$connection';" \
  "access_log $T/access.log share;" "$h2"
site_nginx_wait "https://127.0.0.1:$h2/linux.json" "$T/ca.pem" || fail "nginx did not start"
site_nginx_wait "https://127.0.0.1:$h1/linux.json" "$T/ca.pem" || fail "nginx did not start"

# check NAME PORT PROTOCOL CONNECTIONS: the probe against PORT; its two GETs in nginx's log
# went over PROTOCOL on CONNECTIONS connection(s) ("any": not checked)
check() {
  local name=$1 port=$2 protocol=$3 connections=$4 gets
  : >"$T/access.log"
  "$probe" "$T/ca.pem" "https://127.0.0.1:$port/linux.json" "https://127.0.0.1:$port/linux.json.sig" 2>"$T/probe.log" ||
    { cat "$T/probe.log" >&2; fail "$name: a request failed"; }
  for _ in $(seq 50); do
    [ "$(grep -c "^GET " "$T/access.log" || true)" -ge 2 ] && break
    sleep 0.1  # nginx writes a request's line once it has ended
  done
  gets=$(grep "^GET " "$T/access.log" || true)
  [ "$(wc -l <<<"$gets")" = 2 ] || fail "$name: not two GETs: $gets"
  [ "$(cut -d' ' -f4 <<<"$gets" | sort -u)" = "$protocol" ] || fail "$name: not all over $protocol: $gets"
  if [ "$connections" != any ]; then
    [ "$(cut -d' ' -f5 <<<"$gets" | sort -u | wc -l)" = "$connections" ] ||
      fail "$name: not on $connections connection(s): $gets"
  fi
  echo "share_nginx_test: $name: $(cut -d' ' -f4,5 <<<"$gets" | paste -sd, -)"
}

check "HTTP/2 offered" "$h2" HTTP/2.0 1
check "HTTP/1.1 only" "$h1" HTTP/1.1 any
echo "2 passed, 0 failed"
