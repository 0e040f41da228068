"""Runs the built ses-send the way a host does: one request on standard input, one reply back.

The tool is always started with an environment built here (PATH, and HOME pointing at an empty
folder), never the inherited one, so that no AWS_* variable or shared file of this machine
reaches it. Callers add what a test needs with `env`.
"""

import os
import shlex
import signal
import socket
import subprocess
import tempfile
import unittest

_EMPTY_HOME = tempfile.mkdtemp(prefix="ses-send-home-")


def tool_path():
    return os.environ["SES_SEND_BIN"]


def wrapper():
    """The words SES_SEND_WRAPPER puts before every program of the build (the Windows build runs
    under "wine64"); none when it is not set."""
    return shlex.split(os.environ.get("SES_SEND_WRAPPER", ""))


def tool_command():
    """The command line that starts the tool: the wrapper, then SES_SEND_BIN."""
    return wrapper() + [tool_path()]


def check_command(arguments):
    """The command line that starts the checker (SES_SEND_CHECK_BIN, beside the tool) with
    `arguments`, through the wrapper as the tool is."""
    return wrapper() + [os.environ["SES_SEND_CHECK_BIN"]] + list(arguments)


def project_version():
    """The project's version, as CMakeLists.txt declares it."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, "CMakeLists.txt")) as cmake:
        for line in cmake:
            if line.startswith("project(ses_send VERSION "):
                return line.split()[2]
    raise AssertionError("no project version in CMakeLists.txt")


def under_wine():
    """True when the tool under test runs under Wine (SES_SEND_WRAPPER names it)."""
    words = wrapper()
    return bool(words) and "wine" in os.path.basename(words[0])


def needs_windows(piece):
    """Skips a test under Wine, which lacks `piece` of Windows; SES_REAL_WINDOWS=1 runs it all
    the same (for a Windows that has it)."""
    return unittest.skipIf(under_wine() and not os.environ.get("SES_REAL_WINDOWS"),
                           "Wine lacks " + piece)


def built_with_sanitizers():
    """True for a sanitizer build, which brings its own memory checking and reserves terabytes of
    address space for it."""
    with open(tool_path(), "rb") as binary:
        return b"__asan_init" in binary.read()


# The address space a run gets in the tests that make memory run out: several times what the
# largest ordinary run needs, and little enough that exhausting it takes seconds.
MEMORY_LIMIT = 1536 << 20


def why_memory_cannot_be_limited():
    """Why the tool cannot be run under MEMORY_LIMIT here, or None when it can."""
    if under_wine():
        return "Wine reserves more address space at start than the limit allows"
    if built_with_sanitizers():
        return "the sanitizers reserve more address space at start than the limit allows"
    return None


def memory_limit(limit=MEMORY_LIMIT):
    """What a child runs before the program starts, to limit its address space to `limit`."""
    def limit_memory():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return limit_memory


def start_tool_with_memory_limit(env=None):
    """As start_tool, with the tool's address space limited to MEMORY_LIMIT."""
    return start_tool(env, preexec_fn=memory_limit())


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


def null_device():
    """The path of the empty device on the OS the tool runs on."""
    return "NUL" if under_wine() else os.devnull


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


def resolved(name):
    """The addresses this machine's resolver gives for name, in its order, each once (what
    /etc/hosts says of localhost differs between systems)."""
    found = []
    for *_, address in socket.getaddrinfo(name, 443, type=socket.SOCK_STREAM):
        if address[0] not in found:
            found.append(address[0])
    return found


def run_wrapped(command, timeout=60):
    """Runs a helper program of the build the way the tool is run (through the wrapper)."""
    return subprocess.run(wrapper() + command, env=wrapper_env({"PATH": os.environ.get("PATH", "")}),
                          capture_output=True, timeout=timeout)


def exit_status(returncode, out):
    """The tool's exit status as its host sees it, from a finished run's status and its stdout.

    Under Wine alone, a run that wrote its whole reply (one line) and then died of SIGKILL counts
    as 0: Wine's server kills a process that has not left soon enough after its last thread
    ended, and on a busy machine a run that had finished can still be leaving then. Nothing
    else is forgiven."""
    if (under_wine() and returncode == -signal.SIGKILL and out.endswith(b"\n")
            and out.count(b"\n") == 1):
        return 0
    return returncode


def run_tool(request_bytes, env=None, timeout=30, inside=None):
    """Writes `request_bytes` to the tool's standard input and closes it; waits for the tool.
    `inside`, when given, turns the tool's command line into the one that runs it (e.g.
    name_server.PrivateNetwork.command).

    Returns (stdout_bytes, stderr_bytes, exit_status).
    """
    proc = subprocess.run(
        inside(tool_command()) if inside else tool_command(),
        input=request_bytes,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=tool_env(env),
        timeout=timeout,
    )
    return proc.stdout, proc.stderr, exit_status(proc.returncode, proc.stdout)


def start_tool(env=None, preexec_fn=None):
    """Starts the tool with pipes on all three streams and leaves the talking to the caller;
    `preexec_fn` runs in the child before the tool starts."""
    return subprocess.Popen(
        tool_command(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=tool_env(env),
        preexec_fn=preexec_fn,
    )
