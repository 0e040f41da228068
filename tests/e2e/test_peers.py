"""Light checks of the loopback peers the end-to-end tests rely on."""

import gzip
import http.client
import json
import os
import socket
import ssl
import subprocess
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import certs
import emulator
import name_server
import proxy
import ses_server
from ses_server import RecordedRequest, Reply, SesServer
from tool import resolved

SIGV4_SUITE = Path(__file__).resolve().parents[1] / "fixtures" / "sigv4"


def client_context(ca_file: str) -> ssl.SSLContext:
    context = ssl.create_default_context(cafile=ca_file)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


class CertsTest(unittest.TestCase):
    def test_server_certificate_chains_to_the_test_ca_only(self):
        with certs.make_certs(extra_names=["email.ses-send.test", "10.9.8.7"]) as tc:
            self.assertEqual(tc.names, ["127.0.0.1", "::1", "localhost", "email.ses-send.test",
                                        "10.9.8.7"])
            for ca, want in ((tc.ca_cert, 0), (tc.other_ca_cert, 2)):
                result = subprocess.run(["openssl", "verify", "-CAfile", ca, tc.server_cert],
                                        capture_output=True)
                self.assertEqual(result.returncode, want, result.stdout + result.stderr)
            text = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName",
                                   "-in", tc.server_cert], capture_output=True, text=True).stdout
            self.assertIn("DNS:email.ses-send.test", text)
            self.assertIn("IP Address:10.9.8.7", text)
            self.assertIn("BEGIN CERTIFICATE", tc.ca_pem())
            directory = tc.directory
        self.assertFalse(os.path.exists(directory))


class SesServerTest(unittest.TestCase):
    def test_answers_from_the_script_and_records_requests_in_order(self):
        script = [ses_server.error_reply(503, "ServiceUnavailable", "busy", request_id="r-1"),
                  ses_server.success_reply("m-2", "r-2")]
        with SesServer(script) as server:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            answers = []
            for n in range(3):
                conn.putrequest("POST", "/?n=%d" % n, skip_host=True, skip_accept_encoding=True)
                for name, value in (("Host", "h"), ("X-Amz-Date", "x"), ("content-TYPE", "t"),
                                    ("Content-Length", "11")):
                    conn.putheader(name, value)
                conn.endheaders(b"Action=Ping")
                response = conn.getresponse()
                answers.append((response.status, response.getheader("x-amzn-RequestId"),
                                response.read()))
            conn.close()
            requests = server.requests
        self.assertEqual([a[:2] for a in answers], [(503, "r-1"), (200, "r-2"), (200, "r-2")])
        root = ElementTree.fromstring(answers[0][2])
        ns = {"ses": "http://ses.amazonaws.com/doc/2010-12-01/"}
        self.assertEqual(root.find("ses:Error/ses:Code", ns).text, "ServiceUnavailable")
        self.assertEqual(root.find("ses:RequestId", ns).text, "r-1")
        root = ElementTree.fromstring(answers[1][2])
        self.assertEqual(root.find("ses:SendEmailResult/ses:MessageId", ns).text, "m-2")
        self.assertEqual(len(requests), 3)
        first = requests[0]
        self.assertEqual((first.method, first.path, first.body), ("POST", "/?n=0", b"Action=Ping"))
        self.assertEqual(first.headers, [("Host", "h"), ("X-Amz-Date", "x"), ("content-TYPE", "t"),
                                         ("Content-Length", "11")])
        self.assertEqual(first.header("content-type"), "t")
        self.assertEqual(first.form(), {"Action": "Ping"})
        self.assertEqual({r.connection for r in requests}, {1}, "keep-alive")
        self.assertLessEqual(requests[0].arrived_monotonic, requests[2].arrived_monotonic)
        self.assertIsNone(first.tls_version)

    def test_replies_that_misbehave(self):
        body = b"<SendEmailResponse>" + b"x" * 100 + b"</SendEmailResponse>"
        cases = {
            "gzip": (Reply(body=body, gzip=True), None),
            "delay": (Reply(body=body, delay=0.3), None),
            "truncate": (Reply(body=body, action="truncate"), http.client.IncompleteRead),
            "close": (Reply(action="close"), http.client.RemoteDisconnected),
            "reset": (Reply(action="reset"), ConnectionResetError),
            "reset_body": (Reply(body=body, action="reset_body"), ConnectionResetError),
        }
        for name, (reply, error) in cases.items():
            with self.subTest(name), SesServer([reply]) as server:
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
                start = time.monotonic()
                try:
                    conn.request("POST", "/", body=b"a=b")
                    response = conn.getresponse()
                    data = response.read()
                except Exception as e:  # noqa: BLE001 - the kind is what is checked
                    self.assertIsInstance(e, error)
                    if name.startswith("reset"):
                        self.assertNotIsInstance(e, http.client.RemoteDisconnected)
                    continue
                finally:
                    conn.close()
                self.assertIsNone(error)
                if name == "gzip":
                    self.assertEqual(response.getheader("Content-Encoding"), "gzip")
                    self.assertEqual(gzip.decompress(data), body)
                if name == "delay":
                    self.assertGreaterEqual(time.monotonic() - start, 0.3)
                self.assertIsNotNone(response.getheader("Date"))

    def test_tls_with_the_test_certificate(self):
        with certs.make_certs() as tc, SesServer(tls=tc) as server:
            self.assertTrue(server.url.startswith("https://localhost:"))
            for host in ("127.0.0.1", "localhost"):
                conn = http.client.HTTPSConnection(host, server.port, timeout=10,
                                                   context=client_context(tc.ca_cert))
                conn.request("POST", "/", body=b"a=b")
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
            self.assertIn(server.requests[0].tls_version, ("TLSv1.2", "TLSv1.3"))
            conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10,
                                               context=client_context(tc.other_ca_cert))
            with self.assertRaises(ssl.SSLCertVerificationError):
                conn.request("POST", "/", body=b"a=b")
            conn.close()
            for _ in range(100):
                if server.handshake_failures:
                    break
                time.sleep(0.02)
            self.assertEqual(server.handshake_failures, 1)
            self.assertEqual(len(server.requests), 2)

    def test_hang_is_released_when_the_server_stops(self):
        server = SesServer([Reply(action="hang")]).start()
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        sock.sendall(b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n")
        server.wait_for_requests(1)
        start = time.monotonic()
        server.stop()
        self.assertEqual(sock.recv(100), b"")
        self.assertLess(time.monotonic() - start, 5)
        sock.close()


def parse_suite_request(text: str) -> RecordedRequest:
    head, _, body = text.partition("\n\n")
    lines = head.split("\n")
    method, rest = lines[0].split(" ", 1)
    headers = []
    for line in lines[1:]:
        if line[:1] in (" ", "\t") and headers:
            headers[-1] = (headers[-1][0], headers[-1][1] + "\n" + line)
        else:
            name, _, value = line.partition(":")
            headers.append((name, value))
    return RecordedRequest(method, rest.rsplit(" ", 1)[0], headers, body.encode())


class SigV4VerifierTest(unittest.TestCase):
    # Cases whose path the signer normalizes first; the verifier signs paths as sent, like the
    # tool, whose endpoint paths are already clean.
    NORMALIZED_PATHS = {"get-relative-normalized", "get-relative-relative-normalized",
                        "get-slash-dot-slash-normalized", "get-slash-normalized",
                        "get-slash-pointless-dot-normalized", "get-slashes-normalized"}

    def setUp(self):
        # The suite is part of the repository: without it these tests fail, never skip.
        self.assertTrue(SIGV4_SUITE.is_dir(), "the signing suite is missing: %s" % SIGV4_SUITE)

    def load(self, case: str):
        directory = SIGV4_SUITE / case
        context = json.loads((directory / "context.json").read_text())
        request = parse_suite_request((directory / "header-signed-request.txt").read_text())
        creds = context["credentials"]
        return request, (creds["access_key_id"], creds["secret_access_key"], context["region"])

    def test_accepts_the_suites_signed_requests(self):
        cases = sorted(p.name for p in SIGV4_SUITE.iterdir() if (p / "context.json").is_file())
        self.assertGreater(len(cases), 30)
        for case in cases:
            if case in self.NORMALIZED_PATHS:
                continue
            with self.subTest(case):
                request, args = self.load(case)
                result = ses_server.verify_sigv4(request, *args, service="service",
                                                 expected_signed_headers=None)
                self.assertEqual(result.problems, [])
                want = (SIGV4_SUITE / case / "header-signature.txt").read_text().strip()
                self.assertEqual(result.expected_signature, want)
                self.assertEqual(result.signing_time.isoformat(), "2015-08-30T12:36:00+00:00")

    def test_reports_what_is_wrong(self):
        request, (key, secret, region) = self.load("post-x-www-form-urlencoded")
        signed = ["content-length", "content-type", "host", "x-amz-content-sha256", "x-amz-date"]
        tampered = RecordedRequest(request.method, request.path, request.headers, b"Param1=value2")
        cases = {
            "body changed": (tampered, (key, secret, region), "signature does not match"),
            "wrong secret": (request, (key, "other", region), "signature does not match"),
            "wrong key": (request, ("AKIDOTHER", secret, region), "access key 'AKIDEXAMPLE'"),
            "wrong region": (request, (key, secret, "eu-west-1"), "credential scope"),
            "not signed": (RecordedRequest("POST", "/", [("Host", "h")]), (key, secret, region),
                           "malformed Authorization header"),
        }
        for name, (req, args, want) in cases.items():
            with self.subTest(name):
                result = ses_server.verify_sigv4(req, *args, service="service",
                                                 expected_signed_headers=signed)
                self.assertFalse(result.ok)
                self.assertTrue(any(want in p for p in result.problems), result.problems)
        result = ses_server.verify_sigv4(request, key, secret, region, service="service")
        self.assertEqual(len(result.problems), 1)
        self.assertIn("SignedHeaders", result.problems[0])
        with self.assertRaises(AssertionError):
            ses_server.assert_sigv4(request, key, secret, region, service="ses")


class RecordingProxyTest(unittest.TestCase):
    def test_records_the_target_and_refuses(self):
        with proxy.RecordingProxy() as recorder:
            sock = socket.create_connection(("127.0.0.1", recorder.port), timeout=10)
            sock.sendall(b"CONNECT email.eu-west-1.amazonaws.com:443 HTTP/1.1\r\n"
                         b"Host: email.eu-west-1.amazonaws.com:443\r\n\r\n")
            answer = sock.recv(1000)
            sock.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)
            conn = http.client.HTTPConnection("127.0.0.1", recorder.port, timeout=10)
            conn.request("POST", "http://email.ses-send.invalid/", body=b"x")
            self.assertEqual(conn.getresponse().status, 403)
            conn.close()
            requests = recorder.wait_for_requests(2)
        self.assertEqual([r.target for r in requests],
                         ["email.eu-west-1.amazonaws.com:443", "http://email.ses-send.invalid/"])
        self.assertEqual(requests[0].method, "CONNECT")
        self.assertEqual(requests[0].header("host"), "email.eu-west-1.amazonaws.com:443")


@unittest.skipUnless(proxy.Tinyproxy.available(), "tinyproxy is not installed")
class TinyproxyTest(unittest.TestCase):
    def test_forwards_to_loopback_servers_and_logs_it(self):
        credentials = ("tester", "pa55")
        token = "Basic dGVzdGVyOnBhNTU="
        with certs.make_certs() as tc, SesServer() as plain, SesServer(tls=tc) as secure, \
                proxy.Tinyproxy(basic_auth=credentials) as tiny:
            self.assertEqual(urllib.parse.urlsplit(tiny.url_with_credentials()).password, "pa55")
            conn = http.client.HTTPConnection("127.0.0.1", tiny.port, timeout=10)
            conn.request("POST", plain.url + "/x", body=b"a=b",
                         headers={"Proxy-Authorization": token})
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            conn = http.client.HTTPSConnection("127.0.0.1", tiny.port, timeout=10,
                                               context=client_context(tc.ca_cert))
            conn.set_tunnel("127.0.0.1", secure.port, headers={"Proxy-Authorization": token})
            conn.request("POST", "/y", body=b"c=d")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", tiny.port, timeout=10)
            conn.request("POST", plain.url + "/no-credentials", body=b"")
            self.assertEqual(conn.getresponse().status, 407)
            conn.close()
            logged = tiny.requests()
        self.assertEqual([r.path for r in plain.requests], ["/x"])
        self.assertEqual([r.path for r in secure.requests], ["/y"])
        self.assertEqual(logged[0], f"POST {plain.url}/x HTTP/1.1")
        self.assertTrue(logged[1].startswith(f"CONNECT 127.0.0.1:{secure.port} HTTP/1."), logged)


class PrivateNetworkTest(unittest.TestCase):
    LOOK_UP = """if True:
        import json, socket, sys
        found = {}
        for name in sys.argv[1:]:
            try:
                found[name] = sorted({a[4][0] for a in socket.getaddrinfo(name, 443)})
            except socket.gaierror as error:
                found[name] = error.errno
        print(json.dumps({"found": found, "interfaces": [n for _, n in socket.if_nameindex()],
                          "resolv.conf": open("/etc/resolv.conf").read()}))
    """

    def test_names_are_answered_by_the_test_name_server_alone(self):
        try:
            network = name_server.PrivateNetwork().start()
        except name_server.PrivateNetworkUnavailable as error:
            name_server.without_private_network(self, str(error))
        self.addCleanup(network.stop)
        cases = [
            ("a." + name_server.MISSING, socket.EAI_NONAME),
            ("b." + name_server.FAILING, socket.EAI_AGAIN),
            ("example.com", socket.EAI_AGAIN),  # refused: the server knows no other name
            ("localhost", sorted(resolved("localhost"))),  # from /etc/hosts, without a question
        ]
        done = subprocess.run(network.command(["python3", "-c", self.LOOK_UP,
                                               *[name for name, _ in cases]]),
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = json.loads(done.stdout)
        asked = network.questions()
        self.assertEqual(seen["found"], {name: want for name, want in cases})
        self.assertEqual(seen["interfaces"], ["lo"])
        self.assertEqual(seen["resolv.conf"].split("\n")[0], "nameserver 127.0.0.1")
        self.assertEqual(sorted(set(asked)), sorted(
            (name, kind) for name, _ in cases[:3] for kind in ("A", "AAAA")))


@unittest.skipUnless(emulator.available(), "run install_emulator.sh first")
class EmulatorTest(unittest.TestCase):
    def test_stores_a_sent_message(self):
        form = urllib.parse.urlencode({
            "Action": "SendEmail", "Version": "2010-12-01", "Source": "from@example.com",
            "Destination.ToAddresses.member.1": "to@example.com",
            "Message.Subject.Data": "Hello", "Message.Subject.Charset": "UTF-8",
            "Message.Body.Text.Data": "plain body", "Message.Body.Text.Charset": "UTF-8",
        })
        with emulator.SesEmulator() as ses:
            conn = http.client.HTTPConnection("127.0.0.1", ses.port, timeout=10)
            conn.request("POST", "/", body=form, headers={
                "Content-Type": "application/x-www-form-urlencoded",
                "Authorization": "AWS4-HMAC-SHA256 Credential=AK/20240101/us-east-1/ses/"
                                 "aws4_request, SignedHeaders=host, Signature=00"})
            response = conn.getresponse()
            body = response.read().decode()
            conn.close()
            self.assertEqual(response.status, 200, body)
            message_id = ElementTree.fromstring(body).find(
                "{http://ses.amazonaws.com/doc/2010-12-01/}SendEmailResult/"
                "{http://ses.amazonaws.com/doc/2010-12-01/}MessageId").text
            [mail] = ses.emails()
            self.assertEqual(mail["messageId"], message_id)
            self.assertEqual(mail["from"], "from@example.com")
            self.assertEqual(mail["destination"]["to"], ["to@example.com"])
            self.assertEqual(mail["subject"], "Hello")
            self.assertEqual(mail["body"].get("text"), "plain body")
            self.assertIsNone(mail["body"].get("html"))
            ses.clear()
            self.assertEqual(ses.emails(), [])


if __name__ == "__main__":
    unittest.main()
