"""Servers that break the answer off, garble it, flood it or never give it.

Each case ends in the documented kind of failure: "request send failed" with status 0 when no
answer arrived, the response layer with a deserialization failure when the answer broke off
after its head. A server that never answers holds the run, since no response timeout applies.
Never a crash and never a success.
"""

import gzip
import time
import unittest

from sends import BROKEN_BODY, EXHAUSTED, NO_ANSWER, OPERATION, RESPONSE, reply_error, request, send
from ses_server import DEFAULT_REQUEST_ID, Reply, SesServer, success_body
from tool import start_tool

REQUEST_ID_HEADER = ("x-amzn-RequestId", DEFAULT_REQUEST_ID)


def broken(action=None, headers=(), body=None):
    """A 200 answer carrying a success document, spoiled as told."""
    return Reply(200, [REQUEST_ID_HEADER, *headers],
                 success_body() if body is None else body, action=action)


class BrokenAnswers(unittest.TestCase):
    def run_against(self, reply):
        with SesServer([reply]) as server:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url})
            return reply_error(out), len(server.requests), server.url

    def test_no_answer_is_a_send_failure_on_every_attempt(self):
        for action in ("reset", "close"):
            with self.subTest(action):
                text, attempts, url = self.run_against(Reply(action=action))
                self.assertEqual(attempts, 3)
                self.assertTrue(text.startswith(
                    OPERATION + EXHAUSTED % 3 + NO_ANSWER + "POST " + url + "/: "), text)

    def test_answer_broken_after_its_head_is_a_deserialization_failure(self):
        zipped = gzip.compress(success_body())
        # A whole document, then padding: cut inside the padding, the text itself is complete.
        padded = gzip.compress(success_body() + b" " * 5000)
        cases = [
            ("reset mid-body", broken(action="reset_body")),
            ("truncated body", broken(action="truncate")),
            ("gzip that is not gzip", broken(headers=[("Content-Encoding", "gzip")],
                                             body=b"<SendEmailResponse> plain, not gzip")),
            ("gzip stream cut in half", broken(headers=[("Content-Encoding", "gzip")],
                                               body=zipped[: len(zipped) // 2])),
            ("gzip stream without its trailer", broken(headers=[("Content-Encoding", "gzip")],
                                                       body=zipped[:-8])),
            ("gzip stream cut after the document", broken(headers=[("Content-Encoding", "gzip")],
                                                          body=padded[:-20])),
        ]
        for name, reply in cases:
            with self.subTest(name):
                text, attempts, _ = self.run_against(reply)
                self.assertEqual(attempts, 1)
                self.assertTrue(text.startswith(
                    OPERATION + RESPONSE % (200, DEFAULT_REQUEST_ID) + BROKEN_BODY), text)
                self.assertNotIn("Email sent successfully", text)

    def test_megabyte_of_header_lines_is_refused_by_the_transport(self):
        # The transport caps the answer's head, so 1 MiB of header lines never makes a success
        # or an unbounded buffer: the attempt fails as one without an answer.
        filler = [("X-Filler-%04d" % i, "f" * 1000) for i in range(1024)]
        text, attempts, url = self.run_against(broken(headers=filler))
        self.assertEqual(attempts, 3)
        self.assertTrue(text.startswith(
            OPERATION + EXHAUSTED % 3 + NO_ANSWER + "POST " + url + "/: "), text)


class Stall(unittest.TestCase):
    def test_stall_before_the_status_line_holds_the_run(self):
        with SesServer([Reply(action="hang")]) as server:
            tool = start_tool({"AWS_ENDPOINT_URL_SES": server.url})
            try:
                tool.stdin.write(request())
                tool.stdin.close()
                server.wait_for_requests(1)
                time.sleep(3)
                self.assertIsNone(tool.poll())  # still waiting, no reply, no crash
            finally:
                tool.kill()
                tool.wait(timeout=10)
            out = tool.stdout.read()
            tool.stdout.close()
            tool.stderr.close()
        self.assertEqual(out, b"")
        self.assertEqual(len(server.requests), 1)


if __name__ == "__main__":
    unittest.main()
