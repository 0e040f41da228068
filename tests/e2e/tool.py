"""Runs the built ses-send the way a host does: one request on standard input, one reply back.

The tool is always started with an environment built here (PATH, and HOME pointing at an empty
folder), never the inherited one, so that no AWS_* variable or shared file of this machine
reaches it. Callers add what a test needs with `env`.
"""

import os
import shlex
import socket
import subprocess
import tempfile
import unittest

_EMPTY_HOME = tempfile.mkdtemp(prefix="ses-send-home-")


def tool_path():
    return os.environ["SES_SEND_BIN"]


def tool_command():
    """The command line that starts the tool: SES_SEND_WRAPPER first when it is set (the
    Windows build runs under "wine64"), then SES_SEND_BIN."""
    return shlex.split(os.environ.get("SES_SEND_WRAPPER", "")) + [tool_path()]


def under_wine():
    """True when the tool under test runs under Wine (SES_SEND_WRAPPER names it)."""
    wrapper = shlex.split(os.environ.get("SES_SEND_WRAPPER", ""))
    return bool(wrapper) and "wine" in os.path.basename(wrapper[0])


def needs_windows(piece):
    """Skips a test under Wine, which lacks `piece` of Windows; SES_REAL_WINDOWS=1 runs it all
    the same (for a Windows that has it)."""
    return unittest.skipIf(under_wine() and not os.environ.get("SES_REAL_WINDOWS"),
                           "Wine lacks " + piece)


# The operating system's own words for a failure, as the tool passes them on.
_WINDOWS_TEXTS = {
    "No such file or directory": "The system cannot find the file specified.",
    "Is a directory": "Incorrect function.",
}
_WINE_TEXTS = {
    "No such file or directory": "File not found.",
    "Is a directory": "Invalid function.",
}


def os_text(posix_text):
    """`posix_text` (strerror's words) as the OS the tool runs on words that failure."""
    if not under_wine():
        return posix_text
    return (_WINDOWS_TEXTS if os.environ.get("SES_REAL_WINDOWS") else _WINE_TEXTS)[posix_text]


def wrapper_env(env):
    """`env` plus what the wrapper itself needs to run (Wine's WINE* variables); `env` wins."""
    if not os.environ.get("SES_SEND_WRAPPER"):
        return env
    built = {k: v for k, v in os.environ.items() if k.startswith("WINE")}
    built.update(env)
    # Wine sets USERPROFILE itself, to a folder of its prefix, so the home directory a test
    # made cannot be handed over: the files the tool would look for there are named instead.
    home = env.get("HOME")
    if home and under_wine():
        built.setdefault("AWS_CONFIG_FILE", os.path.join(home, ".aws", "config"))
        built.setdefault("AWS_SHARED_CREDENTIALS_FILE", os.path.join(home, ".aws", "credentials"))
    return built


def tool_env(env=None):
    """The environment the tool runs with: PATH, an empty HOME, then `env` on top."""
    built = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": _EMPTY_HOME}
    built.update(env or {})
    return wrapper_env(built)


def closed_loopback_url():
    """An http URL on 127.0.0.1 where nothing listens: a send that is attempted goes nowhere else."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d" % port


def run_wrapped(command, timeout=60):
    """Runs a helper program of the build the way the tool is run (through the wrapper)."""
    wrapper = shlex.split(os.environ.get("SES_SEND_WRAPPER", ""))
    return subprocess.run(wrapper + command, env=wrapper_env({"PATH": os.environ.get("PATH", "")}),
                          capture_output=True, timeout=timeout)


def run_tool(request_bytes, env=None, timeout=30):
    """Writes `request_bytes` to the tool's standard input and closes it; waits for the tool.

    Returns (stdout_bytes, stderr_bytes, returncode).
    """
    proc = subprocess.run(
        tool_command(),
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
        tool_command(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=tool_env(env),
    )
