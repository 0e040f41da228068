#!/usr/bin/env bash
# Installs the local SES emulator from npm into tests/e2e/node_modules when it is missing or older
# than the lock file. npm's errors reach the terminal; its warnings (engines that ask for a newer
# Node.js than the emulator needs) do not.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x node_modules/.bin/aws-ses-v2-local ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "installing the local SES emulator (npm ci in tests/e2e)"
  npm ci --no-audit --no-fund --loglevel=error
fi
