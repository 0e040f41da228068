"""Test certificates, made at test time with the ``openssl`` command line.

A run gets a fresh test CA, a second unrelated CA (to show that a bundle of the wrong CA
is refused) and a server certificate signed by the first CA for 127.0.0.1, ::1, localhost
and any extra names the caller asks for (or for those alone, without the loopback names; or
one that expired yesterday; or one that names its host in the subject's common name alone, under a
CA that may carry name constraints). Everything lives in a temporary directory that ``cleanup()``
(or leaving the ``with`` block) removes. ``same_subject_bundle()`` writes a CA bundle that holds
thousands of certificates under the test CA's subject name besides the CA itself.

HTTPS tests name the server ``localhost`` (``SesServer(tls=..)`` does): Wine's WinHTTP does not
match IP addresses against a certificate's names.

Usage::

    with certs.make_certs(extra_names=["email.ses-send.test"]) as tc:
        server = SesServer(tls=tc)                 # serves with tc.server_cert / tc.server_key
        env["AWS_CA_BUNDLE"] = tc.ca_cert          # the tool trusts only this CA
        tc.ca_pem()                                 # the CA certificate as PEM text

Keys are RSA 2048 bits, not P-256: Wine's CryptoAPI refuses about one ECDSA signature in 128
(those whose r or s is shorter than 32 bytes), which would make a test fail now and then under
Wine. The certificates are valid from now on for about 30 days (the tool and the
test servers run on the same machine, so they share its clock).
"""

import base64
import datetime
import ipaddress
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable


@dataclass
class TestCerts:
    """Paths of the PEM files of one set of test certificates."""

    directory: str
    ca_cert: str  # the CA that signed the server certificate
    other_ca_cert: str  # a CA that signed nothing used here
    server_cert: str  # the server's certificate, then the CA's (a full chain)
    server_key: str
    names: list = field(default_factory=list)  # DNS names and IP addresses of the server

    def ca_pem(self) -> str:
        return Path(self.ca_cert).read_text()

    def other_ca_pem(self) -> str:
        return Path(self.other_ca_cert).read_text()

    def cleanup(self) -> None:
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> "TestCerts":
        return self

    def __exit__(self, *exc) -> None:
        self.cleanup()


def _openssl(*args: str, cwd: str) -> None:
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl " + " ".join(args) + " failed:\n" + result.stderr)


def _make_ca(directory: str, stem: str, common_name: str, name_constraints: str = None) -> str:
    constraints = ["-addext", "nameConstraints=critical," + name_constraints] \
        if name_constraints else []
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes",
             "-keyout", stem + ".key", "-out", stem + ".pem", "-days", "30",
             "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", *constraints, cwd=directory)
    return os.path.join(directory, stem + ".pem")


LOOPBACK_NAMES = ("127.0.0.1", "::1", "localhost")

# Enough of a CA's configuration for "openssl ca", which alone sets a past validity period.
_CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any_name
[any_name]
commonName = supplied
"""


def make_certs(extra_names: Iterable[str] = ("ses-send.test",), directory: str = None,
               loopback_names: Iterable[str] = LOOPBACK_NAMES, expired: bool = False,
               common_name_only: bool = False, name_constraints: str = None,
               server_subject: str = "/CN=localhost") -> TestCerts:
    """Makes a CA, another CA and a server certificate in a new temporary directory.

    The server certificate is for `loopback_names` and `extra_names`, as IP addresses when they
    parse as such, else as DNS names. An `expired` one was valid from two days ago until
    yesterday. A `common_name_only` one has no subjectAltName: its subject's CN=localhost is all
    that names it. `name_constraints` (as "permitted;DNS:example.org") go into the CA.
    `server_subject` is the server certificate's subject in ``openssl -subj`` form, in UTF-8
    ("/" for an empty one).
    """
    directory = directory or tempfile.mkdtemp(prefix="ses-send-certs-")
    ca = _make_ca(directory, "ca", "ses-send test CA", name_constraints)
    other = _make_ca(directory, "other_ca", "ses-send other test CA")

    names = [] if common_name_only else [*loopback_names, *extra_names]
    alt = []
    for name in names:
        alt.append(("IP:" if _is_ip(name) else "DNS:") + name)
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        if alt:
            ext.write("subjectAltName=" + ",".join(alt) + "\n")
        ext.write("basicConstraints=CA:FALSE\n")
        ext.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        ext.write("extendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-utf8",
             "-keyout", "server.key", "-out", "server.csr", "-subj", server_subject,
             cwd=directory)
    if expired:
        Path(directory, "ca.cnf").write_text(_CA_CONFIG)
        Path(directory, "index.txt").write_text("")
        Path(directory, "serial").write_text("01\n")
        _openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                 "-in", "server.csr", "-out", "server_only.pem", "-notext",
                 "-startdate", _days_ago(2), "-enddate", _days_ago(1), "-extfile", "server.ext",
                 cwd=directory)
    else:
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server_only.pem", "-days", "29",
                 "-extfile", "server.ext", cwd=directory)
    chain = os.path.join(directory, "server.pem")
    with open(chain, "w") as out:
        out.write(Path(directory, "server_only.pem").read_text())
        out.write(Path(ca).read_text())
    return TestCerts(directory=directory, ca_cert=ca, other_ca_cert=other, server_cert=chain,
                     server_key=os.path.join(directory, "server.key"), names=names)


def same_subject_bundle(certs: TestCerts, count: int, spellings: int = 1) -> str:
    """The path of a CA bundle of `count` certificates with the subject name of `certs`' CA but
    another key, then the CA itself. They differ in their serial numbers alone: one certificate
    is made with ``openssl``, the others are copies of its DER with the serial rewritten (their
    signatures do not verify, and nothing tries them: their key identifier is not the CA's).
    With `spellings`, `count` such certificates under each of that many spellings of the name,
    which differ in the case of its letters and in a tab for a blank. Made once per run for each
    `certs`, `count` and `spellings`."""
    path = os.path.join(certs.directory, "same_subject_%d_%d.pem" % (count, spellings))
    if os.path.exists(path):
        return path
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "same_subject.key", "-out", "same_subject.der", "-outform", "DER",
             "-days", "30", "-subj", "/CN=ses-send test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=certs.directory)
    der = bytearray(Path(certs.directory, "same_subject.der").read_bytes())
    # Certificate and TBSCertificate headers, the explicit version, then the serial's INTEGER.
    at = _der_content(der, 0)
    at = _der_content(der, at)
    at = _der_end(der, at)
    serial_at, serial_end = _der_content(der, at), _der_end(der, at)
    if serial_end - serial_at < 4:
        raise RuntimeError("openssl made a serial number shorter than 4 bytes")
    name = b"ses-send test CA"
    letters = [k for k, c in enumerate(name) if chr(c).isalpha()]
    with open(path, "w") as out:
        for spelling in range(spellings):
            spelt = bytearray(name)
            for bit, k in enumerate(letters):
                if spelling >> (bit + 1) & 1:
                    spelt[k:k + 1] = spelt[k:k + 1].swapcase()
            if spelling & 1:
                spelt[spelt.index(b" ")] = ord("\t")
            spelt_der = bytearray(bytes(der).replace(name, bytes(spelt)))  # issuer and subject
            for i in range(count):
                spelt_der[serial_end - 4:serial_end] = i.to_bytes(4, "big")
                text = base64.b64encode(bytes(spelt_der)).decode()
                out.write("-----BEGIN CERTIFICATE-----\n")
                out.write("\n".join(text[k:k + 64] for k in range(0, len(text), 64)))
                out.write("\n-----END CERTIFICATE-----\n")
        out.write(certs.ca_pem())
    return path


def _der_content(der: bytes, at: int) -> int:
    """Where the content of the DER element at `at` starts."""
    length = der[at + 1]
    return at + 2 + (length & 0x7f if length & 0x80 else 0)


def _der_end(der: bytes, at: int) -> int:
    """Where the DER element at `at` ends."""
    length = der[at + 1]
    content = _der_content(der, at)
    if length & 0x80:
        length = int.from_bytes(der[at + 2:content], "big")
    return content + length


def _days_ago(days: int) -> str:
    moment = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=days)
    return moment.strftime("%Y%m%d%H%M%SZ")


def _is_ip(name: str) -> bool:
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False
