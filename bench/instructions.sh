#!/usr/bin/env bash
# User-space instructions per request: each proxy runs under callgrind (pinned like run.sh,
# one worker / thread) with instrumentation off; after WARM_N keep-alive GETs of the 100-byte
# file it is switched on, exactly N more pass over CONNS connections, it is switched off and
# dumped. Instructions per request = the dump's Ir / N, for the process that does the work
# (nginx: its worker). Counts, so they do not depend on how busy the machine is; the origin
# and the client run outside valgrind. See bench/README.md.
#
# Knobs (environment): N (2000), WARM_N (500), CONNS (2), TARGETS ("quorvia-before quorvia
# nginx haproxy"), TOP (25: functions per list in OUT_DIR/annotate-*.txt, 0 = none),
# QUORVIA_BIN, QUORVIA_BEFORE_BIN, PIN, PROXY_CPU, LOAD_CPU, OUT_DIR, KEEP_TMP=1.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

N="${N:-2000}"
CONNS="${CONNS:-2}"
TOP="${TOP:-25}"
per_request_setup instructions valgrind callgrind_control callgrind_annotate
make_files
start_upstream || exit 1

OUT="$OUT_DIR/instructions.tsv"
printf 'target\tconns\trequests\tIr\tIr_per_req\terrors\n' >"$OUT"

# start_under_callgrind NAME: like start_target, with the proxy's command behind valgrind.
# Nothing is counted until callgrind_control switches it on. nginx forks its worker, and
# valgrind follows the fork: %p gives each process a file of its own.
start_under_callgrind() {
  local name=$1 dir="$TMP/$1" port pin=()
  port=$(free_port)
  mkdir -p "$dir"
  [[ $PIN == 1 ]] && pin=(taskset -c "$PROXY_CPU")
  local vg=(valgrind --tool=callgrind --instr-atstart=no --trace-children=yes
    "--callgrind-out-file=$dir/callgrind.out.%p")
  case $name in
    quorvia|quorvia-before)
      local bin=$QUORVIA_BIN
      [[ $name == quorvia-before ]] && bin=$QUORVIA_BEFORE_BIN
      mkdir -p "$dir/config"
      printf 'proxyPort=%s\nserverUrl=http://127.0.0.1:%s\n' "$port" "$UP_PORT" \
        >"$dir/config/application.properties"
      (cd "$dir" && exec "${pin[@]}" "${vg[@]}" "$bin") >"$dir/stdout.log" 2>&1 & ;;
    nginx)
      write_nginx_proxy "$dir" "$port" 1 2
      # The worker keeps the master's user: callgrind_control talks to it through pipes its
      # valgrind made before the worker would drop to nobody, and could not open them after.
      sed -i "1i user $(id -un);" "$dir/nginx.conf"
      "${pin[@]}" "${vg[@]}" nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/stdout.log" 2>&1 & ;;
    haproxy)
      write_haproxy "$dir" "$port" 1 "pool-max-conn 2"
      "${pin[@]}" "${vg[@]}" haproxy -db -f "$dir/haproxy.cfg" >"$dir/stdout.log" 2>&1 & ;;
    *)
      echo "instructions.sh measures quorvia, quorvia-before, nginx and haproxy, not $name" >&2
      return 1 ;;
  esac
  local pid=$!
  STARTED_PIDS+=("$pid")
  T_PORT[$name]=$port
  T_PID[$name]=$pid
  T_DIR[$name]=$dir
  # Under valgrind start-up takes seconds; wait_port gives it ten.
  wait_port "$port" "$pid"
}

declare -A T_DIR
for name in $TARGETS; do
  start_under_callgrind "$name" || { echo "$name did not start" | tee -a "$PROBLEMS"; continue; }
  port=${T_PORT[$name]}
  dir=${T_DIR[$name]}
  werr=$(fixed_load "$port" "$WARM_N" "$CONNS")
  # The worker exists only once the master has forked it; the warm-up waited long enough.
  pid=$(work_pids "${T_PID[$name]}")
  [[ $pid == *" "* ]] && { echo "$name: more than one working process ($pid)" | tee -a "$PROBLEMS"; pid=${pid%% *}; }
  echo "== $name (port $port, counted: $pid)"
  ctl="$dir/callgrind_control.log"
  callgrind_control -z "$pid" >>"$ctl" 2>&1 && callgrind_control -i on "$pid" >>"$ctl" 2>&1 ||
    { echo "$name: callgrind_control could not switch on $pid" | tee -a "$PROBLEMS"; stop_pid "${T_PID[$name]}"; continue; }
  errors=$(fixed_load "$port" "$N" "$CONNS")
  callgrind_control -i off "$pid" >>"$ctl" 2>&1
  callgrind_control -d measured "$pid" >>"$ctl" 2>&1
  errors=$((${errors:-0} + ${werr:-0}))
  ((errors > 0)) && echo "$name: $errors failed requests" >>"$PROBLEMS"
  # The first dump on request; the one at exit, with nothing counted, has no number.
  dump="$dir/callgrind.out.$pid.1"
  if [[ ! -s $dump ]]; then
    echo "$name: no callgrind dump" | tee -a "$PROBLEMS"
  else
    ir=$(awk '/^totals:/ {print $2; exit}' "$dump")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$CONNS" "$N" "$ir" "$((ir / N))" "$errors" >>"$OUT"
    echo "   c$CONNS: $((ir / N)) instructions per request ($errors failed)"
    cp "$dump" "$OUT_DIR/callgrind.out.$name"
    if ((TOP > 0)); then
      {
        echo "## inclusive"
        callgrind_annotate --inclusive=yes "$dump" 2>/dev/null | sed -n '/file:function/,$p' | head -n $((TOP + 3))
        echo
        echo "## self"
        callgrind_annotate "$dump" 2>/dev/null | sed -n '/file:function/,$p' | head -n $((TOP + 3))
      } >"$OUT_DIR/annotate-$name.txt"
    fi
  fi
  kill -0 "${T_PID[$name]}" 2>/dev/null || echo "$name: process gone after the run" | tee -a "$PROBLEMS"
  stop_pid "${T_PID[$name]}"
done

echo
echo "instructions per request (callgrind, user space), $N keep-alive GETs of 100 bytes over $CONNS connections after $WARM_N warm-up, $(date -u '+%Y-%m-%d %H:%M UTC')"
describe_build
column -t -s $'\t' "$OUT"
echo "callgrind files and top-$TOP lists: $OUT_DIR"
if [[ -s "$PROBLEMS" ]]; then echo; echo "problems:"; cat "$PROBLEMS"; fi
