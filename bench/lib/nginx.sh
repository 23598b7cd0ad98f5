# Sourced by the benchmark scripts (bash): nginx serving a folder over HTTPS on 127.0.0.1,
# with a throw-away CA and server certificate made here, from a configuration written into
# the script's own temporary folder.
#
#   . "$src/bench/lib/nginx.sh"
#   bench_require nginx openssl curl          # exits when one is missing
#   port=$(bench_free_port)
#   bench_tls "$T" rsa                        # $T/ca.pem, $T/server.pem, $T/server.key
#   bench_nginx_start "$T" "$port" "$T/www" "worker_processes 1;" "sendfile on;"
#   bench_nginx_start "$T" "$port" "$T/www" "" "" "" "$port"   # the same, offering HTTP/2 too
#   bench_nginx_wait "https://127.0.0.1:$port/some/file" "$T/ca.pem" || exit 1
#   trap bench_nginx_stop EXIT                # or call it from the script's own clean-up
#
# bench_nginx_start must run in the script's own shell (not in $(...)), so that nginx is
# its child: it sets nginx_pid, which bench_nginx_stop kills and waits for.

NGINX=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
nginx_pid=${nginx_pid:-}
nginx_dir=${nginx_dir:-}

# bench_require TOOL...: each is on PATH or in /usr/sbin; otherwise says which is not and exits.
bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
  done
}

# bench_free_port: a TCP port on 127.0.0.1 that was free a moment ago.
bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_tls DIR [rsa|ec [IP]]: a CA (DIR/ca.pem) and a server certificate for IP (default
# 127.0.0.1) signed by it (DIR/server.pem, DIR/server.key), valid for two days; RSA 2048 or EC
# P-256 keys (default ec). The CA's key (DIR/ca.key) is left for nothing else to use.
bench_tls() {
  local dir=$1 key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ip=${3:-127.0.0.1}
  [ "${2:-ec}" = rsa ] && key=(-newkey rsa:2048)
  openssl req -x509 "${key[@]}" -nodes -days 2 -subj /CN=bench-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req "${key[@]}" -nodes -subj "/CN=$ip" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$ip" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# bench_nginx_start DIR PORT ROOT [MAIN [HTTP [SERVER [H2PORT]]]]: nginx in the foreground of
# a background job, serving ROOT on 127.0.0.1:PORT with DIR/server.pem; its configuration,
# pid file, error log (DIR/nginx-error.log) and temporary files lie in DIR. MAIN holds the
# main-level lines (processes, events; default one process without a master, 64
# connections), HTTP extra http-level lines, SERVER extra lines of the server (an
# access_log there is kept; the http level has none). On H2PORT (PORT itself or a second
# port) nginx offers HTTP/2 as well as HTTP/1.1 (ALPN); elsewhere it speaks HTTP/1.1 only.
# BENCH_NGINX_ADDRESS replaces 127.0.0.1 (an address of a network namespace, say).
# Sets nginx_pid (and nginx_dir).
bench_nginx_start() {
  local dir=$1 port=$2 root=$3
  local main=${4:-"master_process off; worker_processes 1; events { worker_connections 64; }"} http=${5:-} server=${6:-}
  local h2port=${7:-} address=${BENCH_NGINX_ADDRESS:-127.0.0.1} listen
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
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    root $root;
    $server
  }
}
CONF
  "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" &
  nginx_pid=$!
  nginx_dir=$dir
}

# bench_nginx_wait URL CA: waits up to five seconds for nginx to serve URL (a file that
# exists); otherwise says so with nginx's error log and returns 1.
bench_nginx_wait() {
  local url=$1 ca=$2
  for _ in $(seq 100); do
    curl -s --cacert "$ca" -o /dev/null "$url" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  curl -sf --cacert "$ca" -o /dev/null "$url" && return 0
  echo "nginx did not come up (or does not serve $url):" >&2
  cat "$nginx_dir/nginx-error.log" >&2 2>/dev/null
  return 1
}

# bench_nginx_stop: stops the nginx that bench_nginx_start started, if it runs.
bench_nginx_stop() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
