#!/usr/bin/env bash
# Fails when the Windows executable named by $1 moves a 256-bit register to or from the stack
# with an aligned move. Windows keeps the stack aligned to 16 bytes only, and GCC for Windows
# does not realign it for 32-byte slots, so such a move may fault at run time. The functions built
# for AVX2 must keep to unaligned moves or keep their registers off the stack.
set -euo pipefail
exe=$1
found=$(x86_64-w64-mingw32-objdump -d --no-show-raw-insn "$exe" |
  grep -E '\svmov(dqa|aps|apd|ntdq|ntps|ntpd)(32|64)?\s' | grep -F '%ymm' |
  grep -E '\(%r(sp|bp)[,)]' || true)
if [ -n "$found" ]; then
  echo "$exe moves 256-bit registers to or from the stack as if it were 32-byte aligned:" >&2
  echo "$found" | head -20 >&2
  exit 1
fi
