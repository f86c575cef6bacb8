#!/usr/bin/env bash
# Side-by-side load benchmark: the upstream alone, quorvia-proxy in front of it, and the
# established proxies (nginx, haproxy if installed) in front of the same upstream, all in one
# run on the same machine. See bench/README.md for what the numbers mean.
#
# Knobs (environment): DURATION (s per measurement, 10), THREADS (wrk threads, 2),
# CONNS ("50 500", connection counts for the small file), MID_CONNS (50, for the 64 KiB file),
# LARGE_CONNS (4, for the 10 MiB file), TARGETS ("upstream quorvia nginx haproxy"),
# QUORVIA_BIN (build-bench/quorvia-proxy), OUT_DIR (where raw outputs and the table go),
# KEEP_TMP=1 keeps the temp folder with configs and logs.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

DURATION="${DURATION:-10}"
THREADS="${THREADS:-2}"
CONNS="${CONNS:-50 500}"
MID_CONNS="${MID_CONNS:-50}"
LARGE_CONNS="${LARGE_CONNS:-4}"
WARMUP="${WARMUP:-2}"
TARGETS="${TARGETS:-upstream quorvia nginx haproxy}"
OUT_DIR="${OUT_DIR:-/tmp/quorvia-bench-$(date +%Y%m%d-%H%M%S)}"

need wrk nginx curl python3 pgrep sha256sum
[[ -x "$QUORVIA_BIN" ]] || { echo "no proxy binary at $QUORVIA_BIN (see bench/README.md)" >&2; exit 2; }
if [[ " $TARGETS " == *" haproxy "* ]] && ! command -v haproxy >/dev/null; then
  echo "haproxy not installed: skipped" >&2
  TARGETS="${TARGETS//haproxy/}"
fi

mkdir -p "$OUT_DIR"
bench_setup

make_files
start_upstream || exit 1

RESULTS="$OUT_DIR/results.tsv"
printf 'target\tscenario\tconns\trps\tMB_s\tp50_ms\tp90_ms\tp99_ms\tp999_ms\terrors\tnon2xx\tcpu_us_req\tcpu_pct\tup_us_req\tup_conns\tlog_errors\n' >"$RESULTS"
PROBLEMS="$OUT_DIR/problems.txt"
: >"$PROBLEMS"

# Lines in the proxy's own log that report an error (quorvia only; others log elsewhere).
log_errors() {
  local dir=$1
  [[ -d "$dir" ]] || { echo 0; return; }
  cat "$dir"/* 2>/dev/null | grep -ci 'error' || true
}

check_files() {
  local name=$1 port=$2 f ok=1
  for f in small.txt 64k.bin 10m.bin; do
    local want got
    want=$(sha256sum <"$TMP/www/$f" | cut -d' ' -f1)
    got=$(curl -s --max-time 20 "http://127.0.0.1:$port/$f" | sha256sum | cut -d' ' -f1)
    if [[ "$want" != "$got" ]]; then
      echo "$name: $f came back different through port $port" | tee -a "$PROBLEMS" >&2
      ok=0
    fi
  done
  [[ $ok == 1 ]]
}

# measure NAME PORT PID LOGDIR SCENARIO PATH CONNS
measure() {
  local name=$1 port=$2 pid=$3 logdir=$4 scen=$5 path=$6 conns=$7
  local raw="$OUT_DIR/wrk-$name-$scen-c$conns.txt"
  local t=$THREADS
  ((conns < t)) && t=$conns
  local c0 u0 e0 a0 c1 u1 e1 a1
  a0=$(upstream_accepts)
  c0=$(cpu_ticks "$pid"); u0=$(cpu_ticks "$UP_PID"); e0=$(log_errors "$logdir")
  # Error lines counted once more shortly before the end: lines logged after that belong to
  # the requests wrk leaves in flight when it stops and closes its connections.
  local mid="$OUT_DIR/.mid-errors"
  local sampler=""
  rm -f "$mid"
  if [[ -n "$logdir" ]] && ((DURATION > 2)); then
    (sleep $((DURATION - 1)); log_errors "$logdir" >"$mid") &
    sampler=$!
  fi
  timeout $((DURATION + 30)) wrk -t"$t" -c"$conns" -d"${DURATION}s" --timeout 5s --latency \
    -s "$BENCH_DIR/report.lua" "http://127.0.0.1:$port/$path" >"$raw" 2>&1
  local rc=$?
  c1=$(cpu_ticks "$pid"); u1=$(cpu_ticks "$UP_PID"); e1=$(log_errors "$logdir")
  a1=$(upstream_accepts)
  [[ -n "$sampler" ]] && wait "$sampler"
  local em=$e1
  [[ -s "$mid" ]] && em=$(cat "$mid")
  rm -f "$mid"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$name: process $pid is gone after $scen c$conns" | tee -a "$PROBLEMS" >&2
  fi
  if [[ $rc != 0 ]]; then
    echo "$name: wrk exited with $rc on $scen c$conns (see $raw)" | tee -a "$PROBLEMS" >&2
  fi
  local line
  line=$(grep '^RESULT ' "$raw" | tail -n 1)
  if [[ -z "$line" ]]; then
    printf '%s\t%s\t%s\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\n' "$name" "$scen" "$conns" >>"$RESULTS"
    return
  fi
  local requests=0 duration_us=1 bytes=0 err_connect=0 err_read=0 err_write=0 err_status=0
  local err_timeout=0 p50_us=0 p90_us=0 p99_us=0 p999_us=0 max_us=0 kv
  for kv in ${line#RESULT }; do local "${kv%%=*}=${kv#*=}"; done
  local errors=$((err_connect + err_read + err_write + err_timeout))
  if ((errors + err_status > 0)); then
    echo "$name: $scen c$conns: connect=$err_connect read=$err_read write=$err_write timeout=$err_timeout non2xx=$err_status of $requests requests" >>"$PROBLEMS"
  fi
  python3 - "$name" "$scen" "$conns" "$requests" "$duration_us" "$bytes" "$p50_us" "$p90_us" \
    "$p99_us" "$p999_us" "$errors" "$err_status" "$((c1 - c0))" "$((u1 - u0))" "$CLK_TCK" \
    "$((em - e0))/$((e1 - e0))" "$((a1 - a0 - 1))" "$([[ $name == upstream ]] && echo 1 || echo 0)" >>"$RESULTS" <<'EOF'
import sys
(name, scen, conns, req, dur, byt, p50, p90, p99, p999, errs, non2xx, cpu, upcpu, tck,
 logerr, upconns, alone) = sys.argv[1:]
req, dur, byt, cpu, upcpu, tck = int(req), int(dur), int(byt), int(cpu), int(upcpu), int(tck)
secs = dur / 1e6
rps = req / secs if secs else 0
mbs = byt / secs / 1e6 if secs else 0
cpu_s = cpu / tck
us_req = cpu_s * 1e6 / req if req else 0
pct = 100 * cpu_s / secs if secs else 0
up_us = "-" if alone == "1" else ("%.1f" % (upcpu / tck * 1e6 / req) if req else "0")
ms = lambda v: "%.2f" % (int(v) / 1000)
print("\t".join([name, scen, conns, "%.0f" % rps, "%.1f" % mbs, ms(p50), ms(p90), ms(p99),
                 ms(p999), errs, non2xx, "%.1f" % us_req, "%.0f" % pct, up_us,
                 upconns, logerr]))
EOF
}

bench_target() {
  local name=$1 port=$2 pid=$3 logdir=$4 c
  echo "== $name (port $port, pid $pid)" >&2
  check_files "$name" "$port"
  wrk -t"$THREADS" -c50 -d"${WARMUP}s" "http://127.0.0.1:$port/small.txt" >/dev/null 2>&1
  for c in $CONNS; do measure "$name" "$port" "$pid" "$logdir" small small.txt "$c"; done
  measure "$name" "$port" "$pid" "$logdir" 64k 64k.bin "$MID_CONNS"
  measure "$name" "$port" "$pid" "$logdir" 10m 10m.bin "$LARGE_CONNS"
}

for target in $TARGETS; do
  case $target in
    upstream)
      bench_target upstream "$UP_PORT" "$UP_PID" "" ;;
    quorvia)
      start_quorvia || { echo "quorvia-proxy did not start" | tee -a "$PROBLEMS"; continue; }
      bench_target quorvia "$Q_PORT" "$Q_PID" "$TMP/quorvia/log"
      echo "threads at end: $(threads_of "$Q_PID"), RSS $(rss_kib "$Q_PID") KiB" >"$OUT_DIR/quorvia-proc.txt"
      # The distinct error texts, most frequent first, for the problem report.
      cat "$TMP/quorvia/log"/* 2>/dev/null | grep -i 'error' | sed -E 's/^[^]]*\] ?//; s/^.*(http: )/\1/' |
        sed -E 's/[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/ADDR/g' | sort | uniq -c | sort -rn | head -20 \
        >"$OUT_DIR/quorvia-log-errors.txt"
      cp -r "$TMP/quorvia/log" "$OUT_DIR/quorvia-log" 2>/dev/null
      stop_pid "$Q_PID" ;;
    nginx)
      start_nginx_proxy || { echo "nginx proxy did not start" | tee -a "$PROBLEMS"; continue; }
      bench_target nginx "$N_PORT" "$N_PID" ""
      stop_pid "$N_PID" ;;
    haproxy)
      start_haproxy || { echo "haproxy did not start" | tee -a "$PROBLEMS"; continue; }
      bench_target haproxy "$H_PORT" "$H_PID" ""
      stop_pid "$H_PID" ;;
    *) echo "unknown target $target" >&2 ;;
  esac
done

{
  echo
  echo "quorvia-proxy benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
  echo "wrk -t$THREADS, ${DURATION}s per row; upstream nginx $(nginx -v 2>&1 | cut -d/ -f2)$(command -v haproxy >/dev/null && echo ", haproxy $(haproxy -v | head -1 | awk '{print $3}')")"
  describe_build
  echo "cpu_us_req: CPU time of the proxy (all its processes) per request; up_us_req: of the upstream"
  column -t -s $'\t' "$RESULTS"
  if [[ -s "$PROBLEMS" ]]; then
    echo
    echo "problems:"
    cat "$PROBLEMS"
  fi
  if [[ -s "$OUT_DIR/quorvia-log-errors.txt" ]]; then
    echo
    echo "quorvia-proxy log, error lines by count:"
    cat "$OUT_DIR/quorvia-log-errors.txt"
  fi
  echo
  echo "raw wrk output in $OUT_DIR"
} | tee "$OUT_DIR/table.txt"
