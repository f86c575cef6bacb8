# Shared pieces of the benchmark scripts: a temp folder, free loopback ports, the upstream
# nginx, the proxy under test and the established proxies we compare it with, CPU sampling.
# Sourced by run.sh and idle.sh; every process started here is remembered and ended on exit.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$BENCH_DIR/.." && pwd)"
QUORVIA_BIN="${QUORVIA_BIN:-$REPO_DIR/build-bench/quorvia-proxy}"
CLK_TCK="$(getconf CLK_TCK)"

STARTED_PIDS=()
TMP=""

bench_setup() {
  TMP="$(mktemp -d /tmp/quorvia-bench.XXXXXX)"
  # Thousands of connections on both ends: raise the hard limit where we may (root), then
  # the soft one; every process started from here inherits it.
  if [[ "$(ulimit -Hn)" != unlimited && "$(ulimit -Hn)" -lt 65536 ]]; then
    ulimit -Hn 65536 2>/dev/null || echo "cannot raise the descriptor hard limit: $(ulimit -Hn)" >&2
  fi
  ulimit -n "$(ulimit -Hn)"
  NOFILE="$(ulimit -Hn)"
  [[ "$NOFILE" == unlimited ]] && NOFILE=65536
  # nginx workers run as nobody and must read the served files.
  chmod 755 "$TMP"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${STARTED_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  if [[ -n "$TMP" && -d "$TMP" && -z "${KEEP_TMP:-}" ]]; then
    rm -rf "$TMP"
  elif [[ -n "$TMP" ]]; then
    echo "kept $TMP" >&2
  fi
}

need() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || { echo "missing tool: $c (apt-get install it)" >&2; exit 2; }
  done
}

# A port nobody listens on right now; the kernel picks it, we release it and use it at once.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "process $pid died before listening on $port" >&2; return 1; }
    sleep 0.1
  done
  echo "nothing listens on $port after 10 s" >&2
  return 1
}

# CPU ticks (utime+stime) of a process and its direct children. nginx workers are children
# of the master and only fold into the master's cutime when they exit, so they are read
# one by one while they run.
cpu_ticks() {
  local root=$1 total=0 p f
  for p in "$root" $(pgrep -P "$root" 2>/dev/null); do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    f=${f##*) }   # drop "pid (comm) " so field numbers do not depend on the name
    set -- $f
    # after the cut: $1 is state (field 3), so utime (14) is ${12} and stime (15) is ${13}
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

upstream_accepts() {
  curl -s --max-time 5 "http://127.0.0.1:$UP_PORT/up-status" | awk 'NR == 3 {print $1}'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

make_files() {
  mkdir -p "$TMP/www"
  printf 'hello from the upstream\n' >"$TMP/www/small.txt"
  head -c 65536 /dev/urandom >"$TMP/www/64k.bin"
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$TMP/www/10m.bin"
}

# Upstream: nginx serving the three files with keep-alive.
start_upstream() {
  UP_PORT=$(free_port)
  mkdir -p "$TMP/up"
  cat >"$TMP/up/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile $NOFILE;
daemon off;
pid $TMP/up/nginx.pid;
error_log $TMP/up/error.log error;
events { worker_connections $NOFILE; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65s;
  keepalive_requests 10000000;
  client_body_temp_path $TMP/up/body;
  proxy_temp_path $TMP/up/proxy;
  fastcgi_temp_path $TMP/up/fastcgi;
  uwsgi_temp_path $TMP/up/uwsgi;
  scgi_temp_path $TMP/up/scgi;
  server {
    listen 127.0.0.1:$UP_PORT backlog=4096;
    root $TMP/www;
    # Accepted connections: how many new upstream connections a proxy opened during a run.
    location = /up-status { stub_status; }
  }
}
EOF
  nginx -p "$TMP/up" -c "$TMP/up/nginx.conf" >"$TMP/up/stdout.log" 2>&1 &
  UP_PID=$!
  STARTED_PIDS+=("$UP_PID")
  wait_port "$UP_PORT" "$UP_PID"
}

start_quorvia() {
  Q_PORT=$(free_port)
  mkdir -p "$TMP/quorvia/config"
  cat >"$TMP/quorvia/config/application.properties" <<EOF
proxyPort=$Q_PORT
serverUrl=http://127.0.0.1:$UP_PORT
EOF
  (cd "$TMP/quorvia" && exec "$QUORVIA_BIN") >"$TMP/quorvia/stdout.log" 2>&1 &
  Q_PID=$!
  STARTED_PIDS+=("$Q_PID")
  wait_port "$Q_PORT" "$Q_PID"
}

# nginx as a reverse proxy: upstream keep-alive pool, HTTP/1.1 to the upstream, the client's
# address added to X-Forwarded-For like the proxy under test does. Large answers are not
# spooled to temp files, so a 10 MiB body is streamed through memory buffers as ours is.
start_nginx_proxy() {
  N_PORT=$(free_port)
  mkdir -p "$TMP/nproxy"
  cat >"$TMP/nproxy/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile $NOFILE;
daemon off;
pid $TMP/nproxy/nginx.pid;
error_log $TMP/nproxy/error.log warn;
events { worker_connections $NOFILE; }
http {
  access_log off;
  keepalive_timeout 65s;
  keepalive_requests 10000000;
  client_body_temp_path $TMP/nproxy/body;
  proxy_temp_path $TMP/nproxy/proxy;
  fastcgi_temp_path $TMP/nproxy/fastcgi;
  uwsgi_temp_path $TMP/nproxy/uwsgi;
  scgi_temp_path $TMP/nproxy/scgi;
  upstream up {
    server 127.0.0.1:$UP_PORT;
    keepalive 512;
    keepalive_requests 10000000;
  }
  server {
    listen 127.0.0.1:$N_PORT backlog=4096;
    location / {
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
  nginx -p "$TMP/nproxy" -c "$TMP/nproxy/nginx.conf" >"$TMP/nproxy/stdout.log" 2>&1 &
  N_PID=$!
  STARTED_PIDS+=("$N_PID")
  wait_port "$N_PORT" "$N_PID"
}

# haproxy in HTTP mode, one process with one thread per core, reusing idle server
# connections across clients.
start_haproxy() {
  H_PORT=$(free_port)
  mkdir -p "$TMP/haproxy"
  cat >"$TMP/haproxy/haproxy.cfg" <<EOF
global
  # Its own descriptor arithmetic asks twice maxconn; the idle run needs one per client.
  no strict-limits
  ulimit-n $NOFILE
  maxconn $(( NOFILE / 2 + 1000 ))
  nbthread 2
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 60s
  option forwardfor
  http-reuse always
frontend fe
  bind 127.0.0.1:$H_PORT
  default_backend be
backend be
  server up 127.0.0.1:$UP_PORT
EOF
  haproxy -db -f "$TMP/haproxy/haproxy.cfg" >"$TMP/haproxy/stdout.log" 2>&1 &
  H_PID=$!
  STARTED_PIDS+=("$H_PID")
  wait_port "$H_PORT" "$H_PID"
}

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
}

# Which proxy was measured: the binary's build time and the checkout it was built from.
describe_build() {
  local head dirty
  head=$(git -C "$REPO_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)
  dirty=$(git -C "$REPO_DIR" status --porcelain --untracked-files=no -- src 2>/dev/null | wc -l)
  echo "quorvia-proxy $QUORVIA_BIN built $(date -u -r "$QUORVIA_BIN" '+%H:%M UTC'), checkout $head$([[ $dirty != 0 ]] && echo " with $dirty changed files in src/ at run time")"
}
