#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
cd build
ctest --output-on-failure -j2 --timeout 600
# On one core the proxy runs one I/O thread, with no connection passing between threads: the
# end-to-end tests once more so.
taskset -c 0 ctest --output-on-failure -j2 --timeout 600 -L e2e
