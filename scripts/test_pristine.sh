#!/usr/bin/env bash
# The release check: the README's two commands on a pristine Debian 12, and the .deb on a minimal
# one. Builds a minimal bookworm root from Debian's packages (mmdebstrap) with git, the
# installer's usual /etc/hosts and no locale, enters it with mount, PID, UTS and IPC namespaces
# of its own (pivot_root, /proc, /sys and /dev mounted), clones the committed tree (HEAD) into
# it and runs `bash scripts/demo.sh`, then `bash scripts/test.sh`, printing each one's result and
# time. Then installs the .deb that test.sh made into a second minimal root, without
# ca-certificates (the package's Depends pull it in), and runs there a request the tool refuses
# and a send to a TLS server on loopback whose CA is made one of the system's roots.
# Nothing of this machine's environment goes in: each command runs under env -i with PATH,
# HOME, TERM and CI=true alone, and no standard input. Runs as root; needs the Debian mirror
# (http://deb.debian.org) and the npm registry.
#   bash scripts/test_pristine.sh             both roots, from the committed tree
#   bash scripts/test_pristine.sh --deb FILE  the package's root alone, with FILE
# PRISTINE_NPM_CA=FILE: where the registries are reached through a proxy that re-signs TLS, the
# CA (PEM) npm is to trust inside the first root (given to npm alone, as its cafile); by default
# the file NODE_EXTRA_CA_CERTS names, the CA Node.js is given here, if any.
# PRISTINE_DIR=DIR: where the roots are made (kept afterwards); a new temporary one otherwise,
# removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
mirrors=("deb http://deb.debian.org/debian bookworm main"
         "deb http://deb.debian.org/debian bookworm-updates main"
         "deb http://deb.debian.org/debian-security bookworm-security main")

# COMMAND inside ROOT, as root there, with nothing of this machine's but the network and the
# standard streams.
enter() {
  local root=$1
  shift
  unshare --mount --uts --ipc --pid --fork --propagation private -- bash -c '
    set -e
    root=$1
    shift
    hostname pristine
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    cd "$root"
    mkdir -p .old
    pivot_root . .old
    cd /
    umount -l /.old
    rmdir /.old
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      TERM="${TERM:-dumb}" CI=true "$@"' enter "$root" "$@"
}
if [ "${1:-}" = --enter ]; then
  shift
  enter "$@"
  exit
fi

fail() {
  echo "test_pristine: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run it as root: it makes roots and enters them"
deb=""
if [ "${1:-}" = --deb ]; then
  [ -f "${2:-}" ] || fail "--deb needs the .deb file"
  deb=$(realpath "$2")
elif [ $# -gt 0 ]; then
  fail "unknown argument $1 (see the script's head)"
fi
if [ -z "${PRISTINE_NPM_CA:-}" ] && [ -f "${NODE_EXTRA_CA_CERTS:-}" ]; then
  PRISTINE_NPM_CA=$NODE_EXTRA_CA_CERTS
fi
[ -z "${PRISTINE_NPM_CA:-}" ] || [ -f "$PRISTINE_NPM_CA" ] || fail "no file $PRISTINE_NPM_CA"
scripts/install_deps.sh mmdebstrap git python3 openssl

if [ -n "${PRISTINE_DIR:-}" ]; then
  work=$PRISTINE_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/ses-send-pristine.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

# A minimal bookworm root in DIR (Debian's required packages, as a container image has), with the
# packages named (comma-separated) besides.
make_root() {
  local dir=$1 include=$2
  rm -rf "$dir"
  mmdebstrap --quiet --variant=minbase ${include:+--include="$include"} bookworm "$dir" \
    "${mirrors[@]}"
  printf '%s\n' "127.0.0.1	localhost" "127.0.1.1	pristine" "" \
    "# The following lines are desirable for IPv6 capable hosts" \
    "::1     localhost ip6-localhost ip6-loopback" "ff02::1 ip6-allnodes" \
    "ff02::2 ip6-allrouters" >"$dir/etc/hosts"
  echo pristine >"$dir/etc/hostname"
}

results=()
# Runs NAME's command, printing its result and time; the whole check fails if it does.
failed=""
timed() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  local took=$((SECONDS - start))
  local result="passed"
  [ $status -eq 0 ] || { result="failed (exit $status)"; failed=yes; }
  result=$(printf '%s in %d min %02d s' "$result" $((took / 60)) $((took % 60)))
  results+=("$name: $result")
  echo "== $name: $result"
  return $status
}

if [ -z "$deb" ]; then
  build=$work/build
  echo "== a minimal bookworm root with git, in $build"
  make_root "$build" git
  [ -z "$(git status --porcelain)" ] ||
    echo "test_pristine: uncommitted changes are left out: the committed tree (HEAD) is checked"
  git clone -q "$PWD" "$build/root/ses-send"
  git -C "$build/root/ses-send" checkout -q --detach "$(git rev-parse HEAD)"
  # The root's own run of the test command is the whole check there: not this check again.
  in_build=(env SES_TEST_PRISTINE=0)
  if [ -n "${PRISTINE_NPM_CA:-}" ]; then
    cp "$PRISTINE_NPM_CA" "$build/root/npm-ca.pem"
    in_build+=(npm_config_cafile=/root/npm-ca.pem)
  fi
  echo "== HEAD: $(git log -1 --format='%h %s')"
  timed "bash scripts/demo.sh" enter "$build" "${in_build[@]}" \
    bash -c 'cd /root/ses-send && bash scripts/demo.sh' </dev/null || true
  timed "bash scripts/test.sh" enter "$build" "${in_build[@]}" \
    bash -c 'cd /root/ses-send && bash scripts/test.sh' </dev/null || true
  deb=$(ls "$build"/root/ses-send/dist/ses-send_*_amd64.deb 2>/dev/null | head -n1 || true)
fi

package_root() {
  local root=$work/package
  echo "== a minimal bookworm root without ca-certificates, in $root"
  make_root "$root" ""
  if enter "$root" dpkg-query -W -f='${Status}' ca-certificates 2>/dev/null | grep -q ' installed$'; then
    echo "ca-certificates is there before the package"
    return 1
  fi
  cp "$deb" "$root/root/"
  enter "$root" bash -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends ./root/'"$(basename "$deb")"' >/dev/null' ||
    return 1
  enter "$root" dpkg-query -W -f='${Package} ${Version}: ${Status}\n' ses-send ca-certificates
  # The peer runs here, on loopback, which the root shares; its CA goes into the root's store.
  python3 - "$root" <<'EOF'
import os, shutil, subprocess, sys
sys.path.insert(0, "tests/e2e")
from certs import make_certs
from sends import request, success_line
from ses_server import DEFAULT_MESSAGE_ID, SesServer, success_reply

root = sys.argv[1]

def inside(*command, stdin=b""):
    done = subprocess.run(["bash", "scripts/test_pristine.sh", "--enter", root, *command],
                          input=stdin, capture_output=True, timeout=120)
    return done.stdout, done.stderr

refused, err = inside("ses-send", stdin=request(to=None))
print("refused request:", refused.decode().strip(), err.decode().strip())
with make_certs() as certs, SesServer([success_reply()], tls=certs) as server:
    url = "https://127.0.0.1:%d" % server.port
    send = ("env", "AWS_ENDPOINT_URL_SES=" + url, "ses-send")
    untrusted, err = inside(*send, stdin=request())
    print("send before the CA is trusted:", untrusted.decode().strip(), err.decode().strip())
    shutil.copy(certs.ca_cert, root + "/usr/local/share/ca-certificates/ses-send-test.crt")
    out, err = inside("update-ca-certificates")
    print("update-ca-certificates:", out.decode().strip().splitlines()[-1])
    sent, err = inside(*send, stdin=request())
    print("send after:", sent.decode().strip(), err.decode().strip())
ok = (refused == b'{"result":null,"error":"to is required"}\n'
      and b"certificate verify failed" in untrusted
      and sent == success_line(DEFAULT_MESSAGE_ID) and len(server.requests) == 1)
sys.exit(0 if ok else 1)
EOF
}
if [ -n "$deb" ]; then
  timed "the .deb in a minimal root" package_root || true
else
  results+=("the .deb in a minimal root: no .deb was made")
  failed=yes
fi

echo
echo "== results"
printf '  %s\n' "${results[@]}"
[ -z "$failed" ]
