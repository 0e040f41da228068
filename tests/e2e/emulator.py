"""The local SES emulator (the npm package aws-ses-v2-local) as a test peer.

``install_emulator.sh`` installs it into tests/e2e/node_modules; ``SesEmulator`` starts it on a
free 127.0.0.1 port, waits until it answers its health check, and reads back what it stored::

    with SesEmulator() as ses:
        env["AWS_ENDPOINT_URL_SES"] = ses.url            # "http://127.0.0.1:<port>"
        ... run the tool ...
        [mail] = ses.emails()
        mail["messageId"], mail["from"], mail["destination"]["to"], mail["subject"],
        mail["body"]["text"], mail["body"]["html"]

What the emulator offers (from its own documentation and code): it accepts the SES v1 Query
API SendEmail form on POST "/" from any request whose Authorization header starts with "AWS"
(it checks no signature), answers with a SendEmailResponse carrying a fresh MessageId, and
keeps the message in memory. GET /store returns {"emails": [...], "templates": {...}}, each
email a JSON object with messageId, from, replyTo, destination {to, cc, bcc}, subject,
body {text, html}, attachments and at (epoch seconds); "?since=<epoch seconds>" filters by
time. POST /clear-store empties the store, GET /health-check answers 200.

It would forward mail to an SMTP server named by SMTP_TRANSPORT, so that variable is removed
from its environment: the emulator never sends anything beyond the loopback interface.
"""

import json
import os
import subprocess
import urllib.request
from pathlib import Path
from typing import List, Optional

from proxy import end_process, free_port, wait_for_port

HERE = Path(__file__).resolve().parent
BINARY = HERE / "node_modules" / ".bin" / "aws-ses-v2-local"

# Plain loopback requests: never through a proxy named in the environment.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def available() -> bool:
    return os.access(BINARY, os.X_OK)


def ensure_installed() -> None:
    """Runs install_emulator.sh when the emulator is missing (it uses the npm registry)."""
    if not available():
        subprocess.run(["bash", str(HERE / "install_emulator.sh")], check=True)


class SesEmulator:
    """One emulator process on a port of its own."""

    def __init__(self, binary: Path = BINARY):
        self.binary = binary
        self.port = 0
        self._process: Optional[subprocess.Popen] = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self, timeout: float = 30.0) -> "SesEmulator":
        self.port = free_port()
        env = {key: value for key, value in os.environ.items() if key != "SMTP_TRANSPORT"}
        self._process = subprocess.Popen(
            [str(self.binary), "--host", "127.0.0.1", "--port", str(self.port)], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(self.port, timeout, self._process)
            self._request("GET", "/health-check")
        except Exception:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        end_process(self._process)
        self._process = None

    def _request(self, method: str, path: str) -> bytes:
        request = urllib.request.Request(self.url + path, method=method)
        with _OPENER.open(request, timeout=10) as response:
            return response.read()

    def store(self, since: Optional[int] = None) -> dict:
        """The emulator's whole store: {"emails": [...], "templates": {...}}."""
        query = f"?since={since}" if since is not None else ""
        return json.loads(self._request("GET", "/store" + query))

    def emails(self, since: Optional[int] = None) -> List[dict]:
        """The stored messages, oldest first."""
        return self.store(since)["emails"]

    def clear(self) -> None:
        self._request("POST", "/clear-store")

    def __enter__(self) -> "SesEmulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
