#!/usr/bin/env bash
# Installs what the benchmark and the load test need, only what is missing. Commands already on
# the PATH count as present, however they were installed.
set -euo pipefail
# command name:package
needs=(cmake:cmake g++:g++ pkg-config:pkg-config curl:curl openssl:openssl python3:python3
       unshare:util-linux mount:mount)
headers=(boost/beast.hpp:libboost1.81-dev openssl/ssl.h:libssl-dev expat.h:libexpat1-dev
         tl/expected.hpp:libexpected-dev)
# file:package; the system's roots make the production-sized trust store of the HTTPS sends
files=(/etc/ssl/certs/ca-certificates.crt:ca-certificates)
if [ "${1:-}" = "--emulator" ]; then
  needs+=(node:nodejs npm:npm)
fi
missing=()
for need in "${needs[@]}"; do
  command -v "${need%%:*}" >/dev/null || missing+=("${need#*:}")
done
for header in "${headers[@]}"; do
  [ -e "/usr/include/${header%%:*}" ] || [ -e "/usr/include/x86_64-linux-gnu/${header%%:*}" ] ||
    missing+=("${header#*:}")
done
for file in "${files[@]}"; do
  [ -s "${file%%:*}" ] || missing+=("${file#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  "$(dirname "$0")/../scripts/install_deps.sh" "${missing[@]}"
fi
