"""Sending one message: the request on the wire, the answers and their replies, endpoints,
TLS and proxies. Every peer is on loopback."""

import errno
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from certs import make_certs, same_subject_bundle
from emulator import SesEmulator
from proxy import RecordingProxy, Tinyproxy
from sends import (ACCESS_KEY, BROKEN_BODY, ENDPOINT_RULE, EXHAUSTED, NO_ANSWER, OPERATION, RESPONSE, SECRET_KEY, SEND_FAILED,
                   failure_line, reply_error, request, send, success_line)
from ses_server import (DEFAULT_MESSAGE_ID, DEFAULT_REQUEST_ID, Reply, SesServer, assert_sigv4,
                        error_body, error_reply, success_reply)
from silent_server import SilentServer
from tool import (closed_loopback_url, needs_windows, run_tool, run_wrapped, start_tool, tool_env,
                  under_wine)


def server_on_port_80(host):
    """A running SesServer on port 80 of `host`, for URLs without a port; None where nothing
    may listen there (not root), or where the port stays taken for 10 s."""
    deadline = time.monotonic() + 10
    while True:
        try:
            return SesServer([success_reply()], host=host, port=80).start()
        except PermissionError:
            return None
        except OSError as error:
            if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                return None
            time.sleep(0.2)



class WireFormat(unittest.TestCase):
    def test_request_on_the_wire(self):
        with SesServer([success_reply()]) as server:
            out, err = send(self, {"AWS_ENDPOINT_URL_SES": server.url},
                            html_content="<p>Hi & bye</p>", subject="Grüße ✉ 1+1")
            self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
            self.assertEqual(err, b"")
            self.assertEqual(len(server.requests), 1)
            req = server.requests[0]
        self.assertEqual(req.method, "POST")
        self.assertEqual(req.path, "/")
        self.assertEqual(req.body, (
            b"Action=SendEmail&Destination.ToAddresses.member.1=receiver%40example.org"
            b"&Message.Body.Html.Charset=UTF-8&Message.Body.Html.Data=%3Cp%3EHi+%26+bye%3C%2Fp%3E"
            b"&Message.Body.Text.Charset=UTF-8&Message.Body.Text.Data=Hi+there."
            b"&Message.Subject.Charset=UTF-8"
            b"&Message.Subject.Data=Gr%C3%BC%C3%9Fe+%E2%9C%89+1%2B1"
            b"&Source=sender%40example.com&Version=2010-12-01"))
        names = [name.lower() for name in req.header_names()]
        for unwanted in ("expect", "x-amz-content-sha256", "x-amz-security-token",
                         "content-encoding", "x-amzn-trace-id", "accept"):
            self.assertNotIn(unwanted, names)
        self.assertEqual(req.header("Content-Type"), "application/x-www-form-urlencoded")
        self.assertEqual(req.header("Content-Length"), str(len(req.body)))
        self.assertEqual(req.header("Amz-Sdk-Request"), "attempt=1; max=3")
        self.assertEqual(req.header("Accept-Encoding"), "gzip")
        self.assertRegex(req.header("Amz-Sdk-Invocation-Id"),
                         r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertRegex(req.header("X-Amz-Date"), r"^\d{8}T\d{6}Z$")
        self.assertRegex(req.header("User-Agent"), r"^ses-send/\S+ .* m/E$")
        result = assert_sigv4(req, ACCESS_KEY, SECRET_KEY, "eu-west-1")
        self.assertTrue(result.ok)

    def test_a_large_message_goes_out_byte_for_byte(self):
        # 10 MB of HTML with JSON escapes throughout, non-ASCII text, an invalid byte and blanks
        # around it: the form body is the one the rules give, and the same as the Linux build's
        # when the build under test is another (SES_SEND_LINUX_BIN).
        line = '<p class="x">Grüße &amp; welcome, <b>friend</b>! "quoted" — café\t\\</p>\n'
        html = " \n" + line * (10_000_000 // len(line.encode())) + "\udce9 end \u2003"
        document = json.dumps(json.loads(request(html_content=html)), ensure_ascii=False)
        document = document.encode("utf-8", "surrogateescape")  # the lone byte 0xE9
        kept = html.strip(" \n\u2003").encode("utf-8", "surrogateescape").replace(b"\xe9 end",
                                                                                     b"\xef\xbf\xbd end")
        pairs = sorted([("Action", b"SendEmail"), ("Version", b"2010-12-01"),
                        ("Source", b"sender@example.com"),
                        ("Destination.ToAddresses.member.1", b"receiver@example.org"),
                        ("Message.Subject.Charset", b"UTF-8"), ("Message.Subject.Data", b"Hello"),
                        ("Message.Body.Text.Charset", b"UTF-8"),
                        ("Message.Body.Text.Data", b"Hi there."),
                        ("Message.Body.Html.Charset", b"UTF-8"), ("Message.Body.Html.Data", kept)])
        form = "&".join(k + "=" + urllib.parse.quote_plus(v, safe="-_.~") for k, v in pairs)
        bodies = {}
        builds = {"under test": None}
        if os.environ.get("SES_SEND_LINUX_BIN") and under_wine():
            builds["Linux"] = [os.environ["SES_SEND_LINUX_BIN"]]
        for name, command in builds.items():
            with SesServer([success_reply()]) as server:
                env = {"AWS_ENDPOINT_URL_SES": server.url}
                if command is None:
                    out, _, code = run_tool(document, env=env, timeout=300)
                else:
                    run = subprocess.run(command, input=document, capture_output=True,
                                         env=tool_env(env), timeout=300)
                    out, code = run.stdout, run.returncode
                self.assertEqual((out, code), (success_line(DEFAULT_MESSAGE_ID), 0), name)
                self.assertEqual(len(server.requests), 1, name)
                request_seen = server.requests[0]
            self.assertTrue(assert_sigv4(request_seen, ACCESS_KEY, SECRET_KEY, "eu-west-1").ok)
            bodies[name] = request_seen.body
        self.assertEqual(bodies.pop("under test"), form.encode())
        for name, body in bodies.items():
            self.assertEqual(body, form.encode(), name)

    def test_host_header_and_signature_agree_for_every_endpoint_form(self):
        # The Host header that goes out is the one signed: a verifier that takes the Host it
        # received finds the signature good. An IPv6 address is in brackets; a default port
        # is left out.
        cases = [
            ("an IPv4 address", "127.0.0.1", "http://127.0.0.1:{port}/v6", "127.0.0.1:{port}"),
            ("an IPv6 address", "::1", "http://[::1]:{port}/v6", "[::1]:{port}"),
            ("an IPv6 address in full", "::1", "http://[0:0:0:0:0:0:0:1]:{port}/v6",
             "[0:0:0:0:0:0:0:1]:{port}"),
            ("an IPv6 address without a port", "::1", "http://[::1]/v6", "[::1]"),
            ("an IPv6 address with the default port", "::1", "http://[::1]:80/v6", "[::1]"),
        ]
        for name, address, url, host in cases:
            with self.subTest(name):
                if "{port}" in url:
                    server = SesServer([success_reply()], host=address).start()
                else:
                    server = server_on_port_80(address)
                    if server is None:
                        self.skipTest("nothing may listen on port 80 of " + address + " here")
                try:
                    out, _ = send(self, {"AWS_ENDPOINT_URL_SES": url.format(port=server.port)})
                    requests = server.requests
                finally:
                    server.stop()
                self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
                self.assertEqual(len(requests), 1)
                self.assertEqual(requests[0].header("Host"), host.format(port=server.port))
                self.assertEqual(requests[0].path, "/v6/")
                assert_sigv4(requests[0], ACCESS_KEY, SECRET_KEY, "eu-west-1")

    def test_one_body_and_a_to_with_commas(self):
        with SesServer([success_reply()]) as server:
            send(self, {"AWS_ENDPOINT_URL_SES": server.url}, plain_content=None,
                 html_content="<b>x</b>", to="a@example.org, b@example.org")
            form = server.requests[0].form()
        self.assertEqual(form["Destination.ToAddresses.member.1"], "a@example.org, b@example.org")
        self.assertNotIn("Destination.ToAddresses.member.2", form)
        self.assertEqual(form["Message.Body.Html.Data"], "<b>x</b>")
        self.assertNotIn("Message.Body.Text.Data", form)
        self.assertNotIn("Message.Body.Text.Charset", form)

    def test_override_path_is_cleaned_and_kept(self):
        with SesServer([success_reply()]) as server:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url + "/a//b/./c/../ses"})
            self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
            self.assertEqual(server.requests[0].path, "/a/b/ses/")
            assert_sigv4(server.requests[0], ACCESS_KEY, SECRET_KEY, "eu-west-1")

    def test_trace_header_only_under_lambda(self):
        env_only_trace = {"_X_AMZN_TRACE_ID": "Root=1-5759e988-bd862e3fe1be46a994272793"}
        with SesServer([success_reply()]) as server:
            send(self, dict(env_only_trace, AWS_ENDPOINT_URL_SES=server.url))
            send(self, dict(env_only_trace, AWS_ENDPOINT_URL_SES=server.url,
                            AWS_LAMBDA_FUNCTION_NAME="fn"))
            first, second = server.requests
        self.assertIsNone(first.header("X-Amzn-Trace-Id"))
        self.assertEqual(second.header("X-Amzn-Trace-Id"), env_only_trace["_X_AMZN_TRACE_ID"])
        assert_sigv4(second, ACCESS_KEY, SECRET_KEY, "eu-west-1")

    def test_gzip_answer_is_decoded(self):
        with SesServer([success_reply(message_id="zipped-1", gzip=True)]) as server:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url})
        self.assertEqual(out, success_line("zipped-1"))


class Answers(unittest.TestCase):
    def run_against(self, script, **overrides):
        with SesServer(script) as server:
            out, err = send(self, {"AWS_ENDPOINT_URL_SES": server.url}, **overrides)
            return out, err, len(server.requests)

    def test_failure_answers(self):
        rid = DEFAULT_REQUEST_ID
        cases = [
            ("message rejected", [error_reply(400, "MessageRejected", "Email address is not verified.")],
             1, RESPONSE % (400, rid) + "MessageRejected: Email address is not verified."),
            ("invalid token", [error_reply(403, "InvalidClientTokenId", "The token is bad.")],
             1, RESPONSE % (403, rid) + "api error InvalidClientTokenId: The token is bad."),
            ("no result", [Reply(200, [("x-amzn-RequestId", "R1")], "<SendEmailResponse/>")],
             1, RESPONSE % (200, "R1") + BROKEN_BODY + "SendEmailResult node not found"),
            ("no message id", [Reply(200, [("x-amzn-RequestId", "R2")],
                                     "<R><SendEmailResult></SendEmailResult></R>")],
             1, RESPONSE % (200, "R2") + BROKEN_BODY + "MessageId node not found"),
            ("empty 200 body", [Reply(200, [("x-amzn-RequestId", "R4")], b"")],
             1, RESPONSE % (200, "R4") + BROKEN_BODY + "MessageId node not found"),
            ("error body not xml", [Reply(400, [("x-amzn-RequestId", "R3")], "<oops")],
             1, None),
            ("case-folded SES code", [error_reply(400, "messagerejected", "nope")],
             1, RESPONSE % (400, rid) + "MessageRejected: nope"),
        ]
        for name, script, attempts, text in cases:
            with self.subTest(name):
                out, _, seen = self.run_against(script)
                self.assertEqual(seen, attempts)
                if text is not None:
                    self.assertEqual(out, failure_line(OPERATION + text))
                else:
                    self.assertTrue(reply_error(out).startswith(
                        OPERATION + RESPONSE % (400, "R3") +
                        "error while deserializing xml error response: "), out)

    def test_request_id_bytes_reach_the_reply_as_they_came(self):
        # The header's bytes, not a decoding of them: UTF-8 stays as it is, and each byte that
        # starts no UTF-8 sequence is \ufffd in the reply, as anywhere else in it.
        cases = [
            ("UTF-8", b"rid-\xc3\xbc-end", b"rid-\xc3\xbc-end"),
            ("a byte of Latin-1", b"rid-\xe9-end", b"rid-\\ufffd-end"),
            ("bytes that code page 1252 reads as letters", b"rid-\x80\x9f-end",
             b"rid-\\ufffd\\ufffd-end"),
        ]
        for name, sent, shown in cases:
            with self.subTest(name):
                header = ("x-amzn-RequestId", sent.decode("latin-1"))  # written as these bytes
                out, _, seen = self.run_against(
                    [Reply(400, [header], error_body("MessageRejected", "nope", request_id="b"))])
                self.assertEqual(seen, 1)
                self.assertEqual(out, failure_line(OPERATION + RESPONSE % (400, "RID") +
                                                   "MessageRejected: nope").replace(b"RID", shown))

    def test_an_empty_message_id_element_is_a_sent_message(self):
        for body in ("<R><SendEmailResult><MessageId></MessageId></SendEmailResult></R>",
                     "<R><SendEmailResult><MessageId/></SendEmailResult></R>"):
            with self.subTest(body):
                out, _, seen = self.run_against([Reply(200, [], body)])
                self.assertEqual(seen, 1)
                self.assertEqual(out, success_line(""))

    def test_server_errors_without_body_retry_and_say_unknown(self):
        out, _, seen = self.run_against([Reply(500, [("x-amzn-RequestId", "R5")], b"")])
        self.assertEqual(seen, 3)
        self.assertEqual(out, failure_line(
            OPERATION + EXHAUSTED % 3 + RESPONSE % (500, "R5") +
            "api error UnknownError: UnknownError"))

    def test_unreadable_date_header_warns_on_stderr(self):
        out, err, _ = self.run_against([Reply(200, [("Date", "not a date")], success_reply().body)])
        self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
        self.assertRegex(err.decode(), r"^SDK \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN "
                                       r"failed to parse response Date header value, got not a date\n$")


class Connections(unittest.TestCase):
    # Names that do not exist: test_transport_failures.py, which has a name server of its own.
    def test_refused_connection_is_tried_three_times(self):
        out, _ = send(self, {"AWS_ENDPOINT_URL_SES": closed_loopback_url()})
        text = reply_error(out)
        self.assertTrue(text.startswith(SEND_FAILED % 3), text)


    @needs_windows("TCP keep-alive on WinHTTP's connections: Wine's WinHTTP does not implement "
                   "WINHTTP_OPTION_TCP_KEEPALIVE (a WINEDEBUG=+winhttp trace shows \"fixme:"
                   "winhttp:session_set_option unimplemented option 152\")")
    def test_keep_alive_every_30_seconds_while_waiting_for_the_answer(self):
        # The tool's end of the connection, as the kernel shows it.
        if shutil.which("ss") is None:
            self.skipTest("ss (iproute2) is not installed")
        with SesServer([Reply(action="hang")]) as server:
            tool = start_tool({"AWS_ENDPOINT_URL_SES": server.url, "AWS_MAX_ATTEMPTS": "1"})
            try:
                tool.stdin.write(request())
                tool.stdin.close()
                self.assertEqual(len(server.wait_for_requests(1, timeout=30)), 1)
                shown = subprocess.run(
                    ["ss", "-tnoH", "state", "established", "( dport = :%d )" % server.port],
                    capture_output=True, text=True, check=True).stdout
            finally:
                tool.kill()
                tool.wait()
                tool.stdout.close()
                tool.stderr.close()
        timer = re.search(r"timer:\(keepalive,(\d+)sec,", shown)
        self.assertIsNotNone(timer, shown)
        self.assertLessEqual(int(timer.group(1)), 30, shown)


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = make_certs()
        cls.other_names = make_certs(loopback_names=())  # for ses-send.test alone
        cls.expired = make_certs(expired=True)
        # Server certificates that name localhost in their subject's common name alone.
        cls.common_name = make_certs(common_name_only=True)
        cls.common_name_elsewhere = make_certs(common_name_only=True,
                                               name_constraints="permitted;DNS:example.org")
        cls.common_name_not_here = make_certs(common_name_only=True,
                                              name_constraints="excluded;DNS:localhost")

    @classmethod
    def tearDownClass(cls):
        for certs in (cls.certs, cls.other_names, cls.expired, cls.common_name,
                      cls.common_name_elsewhere, cls.common_name_not_here):
            certs.cleanup()

    def test_https_with_a_ca_bundle(self):
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(os.path.join(home, ".aws"))
            with open(os.path.join(home, ".aws", "config"), "w") as config:
                config.write("[default]\nca_bundle = %s\n" % self.certs.ca_cert)
            for name, env in (("in the environment", {"AWS_CA_BUNDLE": self.certs.ca_cert}),
                              ("in the profile", {"HOME": home})):
                with self.subTest(name), \
                        SesServer([success_reply(message_id="tls-1")], tls=self.certs) as server:
                    out, _ = send(self, dict(env, AWS_ENDPOINT_URL_SES=server.url))
                    self.assertEqual(out, success_line("tls-1"))
                    self.assertIn(server.requests[0].tls_version, ("TLSv1.2", "TLSv1.3"))
                    assert_sigv4(server.requests[0], ACCESS_KEY, SECRET_KEY, "eu-west-1")

    def test_a_bundle_loads_alike_whatever_its_line_ends(self):
        # As a Windows editor may save it, with a byte order mark and CRLF, the bundle loads;
        # indented, its lines are no PEM at all (as for every OpenSSL-based tool that reads the
        # same AWS_CA_BUNDLE), and the load finds no certificate.
        with open(self.certs.ca_cert) as ca:
            pem = ca.read()
        cases = [
            ("a byte order mark and CRLF", "\ufeff" + pem.replace("\n", "\r\n"),
             success_line("tls-2")),
            ("indented by two blanks", "".join("  " + line for line in pem.splitlines(True)),
             failure_line("failed to load configuration: failed to load custom CA bundle PEM "
                          "file")),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for name, text, want in cases:
                bundle = os.path.join(folder, "bundle.pem")
                with open(bundle, "w", encoding="utf-8", newline="") as out:
                    out.write(text)
                with self.subTest(name), \
                        SesServer([success_reply(message_id="tls-2")], tls=self.certs) as server:
                    out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url,
                                         "AWS_CA_BUNDLE": bundle})
                    self.assertEqual(out, want)

    def test_refused_certificates_get_no_request(self):
        cases = [
            ("unknown to the system's roots", self.certs, {}),
            ("signed by another CA than the bundle's", self.certs,
             {"AWS_CA_BUNDLE": self.certs.other_ca_cert}),
            ("for another name", self.other_names, {"AWS_CA_BUNDLE": self.other_names.ca_cert}),
            ("expired", self.expired, {"AWS_CA_BUNDLE": self.expired.ca_cert}),
        ]
        for name, certs, env in cases:
            with self.subTest(name), SesServer([success_reply()], tls=certs) as server:
                out, _ = send(self, dict(env, AWS_ENDPOINT_URL_SES=server.url, AWS_MAX_ATTEMPTS="1"))
                self.assertTrue(reply_error(out).startswith(
                    SEND_FAILED % 1 + "POST " + server.url + "/: "), out)
                self.assertEqual(server.requests, [])

    def test_a_name_in_the_subject_alone_gets_no_request(self):
        # Only a certificate's subjectAltName names its server; a CA's name constraints do not
        # reach a name in the subject that looks like no domain.
        detail = ("certificate is not valid for the host name" if under_wine()
                  else "certificate verify failed: hostname mismatch")
        cases = [
            ("by any CA", self.common_name),
            ("by a CA for other names", self.common_name_elsewhere),
            ("by a CA that excludes the name", self.common_name_not_here),
        ]
        for name, certs in cases:
            with self.subTest(name), SesServer([success_reply()], tls=certs) as server:
                out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url,
                                     "AWS_CA_BUNDLE": certs.ca_cert, "AWS_MAX_ATTEMPTS": "1"})
                self.assertEqual(reply_error(out), SEND_FAILED % 1 + "POST " + server.url +
                                 "/: TLS handshake with localhost port %d failed: %s" %
                                 (server.port, detail))
                self.assertEqual(server.requests, [])

    def test_a_bundle_with_many_certificates_under_one_name_is_settled_at_once(self):
        # Each has the test CA's name, however spelt, and another key; the CA itself comes
        # last. Whatever the bundle holds, the send ends within the handshake bound
        # ("standard": 3.1 s).
        too_many = ("failed to load configuration: failed to load custom CA bundle PEM file: "
                    "more than 100 certificates have the same subject name")
        cases = [(99, 1, success_line("many-1")), (20000, 1, failure_line(too_many)),
                 (100, 200, failure_line(too_many))]
        for count, spellings, want in cases:
            with self.subTest(count=count, spellings=spellings), \
                    SesServer([success_reply(message_id="many-1")], tls=self.certs) as server:
                bundle = same_subject_bundle(self.certs, count, spellings)
                start = time.monotonic()
                out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url, "AWS_CA_BUNDLE": bundle,
                                     "AWS_DEFAULTS_MODE": "standard", "AWS_MAX_ATTEMPTS": "1"})
                took = time.monotonic() - start
                self.assertEqual(out, want)
                self.assertLess(took, 3.1 + 2, "the send took %.1f s" % took)

    def test_plain_http_on_the_tls_port_gets_no_request(self):
        with SesServer([success_reply()]) as server:
            url = "https://localhost:%d" % server.port
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": url, "AWS_CA_BUNDLE": self.certs.ca_cert,
                                 "AWS_MAX_ATTEMPTS": "1"})
            self.assertTrue(reply_error(out).startswith(SEND_FAILED % 1 + "POST " + url + "/: "), out)
            self.assertEqual(server.requests, [])

    def test_a_stalled_handshake_times_out_in_every_attempt(self):
        # "in-region" bounds connecting and the handshake to 1.1 s each.
        with SilentServer() as server:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url, "AWS_DEFAULTS_MODE": "in-region",
                                 "AWS_CA_BUNDLE": self.certs.ca_cert})
            text = reply_error(out)
            self.assertTrue(text.startswith(SEND_FAILED % 3 + "POST " + server.url + "/: "), text)
            self.assertTrue(text.endswith(" localhost port %d timed out" % server.port), text)
            self.assertEqual(len(server.connections), 3)


@unittest.skipUnless(os.environ.get("SES_TRUST_TEST_CA"),
                     "SES_TRUST_TEST_CA names no tool that makes a CA one of the system's roots")
class SystemRoots(unittest.TestCase):
    """The system's own roots, with the test CA made one of them. Only where that harms no one:
    scripts/test_windows.sh sets SES_TRUST_TEST_CA for its throw-away Wine prefix."""

    @classmethod
    def setUpClass(cls):
        cls.certs = make_certs()
        done = run_wrapped([os.environ["SES_TRUST_TEST_CA"], cls.certs.ca_cert])
        if done.returncode != 0:
            raise RuntimeError("trust_test_ca failed: %r" % (done.stdout + done.stderr))

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def test_a_server_the_system_trusts(self):
        with SesServer([success_reply(message_id="system-1")], tls=self.certs) as server:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url})
            self.assertEqual(out, success_line("system-1"))
            assert_sigv4(server.requests[0], ACCESS_KEY, SECRET_KEY, "eu-west-1")

    def test_a_bundle_excludes_the_systems_roots(self):
        with SesServer([success_reply()], tls=self.certs) as server:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url, "AWS_MAX_ATTEMPTS": "1",
                                 "AWS_CA_BUNDLE": self.certs.other_ca_cert})
            self.assertTrue(reply_error(out).startswith(SEND_FAILED % 1), out)
            self.assertEqual(server.requests, [])


class Endpoints(unittest.TestCase):
    def test_custom_endpoint_with_fips_or_dual_stack(self):
        cases = [
            ("AWS_USE_FIPS_ENDPOINT", "Invalid Configuration: FIPS and custom endpoint are not supported"),
            ("AWS_USE_DUALSTACK_ENDPOINT",
             "Invalid Configuration: Dualstack and custom endpoint are not supported"),
        ]
        for variable, rule in cases:
            with self.subTest(variable), SesServer([success_reply()]) as server:
                out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url, variable: "true"})
                self.assertEqual(server.requests, [])
                self.assertEqual(out, failure_line(
                    OPERATION + ENDPOINT_RULE + rule))

    def test_dual_stack_on_an_iso_region(self):
        out, _ = send(self, {"AWS_USE_DUALSTACK_ENDPOINT": "true"}, region="us-iso-east-1")
        self.assertEqual(out, failure_line(
            OPERATION + ENDPOINT_RULE + "DualStack is enabled but this partition does not support DualStack"))

    def test_endpoint_password_never_shown(self):
        rule = OPERATION + ENDPOINT_RULE
        with SesServer([success_reply()]) as server:
            port = server.url.rsplit(":", 1)[1]
            cases = [
                ("a URL that does not parse", {"AWS_ENDPOINT_URL_SES":
                                               "http://eu:EndPtPass@127.0.0.1:99999"},
                 failure_line(rule + "Failed to parse uri: http://127.0.0.1:99999")),
                ("a slash in the password", {"AWS_ENDPOINT_URL": "http://eu:End/PtPass@127.0.0.1"},
                 failure_line(rule + "Failed to parse uri: http://127.0.0.1")),
                ("a URL that parses", {"AWS_ENDPOINT_URL_SES":
                                       "http://eu:EndPtPass@127.0.0.1:" + port},
                 success_line(DEFAULT_MESSAGE_ID)),
            ]
            for name, env, want in cases:
                with self.subTest(name):
                    out, err = send(self, env)
                    self.assertEqual(out, want)
                    self.assertNotIn(b"PtPass", out + err)
                    self.assertNotIn(b"eu:", out + err)
            # Nor does it go on the wire: the request is signed, never sent with a user.
            self.assertEqual(len(server.requests), 1)
            self.assertNotIn("Basic", str(server.requests[0].headers))

    def test_real_endpoint_hosts_seen_through_a_refusing_proxy(self):
        # The proxy records where the tool wants to go and refuses: nothing leaves the machine.
        cases = [
            ("eu-west-1", {}, "email.eu-west-1.amazonaws.com:443"),
            ("us-gov-west-1", {}, "email.us-gov-west-1.amazonaws.com:443"),
            ("cn-north-1", {}, "email.cn-north-1.amazonaws.com.cn:443"),
            ("mars-central-7", {}, "email.mars-central-7.amazonaws.com:443"),
            ("fips-us-east-1", {}, "email-fips.us-east-1.amazonaws.com:443"),
            ("us-east-1", {"AWS_USE_DUALSTACK_ENDPOINT": "true"}, "email.us-east-1.api.aws:443"),
        ]
        for region, env, target in cases:
            with self.subTest(region), RecordingProxy() as proxy:
                out, _ = send(self, dict(env, HTTPS_PROXY=proxy.url, AWS_MAX_ATTEMPTS="1"),
                              region=region)
                self.assertEqual(proxy.targets(), [target])
                self.assertIn("request send failed", reply_error(out))


    def test_regions_that_make_no_host_name_go_nowhere(self):
        # A DNS label neither begins nor ends with a hyphen; a proxy would see any attempt.
        for region in ("-us-east-1", "us-east-1-", "us_east_1", "a..b", "us%east"):
            with self.subTest(region), RecordingProxy() as proxy:
                out, _ = send(self, {"HTTPS_PROXY": proxy.url}, region=region)
                self.assertEqual(out, failure_line(
                    OPERATION + "invalid endpoint host: email.%s.amazonaws.com" % region))
                self.assertEqual(proxy.requests, [])


class Proxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not Tinyproxy.available():
            raise unittest.SkipTest("tinyproxy is not installed")
        cls.certs = make_certs()

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def test_https_through_a_real_proxy_and_no_proxy_bypass(self):
        self.check_tunnel_and_bypass(Tinyproxy())

    @needs_windows("proxy credentials on the CONNECT that opens a tunnel: Wine's WinHTTP sends "
                   "the CONNECT without them and takes the proxy's 407 for a failed handshake")
    def test_https_through_a_proxy_that_wants_credentials(self):
        self.check_tunnel_and_bypass(Tinyproxy(basic_auth=("user", "pa55")))

    def check_tunnel_and_bypass(self, tinyproxy):
        with tinyproxy as proxy, SesServer([success_reply()], tls=self.certs) as server:
            env = {"AWS_ENDPOINT_URL_SES": server.url, "AWS_CA_BUNDLE": self.certs.ca_cert}
            out, _ = send(self, dict(env, HTTPS_PROXY=proxy.url_with_credentials()))
            self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
            self.assertTrue(any(line.startswith("CONNECT localhost:%d " % server.port)
                                for line in proxy.requests()), proxy.log())
            used = len(proxy.requests())
            out, _ = send(self, dict(env, https_proxy=proxy.url_with_credentials(),
                                     NO_PROXY="localhost"))
            self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
            self.assertEqual(len(proxy.requests()), used)
            self.assertEqual(len(server.requests), 2)

    def test_other_proxy_variables_are_ignored(self):
        with RecordingProxy() as proxy, SesServer([success_reply()]) as server:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": server.url, "http_proxy": proxy.url,
                                 "HTTP_PROXY": proxy.url, "ALL_PROXY": proxy.url,
                                 "all_proxy": proxy.url})
            self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
            self.assertEqual(proxy.targets(), [])

    def test_proxy_password_never_shown(self):
        with Tinyproxy(basic_auth=("user", "pw")) as proxy, \
                SesServer([success_reply()], tls=self.certs) as server:
            wrong = proxy.url_with_credentials().replace(":pw@", ":Sup3rSecretPw@")
            out, err = send(self, {"AWS_ENDPOINT_URL_SES": server.url, "HTTPS_PROXY": wrong,
                                   "AWS_CA_BUNDLE": str(self.certs.ca_cert), "AWS_MAX_ATTEMPTS": "1"})
            self.assertIn("request send failed", reply_error(out))
            self.assertNotIn(b"Sup3rSecretPw", out + err)
            self.assertEqual(server.requests, [])


class Masks(unittest.TestCase):
    def test_only_the_credentials_are_masked(self):
        """Passwords that are words of the text, or part of them: every word stays, and the
        credentials show nowhere."""
        port = closed_loopback_url().rsplit(":", 1)[1]
        for password in ("proxy", "1", "west"):
            with self.subTest(password=password):
                out, err = send(self, {
                    "HTTPS_PROXY": "http://user:%s@127.0.0.1:%s" % (password, port),
                    "AWS_ENDPOINT_URL_SES": "https://user:%s@email.eu-west-1.amazonaws.com" % (
                        password),
                    "AWS_MAX_ATTEMPTS": "1"})
                self.assertEqual(out, failure_line(
                    OPERATION + EXHAUSTED % 1 + NO_ANSWER + "POST "
                    "https://email.eu-west-1.amazonaws.com/: could not connect to proxy "
                    "127.0.0.1 port " + port))
                self.assertNotIn(b"user:", out + err)


class Emulator(unittest.TestCase):
    def test_message_stored_by_the_local_ses_emulator(self):
        with SesEmulator() as emulator:
            out, _ = send(self, {"AWS_ENDPOINT_URL_SES": emulator.url},
                          subject="Grüße aus Köln ✉", html_content="<p>Hallo <b>Welt</b></p>",
                          plain_content="Hallo Welt")
            reply = json.loads(out)
            self.assertEqual(reply["error"], "")
            self.assertRegex(reply["result"], r"^Email sent successfully\. MessageId: \S+$")
            emails = emulator.emails()
        self.assertEqual(len(emails), 1)
        mail = emails[0]
        self.assertEqual(mail["subject"], "Grüße aus Köln ✉")
        self.assertEqual(mail["from"], "sender@example.com")
        self.assertIn("receiver@example.org", json.dumps(mail["destination"]))
        self.assertEqual(mail["body"]["text"], "Hallo Welt")
        self.assertEqual(mail["body"]["html"], "<p>Hallo <b>Welt</b></p>")


if __name__ == "__main__":
    unittest.main()
