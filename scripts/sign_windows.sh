#!/usr/bin/env bash
# Signs Windows executables in place with Authenticode (Debian's osslsigncode), when a
# code-signing certificate is given; scripts/package.sh runs it on both executables of a release.
#   bash scripts/sign_windows.sh EXE...
# The certificate and its key come from a PKCS#12 file, named by SES_SIGN_PKCS12. Its password
# is read from the file SES_SIGN_PASSWORD_FILE names, else taken from SES_SIGN_PASSWORD, else
# empty; osslsigncode reads it from a file, so it is on no command line.
# SES_SIGN_TIMESTAMP_URL, when set, is an RFC 3161 time-stamping service that vouches for the
# moment of signing, so that the signature stays valid after the certificate expires.
# Without SES_SIGN_PKCS12 the executables stay as they are, and the output says they are not
# signed.
set -euo pipefail

fail() {
  echo "sign_windows.sh: $*" >&2
  exit 1
}

[ "$#" -gt 0 ] || fail "usage: sign_windows.sh EXE..."
names=$(for exe in "$@"; do basename "$exe"; done | paste -sd ' ' -)
if [ -z "${SES_SIGN_PKCS12:-}" ]; then
  echo "$names: not signed (SES_SIGN_PKCS12 names no code-signing certificate)"
  exit 0
fi
[ -f "$SES_SIGN_PKCS12" ] || fail "SES_SIGN_PKCS12: no such file: $SES_SIGN_PKCS12"
"$(dirname "$0")/install_deps.sh" osslsigncode

work=$(mktemp -d) # only this account can read what is in it
trap 'rm -rf "$work"' EXIT
if [ -n "${SES_SIGN_PASSWORD_FILE:-}" ]; then
  [ -f "$SES_SIGN_PASSWORD_FILE" ] ||
    fail "SES_SIGN_PASSWORD_FILE: no such file: $SES_SIGN_PASSWORD_FILE"
  password_file=$SES_SIGN_PASSWORD_FILE
else
  # printf is the shell's own: the password goes into the file and on no command line.
  password_file=$work/password
  (umask 077 && printf '%s' "${SES_SIGN_PASSWORD:-}" >"$password_file")
fi
timestamp=()
[ -z "${SES_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$SES_SIGN_TIMESTAMP_URL")
for exe in "$@"; do
  signed=$work/$(basename "$exe")
  osslsigncode sign -pkcs12 "$SES_SIGN_PKCS12" -readpass "$password_file" -h sha256 \
    -n "$(basename "$exe" .exe)" "${timestamp[@]}" -in "$exe" -out "$signed" >/dev/null ||
    fail "osslsigncode could not sign $exe"
  chmod --reference="$exe" "$signed"
  mv "$signed" "$exe"
done
echo "$names: signed with $SES_SIGN_PKCS12${SES_SIGN_TIMESTAMP_URL:+, time-stamped by $SES_SIGN_TIMESTAMP_URL}"
