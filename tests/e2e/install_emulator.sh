#!/usr/bin/env bash
# Installs the local SES emulator from npm into tests/e2e/node_modules when it is missing.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -x node_modules/.bin/aws-ses-v2-local ]; then
  npm ci --no-audit --no-fund --silent >/dev/null
fi
