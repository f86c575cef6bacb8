#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs them one after another, then prints the executions per target.
#
#   ./scripts/fuzz.sh [SECONDS] [TARGET...]   each target for SECONDS (default 60, or FUZZ_SECONDS)
#   ./scripts/fuzz.sh --ci [TARGET...]        each target for a fixed number of runs over its seed
#                                             corpus (FUZZ_RUNS, default 20000), at most
#                                             FUZZ_CI_SECONDS (default 20) each, from the fixed
#                                             random seed FUZZ_SEED (default 1); also when CI=true
#
# Seeds are read from fuzz/corpus/TARGET and never written; inputs the fuzzer finds go to
# build-fuzz/fuzz/found/TARGET, crashing inputs to build-fuzz/fuzz/crashes/. A crash ends the
# script with a failure: turn the input into a regression test and add it to the seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(requestHeadFuzz requestBodyFuzz answerHeadFuzz answerBodyFuzz gzipBodyFuzz settingsFuzz urlFuzz
     answerFramerFuzz)
ci=false
[ "${CI:-}" = "true" ] && ci=true
seconds="${FUZZ_SECONDS:-60}"
runs="${FUZZ_RUNS:-20000}"
ciSeconds="${FUZZ_CI_SECONDS:-20}"
targets=()
for a in "$@"; do
  case "$a" in
    --ci) ci=true ;;
    ''|*[!0-9]*) targets+=("$a") ;;
    *) seconds="$a" ;;
  esac
done
((${#targets[@]})) || targets=("${all[@]}")

./scripts/setup.sh
build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUORVIA_TESTS=OFF -DQUORVIA_FUZZ=ON
fi
cmake --build "$build" --target "${targets[@]}"

# asio's aligned allocations pair operator new/delete in a way the mismatch check misreads.
export ASAN_OPTIONS="alloc_dealloc_mismatch=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
mkdir -p "$build/fuzz/crashes"

summary=()
failed=0
for t in "${targets[@]}"; do
  found="$build/fuzz/found/$t"
  mkdir -p "$found"
  log="$build/fuzz/$t.log"
  # The settings reader splits lines at 4096 bytes: its inputs must be able to grow past that.
  maxLen=8192
  [ "$t" = settingsFuzz ] && maxLen=20000
  # Leak checks after every run are left out: asio keeps freed handler memory for reuse, so
  # nearly every run would look like a leak and pay for a full scan.
  opts=(-max_len=$maxLen -timeout=25 -detect_leaks=0 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$build/fuzz/crashes/$t-")
  if $ci; then
    # The targets that drive the listener over a socket pair manage a few hundred runs a second
    # at best: the time cap keeps the CI run short.
    # A fixed seed: a CI run explores the same inputs every time, so that its verdict is the
    # code's and a failure it reports can be run again. Finding new inputs is the job of the
    # longer runs without --ci.
    opts+=(-runs="$runs" -max_total_time="$ciSeconds" -seed="${FUZZ_SEED:-1}")
  else
    opts+=(-max_total_time="$seconds")
  fi
  echo "== $t"
  start=$(date +%s)
  status=0
  "$build/fuzz/$t" "${opts[@]}" "$found" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 60 "$log"
    summary+=("$(printf '%-16s FAILED after %ss (log: %s)' "$t" "$took" "$log")")
  else
    summary+=("$(printf '%-16s %10s executions in %4ss, %s' "$t" "${execs:-?}" "$took" "${cov:-cov: ?}")")
  fi
done

echo
echo "Fuzzing summary ($($ci && echo "$runs runs or ${ciSeconds}s each" || echo "${seconds}s each")):"
printf '  %s\n' "${summary[@]}"
exit "$failed"
