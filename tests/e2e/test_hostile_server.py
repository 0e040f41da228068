"""A server that misbehaves on purpose: answers left on an idle connection, connections dropped
between attempts, answers that never end or inflate without bound, and proxies the tool must not
use. Every case ends in exactly one reply line and exit status 0. All peers are on loopback."""

import os
import resource
import subprocess
import unittest
import zlib

from sends import EXHAUSTED, NO_ANSWER, OPERATION, failure_line, reply_error, request, send, success_line
from ses_server import Reply, SesServer, error_reply, success_body, success_reply
from silent_server import SilentServer
from tool import tool_command, tool_env, under_wine

BUSY = error_reply(503, "ServiceUnavailable", "busy")


def raw_answer(status, body):
    reason = {200: "OK", 408: "Request Timeout"}[status]
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n{body}").encode()


def gzip_bomb(size=1 << 30):
    """About a megabyte of gzip that inflates to `size` zero bytes."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    parts = [packer.compress(zeros) for _ in range(size // len(zeros))]
    parts.append(packer.flush())
    return b"".join(parts)


def sanitized_build():
    """True for a build with AddressSanitizer, which cannot run under an address-space limit."""
    try:
        with open(os.environ["SES_SEND_BIN"], "rb") as binary:
            return b"__asan_init" in binary.read()
    except OSError:
        return False


def run_limited(env, address_space):
    """Runs the tool on a complete request with its address space capped; returns
    (stdout, stderr, exit status, peak RSS in MiB of the tool)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    proc = subprocess.Popen(tool_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=tool_env(env), preexec_fn=limit)
    out, err = proc.communicate(request(), timeout=120)
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return out, err, proc.returncode, peak_kib / 1024


class StaleAnswers(unittest.TestCase):
    def test_an_answer_left_on_an_idle_connection_is_never_the_next_attempts(self):
        cases = [
            ("unasked 408", raw_answer(408, "")),
            ("unasked 200 with another MessageId", raw_answer(200, success_body("STALE"))),
        ]
        for name, stale in cases:
            with self.subTest(name), SesServer([
                    Reply(503, body=b"", unsolicited=(0.2, stale)), success_reply("REAL")]) as server:
                out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url})
                self.assertEqual(out, success_line("REAL"))
                self.assertEqual(len(server.requests), 2)

    def test_a_connection_dropped_while_waiting_to_retry_costs_no_attempt(self):
        for run in range(6):
            with self.subTest(run=run), SesServer([
                    Reply(503, body=b"", close_idle_after=0.01), success_reply("AFTER")]) as server:
                out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url, "AWS_MAX_ATTEMPTS": "2"})
                self.assertEqual(out, success_line("AFTER"))
                self.assertEqual(len(server.requests), 2)


@unittest.skipIf(sanitized_build(), "AddressSanitizer cannot run under an address-space limit")
@unittest.skipIf(under_wine(), "an address-space limit does not reach a program under Wine")
class BoundlessAnswers(unittest.TestCase):
    LIMIT = 1536 * 1024 * 1024

    def check_bounded(self, reply, want_tail):
        with SesServer([reply]) as server:
            out, err, code, peak = run_limited({"AWS_ENDPOINT_URL_SES": server.url}, self.LIMIT)
            self.assertEqual(code, 0)
            for line in err.splitlines():  # warning lines at most, never the runtime's words
                self.assertTrue(line.startswith(b"SDK "), err)
            self.assertEqual(out.count(b"\n"), 1, out)
            self.assertTrue(reply_error(out).startswith(OPERATION), out)
            self.assertTrue(reply_error(out).endswith(want_tail), out)
            self.assertEqual(len(server.requests), 1)
            print(f"\n  peak RSS {peak:.1f} MiB", end="")
            return server

    def test_an_endless_body_is_cut_at_the_cap(self):
        server = self.check_bounded(Reply(200, action="endless"),
                                    "is larger than 10485760 bytes")
        self.assertLess(server.endless_bytes, 64 * 1024 * 1024)

    def test_a_gzip_bomb_is_cut_at_the_cap(self):
        self.check_bounded(Reply(200, [("Content-Encoding", "gzip")], gzip_bomb(), date=False),
                           "gzip: the decoded body is larger than 10485760 bytes")


class RefusedProxies(unittest.TestCase):
    def test_only_plain_http_proxies_are_used(self):
        """Other schemes are refused by name; a value that is no URL names its variable, never
        itself. Nothing reaches the proxy, and its password shows nowhere."""
        with SilentServer() as listener:
            address = f"user:ProxyPass9@127.0.0.1:{listener.port}"
            # Windows has one variable for both spellings, and the tool asks for HTTPS_PROXY first.
            lower_name = "HTTPS_PROXY" if under_wine() else "https_proxy"
            cases = [("HTTPS_PROXY", f"{scheme}://{address}", "unsupported proxy scheme " + scheme)
                     for scheme in ("socks5", "socks4", "socks5h", "https")]
            cases += [("HTTPS_PROXY", f"http://{address}x", "invalid proxy URL in HTTPS_PROXY"),
                      ("https_proxy", f"http://{address}x", "invalid proxy URL in " + lower_name)]
            for variable, proxy, why in cases:
                with self.subTest(proxy=proxy, variable=variable):
                    out, err = send(self, {variable: proxy, "AWS_MAX_ATTEMPTS": "1"})
                    self.assertEqual(out, failure_line(
                        OPERATION + EXHAUSTED % 1 + NO_ANSWER +
                        "POST https://email.eu-west-1.amazonaws.com/: " + why))
                    self.assertNotIn(b"ProxyPass9", out + err)
        self.assertEqual(listener.connections, [])


if __name__ == "__main__":
    unittest.main()
