"""The process as a whole: a person at a terminal is told what the tool waits for and reads
every text right, a run whose memory runs out still ends in one reply and status 0, and the
process holding the secret key never leaves a core dump."""

import fcntl
import json
import os
import pty
import re
import resource
import select
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from tool import (check_command, closed_loopback_url, exit_status, project_version, run_tool, start_tool,
                  start_tool_with_memory_limit, tool_command, tool_env, under_wine,
                  why_memory_cannot_be_limited)

LOOPBACK_ONLY = {"AWS_ENDPOINT_URL_SES": "http://127.0.0.1:9", "AWS_EC2_METADATA_DISABLED": "true"}


def feed(stream, pieces):
    """Writes the pieces to the stream and closes it; a tool that stopped reading ends the feed."""
    try:
        for piece in pieces:
            stream.write(piece)
        stream.close()
    except (BrokenPipeError, ValueError):
        pass


def empty_params(count):
    """A request document of `count` empty parameters, in pieces: three bytes of input each,
    many times that once decoded."""
    yield b'{"params":['
    chunk = b"{}," * (1 << 18)
    left = count
    while left > 0:
        n = min(left, 1 << 18)
        yield chunk[:3 * n]
        left -= n
    yield b"{}]}"


HINT = (b"ses-send %s: reading one JSON request from standard input; end it with Ctrl-D "
        b"(Ctrl-Z, Enter on Windows). See man ses-send.\n")




def read_line(stream, seconds):
    """The first line of a pipe, or what came before the deadline or the end."""
    data = b""
    deadline = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        data += byte
    return data


# What a console under Wine writes to the terminal besides the text: the cursor hidden and
# shown again, a line erased to its end.
TERMINAL_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def shown_on_a_terminal(command, stdin, env):
    """The text a terminal shows of `command`'s standard output, `stdin` written to it: the
    bytes that reach the terminal, without its control sequences and carriage returns."""
    leader, follower = pty.openpty()
    # Wide enough that a console under Wine breaks no line of its own.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
    try:
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=follower,
                                stderr=subprocess.DEVNULL, env=env)
    finally:
        os.close(follower)
    shown = b""
    try:
        proc.stdin.write(stdin)
        proc.stdin.close()
        while select.select([leader], [], [], 60)[0]:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            shown += chunk
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(leader)
    return TERMINAL_CONTROL.sub(b"", shown).replace(b"\r", b"")


class AtATerminal(unittest.TestCase):
    @unittest.skipIf(under_wine(), "under Wine a pseudo-terminal is no Windows console: Wine "
                                   "puts a console of its own over it, whose input depends on "
                                   "timing and never ends at Ctrl-Z, Enter")
    def test_a_person_is_told_what_to_type_then_gets_the_reply(self):
        cases = [
            ("a request, then end of input",
             b'{"params":[{"inputname":"region","compvalue":"eu-west-1"}]}\n\x04',
             b'{"result":null,"error":"access_key and secret_key are required"}\n'),
            ("end of input at once", b"\x04",
             b'{"result":null,"error":"failed to decode input: EOF"}\n'),
        ]
        for name, typed, reply in cases:
            with self.subTest(name):
                leader, follower = pty.openpty()
                try:
                    proc = subprocess.Popen(tool_command(), stdin=follower,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            env=tool_env(LOOPBACK_ONLY))
                finally:
                    os.close(follower)
                try:
                    # Typed only once the line is there, as a person would.
                    self.assertEqual(read_line(proc.stderr, 60), HINT % project_version().encode())
                    os.write(leader, typed)
                    out, err = proc.communicate(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    os.close(leader)
                self.assertEqual(out, reply)
                self.assertEqual(err, b"")
                self.assertEqual(exit_status(proc.returncode, out), 0)

    def test_a_console_shows_the_text_that_a_pipe_and_a_file_get(self):
        # Under Wine the terminal is a Windows console, whose code page (437) would show the
        # UTF-8 bytes of 'ÿ' as '├┐' and those of 'ü' as '├╝'; the terminal itself reads UTF-8.
        with tempfile.TemporaryDirectory() as home:
            config = os.path.join(home, "J\u00fcrgen", "config")
            os.makedirs(os.path.dirname(config))
            with open(config, "w") as out:
                out.write("[default]\n")
            env = tool_env(dict(LOOPBACK_ONLY, AWS_CONFIG_FILE=config, LANG="C.UTF-8"))
            cases = [
                ("the tool's reply", tool_command(), b"\xff", "invalid character '\u00ff'"),
                ("the checker's report", check_command(["--region", "eu-west-1"]), b"",
                 "J\u00fcrgen"),
            ]
            for name, command, stdin, text in cases:
                with self.subTest(name):
                    piped = subprocess.run(command, input=stdin, capture_output=True, env=env,
                                           timeout=60).stdout
                    with tempfile.TemporaryFile() as file:
                        subprocess.run(command, input=stdin, stdout=file,
                                       stderr=subprocess.DEVNULL, env=env, timeout=60)
                        file.seek(0)
                        filed = file.read()
                    self.assertIn(text.encode(), piped)
                    self.assertEqual(filed, piped)
                    self.assertEqual(shown_on_a_terminal(command, stdin, env).decode(),
                                     piped.decode())

    def test_a_pipe_or_a_file_gets_no_such_line(self):
        out, err, code = run_tool(b"{}", env=LOOPBACK_ONLY)
        self.assertEqual((out, err, code),
                         (b'{"result":null,"error":"region is required"}\n', b"", 0))
        with open(os.devnull, "rb") as nothing:
            done = subprocess.run(tool_command(), stdin=nothing, capture_output=True,
                                  env=tool_env(LOOPBACK_ONLY), timeout=60)
        self.assertEqual((done.stdout, done.stderr),
                         (b'{"result":null,"error":"failed to decode input: EOF"}\n', b""))
        self.assertEqual(exit_status(done.returncode, done.stdout), 0)


class OutOfMemory(unittest.TestCase):
    def setUp(self):
        reason = why_memory_cannot_be_limited()
        if reason:
            self.skipTest(reason)

    def test_request_too_large_to_decode(self):
        # 36 MB of input; the decoded list alone outgrows the limit.
        proc = start_tool_with_memory_limit(LOOPBACK_ONLY)
        stdin, proc.stdin = proc.stdin, None  # the feed's alone: communicate() would close it
        writer = threading.Thread(target=feed, args=(stdin, empty_params(12_000_000)))
        writer.start()
        try:
            out, err = proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            writer.join()
        self.assertEqual(out, b'{"result":null,"error":"failed to decode input: out of memory"}\n')
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)


RLIMIT_CORE_HARD = resource.getrlimit(resource.RLIMIT_CORE)[1]


def core_limit(pid):
    """The soft core-file size limit of a running process, as /proc shows it."""
    with open("/proc/%d/limits" % pid) as limits:
        for line in limits:
            if line.startswith("Max core file size"):
                return line.split()[4]
    raise AssertionError("no core file size in /proc/%d/limits" % pid)


def allow_core_dumps():
    """Raises the core-file limit as far as it goes; in the child, before the tool starts."""
    hard = RLIMIT_CORE_HARD if os.geteuid() != 0 else resource.RLIM_INFINITY
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


@unittest.skipIf(under_wine(), "Windows writes no core files; the tool turns error reporting off "
                               "instead, which a unit test checks")
class CoreDumps(unittest.TestCase):
    @unittest.skipIf(os.geteuid() != 0 and RLIMIT_CORE_HARD == 0,
                     "core dumps cannot be allowed here, so turning them off shows nothing")
    def test_turned_off_at_start(self):
        proc = start_tool(LOOPBACK_ONLY, preexec_fn=allow_core_dumps)
        try:
            # The tool waits for its request; it lowers its limit before it reads.
            deadline = time.monotonic() + 60
            while core_limit(proc.pid) != "0" and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(core_limit(proc.pid), "0")
            out, err = proc.communicate(b"", timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(out, b'{"result":null,"error":"failed to decode input: EOF"}\n')
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 0)


class NonBlockingPipes(unittest.TestCase):
    """A host's pipes may come non-blocking (a mode inherited from its own parent): the tool
    waits for them as for blocking ones, and the reply goes out whole."""

    def run_over(self, request, blocking_in, blocking_out, write_after, read_after, env):
        """Runs the tool on two pipes in the given modes; writes the request `write_after`
        seconds after the start, reads the reply `read_after` seconds after that."""
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        os.set_blocking(in_r, blocking_in)
        os.set_blocking(out_w, blocking_out)
        proc = subprocess.Popen(tool_command(), stdin=in_r, stdout=out_w,
                                stderr=subprocess.DEVNULL, env=tool_env(env))
        os.close(in_r)
        os.close(out_w)
        with os.fdopen(in_w, "wb") as host_in, os.fdopen(out_r, "rb") as host_out:
            time.sleep(write_after)
            host_in.write(request)
            host_in.close()
            time.sleep(read_after)
            reply = host_out.read()
        self.assertEqual(exit_status(proc.wait(timeout=60), reply), 0)
        return reply

    def test_a_large_reply_read_late_arrives_whole(self):
        region = "eu-west-1" + "x y" * 350_000  # a host name that fails before any network
        request = json.dumps({"params": [{"inputname": n, "compvalue": v} for n, v in (
            ("region", region), ("access_key", "AK"), ("secret_key", "s"), ("from", "a@x"),
            ("to", "b@x"), ("subject", "s"), ("plain_content", "p"))]}).encode()
        reply = self.run_over(request, True, False, 0, 2,
                              {"HTTPS_PROXY": closed_loopback_url(),
                               "AWS_EC2_METADATA_DISABLED": "true"})
        self.assertGreater(len(reply), 1 << 20)
        self.assertEqual(reply.count(b"\n"), 1)
        self.assertTrue(reply.endswith(b"\n"))
        self.assertEqual(json.loads(reply)["error"],
                         "failed to send email: operation error SES: SendEmail, failed to "
                         "resolve service endpoint, endpoint rule error, Failed to parse uri: "
                         "https://email." + region + ".amazonaws.com")

    def test_a_request_written_late_is_served(self):
        request = b'{"params":[{"inputname":"region","compvalue":"eu-west-1"}]}'
        reply = self.run_over(request, False, True, 0.5, 0, LOOPBACK_ONLY)
        self.assertEqual(reply, b'{"result":null,"error":"access_key and secret_key are required"}\n')


if __name__ == "__main__":
    unittest.main()
