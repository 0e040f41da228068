#!/usr/bin/env bash
# Installs what building and testing need, only what is missing (Debian, as root or with sudo).
# With package names as arguments, installs those instead, again only the missing ones.
set -euo pipefail
packages=(cmake make g++ clang clang-format libclang-rt-14-dev pkg-config
          libssl-dev libboost1.81-dev libexpat1-dev libexpected-dev zlib1g-dev
          libgtest-dev libgmock-dev python3 openssl curl tinyproxy valgrind hyperfine)
if [ $# -gt 0 ]; then
  packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ $# -eq 0 ]; then
  # Node.js may come from elsewhere than Debian (with npm inside): only its absence matters.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
