#!/usr/bin/env python3
"""Runs every host example against the local SES emulator and checks what each one did.

    python3 examples/run.py --tool build/release/ses-send --exe build/windows/ses-send.exe \
        --host-exe build/examples/host.exe --csharp-host build/examples/csharp/host.exe

(examples/run.sh installs what is needed, builds the four executables and runs this.)

Each host runs: a complete request, which the emulator must have stored as sent; a request
without a subject, whose failure reply the host must show and class as final; a send to a port
where nothing listens, whose failure the host must class as worth a retry; a send through a
SOCKS proxy, which the tool retries but the host must class as final; a misspelled
parameter name, which the host must refuse before it starts the tool; and three tools that give
no reply, for which the host must report its own failure instead of hanging: a path where nothing
is, a stand-in that is killed as soon as it starts, and one that never answers (the host stops
it at the deadline it was given). The hosts that look a bare tool name up on PATH are also
given "ses-send" that way. Prints one line per check and ends with "N passed, M failed".
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import wine  # noqa: E402
from emulator import SesEmulator  # noqa: E402
from tool import closed_loopback_url  # noqa: E402

SEND_TIMEOUT = 60   # the deadline each host gives a send
STALL_TIMEOUT = 3   # the deadline each host gives the stand-in that never answers
RUN_LIMIT = 120     # this script's own limit on one host run: a host that hangs fails

UNIX_STAND_INS = {
    "killed": "#!/bin/sh\nkill -KILL $$\n",
    "stalled": "#!/bin/sh\nexec sleep 600\n",
}
WINDOWS_STAND_INS = {
    "killed": "#include <windows.h>\nint main(void) { TerminateProcess(GetCurrentProcess(), 9); }\n",
    "stalled": "#include <windows.h>\nint main(void) { Sleep(600000); }\n",
}


@dataclass
class Host:
    name: str
    command: List[str]          # what starts the host; the tool path and arguments follow
    tool: str                   # ses-send as this host names it
    missing: str                # a tool path where nothing is
    stand_ins: Dict[str, str]   # "killed", "stalled": stand-in tools as this host names them
    env: Dict[str, str] = field(default_factory=dict)
    # What the host runs with, given the environment the tool is to have (Wine adds its own).
    wrap_env: Callable[[Dict[str, str]], Dict[str, str]] = lambda env: env
    finds_on_path: bool = True  # takes a bare tool name and looks it up on PATH

    @property
    def slug(self):
        """The name as it can stand in an address: "csharp" for C#."""
        return self.name.lower().replace("#", "sharp")

    def environment(self, **changes):
        return self.wrap_env(dict(self.env, **changes))


def request_args(host, **drop):
    """The host's name=value arguments for a complete request, minus the names in `drop`."""
    params = {
        "region": "eu-west-1",
        "access_key": "AKIDEXAMPLE",
        "secret_key": "example-secret-not-a-real-key",
        "from": "sender@example.com",
        "to": "receiver-%s@example.org" % host.slug,
        "subject": "Grüße from the %s host ✉" % host.name,
        "plain_content": "Hello from the %s host." % host.name,
        "html_content": "<p>Hello from the <b>%s</b> host.</p>" % host.name,
    }
    return ["%s=%s" % (k, v) for k, v in params.items() if k not in drop]


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def record(self, host, case, problem, detail=""):
        if problem:
            self.failed += 1
            print("FAIL %s: %s: %s" % (host.name, case, problem), flush=True)
        else:
            self.passed += 1
            print("PASS %s: %s%s" % (host.name, case, " (%s)" % detail if detail else ""),
                  flush=True)


def run_host(host, tool, timeout, args, env=None):
    """Runs the host once; returns (exit status, its output line, seconds taken)."""
    started = time.monotonic()
    try:
        done = subprocess.run(host.command + [tool, str(timeout)] + args,
                              env=env or host.environment(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        return None, "(the host hung for %d s)" % RUN_LIMIT, RUN_LIMIT
    output = done.stdout.decode("utf-8", "replace").strip()
    if done.stderr:
        output += " | stderr: " + done.stderr.decode("utf-8", "replace").strip()
    return done.returncode, output, time.monotonic() - started


def expect(status, output, want_status, want_prefix):
    if status != want_status or not output.startswith(want_prefix):
        return "wanted exit %s and %r..., got exit %s and %r" % (
            want_status, want_prefix, status, output)
    return None


def check_host(host, ses, checks):
    # A complete request: the host shows the MessageId, and the emulator holds that message.
    status, output, _ = run_host(host, host.tool, SEND_TIMEOUT, request_args(host))
    problem = expect(status, output, 0, "sent: ")
    message_id = output[len("sent: "):] if not problem else ""
    if not problem:
        stored = [m for m in ses.emails() if m.get("messageId") == message_id]
        want = {"from": "sender@example.com", "to": ["receiver-%s@example.org" % host.slug],
                "subject": "Grüße from the %s host ✉" % host.name,
                "text": "Hello from the %s host." % host.name,
                "html": "<p>Hello from the <b>%s</b> host.</p>" % host.name}
        got = [{"from": m["from"], "to": m["destination"]["to"], "subject": m["subject"],
                "text": m["body"]["text"], "html": m["body"]["html"]} for m in stored]
        if got != [want]:
            problem = "the emulator holds %r for MessageId %r, wanted %r" % (got, message_id, want)
    checks.record(host, "sent, and stored by the emulator", problem, message_id)

    # Refusals as the host classes them: a request that must change first is final...
    status, output, _ = run_host(host, host.tool, SEND_TIMEOUT, request_args(host, subject=1))
    checks.record(host, "a refused request, final",
                  expect(status, output, 1, "refused (final): subject is required"), output)

    # ... and a send that found nobody at the endpoint, in its one permitted attempt, is worth a
    # later one.
    unreachable = closed_loopback_url()
    status, output, _ = run_host(
        host, host.tool, SEND_TIMEOUT, request_args(host),
        env=host.environment(AWS_ENDPOINT_URL_SES=unreachable, AWS_MAX_ATTEMPTS="1"))
    checks.record(host, "a failed send, worth a retry",
                  expect(status, output, 1,
                         "refused (retry): failed to send email: operation error SES: SendEmail, "
                         "exceeded maximum number of attempts, 1, "), output)

    # ... but not when a setting dooms every try: a SOCKS proxy fails each attempt the same way.
    status, output, _ = run_host(
        host, host.tool, SEND_TIMEOUT, request_args(host),
        env=host.environment(HTTPS_PROXY="socks5://127.0.0.1:1080", AWS_MAX_ATTEMPTS="1"))
    problem = expect(status, output, 1,
                     "refused (final): failed to send email: operation error SES: SendEmail, "
                     "exceeded maximum number of attempts, 1, ")
    if not problem and not output.endswith(": unsupported proxy scheme socks5"):
        problem = "wanted the proxy's scheme named at the end of %r" % output
    checks.record(host, "a send no retry can mend, final", problem, output)

    # A misspelled name is refused by the host itself: the tool would ignore it without a word.
    # The tool path leads nowhere, so a host that started the tool all the same says otherwise.
    args = request_args(host, html_content=1) + ["html_contnet=<p>lost</p>"]
    status, output, _ = run_host(host, host.missing, SEND_TIMEOUT, args)
    checks.record(host, "a misspelled parameter name",
                  expect(status, output, 3,
                         'invalid: unknown parameter name "html_contnet"; ses-send reads region, '
                         "access_key, secret_key, from, to, subject, html_content, "
                         "plain_content"), output)

    if host.finds_on_path:
        folder, name = os.path.split(host.tool)
        path = folder + os.pathsep + host.env["PATH"]
        status, output, _ = run_host(host, name, SEND_TIMEOUT, request_args(host, subject=1),
                                     env=host.environment(PATH=path))
        checks.record(host, "a tool named by its name on PATH",
                      expect(status, output, 1, "refused (final): subject is required"), output)

    status, output, _ = run_host(host, host.missing, SEND_TIMEOUT, request_args(host))
    checks.record(host, "a missing tool", expect(status, output, 2, "failed: could not start"),
                  output)

    status, output, _ = run_host(host, host.stand_ins["killed"], SEND_TIMEOUT, request_args(host))
    checks.record(host, "a killed tool",
                  expect(status, output, 2, "failed: the tool ended without a reply"), output)

    status, output, took = run_host(host, host.stand_ins["stalled"], STALL_TIMEOUT,
                                    request_args(host))
    problem = expect(status, output, 2, "failed: no reply within %d s" % STALL_TIMEOUT)
    # Stopped at its deadline, not when the stand-in would have ended (RUN_LIMIT tells a host
    # that waited for it). How soon the host's own process leaves after that is its runtime's:
    # Mono's, now and then, takes half a minute or more.
    if not problem and took < STALL_TIMEOUT:
        problem = "stopped after %.1f s, before its deadline of %d s" % (took, STALL_TIMEOUT)
    checks.record(host, "a stalled tool", problem, "%s, after %.1f s" % (output, took))


def unix_stand_ins(folder: Path) -> Dict[str, str]:
    tools = {}
    for name, script in UNIX_STAND_INS.items():
        path = folder / name
        path.write_text(script)
        path.chmod(0o755)
        tools[name] = str(path)
    return tools


def windows_stand_ins(folder: Path) -> Dict[str, str]:
    tools = {}
    for name, source in WINDOWS_STAND_INS.items():
        exe = folder / (name + ".exe")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-x", "c", "-", "-o", str(exe)],
                       input=source.encode(), check=True)
        tools[name] = wine.windows_path(exe)
    return tools


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="ses-send for the Linux hosts")
    parser.add_argument("--exe", required=True, help="ses-send.exe for the Windows host")
    parser.add_argument("--host-exe", required=True, help="the built examples/windows/host.cc")
    parser.add_argument("--csharp-host", required=True,
                        help="the built examples/csharp/host.cs, run with mono")
    options = parser.parse_args()

    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="ses-send-examples-") as tmp, \
            SesEmulator() as ses, wine.WinePrefix() as prefix:
        tmp = Path(tmp)
        # Only what the hosts need: no AWS setting of this machine reaches the tool.
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(tmp), "LC_ALL": "C.UTF-8",
               "AWS_ENDPOINT_URL_SES": ses.url}
        unix = unix_stand_ins(tmp)
        missing = str(tmp / "no-such-dir" / "ses-send")
        tool = str(Path(options.tool).resolve())
        hosts = [
            Host("Python", [sys.executable, str(HERE / "python" / "host.py")], tool, missing, unix, env),
            Host("Node", [shutil.which("node") or "node", str(HERE / "node" / "host.js")], tool,
                 missing, unix, env),
            Host("PHP", [shutil.which("php") or "php", str(HERE / "php" / "host.php")], tool,
                 missing, unix, env),
            Host("C#", [shutil.which("mono") or "mono", str(Path(options.csharp_host).resolve())],
                 tool, missing, unix, env),
            Host("Windows", prefix.command(Path(options.host_exe).resolve()),
                 wine.windows_path(options.exe), wine.windows_path(missing + ".exe"),
                 windows_stand_ins(tmp), env, wrap_env=prefix.env, finds_on_path=False),
        ]
        for host in hosts:
            check_host(host, ses, checks)
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
