#!/usr/bin/env bash
# scripts/check_includes.sh on a copy of the tree: it passes the tree as it is, and fails, naming
# the file and the line, on each kind of include the rules forbid.
set -euo pipefail
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
script="$source_root/scripts/check_includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/doc" "$work/tree/tests"
  cp -r "$source_root/src" "$work/tree/src"
  cp -r "$source_root/tests/fakes" "$source_root/tests/tools" "$work/tree/tests/"
  cp "$source_root/doc/design.md" "$work/tree/doc/"
}

failures=0
fresh_copy
if ! out=$(bash "$script" "$work/tree" 2>&1); then
  echo "FAIL: the tree as it is: $out"
  failures=$((failures + 1))
fi

# file, the line added at its top, and what the report must say of it
cases=(
  'src/platform/system_posix.cc|#include "http/http.h"|src/platform/system_posix.cc:1: #include "http/http.h": src/platform/ may not include it'
  'src/platform/xml.h|#include "dispatch/config.h"|src/platform/xml.h:1: #include "dispatch/config.h": src/platform/ may not include it'
  'src/tls/ca_bundle.cc|#include "http/http.h"|src/tls/ca_bundle.cc:1: #include "http/http.h": src/tls/ may not include it'
  'src/dispatch/send_email.cc|#include "http/adapter.h"|src/dispatch/send_email.cc:1: #include "http/adapter.h": src/dispatch/ may not include it'
  'src/dispatch/config.cc|#include "http/beast_answer.h"|src/dispatch/config.cc:1: #include "http/beast_answer.h": src/dispatch/ may not include it'
  'src/intake/run.cc|#include "check/report.h"|src/intake/run.cc:1: #include "check/report.h": src/intake/ may not include it'
  'src/tls/openssl_roots.cc|#include "tls/pem_reader.h"|src/tls/openssl_roots.cc:1: #include "tls/pem_reader.h": only src/tls/ca_bundle.cc, src/tls/pem_reader*.cc may include it'
  'src/dispatch/signing.cc|#include <openssl/sha.h>|src/dispatch/signing.cc:1: #include <openssl/sha.h>: only src/platform/crypto_openssl.cc, src/tls/*openssl*.cc, src/http/beast.cc may include it'
  'src/http/transport.cc|#include <sys/socket.h>|src/http/transport.cc:1: #include <sys/socket.h>: only src/*/*_posix.cc, src/http/beast.cc may include it'
  'src/http/proxy.cc|#include "platform/win32.h"|src/http/proxy.cc:1: #include "platform/win32.h": only'
  'src/common/url.cc|#include <curl/curl.h>|src/common/url.cc:1: #include <curl/curl.h>: a header from outside that no rule names'
)
for case in "${cases[@]}"; do
  IFS='|' read -r file line want <<<"$case"
  fresh_copy
  sed -i "1i $line" "$work/tree/$file"
  if out=$(bash "$script" "$work/tree" 2>&1); then
    echo "FAIL: $file with $line passed"
    failures=$((failures + 1))
  elif [[ $out != *"$want"* ]]; then
    echo "FAIL: $file with $line: want \"$want\" in:"
    echo "$out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} cases and the tree as it is: OK"
exit $((failures != 0))
