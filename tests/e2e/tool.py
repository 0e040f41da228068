"""Runs the built ses-send the way a host does: one request on standard input, one reply back.

The tool is always started with an environment built here (PATH, and HOME pointing at an empty
folder), never the inherited one, so that no AWS_* variable or shared file of this machine
reaches it. Callers add what a test needs with `env`.
"""

import os
import socket
import subprocess
import tempfile

_EMPTY_HOME = tempfile.mkdtemp(prefix="ses-send-home-")


def tool_path():
    return os.environ["SES_SEND_BIN"]


def tool_env(env=None):
    """The environment the tool runs with: PATH, an empty HOME, then `env` on top."""
    built = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": _EMPTY_HOME}
    built.update(env or {})
    return built


def closed_loopback_url():
    """An http URL on 127.0.0.1 where nothing listens: a send that is attempted goes nowhere else."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d" % port


def run_tool(request_bytes, env=None, timeout=30):
    """Writes `request_bytes` to the tool's standard input and closes it; waits for the tool.

    Returns (stdout_bytes, stderr_bytes, returncode).
    """
    proc = subprocess.run(
        [tool_path()],
        input=request_bytes,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=tool_env(env),
        timeout=timeout,
    )
    return proc.stdout, proc.stderr, proc.returncode


def start_tool(env=None):
    """Starts the tool with pipes on all three streams and leaves the talking to the caller."""
    return subprocess.Popen(
        [tool_path()],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=tool_env(env),
    )
