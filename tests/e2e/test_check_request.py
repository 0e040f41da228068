"""ses-send-check --request, end to end: a request examined as the tool would read it, in an
environment built from nothing, with the endpoint pointed at a recording server that must
receive nothing. The replies it predicts are held to the tool's own, byte for byte, and the size
it gives to what a real send to the recording server carries.
"""

import json
import os
import subprocess
import tempfile
import unittest

from sends import ACCESS_KEY, SECRET_KEY, failure_line, request
from ses_server import SesServer, success_reply
from test_check import OFF_MACHINE, Home
from tool import check_command, run_tool, tool_env

# A Windows console in code page 850 writes "Größe" as these bytes.
CP850_GROSSE = "Größe".encode("cp850")


def document(**overrides):
    """A complete request's bytes, as sends.request makes it, with the parameters changed."""
    return request(**overrides)


def misspelt():
    """A complete request with a misspelt HTML body name after it."""
    params = json.loads(document())["params"]
    params.append({"inputname": "html_contnet", "compvalue": "<p>Hi there.</p>"})
    return json.dumps({"params": params}).encode()


def cp850_subject():
    """A complete request whose subject was written in code page 850: "Gr\\x94\\xe1e"."""
    return document(subject="@SUBJECT@").replace(b"@SUBJECT@", CP850_GROSSE)


def head_bytes(recorded):
    """The size of a recorded request's line and headers as they came."""
    line = "%s %s %s\r\n" % (recorded.method, recorded.path, recorded.version)
    return len(line) + sum(len(k) + 2 + len(v) + 2 for k, v in recorded.headers) + 2


class Requests(unittest.TestCase):
    def setUp(self):
        self.server = SesServer([success_reply()]).start()
        self.addCleanup(self.server.stop)
        self.home = Home()
        self.addCleanup(self.home.__exit__)
        self.env = dict(OFF_MACHINE, AWS_ENDPOINT_URL_SES=self.server.url,
                        HOME=self.home.path)
        self.folder = tempfile.TemporaryDirectory(prefix="ses-send-check-request-")
        self.addCleanup(self.folder.cleanup)

    def check(self, request_bytes, *arguments, stdin=False):
        """(text report, JSON report, exit status) of the checker on `request_bytes`, given as a
        file or (`stdin`) on standard input; both runs must agree and show no key."""
        path = os.path.join(self.folder.name, "request.json")
        with open(path, "wb") as f:
            f.write(request_bytes)
        runs = []
        for form in ([], ["--json"]):
            done = subprocess.run(
                check_command(["--request", "-" if stdin else path, *arguments, *form]),
                env=tool_env(self.env), input=request_bytes if stdin else b"",
                capture_output=True, timeout=120, check=False)
            out, err = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
            self.assertEqual(err, "")
            for secret in (SECRET_KEY, ACCESS_KEY, SECRET_KEY[:8], ACCESS_KEY[:8]):
                self.assertNotIn(secret, out)
            runs.append((out, done.returncode))
        (text, text_status), (out, json_status) = runs
        self.assertEqual(text_status, json_status, text)
        self.assertEqual(out.count("\n"), 1)
        report = json.loads(out)
        examined = report["request"]
        self.assertEqual(examined["path"], "-" if stdin else path)
        self.assertEqual(examined["bytes"], len(request_bytes))
        self.assertIn(", %d bytes, %s\n" % (len(request_bytes), examined["encoding"]), text)
        for warning in examined["warnings"]:
            self.assertIn("  warning               %s\n" % warning, text)
        for problem in report["problems"]:
            self.assertIn("\n  %s\n" % problem, text)
        return text, report, json_status

    def tool_reply(self, request_bytes):
        """What the tool itself answers to `request_bytes` (for a request it refuses, so the
        recording server still gets nothing)."""
        out, _, status = run_tool(request_bytes, env=self.env)
        self.assertEqual(status, 0)
        return out.decode("utf-8")

    def test_requests_are_read_as_the_tool_reads_them(self):
        byte_order_mark = b"\xef\xbb\xbf" + document()
        # Windows PowerShell 5.1's "> request.json": UTF-16LE with its byte-order mark.
        powershell = b"\xff\xfe" + document().decode("utf-8").encode("utf-16-le")
        bom_reply = failure_line("failed to decode input: invalid character 'ï' looking for "
                                 "beginning of value").decode()
        utf16_reply = failure_line("failed to decode input: invalid character 'ÿ' looking for "
                                   "beginning of value").decode()
        cases = [
            # name, the request, exit status, the reply it stops with (None: it would send)
            ("valid", document(), 0, None),
            ("incomplete", document(subject=None), 1, failure_line("subject is required").decode()),
            ("a byte-order mark", byte_order_mark, 1, bom_reply),
            ("UTF-16", powershell, 1, utf16_reply),
            ("not UTF-8", cp850_subject(), 0, None),
            ("misspelt", misspelt(), 0, None),
        ]
        for name, request_bytes, status, reply in cases:
            with self.subTest(name):
                text, report, got = self.check(request_bytes)
                examined = report["request"]
                self.assertEqual((got, examined["reply"]), (status, reply), text)
                if reply is not None:
                    self.assertEqual(reply, self.tool_reply(request_bytes))
                    self.assertEqual(report["problems"], [json.loads(reply)["error"]])
                    # Nothing would go on the wire; once converted, the request would be sent.
                    self.assertEqual(examined["wire"] is None, not examined["converted"])
                    self.assertIn("  the tool's reply      %s (nothing is sent)\n" % reply[:-1],
                                  text)
                else:
                    self.assertEqual(report["problems"], [])
                    self.assertGreater(examined["wire"]["body_bytes"], 0)
                    self.assertIn("  the tool's reply      none before it sends: the request "
                                  "passes every check\n", text)
                self.assertEqual(report["region"], "eu-west-1")
                self.assertEqual(examined["values"]["access_key"], {"set": True})
                self.assertEqual(examined["values"]["secret_key"], {"set": True})
        self.assertEqual(self.server.requests, [])
        self.assertEqual(self.server.connections_accepted, 0)

    def test_what_each_request_shows(self):
        _, report, _ = self.check(b"\xef\xbb\xbf" + document())
        examined = report["request"]
        self.assertEqual((examined["encoding"], examined["converted"],
                          examined["converted_reply"]),
                         ("UTF-8 with a byte-order mark", True, None))
        self.assertEqual(examined["values"]["subject"], {"set": True, "value": "Hello"})

        _, report, _ = self.check(b"\xff\xfe" + document(subject=None).decode().encode("utf-16-le"))
        examined = report["request"]
        self.assertEqual((examined["encoding"], examined["converted"],
                          examined["converted_reply"]),
                         ("UTF-16LE with a byte-order mark", True,
                          failure_line("subject is required").decode()))

        request_bytes = cp850_subject()
        text, report, _ = self.check(request_bytes)
        offset = request_bytes.index(CP850_GROSSE[2:3])
        self.assertEqual(report["request"]["not_utf8"],
                         [{"offset": offset, "bytes": 2, "first_byte": "0x94", "parameter": 6,
                           "name": "subject", "part": "value"}])
        self.assertEqual(report["request"]["values"]["subject"]["value"], "Gr\ufffd\ufffde")
        self.assertIn("  subject               Gr\ufffd\ufffde\n", text)
        self.assertEqual(report["request"]["warnings"],
                         ["2 bytes in the value of parameter 6 (\"subject\") are not UTF-8, the "
                          "first at offset %d (0x94): the tool reads each as U+FFFD (\ufffd)"
                          % offset])

        _, report, _ = self.check(misspelt())
        self.assertEqual(report["request"]["unknown_names"],
                         [{"parameter": 8, "name": "html_contnet", "nearest": "html_content"}])
        self.assertEqual(report["request"]["values"]["html_content"], {"set": False, "bytes": 0})
        self.assertEqual(self.server.requests, [])

    def test_standard_input(self):
        text, report, status = self.check(document(to=None), stdin=True)
        self.assertEqual(status, 1, text)
        self.assertEqual(report["request"]["reply"], failure_line("to is required").decode())
        self.assertIn("  file                  standard input, ", text)
        self.assertEqual(self.server.requests, [])

    def test_a_request_that_cannot_be_read(self):
        missing = os.path.join(self.folder.name, "none.json")
        done = subprocess.run(check_command(["--request", missing]), env=tool_env(self.env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout), (2, b""))
        self.assertTrue(done.stderr.decode().startswith("ses-send-check: open "), done.stderr)

    def test_the_size_is_what_a_send_carries(self):
        # Plain words, markup and letters outside ASCII: the form encoding grows each differently.
        words = "Dear customer, your order #12345 (3 items) ships today. Grüße! " * 16000
        html = "<p>%s</p>" % words.replace("Grüße!", "<b>Grüße!</b>")
        sizes = []
        for name, overrides in [("small", {}),
                                ("a megabyte of text", {"plain_content": words}),
                                ("text and HTML", {"plain_content": words, "html_content": html})]:
            with self.subTest(name):
                self.server.clear()
                request_bytes = document(**overrides)
                _, report, status = self.check(request_bytes)
                self.assertEqual(status, 0)
                wire = report["request"]["wire"]
                out, _, _ = run_tool(request_bytes, env=self.env, timeout=120)
                self.assertEqual(json.loads(out)["error"], "")
                sent, = self.server.requests
                self.assertEqual(wire["body_bytes"], len(sent.body))
                carried = head_bytes(sent) + len(sent.body)
                self.assertLess(abs(wire["bytes"] - carried), carried * 0.05,
                                (wire, carried))
                sizes.append((name, wire["bytes"], carried))
        print("\n".join("%s: --request says %d bytes, the send carried %d" % size
                        for size in sizes))


if __name__ == "__main__":
    unittest.main()
