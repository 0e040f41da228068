#!/usr/bin/env bash
# Installs what building and testing need, only what is missing (Debian, as root or with sudo).
# With package names as arguments, installs those instead, again only the missing ones.
set -euo pipefail
packages=(cmake make g++ clang clang-format libclang-rt-14-dev pkg-config
          libssl-dev libboost1.81-dev libexpat1-dev libexpected-dev zlib1g-dev
          libgtest-dev libgmock-dev python3 openssl ca-certificates curl tinyproxy valgrind
          hyperfine osslsigncode)
if [ $# -gt 0 ]; then
  packages=("$@")
fi
# A name without an architecture means the machine's own: libssl-dev:arm64 alone does not make
# libssl-dev installed.
native=$(dpkg --print-architecture)
installed() {
  local arches="$native|all"
  [[ $1 != *:* ]] || arches=".*"
  dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -qE "^install ok installed ($arches)\$"
}
missing=()
foreign=()
for p in "${packages[@]}"; do
  installed "$p" && continue
  missing+=("$p")
  arch=${p#*:}
  [ "$arch" = "$p" ] || [ "$arch" = "$native" ] || foreign+=("$arch")
done
if [ $# -eq 0 ]; then
  # Node.js may come from elsewhere than Debian (with npm inside): only its absence matters.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  command -v apt-get >/dev/null 2>&1 ||
    { echo "install_deps: no apt-get here; install these yourself: ${missing[*]}" >&2; exit 1; }
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 ||
      { echo "install_deps: installing ${missing[*]} needs root or sudo" >&2; exit 1; }
    sudo=sudo
  fi
  echo "installing: ${missing[*]}"
  # A package of another architecture (libssl-dev:arm64) needs that architecture in dpkg's list.
  # Then apt keeps the machine's copies of multiarch libraries (libc6, libssl3, ...) at the
  # version of the foreign ones, upgrading them with these if need be.
  for arch in $(printf '%s\n' "${foreign[@]}" | sort -u); do
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    echo "adding the $arch architecture to dpkg"
    $sudo dpkg --add-architecture "$arch"
  done
  # On a fresh machine another apt run (the daily update, unattended upgrades) may hold the locks
  # for a while: wait for it, up to ten minutes, instead of failing at once. apt waits for the
  # package lock itself; the lock of the package lists it does not wait for, so the update is
  # tried again while another run holds that one.
  wait_for_lock=(-o DPkg::Lock::Timeout=600)
  deadline=$((SECONDS + 600))
  waiting=""
  until errors=$($sudo env LC_ALL=C apt-get "${wait_for_lock[@]}" update -qq 2>&1 >/dev/null); do
    if [[ $errors != *"Could not get lock"* ]] || [ $SECONDS -ge $deadline ]; then
      printf '%s\n' "$errors" >&2
      exit 1
    fi
    [ -n "$waiting" ] || echo "waiting for another apt run to release the package lists"
    waiting=yes
    sleep 5
  done
  [ -z "$errors" ] || printf '%s\n' "$errors" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get "${wait_for_lock[@]}" install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi
