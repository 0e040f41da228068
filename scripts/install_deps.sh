#!/usr/bin/env bash
# Installs what building and testing need, only what is missing (Debian, as root or with sudo).
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev pkg-config
          libcurl4-openssl-dev libssl-dev libexpat1-dev zlib1g-dev libexpected-dev
          libgtest-dev libgmock-dev python3 openssl curl tinyproxy nodejs npm valgrind hyperfine)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
