"""The retry policy end to end: the scripted SES server answers, the tool retries or stops."""

import datetime
import email.utils
import unittest

from sends import (ACCESS_KEY, CLOCK_SKEW, EXHAUSTED, NO_ANSWER, OPERATION, RESPONSE, SECRET_KEY, failure_line,
                   reply_error, send, success_line)
from ses_server import (DEFAULT_MESSAGE_ID, DEFAULT_REQUEST_ID, Reply, SesServer, assert_sigv4,
                        error_reply, success_reply)
from tool import closed_loopback_url



def http_date(shift_seconds):
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=shift_seconds)
    return email.utils.format_datetime(when, usegmt=True)


class RetryPolicy(unittest.TestCase):
    def run_against(self, script, env=None, **overrides):
        with SesServer(script) as server:
            out, _ = send(self, dict(env or {}, AWS_ENDPOINT_URL_SES=server.url), **overrides)
            return out, list(server.requests)

    def test_three_unavailable_answers(self):
        out, requests = self.run_against([error_reply(503, "ServiceUnavailable", "busy")])
        self.assertEqual(len(requests), 3)
        self.assertEqual(out, failure_line(OPERATION + EXHAUSTED % 3 + RESPONSE % (503, DEFAULT_REQUEST_ID) +
                                           "api error ServiceUnavailable: busy"))
        waits = [later.arrived_monotonic - earlier.arrived_monotonic
                 for earlier, later in zip(requests, requests[1:])]
        self.assertLess(waits[0], 2.5)
        self.assertLess(waits[1], 4.5)
        ids = {r.header("Amz-Sdk-Invocation-Id") for r in requests}
        self.assertEqual(len(ids), 1)
        self.assertEqual([r.header("Amz-Sdk-Request") for r in requests],
                         ["attempt=1; max=3", "attempt=2; max=3", "attempt=3; max=3"])
        for r in requests:
            self.assertEqual(r.body, requests[0].body)
            assert_sigv4(r, ACCESS_KEY, SECRET_KEY, "eu-west-1")

    def test_unavailable_then_success(self):
        out, requests = self.run_against([error_reply(503, "ServiceUnavailable", "busy"),
                                          success_reply(message_id="second-try")])
        self.assertEqual(len(requests), 2)
        self.assertEqual(out, success_line("second-try"))

    def test_answers_tried_once(self):
        cases = [
            ("429 with an unlisted code", error_reply(429, "TooManyCooks", "slow"),
             RESPONSE % (429, DEFAULT_REQUEST_ID) + "api error TooManyCooks: slow"),
            ("signature mismatch, server an hour ahead",
             Reply(403, [("x-amzn-RequestId", "R"), ("Date", http_date(3600))],
                   error_reply(403, "SignatureDoesNotMatch", "bad sig").body),
             RESPONSE % (403, "R") + "api error SignatureDoesNotMatch: bad sig"),
        ]
        for name, reply, text in cases:
            with self.subTest(name):
                out, requests = self.run_against([reply])
                self.assertEqual(len(requests), 1)
                self.assertEqual(out, failure_line(OPERATION + text))

    def test_throttling_every_time(self):
        out, requests = self.run_against([error_reply(400, "Throttling", "Rate exceeded", request_id="T")])
        self.assertEqual(len(requests), 3)
        self.assertEqual(out, failure_line(OPERATION + EXHAUSTED % 3 + RESPONSE % (400, "T") +
                                           "api error Throttling: Rate exceeded"))

    def test_clock_skew_is_corrected_on_the_third_attempt(self):
        skewed = Reply(400, [("x-amzn-RequestId", "S"), ("Date", http_date(3600))],
                       error_reply(400, "RequestTimeTooSkewed", "too skewed").body)
        out, requests = self.run_against([skewed])
        self.assertEqual(len(requests), 3)
        self.assertEqual(out, failure_line(OPERATION + EXHAUSTED % 3 + CLOCK_SKEW +
                                           RESPONSE % (400, "S") + "api error RequestTimeTooSkewed: too skewed"))
        signed = [assert_sigv4(r, ACCESS_KEY, SECRET_KEY, "eu-west-1").signing_time for r in requests]
        arrived = [datetime.datetime.fromtimestamp(r.arrived, datetime.timezone.utc) for r in requests]
        for attempt in (0, 1):
            self.assertLess(abs((signed[attempt] - arrived[attempt]).total_seconds()), 60)
        self.assertLess(abs((signed[2] - arrived[2]).total_seconds() - 3600), 60)

    def test_configured_maximum_of_one(self):
        out, requests = self.run_against([error_reply(503, "ServiceUnavailable", "busy")],
                                         env={"AWS_MAX_ATTEMPTS": "1"})
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0].header("Amz-Sdk-Request"), "attempt=1; max=1")
        self.assertEqual(out, failure_line(OPERATION + EXHAUSTED % 1 + RESPONSE % (503, DEFAULT_REQUEST_ID) +
                                           "api error ServiceUnavailable: busy"))

    def test_connection_refused_every_time(self):
        out, _ = send(self, {"AWS_ENDPOINT_URL_SES": closed_loopback_url()})
        self.assertTrue(reply_error(out).startswith(OPERATION + EXHAUSTED % 3 + NO_ANSWER), out)

    def test_adaptive_mode_still_sends(self):
        out, requests = self.run_against([error_reply(400, "Throttling", "slow"), success_reply()],
                                         env={"AWS_RETRY_MODE": "adaptive"})
        self.assertEqual(len(requests), 2)
        self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
        self.assertTrue(requests[0].header("User-Agent").endswith(" m/F"))


if __name__ == "__main__":
    unittest.main()
