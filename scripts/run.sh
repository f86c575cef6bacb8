#!/usr/bin/env bash
# Sets up, builds and starts the proxy from the repository root with config/application.properties.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
exec ./build/quorvia-proxy
