"""Test certificates, made at test time with the ``openssl`` command line.

A run gets a fresh test CA, a second unrelated CA (to show that a bundle of the wrong CA
is refused) and a server certificate signed by the first CA for 127.0.0.1, ::1, localhost
and any extra names the caller asks for. Everything lives in a temporary directory that
``cleanup()`` (or leaving the ``with`` block) removes.

Usage::

    with certs.make_certs(extra_names=["email.ses-send.test"]) as tc:
        server = SesServer(tls=tc)                 # serves with tc.server_cert / tc.server_key
        env["AWS_CA_BUNDLE"] = tc.ca_cert          # the tool trusts only this CA
        tc.ca_pem()                                 # the CA certificate as PEM text

Keys are P-256; the certificates are valid from now on for about 30 days (the tool and the
test servers run on the same machine, so they share its clock).
"""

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


def _make_ca(directory: str, stem: str, common_name: str) -> str:
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", stem + ".key", "-out", stem + ".pem", "-days", "30",
             "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return os.path.join(directory, stem + ".pem")


def make_certs(extra_names: Iterable[str] = ("ses-send.test",), directory: str = None) -> TestCerts:
    """Makes a CA, another CA and a server certificate in a new temporary directory.

    `extra_names` are added to the server certificate's subject alternative names, as IP
    addresses when they parse as such, else as DNS names.
    """
    directory = directory or tempfile.mkdtemp(prefix="ses-send-certs-")
    ca = _make_ca(directory, "ca", "ses-send test CA")
    other = _make_ca(directory, "other_ca", "ses-send other test CA")

    names = ["127.0.0.1", "::1", "localhost", *extra_names]
    alt = []
    for name in names:
        alt.append(("IP:" if _is_ip(name) else "DNS:") + name)
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=" + ",".join(alt) + "\n")
        ext.write("basicConstraints=CA:FALSE\n")
        ext.write("keyUsage=critical,digitalSignature\n")
        ext.write("extendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
             cwd=directory)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server_only.pem", "-days", "29",
             "-extfile", "server.ext", cwd=directory)
    chain = os.path.join(directory, "server.pem")
    with open(chain, "w") as out:
        out.write(Path(directory, "server_only.pem").read_text())
        out.write(Path(ca).read_text())
    return TestCerts(directory=directory, ca_cert=ca, other_ca_cert=other, server_cert=chain,
                     server_key=os.path.join(directory, "server.key"), names=names)


def _is_ip(name: str) -> bool:
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False
