"""Loopback proxies for the end-to-end tests.

``Tinyproxy`` runs Debian's tinyproxy on a free 127.0.0.1 port with a generated configuration
(Listen and Allow 127.0.0.1 only, optional Basic credentials and CONNECT port list, a log file
in a temporary directory), so a test can point HTTPS_PROXY at it and then see in its log
which requests went through::

    with Tinyproxy(basic_auth=("user", "pa55")) as proxy:
        env["HTTPS_PROXY"] = proxy.url_with_credentials()   # http://user:pa55@127.0.0.1:<port>
        ... run the tool against an SesServer ...
        proxy.requests()        # ["CONNECT 127.0.0.1:4711 HTTP/1.1", "POST http://... HTTP/1.1"]

``RecordingProxy`` is a tiny proxy in Python that never forwards anything: it records the
request line and headers of every request (for CONNECT, the "host:port" target), answers
"403 Forbidden" (or the status line it is given) and closes, or, made with ``reset=True``,
aborts the connection with a TCP reset instead of answering. It shows which real host name the
tool would connect to without any traffic leaving the machine::

    with RecordingProxy() as proxy:
        env["HTTPS_PROXY"] = proxy.url
        ... run the tool with region eu-west-1 and no endpoint override ...
        proxy.targets()         # ["email.eu-west-1.amazonaws.com:443"]

Both listen on 127.0.0.1 only, and neither reaches beyond it: tinyproxy is only ever asked to
connect to loopback servers by these tests, and the recording proxy connects nowhere.
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

from peer_thread import ThreadedPeer


def free_port() -> int:
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_port(port: int, timeout: float = 10.0, process: Optional[subprocess.Popen] = None):
    """Waits until something accepts connections on 127.0.0.1:port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"process exited with status {process.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


def end_process(process: Optional[subprocess.Popen]) -> None:
    """Stops a process started by a peer: politely first, then for sure."""
    if process is None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Tinyproxy:
    """Debian's tinyproxy, started on a free loopback port with a generated configuration."""

    def __init__(self, basic_auth: Optional[Tuple[str, str]] = None,
                 connect_ports: Optional[Sequence[int]] = None, binary: str = "tinyproxy"):
        """`connect_ports`: the only ports CONNECT may reach (None: any port).

        `basic_auth` is (user, password), made of letters and digits: tinyproxy's
        configuration syntax takes nothing else.
        """
        self.basic_auth = basic_auth
        self.connect_ports = connect_ports
        self.binary = binary
        self.port = 0
        self.directory = ""
        self.log_file = ""
        self._process: Optional[subprocess.Popen] = None

    @staticmethod
    def available(binary: str = "tinyproxy") -> bool:
        return shutil.which(binary) is not None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def url_with_credentials(self) -> str:
        if not self.basic_auth:
            return self.url
        user, password = self.basic_auth
        return f"http://{user}:{password}@127.0.0.1:{self.port}"

    def start(self) -> "Tinyproxy":
        self.directory = tempfile.mkdtemp(prefix="ses-send-tinyproxy-")
        self.log_file = os.path.join(self.directory, "tinyproxy.log")
        self.port = free_port()
        lines = [
            f"Port {self.port}",
            "Listen 127.0.0.1",
            "Allow 127.0.0.1",
            "Timeout 60",
            "MaxClients 20",
            f'LogFile "{self.log_file}"',
            "LogLevel Connect",  # one line per request: "Request (file descriptor N): ..."
            f'PidFile "{os.path.join(self.directory, "tinyproxy.pid")}"',
        ]
        if self.basic_auth:
            lines.append(f"BasicAuth {self.basic_auth[0]} {self.basic_auth[1]}")
        for port in self.connect_ports or []:
            lines.append(f"ConnectPort {port}")
        config = os.path.join(self.directory, "tinyproxy.conf")
        with open(config, "w") as out:
            out.write("\n".join(lines) + "\n")
        # -d: stay in the foreground, so the process is ours to stop.
        self._process = subprocess.Popen([self.binary, "-d", "-c", config],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(self.port, process=self._process)
        except Exception as error:
            log = self.log()
            self.stop()
            raise RuntimeError(f"tinyproxy did not start: {error}\n{log}") from error
        return self

    def stop(self) -> None:
        end_process(self._process)
        self._process = None
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = ""

    def log(self) -> str:
        try:
            with open(self.log_file, errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def requests(self) -> List[str]:
        """The request lines tinyproxy logged, oldest first ("CONNECT host:port HTTP/1.1")."""
        marker = "): "
        found = []
        for line in self.log().splitlines():
            if "Request (file descriptor " in line:
                found.append(line.split(marker, 1)[1] if marker in line else line)
        return found

    def __enter__(self) -> "Tinyproxy":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


@dataclass
class ProxyRequest:
    """One request the recording proxy received."""

    method: str
    target: str  # "host:port" for CONNECT, else the absolute URL
    version: str
    headers: List[Tuple[str, str]] = field(default_factory=list)  # original order and case
    arrived: float = 0.0  # time.time()

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


class RecordingProxy(ThreadedPeer):
    """Records each request's line and headers, answers 403 (or `status_line`, the bytes after
    "HTTP/1.1 " as they are to go out) and closes (`reset`: resets the connection instead).
    Forwards nothing."""

    def __init__(self, status_line: bytes = b"403 Forbidden", reset: bool = False):
        self._status_line = status_line
        self._reset = reset
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.05)
        super().__init__(self._listener)
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._requests: List[ProxyRequest] = []

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def requests(self) -> List[ProxyRequest]:
        with self._lock:
            return list(self._requests)

    def targets(self) -> List[str]:
        return [request.target for request in self.requests]

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> List[ProxyRequest]:
        deadline = time.monotonic() + timeout
        while len(self.requests) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.requests

    def _serve(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                self._handle(conn)

    def _handle(self, conn: socket.socket) -> None:
        conn.settimeout(5)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) == 3:
            headers = []
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.append((name, value.strip()))
            with self._lock:
                self._requests.append(ProxyRequest(parts[0], parts[1], parts[2], headers,
                                                   time.time()))
        if self._reset:
            # Closed with no lingering: the close sends a reset.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        try:
            conn.sendall(b"HTTP/1.1 " + self._status_line + b"\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
        except OSError:
            pass
