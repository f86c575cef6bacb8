#!/usr/bin/env bash
# The whole benchmark in one go: run.sh (load, interleaved rounds), allocs.sh (allocations
# per request), syscalls.sh (system calls per request) and idle.sh (memory per idle client
# connection), each into its own folder under OUT_DIR, then one markdown summary in
# OUT_DIR/table.md. About 20 minutes with the defaults. See bench/README.md.
#
# Knobs (environment): OUT_DIR, STEPS ("run allocs syscalls idle"), ALLOC_N (5000),
# SYSCALL_N (5000), IDLE_N (10000), QUORVIA_BIN, QUORVIA_BEFORE_BIN (benches a second binary
# as target quorvia-before), PIN, PROXY_CPU, LOAD_CPU, and those of run.sh (ROUNDS,
# DURATION, WARMUP, SCENARIOS, TARGETS, SCENARIOS_2CORE, TARGETS_2CORE, THREADS). TARGETS
# given here also limits the other steps.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

OUT_DIR="${OUT_DIR:-/tmp/quorvia-bench-$(date +%Y%m%d-%H%M%S)}"
STEPS="${STEPS:-run allocs syscalls idle}"
[[ -x "$QUORVIA_BIN" ]] || { echo "no proxy binary at $QUORVIA_BIN (see bench/README.md)" >&2; exit 2; }
mkdir -p "$OUT_DIR"
export QUORVIA_BIN QUORVIA_BEFORE_BIN

{
  echo "started $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  describe_build
} >"$OUT_DIR/info.txt"

status=0
for step in $STEPS; do
  case $step in
    run) env -u N OUT_DIR="$OUT_DIR/run" bash "$BENCH_DIR/run.sh" ;;
    allocs) N="${ALLOC_N:-5000}" OUT_DIR="$OUT_DIR/allocs" bash "$BENCH_DIR/allocs.sh" ;;
    syscalls) N="${SYSCALL_N:-5000}" OUT_DIR="$OUT_DIR/syscalls" bash "$BENCH_DIR/syscalls.sh" ;;
    idle) N="${IDLE_N:-10000}" OUT_DIR="$OUT_DIR/idle" bash "$BENCH_DIR/idle.sh" ;;
    *) echo "unknown step $step" >&2; false ;;
  esac 2>&1 | tee "$OUT_DIR/$step.log"
  rc=${PIPESTATUS[0]}
  if [[ $rc != 0 ]]; then
    echo "step $step ended with status $rc (see $OUT_DIR/$step.log)" | tee -a "$OUT_DIR/info.txt"
    status=1
  fi
done
echo "ended $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT_DIR/info.txt"

python3 "$BENCH_DIR/tables.py" combine "$OUT_DIR" >"$OUT_DIR/table.md"
echo
cat "$OUT_DIR/table.md"
echo
echo "summary in $OUT_DIR/table.md, every step's output and raw data under $OUT_DIR"
exit $status
