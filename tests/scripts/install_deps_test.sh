#!/usr/bin/env bash
# scripts/install_deps.sh against a stand-in apt-get (and sudo), so that nothing is installed and
# no lock of this machine is touched: it waits while another apt run holds the package lists,
# passes apt the lock timeout, and stops at once on any other failure.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install_deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# Each call is logged; the first LOCKED_UPDATES updates fail as apt does while another run holds
# the lists' lock, and UPDATE_ERROR makes every update fail otherwise.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_LOG"
if [[ " $* " == *" update "* ]]; then
  updates=$(grep -c ' update ' "$STUB_LOG")
  if [ "$updates" -le "${LOCKED_UPDATES:-0}" ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
  fi
  if [ -n "${UPDATE_ERROR:-}" ]; then
    echo "E: $UPDATE_ERROR" >&2
    exit 100
  fi
fi
STUB
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"

package=ses-send-test-package-that-is-not-installed
failures=0
check() {  # name, expected status, expected apt-get calls, expected text in the output
  local name=$1 want_status=$2 want_calls=$3 want_text=$4 status=0 output calls
  : >"$work/log"
  output=$(PATH="$work/bin:$PATH" STUB_LOG="$work/log" bash "$script" "$package" 2>&1) || status=$?
  calls=$(cat "$work/log")
  if [ "$status" -ne "$want_status" ] || [ "$calls" != "$want_calls" ] ||
     [[ $output != *"$want_text"* ]]; then
    printf 'FAIL %s\n  status %s, want %s\n  apt-get calls:\n%s\n  want:\n%s\n  output:\n%s\n' \
      "$name" "$status" "$want_status" "$calls" "$want_calls" "$output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

update="-o DPkg::Lock::Timeout=600 update -qq"
install="-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $package"
LOCKED_UPDATES=0 check "installs with the lock timeout" 0 "$update
$install" "installing: $package"
LOCKED_UPDATES=1 check "waits while the package lists are locked" 0 "$update
$update
$install" "waiting for another apt run to release the package lists"
UPDATE_ERROR="Failed to fetch the lists" check "stops at any other failure" 1 "$update" \
  "E: Failed to fetch the lists"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
