#!/usr/bin/env bash
# Fails when the Windows executable named by $1 imports a DLL that Windows does not ship.
set -euo pipefail
exe=$1
allowed='^(advapi32|bcrypt|crypt32|kernel32|msvcrt|shlwapi|userenv|winhttp|ws2_32|xmllite)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
[ -n "$imports" ] || { echo "$exe: no import table found" >&2; exit 1; }
for dll in $imports; do
  if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$allowed"; then
    echo "$exe imports $dll, which Windows does not ship" >&2
    exit 1
  fi
done
