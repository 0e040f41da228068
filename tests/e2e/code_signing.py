"""What the package test signs with: a code-signing certificate in a PKCS#12 file, made at test
time with openssl, and an RFC 3161 time-stamping service on loopback that answers with
`openssl ts -reply`.

    with tempfile.TemporaryDirectory() as folder, TimeStampServer(folder) as tsa:
        signer = make_signer(folder)   # signer.pkcs12, signer.password, signer.cert
        ... SES_SIGN_PKCS12=signer.pkcs12 SES_SIGN_TIMESTAMP_URL=tsa.url ...
        osslsigncode verify -CAfile signer.cert -TSA-CAfile tsa.cert -in ses-send.exe
"""

import os
import subprocess
import tempfile
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

# Never in a command line the test runs: it goes to the signing script through the environment
# or a file.
PASSWORD = "pkcs12-Pa55-for-the-test"


def _openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, capture_output=True)


def _self_signed(folder, name, subject, usage):
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject,
             "-keyout", name + ".key", "-out", name + ".pem",
             "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=" + usage, cwd=folder)
    return Path(folder) / (name + ".pem")


@dataclass
class Signer:
    pkcs12: Path  # the certificate and its key
    password: str
    cert: Path    # the certificate alone, which verifies the signatures


def make_signer(folder) -> Signer:
    """A self-signed code-signing certificate and its key in `folder`, as a PKCS#12 file."""
    cert = _self_signed(folder, "signer", "/CN=ses-send test signer", "codeSigning")
    pkcs12 = Path(folder) / "signer.p12"
    password_file = Path(folder) / "export.pass"
    password_file.write_text(PASSWORD)
    _openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-out", pkcs12.name,
             "-passout", "file:" + password_file.name, cwd=folder)
    password_file.unlink()
    return Signer(pkcs12=pkcs12, password=PASSWORD, cert=cert)


_TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = ./tsa.serial
signer_cert = ./tsa.pem
certs = ./tsa.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TimeStampServer:
    """An RFC 3161 time-stamping service on 127.0.0.1: each query POSTed to `url` is answered
    by `openssl ts -reply`, signed by a certificate of its own (`cert`). `queries` counts them."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.cert = _self_signed(folder, "tsa", "/CN=ses-send test TSA", "critical,timeStamping")
        (self.folder / "tsa.serial").write_text("01\n")
        (self.folder / "tsa.cnf").write_text(_TSA_CONFIG)
        self.queries = 0
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                server.queries += 1
                with tempfile.TemporaryDirectory() as scratch:
                    Path(scratch, "query").write_bytes(query)
                    made = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                         os.path.join(scratch, "query"), "-out", os.path.join(scratch, "reply")],
                        cwd=server.folder, capture_output=True)
                    reply = Path(scratch, "reply").read_bytes() if made.returncode == 0 else b""
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self._http = HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self._http.server_address[1]
        self._thread = threading.Thread(target=self._http.serve_forever, daemon=True)

    def __enter__(self) -> "TimeStampServer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._http.shutdown()
        self._http.server_close()
        self._thread.join()
