"""The built tool reads one request and writes one reply line, whatever arrives on its stdin."""

import json
import os
import select
import subprocess
import time
import unittest

from tool import closed_loopback_url, exit_status, run_tool, start_tool, tool_command, tool_env

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "intake")

# A complete request could reach the sending step: point any send at a closed loopback port.
LOOPBACK_ONLY = {"AWS_ENDPOINT_URL_SES": closed_loopback_url(), "AWS_EC2_METADATA_DISABLED": "true"}


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def failure(text):
    return b'{"result":null,"error":"' + text.encode() + b'"}\n'


def params(*pairs):
    return json.dumps({"params": [{"inputname": n, "compvalue": v} for n, v in pairs]}).encode()


COMPLETE = [
    ("region", "eu-west-1"),
    ("access_key", "AKIDEXAMPLE"),
    ("secret_key", "secret"),
    ("from", "a@example.com"),
    ("to", "b@example.com"),
    ("subject", "Hello"),
    ("plain_content", "Hi"),
]


class ReplyLines(unittest.TestCase):
    def test_each_request_gets_its_exact_reply(self):
        cases = [
            ("empty input", b"", failure("failed to decode input: EOF")),
            ("blank input", b" \r\n\t ", failure("failed to decode input: EOF")),
            ("byte-order mark", fixture("bom.json"),
             failure("failed to decode input: invalid character '\u00ef' looking for beginning of value")),
            ("cut off", fixture("cut_off.json"), failure("failed to decode input: unexpected EOF")),
            ("trailing garbage ignored", fixture("trailing_garbage.json"),
             failure("access_key and secret_key are required")),
            ("top-level null", b"null", failure("region is required")),
            ("nothing set", b"{}", failure("region is required")),
            ("number where a string belongs", b'{"params":[{"inputname":"to","compvalue":5}]}',
             failure("failed to decode input: json: cannot unmarshal number into params.compvalue of type string")),
            ("control byte", b"\x07", failure("failed to decode input: invalid character '\\\\a' looking for beginning of value")),
            ("html characters escaped", b"<",
             failure("failed to decode input: invalid character '\\u003c' looking for beginning of value")),
            ("region and access key only", params(("region", "eu-west-1"), ("access_key", "AK")),
             failure("access_key and secret_key are required")),
            ("names in any case", params(("REGION", " eu-west-1\n"), ("Secret_Key", "s")),
             failure("access_key and secret_key are required")),
            ("blank subject", params(*[(n, " " if n == "subject" else v) for n, v in COMPLETE]),
             failure("subject is required")),
            ("later blank recipient wins", params(*COMPLETE, ("to", "  ")), failure("to is required")),
            ("no body", params(*COMPLETE[:-1]), failure("content (plain or html) is required")),
        ]
        for name, request, want in cases:
            with self.subTest(name):
                out, err, code = run_tool(request, env=LOOPBACK_ONLY)
                self.assertEqual(out, want)
                self.assertEqual(err, b"")
                self.assertEqual(code, 0)

    def test_a_complete_request_reaches_the_send(self):
        out, err, code = run_tool(params(*COMPLETE), env=LOOPBACK_ONLY)
        reply = json.loads(out)
        self.assertEqual(list(reply), ["result", "error"])
        self.assertTrue(out.endswith(b"\n") and out.count(b"\n") == 1)
        self.assertIsNone(reply["result"])
        self.assertTrue(reply["error"].startswith("failed to send email: "), reply["error"])
        self.assertEqual(code, 0)

    def test_large_document(self):
        body = "x" * (24 << 20) + "\u00e9\n"
        out, err, code = run_tool(params(("plain_content", body), ("region", "eu-west-1")),
                                  env=LOOPBACK_ONLY, timeout=120)
        self.assertEqual(out, failure("access_key and secret_key are required"))
        self.assertEqual(code, 0)


class OpenStdin(unittest.TestCase):
    def test_reply_comes_while_the_host_keeps_stdin_open(self):
        proc = start_tool(env=LOOPBACK_ONLY)
        try:
            proc.stdin.write(params(("region", "eu-west-1")))
            proc.stdin.flush()
            deadline = time.monotonic() + 20
            line = b""
            while not line.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 0.5)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    line += chunk
            self.assertEqual(line, failure("access_key and secret_key are required"))
            # Ends without stdin being closed.
            self.assertEqual(exit_status(proc.wait(timeout=20), line), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                stream.close()


class BrokenStreams(unittest.TestCase):
    def test_host_that_stopped_reading_still_gets_status_0(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.run(tool_command(), input=b"{}", stdout=write_end, stderr=subprocess.PIPE,
                                  env=tool_env(LOOPBACK_ONLY), timeout=30)
        finally:
            os.close(write_end)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr, b"")

    def test_closed_stdin_is_a_decode_failure(self):
        proc = subprocess.run(tool_command(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=tool_env(LOOPBACK_ONLY), timeout=30,
                              preexec_fn=lambda: os.close(0))
        reply = json.loads(proc.stdout)
        self.assertIsNone(reply["result"])
        self.assertTrue(reply["error"].startswith("failed to decode input: read "), reply["error"])
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
