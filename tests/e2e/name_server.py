"""A name server on loopback that knows no address at all, and a private network to run it in.

``NameServer`` answers DNS questions over UDP on 127.0.0.1 with an error code chosen by the
name's zone: NXDOMAIN ("no such name") for names under ``MISSING``, SERVFAIL ("the server
failed") for names under ``FAILING``, REFUSED for every other name. It never forwards a
question and never gives an address. It records every question it got.

``PrivateNetwork`` runs such a server in a network and mount namespace of its own (made with
``unshare``, which takes root): nothing there but a loopback interface, with /etc/resolv.conf
naming 127.0.0.1 alone and /etc/nsswitch.conf looking names up in /etc/hosts and the DNS alone.
A command started through ``command()`` joins that namespace (with ``nsenter``), so its name
look-ups reach this server and nothing else: even a test that went wrong cannot send a question
to the machine's own name server::

    with PrivateNetwork() as net:
        subprocess.run(net.command(["getent", "ahosts", "a." + MISSING]))
        net.questions("a." + MISSING)      # [("a.missing.ses-send.test", "A"), ...]

Under Wine a program inside still talks to the prefix's Wine server outside: that server
listens on a Unix socket that is a file under /tmp, which any network namespace reaches. The
program's own sockets are made by that server, so its connections start from the machine's
network namespace (a test's loopback peers are reached as from outside), while its name
look-ups run the C library's resolver in the program's own process, inside, and so reach this
name server alone. A Wine server started by a program inside would be inside itself, with
every later program's sockets: the prefix's server has to be running before.
"""

import ctypes
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
from typing import List, Optional, Tuple

from peer_thread import ThreadedPeer

MISSING = "missing.ses-send.test"  # every name under it does not exist
FAILING = "failing.ses-send.test"  # the server fails every question for a name under it

NXDOMAIN, SERVFAIL, REFUSED = 3, 2, 5
_CLONE_NEWNET = 0x40000000
_TYPES = {1: "A", 28: "AAAA", 5: "CNAME", 12: "PTR", 15: "MX", 16: "TXT", 33: "SRV", 65: "HTTPS"}


def _question(message: bytes) -> Tuple[str, int, int]:
    """The first question's name (lower case, no final dot), its type, and where it ends."""
    labels, at = [], 12
    while True:
        length = message[at]
        at += 1
        if length == 0:
            break
        if length >= 0xC0:  # a question's name is never compressed
            raise ValueError("compressed name in a question")
        labels.append(message[at:at + length].decode("ascii", "replace").lower())
        at += length
    qtype, _ = struct.unpack("!HH", message[at:at + 4])
    return ".".join(labels), qtype, at + 4


def _answer(message: bytes, rcode_of) -> Tuple[Optional[bytes], Optional[Tuple[str, str]]]:
    """The answer to one DNS message and the question it asked (None for what is no question)."""
    if len(message) < 12:
        return None, None
    ident, flags, qdcount = struct.unpack("!HHH", message[:6])
    if flags & 0x8000 or qdcount != 1:
        return None, None
    try:
        name, qtype, end = _question(message)
    except (IndexError, ValueError, struct.error):
        return None, None
    rcode = rcode_of(name)
    # QR, the query's opcode and RD, RA, then the code; the question is repeated, nothing else.
    reply_flags = 0x8000 | (flags & 0x7900) | 0x0080 | rcode
    head = struct.pack("!HHHHHH", ident, reply_flags, 1, 0, 0, 0)
    return head + message[12:end], (name, _TYPES.get(qtype, str(qtype)))


def _rcode_for(name: str) -> int:
    for zone, rcode in ((MISSING, NXDOMAIN), (FAILING, SERVFAIL)):
        if name == zone or name.endswith("." + zone):
            return rcode
    return REFUSED


class NameServer(ThreadedPeer):
    """Answers on 127.0.0.1:`port` (UDP) until stopped; calls `on_question(name, type)` first."""

    def __init__(self, port: int = 53, on_question=None):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", port))
        self._socket.settimeout(0.1)
        super().__init__(self._socket)
        self.port = self._socket.getsockname()[1]
        self._on_question = on_question
        self._lock = threading.Lock()
        self._questions: List[Tuple[str, str]] = []

    @property
    def questions(self) -> List[Tuple[str, str]]:
        with self._lock:
            return list(self._questions)

    def _serve(self) -> None:
        while not self._stopping.is_set():
            try:
                message, peer = self._socket.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            reply, question = _answer(message, _rcode_for)
            if question is not None:
                with self._lock:
                    self._questions.append(question)
                if self._on_question is not None:
                    self._on_question(*question)
            if reply is not None:
                self._socket.sendto(reply, peer)



class PrivateNetworkUnavailable(RuntimeError):
    pass


def without_private_network(test, why: str) -> None:
    """Skips `test` for want of a private network, or fails it in CI (CI=true), which must be
    able to make one (it runs as root)."""
    reason = "no private network for the name look-ups: " + why
    if os.environ.get("CI") == "true":
        test.fail(reason)
    test.skipTest(reason)


class PrivateNetwork:
    """A NameServer in a network and mount namespace of its own; see the module's words."""

    def __init__(self, hosts: str = ""):
        """`hosts`: lines added to the machine's /etc/hosts inside."""
        self._hosts = hosts
        self._process: Optional[subprocess.Popen] = None
        self._lock = threading.Lock()
        self._synced = threading.Condition(self._lock)
        self._lines: List[str] = []
        self._reader: Optional[threading.Thread] = None

    @staticmethod
    def why_unavailable() -> Optional[str]:
        """Why no private network can be made here, or None when it can be tried."""
        if os.geteuid() != 0:
            return "making a network namespace takes root"
        for program in ("unshare", "nsenter", "mount"):
            if shutil.which(program) is None:
                return program + " is not installed"
        return None

    def command(self, command: List[str]) -> List[str]:
        """`command`, run inside the private network, in the current working directory."""
        return ["nsenter", "--target", str(self._process.pid), "--net", "--mount",
                "--wd=" + os.getcwd(), "--", *command]

    def made_inside(self, make):
        """What `make()` returns, called on a thread that joined the private network's network
        namespace: the sockets it opens are the network's, so a peer it makes is reached by a
        command run with command() (but for one under Wine, whose sockets are made outside)."""
        made, failed = [], []

        def join_and_make():
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                with open("/proc/%d/ns/net" % self._process.pid, "rb") as namespace:
                    if libc.setns(namespace.fileno(), _CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                made.append(make())
            except Exception as error:  # handed to the caller's thread
                failed.append(error)

        thread = threading.Thread(target=join_and_make)
        thread.start()
        thread.join()
        if failed:
            raise failed[0]
        return made[0]

    def questions(self, name: Optional[str] = None) -> List[Tuple[str, str]]:
        """The questions the name server got so far, oldest first (for `name` alone if given)."""
        with self._synced:
            mark = "synced %d" % len(self._lines)
            self._process.stdin.write(mark + "\n")
            self._process.stdin.flush()
            if not self._synced.wait_for(lambda: mark in self._lines,
                                         timeout=10):
                raise RuntimeError("the private network's name server does not answer")
            found = [tuple(line.split(" ")[1:3]) for line in self._lines
                     if line.startswith("question ")]
        return [q for q in found if name is None or q[0] == name.lower()]

    def _read(self) -> None:
        for line in self._process.stdout:
            with self._synced:
                self._lines.append(line.rstrip("\n"))
                self._synced.notify_all()

    def start(self) -> "PrivateNetwork":
        why = self.why_unavailable()
        if why:
            raise PrivateNetworkUnavailable(why)
        with tempfile.NamedTemporaryFile("w", prefix="ses-send-hosts-") as hosts:
            hosts.write(self._hosts)
            hosts.flush()
            self._process = subprocess.Popen(
                ["unshare", "--net", "--mount", "--propagation", "private", "--",
                 sys.executable, os.path.abspath(__file__), hosts.name],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            first = self._process.stdout.readline().rstrip("\n")
        if first != "ready":
            _, err = self._process.communicate(timeout=10)
            self._process = None
            raise PrivateNetworkUnavailable("no private network: " + (first + "\n" + err).strip())
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def stop(self) -> None:
        if self._process is None:
            return
        self._process.stdin.close()  # the server's end of input: it leaves
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._reader.join()
        self._process.stdout.close()
        self._process.stderr.close()
        self._process = None

    def __enter__(self) -> "PrivateNetwork":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


# ---------------------------------------------------------------------------------------------
# Inside the namespace: `unshare` runs this file as a program.

def _bring_loopback_up() -> None:
    import fcntl
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(sock, siocgifflags, request))[1]
        fcntl.ioctl(sock, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))


def _cover(path: str, text: str, directory: str) -> None:
    """Mounts a file holding `text` over `path`, for this namespace alone."""
    private = os.path.join(directory, os.path.basename(path))
    with open(private, "w") as out:
        out.write(text)
    subprocess.run(["mount", "--bind", private, path], check=True)


def _private_nsswitch() -> str:
    """The machine's nsswitch.conf with names looked up in /etc/hosts and the DNS alone (no
    caching daemon or resolver service reached through a socket of the machine's)."""
    try:
        with open("/etc/nsswitch.conf") as current:
            lines = [line for line in current.read().splitlines()
                     if not line.split(":")[0].strip() == "hosts"]
    except OSError:
        lines = []
    return "\n".join(lines + ["hosts: files dns"]) + "\n"


def _serve_inside(added_hosts: str) -> None:
    directory = tempfile.mkdtemp(prefix="ses-send-names-")
    try:
        _bring_loopback_up()
        if added_hosts:
            with open("/etc/hosts") as hosts, open(added_hosts) as added:
                _cover("/etc/hosts", hosts.read() + "\n" + added.read(), directory)
        _cover("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n",
               directory)
        _cover("/etc/nsswitch.conf", _private_nsswitch(), directory)
        for daemon in ("/run/nscd", "/var/run/nscd", "/run/systemd/resolve"):
            if os.path.isdir(daemon):
                subprocess.run(["mount", "-t", "tmpfs", "none", daemon], check=True)
        out_lock = threading.Lock()

        def say(line: str) -> None:
            with out_lock:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()

        with NameServer(on_question=lambda name, qtype: say("question %s %s" % (name, qtype))):
            say("ready")
            for line in sys.stdin:  # "synced N" lines come back in order with the questions
                say(line.rstrip("\n"))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    _serve_inside(sys.argv[1])
