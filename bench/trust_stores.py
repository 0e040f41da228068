"""The trust stores that the HTTPS cases of the benchmark verify the loopback server against.

Beside the one-certificate bundle of the test CA there are the two that real sends use:

- a system-size bundle: the distribution's CA file with the test CA appended, one file handed
  to the tool as AWS_CA_BUNDLE and to curl as --cacert;
- the system roots themselves. The tool takes them from the distribution's CA file by its fixed
  name, and no environment variable points it elsewhere, so a server with a test certificate is
  trusted through the system roots only where the test CA is in that file. Nothing here writes
  the machine's trust store: each measured run starts in a mount namespace of its own
  (`unshare`, which needs root), where a copy of /etc/ssl/certs with the test CA added (to the
  CA file, and as a hashed link for lookups by directory) is bind-mounted over the original.
  The namespace ends with the run; every other process keeps seeing the original directory.
"""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

SYSTEM_CERT_DIR = "/etc/ssl/certs"
SYSTEM_CA_FILE = os.path.join(SYSTEM_CERT_DIR, "ca-certificates.crt")


def count_certificates(path):
    return Path(path).read_bytes().count(b"-----BEGIN CERTIFICATE-----")


def _with_test_ca(system_pem, ca_pem):
    if system_pem and not system_pem.endswith(b"\n"):
        system_pem += b"\n"
    return system_pem + ca_pem


def system_size_bundle(ca_cert, directory):
    """Writes the system's CA file followed by the test CA; returns the new file's path."""
    path = os.path.join(directory, "system-size-bundle.pem")
    Path(path).write_bytes(_with_test_ca(Path(SYSTEM_CA_FILE).read_bytes(),
                                         Path(ca_cert).read_bytes()))
    return path


def _certificate_directory(ca_cert, directory):
    """A copy of /etc/ssl/certs that also trusts the test CA."""
    certs = os.path.join(directory, "system-roots")
    shutil.copytree(SYSTEM_CERT_DIR, certs, symlinks=True)
    ca_pem = Path(ca_cert).read_bytes()
    bundle = Path(certs, "ca-certificates.crt")
    pem = _with_test_ca(Path(SYSTEM_CA_FILE).read_bytes(), ca_pem)
    bundle.unlink()  # a link would point back at the machine's file
    bundle.write_bytes(pem)
    Path(certs, "ses-send-bench-ca.pem").write_bytes(ca_pem)
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca_cert],
                            capture_output=True, text=True, check=True).stdout.strip()
    suffix = 0
    while os.path.lexists(os.path.join(certs, "%s.%d" % (digest, suffix))):
        suffix += 1
    os.symlink("ses-send-bench-ca.pem", os.path.join(certs, "%s.%d" % (digest, suffix)))
    return certs


def check_machine_untouched(ca_cert):
    """Stops the benchmark if the machine's own CA file trusts the test CA."""
    if Path(ca_cert).read_bytes() in Path(SYSTEM_CA_FILE).read_bytes():
        raise SystemExit("the test CA is in the machine's %s: stopping" % SYSTEM_CA_FILE)


def private_system_roots(ca_cert, directory):
    """Returns (prefix, None), the command that runs the rest of its argv in a mount namespace
    whose system roots include the test CA, or (None, why) when that cannot be had here."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount:
        return None, "unshare or mount is missing"
    check_machine_untouched(ca_cert)
    certs = _certificate_directory(ca_cert, directory)
    script = '%s --bind "$0" %s && exec "$@"' % (shlex.quote(mount), SYSTEM_CERT_DIR)
    prefix = [unshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
              certs]
    probe = subprocess.run([*prefix, "/bin/cat", SYSTEM_CA_FILE], capture_output=True)
    check_machine_untouched(ca_cert)
    if probe.returncode != 0 or not probe.stdout.endswith(Path(ca_cert).read_bytes()):
        why = probe.stderr.decode(errors="replace").strip().splitlines()
        return None, "no private mount namespace here (%s)" % (why[0] if why else "no error text")
    return prefix, None
