#!/usr/bin/env bash
# System calls per request: each proxy runs pinned like in run.sh, gets a warm-up, then
# `strace -f -c` attaches to the processes that do its work (nginx: the workers) while exactly
# N keep-alive GETs of the 100-byte file pass; syscalls per request = strace's count / N.
# At c2 every request goes over a reused upstream connection (no proxy here needs more than
# 2); at c50 a small idle pool makes dials show. See bench/README.md.
#
# Knobs (environment): N (5000), WARM_N (500), CONNS ("2 50"),
# TARGETS ("quorvia-before quorvia nginx haproxy"), QUORVIA_BIN, QUORVIA_BEFORE_BIN, PIN,
# OUT_DIR, KEEP_TMP=1.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

per_request_setup syscalls strace
make_files
start_upstream || exit 1

OUT="$OUT_DIR/syscalls.tsv"
printf 'target\tconns\trequests\tsyscalls_per_req\terrors_per_req\tdials_per_1k\terrors\ttop\n' >"$OUT"

# True once every thread of every given process has a tracer.
all_traced() {
  local p s
  for p in "$@"; do
    for s in /proc/"$p"/task/*/status; do
      awk '/^TracerPid:/ {exit ($2 == 0)}' "$s" 2>/dev/null || return 1
    done
  done
}

for name in $TARGETS; do
  start_target "$name" || { echo "$name did not start" | tee -a "$PROBLEMS"; continue; }
  port=${T_PORT[$name]}
  pids=$(work_pids "${T_PID[$name]}")
  echo "== $name (port $port, traced: $pids)"
  for c in $CONNS; do
    werr=$(fixed_load "$port" "$WARM_N" "$c")
    sout="$OUT_DIR/strace-$name-c$c.txt"
    pin=()
    [[ $PIN == 1 ]] && pin=(taskset -c "$LOAD_CPU")
    # -f with -p takes every thread of a process.
    "${pin[@]}" strace -f -q -c -S calls -U name,calls,errors -o "$sout" $(printf -- '-p %s ' $pids) \
      2>"$TMP/strace.err" &
    spid=$!
    STARTED_PIDS+=("$spid")
    for _ in $(seq 100); do all_traced $pids && break; sleep 0.05; done
    all_traced $pids || echo "$name c$c: strace did not attach to every thread" | tee -a "$PROBLEMS"
    a0=$(upstream_accepts)
    errors=$(fixed_load "$port" "$N" "$c")
    a1=$(upstream_accepts)
    sleep 0.3
    kill -INT "$spid"
    wait "$spid"
    errors=$((${errors:-0} + ${werr:-0}))
    ((errors > 0)) && echo "$name c$c: $errors failed requests" >>"$PROBLEMS"
    python3 - "$sout" "$name" "$c" "$N" "$((a1 - a0 - 1))" "$errors" >>"$OUT" <<'EOF'
import sys
path, name, conns, n, dials, errors = sys.argv[1:]
n = int(n)
calls, total, errs = [], 0, 0
for line in open(path):
    f = line.split()
    if len(f) < 2 or not f[1].isdigit():
        continue
    e = int(f[2]) if len(f) > 2 and f[2].isdigit() else 0
    if f[0] == "total":
        total, errs = int(f[1]), e
    else:
        calls.append((int(f[1]), f[0]))
calls.sort(reverse=True)
top = ", ".join("%s %.2f" % (s, c / n) for c, s in calls[:10])
print("\t".join([name, conns, str(n), "%.2f" % (total / n), "%.2f" % (errs / n),
                 "%.2f" % (1000 * int(dials) / n), errors, top]))
EOF
    tail -n 1 "$OUT" | awk -F'\t' '{printf "   c%s: %s syscalls per request (%s failed), %s dials per 1,000 requests; top: %s\n", $2, $4, $5, $6, $8}'
  done
  kill -0 "${T_PID[$name]}" 2>/dev/null || echo "$name: process gone after the run" | tee -a "$PROBLEMS"
  stop_target "$name"
done

echo
echo "system calls per request, $N keep-alive GETs of 100 bytes under strace -f -c after $WARM_N warm-up, $(date -u '+%Y-%m-%d %H:%M UTC')"
describe_build
column -t -s $'\t' <(cut -f1-7 "$OUT")
echo
echo "top 10 per request:"
awk -F'\t' 'NR > 1 {printf "%-16s c%-3s %s\n", $1, $2, $8}' "$OUT"
if [[ -s "$PROBLEMS" ]]; then echo; echo "problems:"; cat "$PROBLEMS"; fi
