#!/usr/bin/env bash
# Side-by-side load benchmark: quorvia-proxy and the established proxies (nginx, haproxy) in
# front of the same origin, in interleaved rounds, with the proxy pinned to its own core.
# Reports the median of each figure over the rounds. See bench/README.md.
#
# Knobs (environment):
#   ROUNDS (3), DURATION (s per measurement, 10), WARMUP (s of load before each measurement, 1)
#   SCENARIOS ("small:50 small:2 1m:10", FILE:CONNECTIONS, FILE one of small, 1m, 10m)
#   TARGETS ("upstream quorvia-before quorvia nginx nginx-pool512 haproxy haproxy-default")
#   SCENARIOS_2CORE ("small:50") and TARGETS_2CORE ("quorvia-before quorvia nginx haproxy"):
#     the unpinned rows, named TARGET-2core
#   THREADS (wrk threads on the load core, 1), THREADS_2CORE (2)
#   QUORVIA_BIN, QUORVIA_BEFORE_BIN (quorvia-before is skipped without it), PIN (1),
#   PROXY_CPU (0), LOAD_CPU (1), OUT_DIR, KEEP_TMP=1 keeps the temp folder with configs and logs.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-10}"
WARMUP="${WARMUP:-1}"
THREADS="${THREADS:-1}"
THREADS_2CORE="${THREADS_2CORE:-2}"
SCENARIOS="${SCENARIOS:-small:50 small:2 1m:10}"
SCENARIOS_2CORE="${SCENARIOS_2CORE-small:50}"
TARGETS="${TARGETS:-upstream quorvia-before quorvia nginx nginx-pool512 haproxy haproxy-default}"
TARGETS_2CORE="${TARGETS_2CORE-quorvia-before quorvia nginx haproxy}"
OUT_DIR="${OUT_DIR:-/tmp/quorvia-bench-$(date +%Y%m%d-%H%M%S)}"

need wrk nginx curl python3 pgrep sha256sum taskset
[[ -x "$QUORVIA_BIN" ]] || { echo "no proxy binary at $QUORVIA_BIN (see bench/README.md)" >&2; exit 2; }
PINNED=($(usable_targets $TARGETS))
TWO_CORE=()
for t in $(usable_targets $TARGETS_2CORE); do TWO_CORE+=("$t-2core"); done
[[ -n "$SCENARIOS_2CORE" ]] || TWO_CORE=()

declare -A FILE=([small]=small.txt [1m]=1m.bin [10m]=10m.bin)
for s in $SCENARIOS $SCENARIOS_2CORE; do
  [[ -n "${FILE[${s%%:*}]:-}" && ${s#*:} =~ ^[0-9]+$ ]] || { echo "bad scenario $s (FILE:CONNECTIONS, FILE one of ${!FILE[*]})" >&2; exit 2; }
done

mkdir -p "$OUT_DIR/raw"
bench_setup
make_files
start_upstream || exit 1

RAW="$OUT_DIR/raw.tsv"
printf 'round\ttarget\tscenario\tconns\trequests\tsecs\trps\tMB_s\tp50_ms\tp90_ms\tp99_ms\tp999_ms\terrors\tnon2xx\tcpu_us_req\tsys_us_req\tcpu_us_MiB\tcpu_pct\tup_us_req\tdials\tdials_per_1k\tpcore_pct\tlcore_pct\tirq_us_req\tother_pct\tup_wakes_req\tload1\tlog_errors\n' >"$RAW"
PROBLEMS="$OUT_DIR/problems.txt"
: >"$PROBLEMS"
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# Lines in the proxy's own log that report an error (quorvia only; others log elsewhere).
log_errors() {
  local dir=$1
  [[ -n "$dir" && -d "$dir" ]] || { echo 0; return; }
  cat "$dir"/* 2>/dev/null | grep -ci 'error' || true
}

check_files() {
  local name=$1 port=$2 f ok=1
  for f in small.txt 1m.bin 10m.bin; do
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

# measure ROUND TARGET SCENARIO CONNS: a warm-up at the same load, then one wrk run; appends
# one row to raw.tsv.
measure() {
  local round=$1 name=$2 scen=$3 conns=$4
  local port=${T_PORT[$name]} pid=${T_PID[$name]} logdir=${T_LOG[$name]}
  local url="http://127.0.0.1:$port/${FILE[$scen]}"
  local t=$THREADS runner=on_load_core
  if [[ $name == *-2core ]]; then
    t=$THREADS_2CORE
    [[ -n "$PROXY_CPUS_2CORE" ]] || runner=on_all_cores
  fi
  ((conns < t)) && t=$conns
  local raw="$OUT_DIR/raw/r$round-$name-$scen-c$conns.txt"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$name: process $pid is gone before round $round $scen c$conns" | tee -a "$PROBLEMS" >&2
    return
  fi
  if ((WARMUP > 0)); then
    $runner timeout $((WARMUP + 30)) wrk -t"$t" -c"$conns" -d"${WARMUP}s" --timeout 5s "$url" >/dev/null 2>&1
    # The proxy's reaction to the warm-up's closed connections (log lines, closes) is not
    # part of the measurement.
    sleep 0.5
  fi
  local a0 c0 u0 e0 p0 l0 w0 a1 c1 u1 e1 p1 l1 w1
  a0=$(upstream_accepts)
  c0=$(cpu_ticks "$pid"); u0=$(cpu_ticks "$UP_PID"); e0=$(log_errors "$logdir")
  local pcores=$PROXY_CPU
  [[ $name == *-2core && -n "$PROXY_CPUS_2CORE" ]] && pcores=$PROXY_CPUS_2CORE
  p0=$(core_jiffies "$pcores"); l0=$(core_jiffies "$LOAD_CPU"); w0=$(ctx_switches "$UP_PID")
  # Error lines counted once more shortly before the end: lines logged after that belong to
  # the requests wrk leaves in flight when it stops and closes its connections.
  local mid="$TMP/.mid-errors" sampler=""
  rm -f "$mid"
  if [[ -n "$logdir" ]] && ((DURATION > 2)); then
    (sleep $((DURATION - 1)); log_errors "$logdir" >"$mid") &
    sampler=$!
  fi
  $runner timeout $((DURATION + 30)) wrk -t"$t" -c"$conns" -d"${DURATION}s" --timeout 5s --latency \
    -s "$BENCH_DIR/report.lua" "$url" >"$raw" 2>&1
  local rc=$?
  c1=$(cpu_ticks "$pid"); u1=$(cpu_ticks "$UP_PID"); e1=$(log_errors "$logdir")
  p1=$(core_jiffies "$pcores"); l1=$(core_jiffies "$LOAD_CPU"); w1=$(ctx_switches "$UP_PID")
  a1=$(upstream_accepts)
  [[ -n "$sampler" ]] && wait "$sampler"
  local em=$e1
  [[ -s "$mid" ]] && em=$(cat "$mid")
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$name: process $pid is gone after round $round $scen c$conns" | tee -a "$PROBLEMS" >&2
  fi
  if [[ $rc != 0 ]]; then
    echo "$name: wrk exited with $rc on round $round $scen c$conns (see $raw)" | tee -a "$PROBLEMS" >&2
  fi
  local line
  line=$(grep '^RESULT ' "$raw" | tail -n 1)
  [[ -n "$line" ]] || { echo "$name: no wrk result in round $round $scen c$conns" >>"$PROBLEMS"; return; }
  local requests=0 duration_us=1 bytes=0 err_connect=0 err_read=0 err_write=0 err_status=0
  local err_timeout=0 p50_us=0 p90_us=0 p99_us=0 p999_us=0 max_us=0 kv
  for kv in ${line#RESULT }; do local "${kv%%=*}=${kv#*=}"; done
  local errors=$((err_connect + err_read + err_write + err_timeout))
  if ((errors + err_status > 0)); then
    echo "$name: round $round $scen c$conns: connect=$err_connect read=$err_read write=$err_write timeout=$err_timeout non2xx=$err_status of $requests requests" >>"$PROBLEMS"
  fi
  python3 - "$round" "$name" "$scen" "$conns" "$requests" "$duration_us" "$bytes" "$p50_us" \
    "$p90_us" "$p99_us" "$p999_us" "$errors" "$err_status" "$((${c1% *} - ${c0% *}))" \
    "$((${c1#* } - ${c0#* }))" "$((${u1% *} - ${u0% *}))" \
    "$CLK_TCK" "$((a1 - a0 - 1))" "$p0" "$p1" "$l0" "$l1" "$((w1 - w0))" "$(cut -d' ' -f1 /proc/loadavg)" \
    "$((em - e0))/$((e1 - e0))" "$([[ ${name%-2core} == upstream ]] && echo 1 || echo 0)" \
    "$([[ $PIN == 1 && $name != *-2core ]] && echo 1 || echo 0)" >>"$RAW" <<'EOF'
import sys
(rnd, name, scen, conns, req, dur, byt, p50, p90, p99, p999, errs, non2xx, cpu, kcpu, upcpu, tck,
 dials, p0, p1, l0, l1, wakes, load1, logerr, alone, pinned) = sys.argv[1:]
req, dur, byt, cpu, kcpu, upcpu, tck = int(req), int(dur), int(byt), int(cpu), int(kcpu), int(upcpu), int(tck)
secs = dur / 1e6
cpu_s = cpu / tck
def jiffies(a, b):
    (b0, t0, i0), (b1, t1, i1) = map(int, a.split()), map(int, b.split())
    return b1 - b0, t1 - t0, i1 - i0
def core(a, b):
    busy, total, _ = jiffies(a, b)
    return "%.0f" % (100 * busy / total) if total else "-"
def irq_us(a, b):
    # interrupt time of the proxy's core per request: mostly its packets' softirq
    return "%.1f" % (jiffies(a, b)[2] / tck * 1e6 / req) if req else "-"
def other(a, b, own_s):
    # the proxy's core was busy outside interrupts and outside the proxy: someone else ran
    busy, total, irq = jiffies(a, b)
    return "%.0f" % max(0, 100 * ((busy - irq) / tck - own_s) / (total / tck)) if total else "-"
ms = lambda v: "%.2f" % (int(v) / 1000)
print("\t".join([
    rnd, name, scen, conns, str(req), "%.2f" % secs,
    "%.0f" % (req / secs if secs else 0), "%.1f" % (byt / secs / 1e6 if secs else 0),
    ms(p50), ms(p90), ms(p99), ms(p999), errs, non2xx,
    "%.1f" % (cpu_s * 1e6 / req if req else 0),
    # the kernel's part of it: the system calls and what they set off
    "%.1f" % (kcpu / tck * 1e6 / req if req else 0),
    "%.1f" % (cpu_s * 1e6 / (byt / 2**20)) if req and byt / req >= 2**16 else "-",
    "%.0f" % (100 * cpu_s / secs if secs else 0),
    "-" if alone == "1" else ("%.1f" % (upcpu / tck * 1e6 / req) if req else "0"),
    dials, "%.2f" % (1000 * int(dials) / req if req else 0),
    core(p0, p1), core(l0, l1),
    irq_us(p0, p1) if pinned == "1" and alone == "0" else "-",
    other(p0, p1, cpu_s) if pinned == "1" and alone == "0" else "-",
    "%.2f" % (int(wakes) / req) if req else "-",
    load1, logerr]))
EOF
}

echo "load average at start: $LOAD_BEFORE" >&2
for name in "${PINNED[@]}" "${TWO_CORE[@]}"; do
  start_target "$name" || { echo "$name did not start" | tee -a "$PROBLEMS"; continue; }
  echo "== $name: port ${T_PORT[$name]}, pid ${T_PID[$name]}, threads $(threads_of "${T_PID[$name]}")" >&2
  check_files "$name" "${T_PORT[$name]}"
done
# quorvia-proxy's thread count shows that the pinned one took one core.
for name in "${PINNED[@]}" "${TWO_CORE[@]}"; do
  [[ $name == quorvia* ]] && echo "$name threads at start: $(threads_of "${T_PID[$name]}")" >>"$OUT_DIR/proc.txt"
done

# rotate K ITEMS...: the items, starting at the K-th (mod their count), so that no target
# always runs right after the same other one.
rotate() {
  local k=$1; shift
  local n=$# i
  ((n == 0)) && return
  local items=("$@")
  for ((i = 0; i < n; i++)); do echo "${items[$(((i + k) % n))]}"; done
}

# measure_rows ROUND "SCENARIOS" TARGET...: every scenario, the targets in this round's order.
measure_rows() {
  local round=$1 scenarios=$2 s name
  shift 2
  for s in $scenarios; do
    for name in $(rotate $((round - 1)) "$@"); do
      [[ -n "${T_PID[$name]:-}" ]] || continue
      echo "   $name ${s%%:*} c${s#*:}" >&2
      measure "$round" "$name" "${s%%:*}" "${s#*:}"
    done
  done
}

for ((round = 1; round <= ROUNDS; round++)); do
  echo "== round $round of $ROUNDS ($(date -u +%H:%M:%S), load $(cut -d' ' -f1 /proc/loadavg))" >&2
  upstream_affinity "$ORIGIN_CPU"
  measure_rows "$round" "$SCENARIOS" "${PINNED[@]}"
  ((${#TWO_CORE[@]})) || continue
  [[ -n "$PROXY_CPUS_2CORE" ]] || upstream_affinity "$ALL_CPUS"
  measure_rows "$round" "$SCENARIOS_2CORE" "${TWO_CORE[@]}"
done

for name in "${PINNED[@]}" "${TWO_CORE[@]}"; do
  [[ $name == quorvia* && -n "${T_PID[$name]:-}" ]] || continue
  pid=${T_PID[$name]}
  kill -0 "$pid" 2>/dev/null || continue
  echo "$name at end: threads $(threads_of "$pid"), RSS $(rss_kib "$pid") KiB" >>"$OUT_DIR/proc.txt"
  logdir=${T_LOG[$name]}
  # The distinct error texts, most frequent first, for the problem report.
  cat "$logdir"/* 2>/dev/null | grep -i 'error' | sed -E 's/^[^]]*\] ?//; s/^.*(http: )/\1/' |
    sed -E 's/[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/ADDR/g' | sort | uniq -c | sort -rn | head -20 \
    >"$OUT_DIR/$name-log-errors.txt"
  [[ -s "$OUT_DIR/$name-log-errors.txt" ]] || rm -f "$OUT_DIR/$name-log-errors.txt"
  cp -r "$logdir" "$OUT_DIR/$name-log" 2>/dev/null
done

python3 "$BENCH_DIR/tables.py" medians "$RAW" >"$OUT_DIR/results.tsv"
{
  echo
  echo "quorvia-proxy load benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'): $ROUNDS interleaved rounds of ${DURATION}s per row, medians (errors: sums)"
  echo "load average at start $LOAD_BEFORE, at end $(cut -d' ' -f1-3 /proc/loadavg)"
  describe_build
  echo "wrk -t$THREADS (-2core rows: -t$THREADS_2CORE), ${WARMUP}s warm-up before each row"
  column -t -s $'\t' "$OUT_DIR/results.tsv"
  if [[ -s "$PROBLEMS" ]]; then
    echo
    echo "problems:"
    cat "$PROBLEMS"
  fi
  for f in "$OUT_DIR"/*-log-errors.txt; do
    [[ -s "$f" ]] || continue
    echo
    echo "$(basename "$f" -log-errors.txt) log, error lines by count:"
    cat "$f"
  done
  echo
  echo "raw wrk output and per-round rows (raw.tsv) in $OUT_DIR"
} | tee "$OUT_DIR/table.txt"
