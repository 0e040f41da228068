#!/usr/bin/env bash
# scripts/install_deps.sh against a stand-in apt-get (and sudo, dpkg, dpkg-query), so that nothing
# is installed and no lock of this machine is touched: it waits while another apt run holds the
# package lists, passes apt the lock timeout, stops at once on any other failure, and tells a
# package of the machine's architecture from one of another.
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
# dpkg's list of architectures is the stand-in's too (amd64, and ARM64_ADDED=1 for arm64 beside
# it), and adding one is logged; with ARM64_COPY=1 the package is installed for arm64 alone.
cat >"$work/bin/dpkg" <<'STUB'
#!/usr/bin/env bash
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) [ -z "${ARM64_ADDED:-}" ] || echo arm64 ;;
  *) echo "dpkg $*" >>"$STUB_LOG" ;;
esac
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
[ -n "${ARM64_COPY:-}" ] || exit 1
echo "install ok installed arm64"
STUB
chmod +x "$work/bin/apt-get" "$work/bin/sudo" "$work/bin/dpkg" "$work/bin/dpkg-query"

package=ses-send-test-package-that-is-not-installed
failures=0
check() {  # name, expected status, expected calls, expected text in the output[, package]
  local name=$1 want_status=$2 want_calls=$3 want_text=$4 wanted=${5:-$package} status=0 output
  local calls
  : >"$work/log"
  output=$(PATH="$work/bin:$PATH" STUB_LOG="$work/log" bash "$script" "$wanted" 2>&1) || status=$?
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
ARM64_COPY=1 check "takes no copy of another architecture for the machine's own" 0 "$update
$install" "installing: $package"
check "adds the architecture of a package for another one first" 0 "dpkg --add-architecture arm64
$update
${install}:arm64" "adding the arm64 architecture to dpkg" "$package:arm64"
ARM64_ADDED=1 check "adds an architecture once" 0 "$update
${install}:arm64" "installing: $package:arm64" "$package:arm64"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
