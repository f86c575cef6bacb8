#!/usr/bin/env bash
# Uploads: one large request body through each proxy to a sink origin (uploadSink.py, which
# reads and drops every byte and then answers 200), as a body of known length (Content-Length)
# and as a chunked body. Per target and kind: MB/s (10^6 bytes of body per second, by curl's
# total time) and the proxy's CPU time per MiB of body, medians over ROUNDS interleaved rounds.
#
#   bash bench/upload.sh                      # lib.sh's pinning knobs apply
#   PROXY_CPU=6 ORIGIN_CPU=7,8 LOAD_CPU=9 QUORVIA_BEFORE_BIN=... bash bench/upload.sh
#
# Knobs: SIZE_MIB (1000: curl --data-binary holds less than 1 GiB), ROUNDS (3), KINDS ("length
# chunked"), TARGETS ("upstream quorvia-before quorvia nginx"), NGINX_EXTRA (nginx's location
# directives for the upload), OUT_DIR. Output: OUT_DIR/raw.tsv (every round), table.md.
#
# Targets: upstream (curl straight to the sink: the most the sink and curl do), quorvia-before,
# quorvia, nginx (1 worker, `proxy_request_buffering off`, HTTP/1.1 upstream, so that it
# streams the body as it comes, chunked bodies too).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SIZE_MIB="${SIZE_MIB:-1000}"
ROUNDS="${ROUNDS:-3}"
KINDS="${KINDS:-length chunked}"
TARGETS="${TARGETS:-upstream quorvia-before quorvia nginx}"
OUT_DIR="${OUT_DIR:-/tmp/quorvia-upload-$(date +%Y%m%d-%H%M%S)}"
# nginx streams the request body instead of reading it whole first, and takes any size.
NGINX_EXTRA="${NGINX_EXTRA:-proxy_request_buffering off; client_max_body_size 0;}"

bench_start

# The body: random bytes in memory-backed storage (curl --data-binary reads it whole first).
BODY="$(mktemp -p /dev/shm quorvia-upload.XXXXXX)"
trap 'rm -f "$BODY"; bench_cleanup' EXIT
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$BODY"
BYTES=$((SIZE_MIB * 1024 * 1024))

# The sink in place of lib.sh's nginx origin: start_target points the proxies at UP_PORT.
UP_PORT=$(free_port)
pin=()
[[ $PIN == 1 ]] && pin=(taskset -c "$ORIGIN_CPU")
"${pin[@]}" python3 "$BENCH_DIR/uploadSink.py" "$UP_PORT" >"$TMP/sink.log" 2>&1 &
UP_PID=$!
STARTED_PIDS+=("$UP_PID")
T_PORT[upstream]=$UP_PORT; T_PID[upstream]=$UP_PID; T_LOG[upstream]=""
wait_port "$UP_PORT" "$UP_PID"

for t in $TARGETS; do start_target "$t"; done

# CPU time in nanoseconds of a process, its threads and its direct children (nginx's worker):
# the first field of each thread's schedstat, finer than the clock ticks of /proc/PID/stat.
cpu_ns() {
  local root=$1 p total=0 f
  for p in "$root" $(pgrep -P "$root" 2>/dev/null); do
    for f in /proc/"$p"/task/*/schedstat; do
      read -r run _ <"$f" 2>/dev/null || continue
      total=$((total + run))
    done
  done
  echo "$total"
}

# One upload: prints "http_code seconds cpu_ns core_busy_jiffies body_bytes_the_sink_saw".
upload_once() {
  local name=$1 kind=$2 port=${T_PORT[$1]} hdr=() c0 c1 j0 j1 out
  [[ $kind == chunked ]] && hdr=(-H 'Transfer-Encoding: chunked')
  c0=$(cpu_ns "${T_PID[$name]}")
  read -r j0 _ < <(core_jiffies "$PROXY_CPU")
  # No "Expect: 100-continue": curl would add it to a large body, and the proxies differ in
  # how they answer it; the upload itself is what is measured.
  out=$(on_load_core curl -s -o /dev/null -D "$TMP/head.txt" -H 'Expect:' "${hdr[@]}" \
    --data-binary @"$BODY" -w '%{http_code} %{time_total}' "http://127.0.0.1:$port/upload")
  c1=$(cpu_ns "${T_PID[$name]}")
  read -r j1 _ < <(core_jiffies "$PROXY_CPU")
  local seen
  seen=$(tr -d '\r' <"$TMP/head.txt" | awk -F': ' 'tolower($1) == "x-body-bytes" {print $2}')
  echo "$out $((c1 - c0)) $((j1 - j0)) ${seen:-0}"
}

{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), body $SIZE_MIB MiB, $ROUNDS rounds"
  describe_build
  echo "origin: bench/uploadSink.py (reads and drops every body byte, then answers 200) on CPU $ORIGIN_CPU; curl on CPU $LOAD_CPU"
} | tee "$OUT_DIR/setup.txt"

# Warm-up: one small upload of each kind through every target, which must arrive whole.
for t in $TARGETS; do
  for kind in $KINDS; do
    code=$(on_load_core curl -s -o /dev/null -H 'Expect:' \
      $([[ $kind == chunked ]] && echo "-H Transfer-Encoding:chunked") \
      --data-binary "hello upload" -w '%{http_code}' "http://127.0.0.1:${T_PORT[$t]}/warm")
    [[ $code == 200 ]] || { echo "$t: warm-up $kind upload answered $code" >&2; exit 1; }
  done
done

RAW="$OUT_DIR/raw.tsv"
printf 'round\ttarget\tkind\tcode\tseconds\tMB_s\tcpu_ms_MiB\tcore_ms_MiB\tsink_bytes\tok\n' >"$RAW"
read -ra order <<<"$TARGETS"
for ((round = 1; round <= ROUNDS; round++)); do
  for kind in $KINDS; do
    for ((i = 0; i < ${#order[@]}; i++)); do
      t=${order[$(((i + round - 1) % ${#order[@]}))]}
      read -r code secs cpu jif seen < <(upload_once "$t" "$kind")
      ok=yes
      [[ $code == 200 && $seen == "$BYTES" ]] || ok=no
      # The proxy's own CPU (for upstream, the sink's) and how busy the proxy's core was,
      # interrupts included, in ms per MiB of body.
      awk -v r="$round" -v t="$t" -v k="$kind" -v c="$code" -v s="$secs" -v cpu="$cpu" \
        -v j="$jif" -v tck="$CLK_TCK" -v b="$BYTES" -v seen="$seen" -v ok="$ok" -v mib="$SIZE_MIB" \
        'BEGIN {printf "%s\t%s\t%s\t%s\t%.3f\t%.0f\t%.3f\t%.3f\t%s\t%s\n", r, t, k, c, s, b / s / 1e6,
                cpu / 1e6 / mib, j * 1000 / tck / mib, seen, ok}' >>"$RAW"
      tail -1 "$RAW"
    done
  done
done

# Medians per target and kind, in the order the targets were named.
python3 - "$RAW" "$TARGETS" "$KINDS" <<'EOF' | tee "$OUT_DIR/table.md"
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
targets, kinds = sys.argv[2].split(), sys.argv[3].split()
print("| target | kind | MB/s | proxy CPU ms/MiB | (lowest, highest) | proxy core ms/MiB | rounds ok |")
print("|---|---|---:|---:|---:|---:|---:|")
for k in kinds:
    for t in targets:
        rs = [r for r in rows if r["target"] == t and r["kind"] == k]
        if not rs:
            continue
        med = lambda col: statistics.median(float(r[col]) for r in rs)
        ok = sum(r["ok"] == "yes" for r in rs)
        # The sink's threads end with their connection, and their time with them: no CPU figure.
        cpus = [float(r["cpu_ms_MiB"]) for r in rs]
        cpu = "-" if t == "upstream" else f"{med('cpu_ms_MiB'):.3f}"
        span = "-" if t == "upstream" else f"{min(cpus):.3f}, {max(cpus):.3f}"
        core = "-" if t == "upstream" else f"{med('core_ms_MiB'):.3f}"
        print(f"| {t} | {k} | {med('MB_s'):.0f} | {cpu} | {span} | {core} | {ok}/{len(rs)} |")
EOF
echo "raw figures: $RAW" >&2
