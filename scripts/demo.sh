#!/usr/bin/env bash
# The main job, end to end on this machine: builds ses-send, starts the local SES emulator on
# loopback, sends one message through the tool and shows the reply and the stored message.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
tests/e2e/install_emulator.sh
for need in cmake node curl python3; do
  command -v "$need" >/dev/null 2>&1 || { echo "demo: $need is missing (scripts/install_deps.sh installs it)" >&2; exit 1; }
done

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target ses-send >/dev/null
tool=build/release/ses-send

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
log=$(mktemp)
# SMTP_TRANSPORT would make the emulator forward mail off this machine: never pass it on.
env -u SMTP_TRANSPORT tests/e2e/node_modules/.bin/aws-ses-v2-local --host 127.0.0.1 --port "$port" >"$log" 2>&1 &
emulator=$!
trap 'kill $emulator 2>/dev/null; rm -f "$log"' EXIT
up=""
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/health-check" >/dev/null 2>&1 && up=yes && break
  kill -0 $emulator 2>/dev/null || break
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "demo: the local SES emulator did not answer at http://127.0.0.1:$port/health-check; its log:" >&2
  cat "$log" >&2
  exit 1
fi

request='{"params":[
  {"inputname":"region","compvalue":"eu-west-1"},
  {"inputname":"access_key","compvalue":"AKIDEXAMPLE"},
  {"inputname":"secret_key","compvalue":"demo-secret-not-a-real-key"},
  {"inputname":"from","compvalue":"sender@example.com"},
  {"inputname":"to","compvalue":"receiver@example.org"},
  {"inputname":"subject","compvalue":"Grüße from ses-send ✉"},
  {"inputname":"plain_content","compvalue":"Hello from ses-send.\nThis went through the local SES emulator."},
  {"inputname":"html_content","compvalue":"<h1>Hello from ses-send</h1><p>This went through the <b>local SES emulator</b>.</p>"}
]}'

echo "== request"
echo "$request"
echo
echo "== reply (AWS_ENDPOINT_URL_SES=http://127.0.0.1:$port)"
# A clean environment: only the endpoint override, so this machine's AWS settings do not apply.
reply=$(printf '%s' "$request" | env -i PATH="$PATH" HOME="$(mktemp -d)" \
  AWS_ENDPOINT_URL_SES="http://127.0.0.1:$port" "$tool")
echo "$reply"
echo
if [[ $reply != '{"result":"Email sent successfully. '* ]]; then
  echo "demo: the send failed (the reply above says why); the emulator's log:" >&2
  cat "$log" >&2
  exit 1
fi
echo "== the message as the emulator stored it (GET http://127.0.0.1:$port/store)"
curl -s "http://127.0.0.1:$port/store" | python3 -m json.tool --no-ensure-ascii
echo
echo "The emulator's web viewer shows it at http://127.0.0.1:$port/ while it runs;"
echo "run the emulator yourself to browse: tests/e2e/node_modules/.bin/aws-ses-v2-local --host 127.0.0.1"
