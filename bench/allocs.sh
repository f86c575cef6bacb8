#!/usr/bin/env bash
# Heap allocations per request: each proxy runs (pinned like run.sh) with the malloc counter
# of allocCount.c preloaded, gets a warm-up and then exactly N keep-alive GETs of the
# 100-byte file at each connection count; allocations per request = the counter's growth
# over the N requests / N. See bench/README.md.
#
# Knobs (environment): N (5000), WARM_N (500), CONNS ("2 50"),
# TARGETS ("quorvia-before quorvia nginx haproxy"), HEAPTRACK=1 also checks the counter
# against heaptrack on quorvia, QUORVIA_BIN, QUORVIA_BEFORE_BIN, PIN, OUT_DIR, KEEP_TMP=1.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

per_request_setup allocs cc
SO="$TMP/allocCount.so"
cc -shared -fPIC -O2 -o "$SO" "$BENCH_DIR/allocCount.c" -ldl || exit 2
make_files
start_upstream || exit 1

OUT="$OUT_DIR/allocs.tsv"
printf 'target\tconns\trequests\tallocs_per_req\tbytes_per_req\treallocs_per_req\tdials_per_1k\terrors\n' >"$OUT"

# "calls bytes reallocs" so far, from the counter file.
counters() {
  python3 -c 'import struct,sys; print(*struct.unpack("<3Q", open(sys.argv[1], "rb").read(24)))' "$1"
}

for name in $TARGETS; do
  cnt="$TMP/alloc-$name.count"
  PROXY_ENV=("LD_PRELOAD=$SO" "ALLOC_COUNT_FILE=$cnt")
  start_target "$name" || { echo "$name did not start" | tee -a "$PROBLEMS"; PROXY_ENV=(); continue; }
  PROXY_ENV=()
  port=${T_PORT[$name]}
  if [[ ! -s "$cnt" ]]; then
    echo "$name: the counter did not load (no $cnt)" | tee -a "$PROBLEMS"
    stop_target "$name"
    continue
  fi
  echo "== $name (port $port, pid ${T_PID[$name]}, at start: $(counters "$cnt" | cut -d' ' -f1) allocations)"
  for c in $CONNS; do
    warm_errors=$(fixed_load "$port" "$WARM_N" "$c")
    sleep 0.5
    read -r n0 b0 r0 < <(counters "$cnt")
    a0=$(upstream_accepts)
    errors=$(fixed_load "$port" "$N" "$c")
    # Let the proxy finish with the closed client connections before reading.
    sleep 0.5
    read -r n1 b1 r1 < <(counters "$cnt")
    a1=$(upstream_accepts)
    errors=$((errors + ${warm_errors:-0}))
    ((errors > 0)) && echo "$name c$c: $errors failed requests" >>"$PROBLEMS"
    awk -v t="$name" -v c="$c" -v n="$N" -v dn=$((n1 - n0)) -v db=$((b1 - b0)) -v dr=$((r1 - r0)) \
      -v dials=$((a1 - a0 - 1)) -v e="$errors" \
      'BEGIN { printf "%s\t%s\t%d\t%.1f\t%.0f\t%.2f\t%.2f\t%d\n", t, c, n, dn / n, db / n, dr / n, 1000 * dials / n, e }' >>"$OUT"
    tail -n 1 "$OUT" | awk -F'\t' '{printf "   c%s: %s allocations per request, %s bytes per request, %s dials per 1,000 requests, %s errors\n", $2, $4, $5, $7, $8}'
  done
  kill -0 "${T_PID[$name]}" 2>/dev/null || echo "$name: process gone after the run" | tee -a "$PROBLEMS"
  stop_target "$name"
done

# The counter checked against heaptrack once: the same start, warm-up and N requests at c2
# under each, totals from start to exit compared (heaptrack sees the whole run only).
if [[ "${HEAPTRACK:-0}" == 1 ]]; then
  need heaptrack heaptrack_print
  run_quorvia_once() {  # run_quorvia_once MODE: prints the total allocation count
    local mode=$1 dir="$TMP/ht-$1" port pid launcher
    port=$(free_port)
    mkdir -p "$dir/config"
    printf 'proxyPort=%s\nserverUrl=http://127.0.0.1:%s\n' "$port" "$UP_PORT" >"$dir/config/application.properties"
    local pin=()
    [[ $PIN == 1 ]] && pin=(taskset -c "$PROXY_CPU")
    if [[ $mode == heaptrack ]]; then
      (cd "$dir" && exec "${pin[@]}" heaptrack -o "$dir/ht" "$QUORVIA_BIN") >"$dir/stdout.log" 2>&1 &
    else
      (cd "$dir" && exec "${pin[@]}" env "LD_PRELOAD=$SO" "ALLOC_COUNT_FILE=$dir/count" "$QUORVIA_BIN") >"$dir/stdout.log" 2>&1 &
    fi
    launcher=$!
    STARTED_PIDS+=("$launcher")
    wait_port "$port" "$launcher" >&2 || return 1
    pid=$launcher
    if [[ $mode == heaptrack ]]; then
      # heaptrack's script runs the proxy as its child: that one gets the signal.
      local want p
      want=$(readlink -f "$QUORVIA_BIN")
      for p in $(pgrep -P "$launcher"); do
        [[ "$(readlink -f "/proc/$p/exe" 2>/dev/null)" == "$want" ]] && pid=$p
      done
    fi
    fixed_load "$port" "$WARM_N" 2 >/dev/null
    fixed_load "$port" "$N" 2 >/dev/null
    sleep 0.5
    kill -TERM "$pid"
    wait "$launcher"
    if [[ $mode == heaptrack ]]; then
      heaptrack_print -f "$dir"/ht.* 2>/dev/null | sed -n 's/^calls to allocation functions: \([0-9]*\).*/\1/p'
    else
      counters "$dir/count" | cut -d' ' -f1
    fi
  }
  echo "== heaptrack check (quorvia, $WARM_N + $N requests at c2, totals from start to exit)"
  ours=$(run_quorvia_once counter)
  theirs=$(run_quorvia_once heaptrack)
  echo "counter $ours, heaptrack $theirs allocation calls" | tee "$OUT_DIR/heaptrack-check.txt"
fi

echo
echo "allocations per request, $N keep-alive GETs of 100 bytes after $WARM_N warm-up, $(date -u '+%Y-%m-%d %H:%M UTC')"
describe_build
column -t -s $'\t' "$OUT"
if [[ -s "$PROBLEMS" ]]; then echo; echo "problems:"; cat "$PROBLEMS"; fi
