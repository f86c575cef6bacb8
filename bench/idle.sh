#!/usr/bin/env bash
# Memory held by idle keep-alive client connections: opens N connections (one request each,
# then idle) to quorvia-proxy and, side by side, to the established proxies in front of the
# same upstream, and reports each one's RSS before, with the idle connections, and per
# connection. See bench/README.md.
#
# Knobs (environment): N (10000), TARGETS ("quorvia nginx haproxy"), QUORVIA_BIN, KEEP_TMP=1.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

N="${N:-10000}"
TARGETS="${TARGETS:-quorvia nginx haproxy}"

need nginx curl python3 pgrep
[[ -x "$QUORVIA_BIN" ]] || { echo "no proxy binary at $QUORVIA_BIN (see bench/README.md)" >&2; exit 2; }
bench_setup
echo "descriptor limits here: soft $(ulimit -Sn), hard $(ulimit -Hn); $N connections need about $((N + 100)) in the client and as many in the proxy"
make_files
start_upstream || exit 1

SUMMARY="$TMP/summary.txt"
: >"$SUMMARY"

run_idle() {
  local name=$1 port=$2 pid=$3
  echo "== $name (port $port, pid $pid)"
  # One request first so that lazily built state (pool, buffers) is in the "before" figure.
  curl -s -o /dev/null "http://127.0.0.1:$port/small.txt"
  sleep 1
  local out
  out=$(python3 "$BENCH_DIR/idleClients.py" "$port" "$pid" "$N" /small.txt)
  echo "$out"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "$name: process $pid is gone after the idle run" | tee -a "$SUMMARY"
  fi
  echo "$name $(grep '^RESULT ' <<<"$out" | cut -d' ' -f2-)" >>"$SUMMARY"
}

for target in $TARGETS; do
  case $target in
    quorvia)
      start_quorvia || { echo "quorvia-proxy did not start"; continue; }
      run_idle quorvia "$Q_PORT" "$Q_PID"
      if grep -qi error "$TMP/quorvia/log"/* 2>/dev/null; then
        echo "quorvia-proxy log, error lines by count:"
        grep -hi error "$TMP/quorvia/log"/* | sed -E 's/[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/ADDR/g' |
          sort | uniq -c | sort -rn | head -10
      fi
      stop_pid "$Q_PID" ;;
    nginx)
      start_nginx_proxy || { echo "nginx proxy did not start"; continue; }
      run_idle nginx "$N_PORT" "$N_PID"
      stop_pid "$N_PID" ;;
    haproxy)
      command -v haproxy >/dev/null || { echo "haproxy not installed: skipped"; continue; }
      start_haproxy || { echo "haproxy did not start"; continue; }
      run_idle haproxy "$H_PORT" "$H_PID"
      stop_pid "$H_PID" ;;
    *) echo "unknown target $target" >&2 ;;
  esac
done

echo
echo "idle keep-alive connections, $N asked, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
describe_build
column -t "$SUMMARY"
