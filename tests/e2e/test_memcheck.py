"""The tool's main paths under valgrind's memcheck: no invalid access, no use of unset memory and
no definite leak, and the right reply. Skipped when valgrind is not installed. Nothing is
suppressed: the runs are clean as they are.
"""

import shutil
import subprocess
import unittest

from certs import make_certs
from proxy import Tinyproxy
from sends import OPERATION, RESPONSE, SECRET_KEY, failure_line, request, success_line
from ses_server import DEFAULT_MESSAGE_ID, DEFAULT_REQUEST_ID, SesServer, error_reply, success_reply
from tool import built_with_sanitizers, tool_env, tool_path, wrapper

VALGRIND = shutil.which("valgrind")


ERROR_EXIT = 99


def run_under_memcheck(request_bytes, env=None, timeout=300):
    """Runs the tool under memcheck; returns (stdout, stderr, exit status)."""
    command = [VALGRIND, "--error-exitcode=%d" % ERROR_EXIT, "--leak-check=full",
               "--errors-for-leak-kinds=definite", "--child-silent-after-fork=yes", "--quiet",
               tool_path()]
    proc = subprocess.run(command, input=request_bytes, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=tool_env(env), timeout=timeout)
    return proc.stdout, proc.stderr, proc.returncode


@unittest.skipUnless(VALGRIND, "valgrind is not installed")
@unittest.skipIf(wrapper(), "valgrind runs this machine's executables, not one under a wrapper "
                            "(Wine, qemu-user)")
class Memcheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if built_with_sanitizers():
            raise unittest.SkipTest("the tool is built with sanitizers")
        cls.certs = make_certs()

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def check(self, request_bytes, env, expected):
        out, err, code = run_under_memcheck(request_bytes, env)
        self.assertEqual(code, 0, err.decode(errors="replace"))
        self.assertEqual(out, expected, err.decode(errors="replace"))
        self.assertNotIn(SECRET_KEY.encode(), out + err)

    def test_success_over_http(self):
        with SesServer([success_reply()]) as server:
            self.check(request(), {"AWS_ENDPOINT_URL_SES": server.url},
                       success_line(DEFAULT_MESSAGE_ID))

    def test_success_by_host_name(self):
        # A name, not an address: the look-up runs on a thread of its own.
        with SesServer([success_reply()]) as server:
            url = server.url.replace("127.0.0.1", "localhost")
            self.check(request(), {"AWS_ENDPOINT_URL_SES": url}, success_line(DEFAULT_MESSAGE_ID))

    def test_success_over_https_with_a_ca_bundle(self):
        with SesServer([success_reply(message_id="tls-1")], tls=self.certs) as server:
            self.check(request(), {"AWS_ENDPOINT_URL_SES": server.url,
                                   "AWS_CA_BUNDLE": str(self.certs.ca_cert)},
                       success_line("tls-1"))

    def test_failure_reply(self):
        with SesServer([error_reply(400, "MessageRejected", "no")]) as server:
            self.check(request(), {"AWS_ENDPOINT_URL_SES": server.url}, failure_line(
                OPERATION + RESPONSE % (400, DEFAULT_REQUEST_ID) + "MessageRejected: no"))

    def test_decode_failure(self):
        self.check(b'{"params": [', {}, failure_line(
            "failed to decode input: unexpected EOF"))

    def test_retry_sequence(self):
        script = [error_reply(503, "ServiceUnavailable", "busy"), success_reply(message_id="again")]
        with SesServer(script) as server:
            self.check(request(), {"AWS_ENDPOINT_URL_SES": server.url}, success_line("again"))
            self.assertEqual(len(server.requests), 2)

    @unittest.skipUnless(Tinyproxy.available(), "tinyproxy is not installed")
    def test_send_through_a_proxy(self):
        with Tinyproxy() as proxy, SesServer([success_reply()], tls=self.certs) as server:
            self.check(request(), {"AWS_ENDPOINT_URL_SES": server.url, "HTTPS_PROXY": proxy.url,
                                   "AWS_CA_BUNDLE": str(self.certs.ca_cert)},
                       success_line(DEFAULT_MESSAGE_ID))
            self.assertTrue(any("CONNECT" in line for line in proxy.requests()), proxy.log())


if __name__ == "__main__":
    unittest.main()
