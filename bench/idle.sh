#!/usr/bin/env bash
# Memory held by idle keep-alive client connections: opens N connections (one request each,
# then idle) to quorvia-proxy and, side by side, to the established proxies in front of the
# same upstream, and reports each one's RSS before, with the idle connections, and per
# connection. Pinned like run.sh: the proxy on its own core with 1 worker / thread, the
# clients and the origin on the other. See bench/README.md.
#
# Knobs (environment): N (10000), TARGETS ("quorvia-before quorvia nginx haproxy"),
# QUORVIA_BIN, QUORVIA_BEFORE_BIN, PIN, OUT_DIR (idle.tsv goes there), KEEP_TMP=1.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

N="${N:-10000}"
TARGETS="${TARGETS:-quorvia-before quorvia nginx haproxy}"
OUT_DIR="${OUT_DIR:-/tmp/quorvia-idle-$(date +%Y%m%d-%H%M%S)}"

bench_start
echo "descriptor limits here: soft $(ulimit -Sn), hard $(ulimit -Hn); $N connections need about $((N + 100)) in the client and as many in the proxy"
make_files
start_upstream || exit 1

SUMMARY="$OUT_DIR/idle.tsv"
printf 'target\tidle\trss_before_kib\trss_idle_kib\trss_closed_kib\tkib_per_conn\tthreads\tfailed\n' >"$SUMMARY"
PROBLEMS="$OUT_DIR/problems.txt"
: >"$PROBLEMS"

run_idle() {
  local name=$1 port=$2 pid=$3
  echo "== $name (port $port, pid $pid)"
  # One request first so that lazily built state (pool, buffers) is in the "before" figure.
  curl -s -o /dev/null "http://127.0.0.1:$port/small.txt"
  sleep 1
  local out
  out=$(on_load_core python3 "$BENCH_DIR/idleClients.py" "$port" "$pid" "$N" /small.txt)
  echo "$out"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$name: process $pid is gone after the idle run" | tee -a "$PROBLEMS"
  fi
  local line kv
  line=$(grep '^RESULT ' <<<"$out")
  [[ -n "$line" ]] || { echo "$name: no result" | tee -a "$PROBLEMS"; return; }
  local idle=- rss_before_kib=- rss_idle_kib=- rss_closed_kib=- kib_per_conn=- threads=- failed=-
  for kv in ${line#RESULT }; do local "${kv%%=*}=${kv#*=}"; done
  [[ "$idle" == "$N" ]] || echo "$name: $idle of $N connections open at measurement, $failed failed" >>"$PROBLEMS"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$idle" "$rss_before_kib" "$rss_idle_kib" \
    "$rss_closed_kib" "$kib_per_conn" "$threads" "$failed" >>"$SUMMARY"
}

for name in $TARGETS; do
  start_target "$name" || { echo "$name did not start" | tee -a "$PROBLEMS"; continue; }
  run_idle "$name" "${T_PORT[$name]}" "${T_PID[$name]}"
  logdir=${T_LOG[$name]}
  if [[ -n "$logdir" ]] && grep -qi error "$logdir"/* 2>/dev/null; then
    echo "$name log, error lines by count:"
    grep -hi error "$logdir"/* | sed -E 's/[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/ADDR/g' |
      sort | uniq -c | sort -rn | head -10
  fi
  stop_target "$name"
done

echo
echo "idle keep-alive connections, $N asked, $(date -u '+%Y-%m-%d %H:%M UTC')"
describe_build
column -t -s $'\t' "$SUMMARY"
if [[ -s "$PROBLEMS" ]]; then echo; echo "problems:"; cat "$PROBLEMS"; fi
