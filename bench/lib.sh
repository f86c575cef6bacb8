# Shared pieces of the benchmark scripts: a temp folder, free loopback ports, CPU pinning, the
# upstream nginx (the origin), the proxies under test in each configuration, CPU and counter
# sampling. Sourced by run.sh, allocs.sh, syscalls.sh and idle.sh; every process started here
# is remembered by its PID and ended on exit (never by name: others run the same programs).

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$BENCH_DIR/.." && pwd)"
QUORVIA_BIN="${QUORVIA_BIN:-$REPO_DIR/build-bench/quorvia-proxy}"
# A second quorvia-proxy binary measured beside the first as target `quorvia-before`.
QUORVIA_BEFORE_BIN="${QUORVIA_BEFORE_BIN:-}"
CLK_TCK="$(getconf CLK_TCK)"

# The proxy under test runs on PROXY_CPU; the load (wrk, the clients) and the origin on
# LOAD_CPU, so that the proxy's core does nothing else. PIN=0 turns pinning off everywhere.
PROXY_CPU="${PROXY_CPU:-0}"
LOAD_CPU="${LOAD_CPU:-1}"
# On a machine with cores to spare: the origin on cores of its own (default: with the load),
# and the -2core rows pinned to two cores of their own (default: unpinned, all sharing all).
# Each is a CPU list for taskset, e.g. ORIGIN_CPU=2,3 LOAD_CPU=4,5 PROXY_CPUS_2CORE=0,1.
ORIGIN_CPU="${ORIGIN_CPU:-$LOAD_CPU}"
PROXY_CPUS_2CORE="${PROXY_CPUS_2CORE:-}"
PIN="${PIN:-1}"
ONLINE_CPUS="$(getconf _NPROCESSORS_ONLN)"
ALL_CPUS="0-$((ONLINE_CPUS - 1))"
if [[ $PIN == 1 ]] && ((ONLINE_CPUS < 2)); then
  echo "only $ONLINE_CPUS core: pinning is off" >&2
  PIN=0
fi

STARTED_PIDS=()
TMP=""
# Extra environment for the proxies started after it is set (allocs.sh: the malloc counter).
PROXY_ENV=()
declare -A T_PORT T_PID T_LOG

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

# Target names the scripts take: upstream (the origin alone), quorvia, quorvia-before, nginx,
# nginx-pool512, haproxy, haproxy-default; with the suffix -2core the same proxy unpinned with
# two workers / threads. Drops what cannot run here, with a note on standard error.
usable_targets() {
  local t out=()
  for t in "$@"; do
    case ${t%-2core} in
      quorvia-before)
        [[ -n "$QUORVIA_BEFORE_BIN" ]] || continue
        [[ -x "$QUORVIA_BEFORE_BIN" ]] || { echo "no binary at QUORVIA_BEFORE_BIN=$QUORVIA_BEFORE_BIN: $t skipped" >&2; continue; } ;;
      haproxy*)
        command -v haproxy >/dev/null || { echo "haproxy not installed: $t skipped" >&2; continue; } ;;
    esac
    out+=("$t")
  done
  echo "${out[@]}"
}

# Runs a command on the load core (wrk, the clients, strace), or unpinned.
on_load_core() {
  if [[ $PIN == 1 ]]; then taskset -c "$LOAD_CPU" "$@"; else "$@"; fi
}

# fixed_load PORT COUNT CONNS: exactly COUNT keep-alive GETs of the small file over CONNS
# connections, from the load core; prints the number that failed.
fixed_load() {
  local out
  out=$(on_load_core python3 "$BENCH_DIR/fixedLoad.py" "$1" "$2" "$3" /small.txt 2>&1)
  # No result line (the client could not connect): count every request as failed.
  [[ $out == *RESULT* ]] || { echo "$2"; return; }
  sed -n 's/.*errors=\([0-9]*\).*/\1/p' <<<"$out"
}

# Runs a command on every core (the 2-core rows), whatever this script's own affinity is.
on_all_cores() {
  if [[ $PIN == 1 ]]; then taskset -c "$ALL_CPUS" "$@"; else "$@"; fi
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

# CPU ticks of a process and its direct children: "all kernel", all being utime+stime and
# kernel stime alone. nginx workers are children of the master and only fold into the
# master's cutime when they exit, so they are read one by one while they run.
cpu_ticks() {
  local root=$1 total=0 kernel=0 p f
  for p in "$root" $(pgrep -P "$root" 2>/dev/null); do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    f=${f##*) }   # drop "pid (comm) " so field numbers do not depend on the name
    set -- $f
    # after the cut: $1 is state (field 3), so utime (14) is ${12} and stime (15) is ${13}
    total=$((total + ${12} + ${13}))
    kernel=$((kernel + ${13}))
  done
  echo "$total $kernel"
}

# Voluntary context switches of a process and its direct children, read one by one like
# cpu_ticks: each is a sleep the process was woken from again. Behind a proxy, the origin's
# count per request tells how often that proxy had to wake it, and a wake-up of a sleeping core
# costs the waking side kernel time (an interprocessor interrupt, on a virtual machine an exit).
ctx_switches() {
  local root=$1 total=0 p n
  for p in "$root" $(pgrep -P "$root" 2>/dev/null); do
    n=$(awk '/^voluntary_ctxt_switches:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

# "busy total irq" jiffies of one core from /proc/stat: busy is all but idle and iowait, irq
# the part spent in hard and soft interrupts. The kernel counts interrupt time apart from the
# process it interrupted, and loopback traffic is delivered in the softirq of the sending
# core, so a pinned proxy's packets cost its core softirq time its own CPU time leaves out.
core_jiffies() {
  # $1: a CPU list ("0", "2,3", "4-5"); the figures are summed over its CPUs.
  local names="" part i
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then
      for ((i = ${part%-*}; i <= ${part#*-}; i++)); do names+=" cpu$i"; done
    else
      names+=" cpu$part"
    fi
  done
  awk -v list="$names " 'index(list, " " $1 " ") {b += $2 + $3 + $4 + $7 + $8 + $9; t += $2 + $3 + $4 + $7 + $8 + $9 + $5 + $6; q += $7 + $8}
    END {print b, t, q}' /proc/stat
}

# Connections the origin accepted so far (stub_status); each call adds one itself.
upstream_accepts() {
  curl -s --max-time 5 "http://127.0.0.1:$UP_PORT/up-status" | awk 'NR == 3 {print $1}'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# The served files: a 100-byte answer, 1 MiB and 10 MiB of random bytes.
make_files() {
  mkdir -p "$TMP/www"
  head -c 99 /dev/zero | tr '\0' 'q' >"$TMP/www/small.txt"
  echo >>"$TMP/www/small.txt"
  head -c $((1024 * 1024)) /dev/urandom >"$TMP/www/1m.bin"
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$TMP/www/10m.bin"
}

# Upstream (the origin): nginx serving the files with keep-alive, 2 workers. It starts on
# the load core; upstream_affinity moves it (the 2-core rows run it unpinned).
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
  # taskset execs nginx, so $! is the master's PID (a shell function here would add a subshell).
  local pin=()
  [[ $PIN == 1 ]] && pin=(taskset -c "$ORIGIN_CPU")
  "${pin[@]}" nginx -p "$TMP/up" -c "$TMP/up/nginx.conf" >"$TMP/up/stdout.log" 2>&1 &
  UP_PID=$!
  STARTED_PIDS+=("$UP_PID")
  T_PORT[upstream]=$UP_PORT
  T_PID[upstream]=$UP_PID
  T_LOG[upstream]=""
  wait_port "$UP_PORT" "$UP_PID"
}

# upstream_affinity CPULIST: moves the origin (master and workers, all threads).
upstream_affinity() {
  [[ $PIN == 1 ]] || return 0
  local p
  for p in "$UP_PID" $(pgrep -P "$UP_PID"); do
    taskset -a -p -c "$1" "$p" >/dev/null
  done
}

# start_target NAME: starts the proxy NAME stands for in front of the origin and records its
# port, PID and log folder in T_PORT, T_PID, T_LOG. Pinned targets run on PROXY_CPU with one
# worker / thread (quorvia-proxy takes its thread count from its CPU affinity).
start_target() {
  local name=$1 base=${1%-2core} cores=1
  [[ $name == *-2core ]] && cores=2
  [[ $PIN == 1 ]] || cores=2
  local dir="$TMP/$name" port pin=()
  port=$(free_port)
  mkdir -p "$dir"
  if [[ $PIN == 1 ]]; then
    if ((cores == 1)); then
      pin=(taskset -c "$PROXY_CPU")
    else
      pin=(taskset -c "${PROXY_CPUS_2CORE:-$ALL_CPUS}")
    fi
  fi
  case $base in
    upstream)
      # The origin itself: already running; the 2-core rows move it off the load core.
      T_PORT[$name]=$UP_PORT; T_PID[$name]=$UP_PID; T_LOG[$name]=""
      return 0 ;;
    quorvia|quorvia-before)
      local bin=$QUORVIA_BIN
      [[ $base == quorvia-before ]] && bin=$QUORVIA_BEFORE_BIN
      mkdir -p "$dir/config"
      printf 'proxyPort=%s\nserverUrl=http://127.0.0.1:%s\n' "$port" "$UP_PORT" \
        >"$dir/config/application.properties"
      (cd "$dir" && exec "${pin[@]}" env "${PROXY_ENV[@]}" "$bin") >"$dir/stdout.log" 2>&1 &
      T_LOG[$name]="$dir/log" ;;
    nginx|nginx-pool512)
      local keep=2
      [[ $base == nginx-pool512 ]] && keep=512
      write_nginx_proxy "$dir" "$port" "$cores" "$keep" "${NGINX_EXTRA:-}"
      "${pin[@]}" env "${PROXY_ENV[@]}" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/stdout.log" 2>&1 &
      T_LOG[$name]="" ;;
    haproxy|haproxy-default)
      local pool="pool-max-conn 2"
      [[ $base == haproxy-default ]] && pool=""
      write_haproxy "$dir" "$port" "$cores" "$pool"
      "${pin[@]}" env "${PROXY_ENV[@]}" haproxy -db -f "$dir/haproxy.cfg" >"$dir/stdout.log" 2>&1 &
      T_LOG[$name]="" ;;
    *)
      echo "unknown target $name" >&2
      return 1 ;;
  esac
  local pid=$!
  STARTED_PIDS+=("$pid")
  T_PORT[$name]=$port
  T_PID[$name]=$pid
  wait_port "$port" "$pid"
}

stop_target() {
  local name=$1
  [[ ${name%-2core} == upstream ]] && return 0
  stop_pid "${T_PID[$name]}"
}

# nginx as a reverse proxy: HTTP/1.1 to the origin with an idle pool of KEEP connections per
# worker, Host passed through, the client's address added to X-Forwarded-For like the proxy
# under test does. Large answers are not spooled to temp files, so a big body is streamed
# through memory buffers as ours is. EXTRA (optional) is more directives for the location.
write_nginx_proxy() {
  local dir=$1 port=$2 workers=$3 keep=$4 extra=${5:-}
  cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
worker_rlimit_nofile $NOFILE;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $NOFILE; }
http {
  access_log off;
  keepalive_timeout 65s;
  keepalive_requests 10000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  upstream up {
    server 127.0.0.1:$UP_PORT;
    keepalive $keep;
    keepalive_requests 10000000;
  }
  server {
    listen 127.0.0.1:$port backlog=4096;
    location / {
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_max_temp_file_size 0;
      $extra
    }
  }
}
EOF
}

# haproxy in HTTP mode, THREADS threads, reusing idle server connections across clients;
# POOL is the server's idle-pool setting ("" = haproxy's default, no limit).
write_haproxy() {
  local dir=$1 port=$2 threads=$3 pool=$4
  cat >"$dir/haproxy.cfg" <<EOF
global
  # Its own descriptor arithmetic asks twice maxconn; the idle run needs one per client.
  no strict-limits
  ulimit-n $NOFILE
  maxconn $(( NOFILE / 2 + 1000 ))
  nbthread $threads
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 60s
  option forwardfor
  http-reuse always
frontend fe
  bind 127.0.0.1:$port
  default_backend be
backend be
  server up 127.0.0.1:$UP_PORT $pool
EOF
}

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
}

# The processes that do a proxy's work: nginx's workers, else the process itself.
work_pids() {
  local pid=$1 kids
  kids=$(pgrep -P "$pid")
  if [[ -n "$kids" ]]; then echo $kids; else echo "$pid"; fi
}

# Which proxies were measured: each binary's build time, a hash, and the checkout.
describe_build() {
  local head dirty
  head=$(git -C "$REPO_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)
  dirty=$(git -C "$REPO_DIR" status --porcelain --untracked-files=no -- src 2>/dev/null | wc -l)
  echo "quorvia: $QUORVIA_BIN built $(date -u -r "$QUORVIA_BIN" '+%Y-%m-%d %H:%M UTC'), sha256 $(sha256sum "$QUORVIA_BIN" | cut -c1-12), checkout $head$([[ $dirty != 0 ]] && echo " with $dirty changed files in src/ at run time")"
  if [[ -n "$QUORVIA_BEFORE_BIN" && -x "$QUORVIA_BEFORE_BIN" ]]; then
    echo "quorvia-before: $QUORVIA_BEFORE_BIN built $(date -u -r "$QUORVIA_BEFORE_BIN" '+%Y-%m-%d %H:%M UTC'), sha256 $(sha256sum "$QUORVIA_BEFORE_BIN" | cut -c1-12)$([[ -f "$(dirname "$QUORVIA_BEFORE_BIN")/BUILT_FROM.txt" ]] && echo ", $(head -1 "$(dirname "$QUORVIA_BEFORE_BIN")/BUILT_FROM.txt")")"
  fi
  echo "nginx $(nginx -v 2>&1 | cut -d/ -f2)$(command -v haproxy >/dev/null && echo ", haproxy $(haproxy -v | head -1 | awk '{print $3}')"), wrk $(wrk -v 2>&1 | head -1 | awk '{print $2}'); $ONLINE_CPUS cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs); kernel $(uname -r)"
  if [[ $PIN == 1 ]]; then
    local two="the -2core rows of run.sh: all unpinned"
    [[ -n "$PROXY_CPUS_2CORE" ]] && two="the -2core rows of run.sh: proxy on CPUs $PROXY_CPUS_2CORE"
    echo "pinning: proxy on CPU $PROXY_CPU (1 worker/thread), load on CPU $LOAD_CPU, origin on CPU $ORIGIN_CPU ($two)"
  else
    echo "pinning: off"
  fi
}

# The common start of the per-request steps (allocs.sh, syscalls.sh): their defaults, the
# tools they need besides the usual ones, the targets that can run here, the temp folder
# and the problem list. per_request_setup STEP TOOL...
# bench_start [TOOL...]: the start of a step that runs TARGETS into OUT_DIR: the tools it needs
# beside those every step does, the binary, the targets this machine can run, the temp folder.
bench_start() {
  need "$@" nginx curl python3 pgrep taskset
  [[ -x "$QUORVIA_BIN" ]] || { echo "no proxy binary at $QUORVIA_BIN (see bench/README.md)" >&2; exit 2; }
  TARGETS=$(usable_targets $TARGETS)
  mkdir -p "$OUT_DIR"
  bench_setup
}

per_request_setup() {
  local step=$1
  shift
  N="${N:-5000}"
  WARM_N="${WARM_N:-500}"
  CONNS="${CONNS:-2 50}"
  TARGETS="${TARGETS:-quorvia-before quorvia nginx haproxy}"
  OUT_DIR="${OUT_DIR:-/tmp/quorvia-$step-$(date +%Y%m%d-%H%M%S)}"
  bench_start "$@"
  PROBLEMS="$OUT_DIR/problems.txt"
  : >"$PROBLEMS"
}
