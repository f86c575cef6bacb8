#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test quorvia-proxy.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libasio-dev libssl-dev zlib1g-dev
      libidn2-dev libfmt-dev libutf8proc-dev libmimalloc-dev libgtest-dev libgmock-dev curl openssl nginx-light
      dpkg-dev groff-base systemd wrk util-linux python3 python3-websockets tinyproxy microsocks stunnel4
      clang libclang-rt-dev llvm)  # the last three: the fuzz targets (scripts/fuzz.sh)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
