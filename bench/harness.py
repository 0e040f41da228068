"""What the benchmark and the load test share: spawning a child with its resource use, the
loopback server, request documents and the environment the tool runs with.

Nothing here reaches beyond the loopback interface.
"""

import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
E2E = HERE.parent / "tests" / "e2e"
sys.path.insert(0, str(E2E))

from sends import request as request_document  # noqa: E402  (tests/e2e)

SUCCESS_PREFIX = b'{"result":"Email sent successfully. MessageId: '
SUCCESS_LINE = SUCCESS_PREFIX + b'bench-message-id","error":""}\n'


@dataclass
class Usage:
    """One child's run: wall seconds, CPU seconds, peak RSS in KiB, minor faults, output."""

    wall: float
    user: float
    system: float
    max_rss_kib: int
    minor_faults: int
    status: int
    output: bytes

    @property
    def cpu(self) -> float:
        return self.user + self.system


# measure_child, built beside the tool; set by the driver before the first run.
LAUNCHER = None


def run_child(argv, env, stdin_path, scratch_dir, prefix=()) -> Usage:
    """Runs `argv` through measure_child with standard input from `stdin_path`.

    Standard output goes to a scratch file (read back into `output`), standard error is
    discarded. The wall time runs from the fork to the return of wait4, both in measure_child.
    `prefix` is a command that ends by executing measure_child (its own cost is not measured).
    """
    out_path = os.path.join(scratch_dir, "out-%d" % os.getpid())
    report = subprocess.run([*prefix, LAUNCHER, stdin_path, out_path, *argv], env=env,
                            stdout=subprocess.PIPE, check=True).stdout.split()
    wall_ns, user_us, sys_us, rss, faults, status = (int(x) for x in report)
    with open(out_path, "rb") as out:
        output = out.read()
    return Usage(wall_ns / 1e9, user_us / 1e6, sys_us / 1e6, rss, faults, status, output)


def tool_env(home, endpoint, ca_bundle=None):
    """PATH, an empty HOME and the endpoint: nothing of this machine's AWS settings."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "AWS_ENDPOINT_URL_SES": endpoint}
    if ca_bundle:
        env["AWS_CA_BUNDLE"] = ca_bundle
    return env


class LoopbackServer:
    """loopback_server.py as a child process; stops when its standard input closes."""

    def __init__(self, tls=None, record=None, dump=None):
        argv = [sys.executable, str(HERE / "loopback_server.py")]
        if tls is not None:
            argv += ["--tls", tls.server_cert, tls.server_key]
        if record:
            argv += ["--record", record]
        if dump:
            argv += ["--dump", dump]
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())
        self.url = "%s://127.0.0.1:%d" % ("https" if tls else "http", self.port)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def scratch():
    return tempfile.TemporaryDirectory(prefix="ses-send-bench-")
