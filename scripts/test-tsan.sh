#!/usr/bin/env bash
# The component tests (listener, forwarding handler, upstream transport: where connections,
# I/O threads and the pool meet) once more, built with ThreadSanitizer into build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
[ -f build-tsan/build.ninja ] ||
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVIA_SANITIZE=thread
cmake --build build-tsan --target test_listener test_forwarding test_upstream
cd build-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j2 --timeout 600 -L component
