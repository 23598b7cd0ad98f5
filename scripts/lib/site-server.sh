# Sourced (bash) by the demo (scripts/run.sh, which is the end-to-end test too), the tests
# that need a real web server and the benchmark scripts: nginx serving a folder over HTTPS on
# 127.0.0.1, with a throw-away CA and server certificate made here, from a configuration
# written into the caller's own folder.
#
#   . "$root/scripts/lib/site-server.sh"
#   site_require nginx openssl curl          # exits when one is missing
#   port=$(site_free_port)
#   site_tls "$T" rsa                        # $T/ca.pem, $T/server.pem, $T/server.key
#   site_nginx_start "$T" "$port" "$T/www" "worker_processes 1;" "sendfile on;"
#   site_nginx_start "$T" "$port" "$T/www" "" "" "" "$port"   # the same, offering HTTP/2 too
#   site_nginx_wait "https://127.0.0.1:$port/some/file" "$T/ca.pem" || exit 1
#   trap site_nginx_stop EXIT                # or call it from the script's own clean-up
#
# site_nginx_start must run in the script's own shell (not in $(...)), so that nginx is its
# child: it sets nginx_pid, which site_nginx_wait watches and site_nginx_stop kills and
# waits for. A port is only free until someone takes it: a caller that must have its port
# chooses another one and starts again when site_nginx_wait returns 2 (see scripts/run.sh).

site_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
nginx_pid=${nginx_pid:-}
nginx_dir=${nginx_dir:-}

# site_require TOOL...: each is on PATH or in /usr/sbin; otherwise says which is not and exits.
site_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
  done
}

# site_free_port: a TCP port on 127.0.0.1 that was free a moment ago.
site_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# site_tls DIR [rsa|ec [IP [CA_NAME]]]: a CA named CA_NAME (DIR/ca.pem) and a server
# certificate for IP (default 127.0.0.1) signed by it (DIR/server.pem, DIR/server.key), valid
# for two days; RSA 2048 or EC P-256 keys (default ec). openssl's messages go to
# DIR/openssl.log. The CA's key (DIR/ca.key) is left for nothing else to use.
site_tls() {
  local dir=$1 key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ip=${3:-127.0.0.1} name=${4:-Tesselon test CA}
  [ "${2:-ec}" = rsa ] && key=(-newkey rsa:2048)
  openssl req -x509 "${key[@]}" -nodes -days 2 -subj "/CN=$name" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>"$dir/openssl.log"
  openssl req "${key[@]}" -nodes -subj "/CN=$ip" -keyout "$dir/server.key" -out "$dir/server.csr" 2>>"$dir/openssl.log"
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$ip" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>>"$dir/openssl.log"
}

# site_nginx_start DIR PORT ROOT [MAIN [HTTP [SERVER [H2PORT]]]]: nginx in the foreground of
# a background job, serving ROOT on 127.0.0.1:PORT with DIR/server.pem; its configuration,
# pid file, error log (DIR/nginx-error.log) and temporary files lie in DIR. MAIN holds the
# main-level lines (processes, events; default one process without a master, 64
# connections), HTTP extra http-level lines, SERVER extra lines of the server (an
# access_log there is kept; the http level has none). On H2PORT (PORT itself or a second
# port) nginx offers HTTP/2 as well as HTTP/1.1 (ALPN); elsewhere it speaks HTTP/1.1 only.
# SITE_NGINX_ADDRESS replaces 127.0.0.1 (an address of a network namespace, say);
# SITE_NGINX_TLS names the folder of server.pem and server.key instead of DIR.
# Sets nginx_pid (and nginx_dir).
site_nginx_start() {
  local dir=$1 port=$2 root=$3
  local main=${4:-"master_process off; worker_processes 1; events { worker_connections 64; }"} http=${5:-} server=${6:-}
  local h2port=${7:-} address=${SITE_NGINX_ADDRESS:-127.0.0.1} tls=${SITE_NGINX_TLS:-$1} listen
  if [ "$h2port" = "$port" ]; then
    listen="listen $address:$port ssl http2;"
  else
    listen="listen $address:$port ssl;${h2port:+ listen $address:$h2port ssl http2;}"
  fi
  mkdir -p "$dir/nginx-tmp"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
$main
http {
  access_log off;
  client_body_temp_path $dir/nginx-tmp/body; proxy_temp_path $dir/nginx-tmp/proxy;
  fastcgi_temp_path $dir/nginx-tmp/fastcgi; uwsgi_temp_path $dir/nginx-tmp/uwsgi;
  scgi_temp_path $dir/nginx-tmp/scgi;
  $http
  server {
    $listen
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    root $root;
    $server
  }
}
CONF
  : >"$dir/nginx-error.log"
  "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" &
  nginx_pid=$!
  nginx_dir=$dir
}

# site_nginx_wait URL CA [any]: waits up to ten seconds until nginx serves URL (a file that
# exists; with "any", any HTTP answer counts, as the 403 of an empty site) over TLS with a
# certificate that CA vouches for. Returns 0 then; 2 when nginx ended because another
# program holds its port; 1 otherwise, also at once when nginx answers URL with an error
# status. Says why on standard error when it returns 1 or 2.
site_nginx_wait() {
  local url=$1 ca=$2 any=${3:-} deadline=$((SECONDS + 10)) answer
  while :; do
    answer=0
    python3 "$site_lib/https_probe.py" "$url" "$ca" 2>/dev/null || answer=$?
    [ "$answer" -eq 0 ] && return 0
    if [ "$answer" -eq 3 ]; then
      [ "$any" = any ] && return 0
      break
    fi
    if ! kill -0 "$nginx_pid" 2>/dev/null; then
      wait "$nginx_pid" 2>/dev/null || true
      nginx_pid=""
      if grep -q "Address already in use" "$nginx_dir/nginx-error.log" 2>/dev/null; then
        echo "nginx could not listen: another program holds the port of $url" >&2
        return 2
      fi
      break
    fi
    [ "$SECONDS" -le "$deadline" ] || break
    sleep 0.05
  done
  echo "nginx did not come up (or does not serve $url):" >&2
  cat "$nginx_dir/nginx-error.log" >&2 2>/dev/null
  return 1
}

# site_nginx_stop: stops the nginx that site_nginx_start started, if it runs.
site_nginx_stop() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
