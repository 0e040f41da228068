"""ses-send-check, end to end: the built checker run as a person runs it on a host, each time
with an environment built from nothing and a home directory of its own.

Every peer it meets is on the loopback interface and records what reaches it: a check connects
and completes the TLS handshake, and sends no HTTP request, with or without a proxy.
"""

import json
import os
import re
import subprocess
import tempfile
import unittest

from certs import make_certs
from proxy import RecordingProxy, Tinyproxy
from ses_server import SesServer, success_reply
from tool import check_command, closed_loopback_url, project_version, tool_env, under_wine

VERSION_LINE = "ses-send-check " + project_version()

# Where every request of a broken check would go, were one sent: nowhere but a closed port.
OFF_MACHINE = {"AWS_EC2_METADATA_DISABLED": "true",
               "AWS_EC2_METADATA_SERVICE_ENDPOINT": closed_loopback_url()}

# The secrets the reports must never show.
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYSECRETKEY"
PROXY_PASSWORD = "Pr0xyPassw0rd"
ENDPOINT_PASSWORD = "Endp0intPassw0rd"


class Home:
    """A home directory of the test's own, with the shared files it is given."""

    def __init__(self, config=None, credentials=None):
        self._dir = tempfile.TemporaryDirectory(prefix="ses-send-check-home-")
        self.path = self._dir.name
        for name, text in (("config", config), ("credentials", credentials)):
            if text is not None:
                os.makedirs(os.path.join(self.path, ".aws"), exist_ok=True)
                with open(os.path.join(self.path, ".aws", name), "w", encoding="utf-8") as f:
                    f.write(text)

    def file(self, name):
        return os.path.join(self.path, ".aws", name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._dir.cleanup()


def run_check(home, env, *arguments):
    """(stdout, stderr, exit status) of one run of the checker in `home` with `env` alone."""
    done = subprocess.run(check_command(arguments), env=tool_env(dict(env, HOME=home.path)),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8"), done.returncode


def source(setting):
    """The words the text report puts after a setting's value for where it came from."""
    if setting["source"] == "variable":
        return "(from %s)" % setting["from"]
    if setting["source"] == "profile":
        return "(from the profile's %s)" % setting["from"]
    return "(default)"


class Reports(unittest.TestCase):
    """Each setup is run twice, for the text report and for --json: both say the same."""

    def check_both(self, home, env, region="eu-west-1"):
        text, text_err, text_status = run_check(home, env, "--region", region)
        out, json_err, json_status = run_check(home, env, "--region", region, "--json")
        self.assertEqual((text_err, json_err), ("", ""))
        self.assertEqual(text_status, json_status, text)
        self.assertEqual(out.count("\n"), 1)
        report = json.loads(out)
        self.assert_same_facts(report, text)
        return report, text, json_status

    def assert_same_facts(self, report, text):
        lines = text.splitlines()
        self.assertTrue(lines[0].startswith(VERSION_LINE), lines[0])

        def line_of(label):
            found = [line for line in lines if re.match(r"\s*%s\s\s" % re.escape(label), line)]
            self.assertEqual(len(found), 1, (label, text))
            return found[0]

        for kind in ("config", "credentials"):
            entry = next(f for f in report["files"] if f["kind"] == kind)
            self.assertIn(entry["path"], line_of(kind + " file"))
            self.assertIn(entry["state"], line_of(kind + " file"))
        if report["profile"]["name"]:
            profile = line_of("profile")
            self.assertIn("%s %s" % (report["profile"]["name"], source(report["profile"])),
                          profile)
        labels = {"endpoint_url": "endpoint URL", "use_fips_endpoint": "FIPS endpoint",
                  "use_dualstack_endpoint": "dual-stack endpoint",
                  "defaults_mode": "defaults mode", "retry_mode": "retry mode",
                  "max_attempts": "maximum attempts", "ca_bundle": "CA bundle",
                  "https_proxy": "proxy", "sdk_ua_app_id": "user agent app id"}
        if report["settings"]:
            self.assertEqual(sorted(report["settings"]), sorted(labels))
        for key, setting in report["settings"].items():
            line = line_of(labels[key])
            self.assertIn("%s %s" % (setting["value"] or "(none)", source(setting)), line)
            self.assertIn(setting["note"], line)
        if report["endpoint"]:
            self.assertIn(report["endpoint"], line_of("endpoint"))
        for problem in report["problems"]:
            self.assertIn("  " + problem, lines)
        self.assertEqual(report["usable"], not report["problems"])
        self.assertEqual(lines[-1].startswith("usable:"), report["usable"])

    def test_a_profile_driven_setup(self):
        config = ("[profile mail]\nregion = eu-west-1\nmax_attempts = 5\nretry_mode = adaptive\n"
                  "defaults_mode = in-region\nsdk_ua_app_id = shop\n"
                  "services = mail-services\n[services mail-services]\nses =\n"
                  "  endpoint_url = https://ses.internal.example:8443\n")
        credentials = "[mail]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = %s\n" % (
            SECRET_KEY)
        with Home(config, credentials) as home:
            report, text, status = self.check_both(home, dict(OFF_MACHINE, AWS_PROFILE="mail"))
            self.assertEqual(status, 0, text)
            self.assertEqual([(f["kind"], f["state"]) for f in report["files"]],
                             [("config", "read"), ("credentials", "read")])
            self.assertEqual((report["profile"]["name"], report["profile"]["from"],
                              report["profile"]["found"], report["profile"]["secret_key"]),
                             ("mail", "AWS_PROFILE", True, "present"))
            settings = report["settings"]
            self.assertEqual(
                {k: (v["value"], v["source"], v["from"]) for k, v in settings.items()},
                {"endpoint_url": ("https://ses.internal.example:8443", "profile",
                                  "services ses endpoint_url"),
                 "use_fips_endpoint": ("false", "default", None),
                 "use_dualstack_endpoint": ("false", "default", None),
                 "defaults_mode": ("in-region", "profile", "defaults_mode"),
                 "retry_mode": ("adaptive", "profile", "retry_mode"),
                 "max_attempts": ("5", "profile", "max_attempts"),
                 "ca_bundle": ("", "default", None),
                 "https_proxy": ("", "default", None),
                 "sdk_ua_app_id": ("shop", "profile", "sdk_ua_app_id")})
            self.assertEqual(settings["defaults_mode"]["note"],
                             "connect timeout 1.1 s, TLS handshake timeout 1.1 s")
            self.assertEqual(report["endpoint"], "https://ses.internal.example:8443/")
            if not under_wine():  # Wine hands the tool a home of its own prefix
                self.assertEqual(report["home"], home.path)
                self.assertEqual(report["files"][0]["path"], home.file("config"))

    def test_a_variable_driven_setup(self):
        certs = make_certs()
        self.addCleanup(certs.cleanup)
        env = dict(OFF_MACHINE, AWS_ENDPOINT_URL="http://127.0.0.1:4566",
                   AWS_MAX_ATTEMPTS="2", AWS_DEFAULTS_MODE="auto", AWS_CA_BUNDLE=certs.ca_cert,
                   HTTPS_PROXY="http://127.0.0.1:3128", NO_PROXY="127.0.0.1")
        with Home() as home:
            report, text, status = self.check_both(home, env)
            self.assertEqual(status, 0, text)
            self.assertEqual([f["state"] for f in report["files"]], ["missing", "missing"])
            self.assertEqual((report["profile"]["name"], report["profile"]["source"],
                              report["profile"]["found"]), ("default", "default", False))
            settings = report["settings"]
            for key, variable, value in [("endpoint_url", "AWS_ENDPOINT_URL",
                                          "http://127.0.0.1:4566"),
                                         ("max_attempts", "AWS_MAX_ATTEMPTS", "2"),
                                         ("defaults_mode", "AWS_DEFAULTS_MODE", "auto"),
                                         ("ca_bundle", "AWS_CA_BUNDLE", certs.ca_cert),
                                         ("https_proxy", "HTTPS_PROXY", "http://127.0.0.1:3128")]:
                self.assertEqual((settings[key]["value"], settings[key]["from"]),
                                 (value, variable), key)
            self.assertEqual(settings["ca_bundle"]["note"],
                             "1 certificate, trusted instead of the system's roots")
            self.assertEqual(settings["defaults_mode"]["note"],
                             "resolved to standard, the instance metadata service is turned off "
                             "(AWS_EC2_METADATA_DISABLED); connect timeout 3.1 s, "
                             "TLS handshake timeout 3.1 s")
            self.assertEqual(settings["https_proxy"]["note"],
                             "NO_PROXY excludes the endpoint's host: a send goes straight to it")
            self.assertEqual(report["endpoint"], "http://127.0.0.1:4566/")

    def test_broken_setups_fail_in_the_send_s_words(self):
        cases = [
            ("a missing profile", None, {"AWS_PROFILE": "nosuch"},
             "failed to load configuration: failed to get shared config profile, nosuch"),
            ("a bad variable", None, {"AWS_MAX_ATTEMPTS": "many"},
             'failed to load configuration: invalid value AWS_MAX_ATTEMPTS=many, "many" is not '
             "a decimal integer"),
            ("a bad profile value", "[default]\nretry_mode = sometimes\n", {},
             "failed to load configuration: error fetching config from profile, default, failed "
             "to load retry_mode from shared config, unknown RetryMode, sometimes"),
            ("no such CA bundle", None, {"AWS_CA_BUNDLE": "/nonexistent/ca.pem"}, None),
            ("FIPS with an endpoint URL", None,
             {"AWS_USE_FIPS_ENDPOINT": "true", "AWS_ENDPOINT_URL_SES": "https://127.0.0.1:9"},
             "failed to send email: operation error SES: SendEmail, failed to resolve service "
             "endpoint, endpoint rule error, Invalid Configuration: FIPS and custom endpoint are "
             "not supported"),
            ("a proxy that is no URL", None, {"HTTPS_PROXY": "http://[::1"},
             "invalid proxy URL in HTTPS_PROXY"),
        ]
        for name, config, env, problem in cases:
            with self.subTest(name), Home(config) as home:
                report, text, status = self.check_both(home, dict(OFF_MACHINE, **env))
                self.assertEqual(status, 1, text)
                self.assertEqual(len(report["problems"]), 1, report["problems"])
                if problem is None:
                    self.assertTrue(report["problems"][0].startswith(
                        "failed to load configuration: open /nonexistent/ca.pem: "),
                        report["problems"])
                else:
                    self.assertEqual(report["problems"], [problem])

    def test_a_shared_file_that_cannot_be_read(self):
        # A directory where the credentials file should be opens and fails to read: the load
        # fails, and the report still says what became of the other file.
        with Home("[default]\nmax_attempts = 4\n") as home:
            os.makedirs(home.file("credentials"))
            report, text, status = self.check_both(home, OFF_MACHINE)
            self.assertEqual(status, 1, text)
            config, credentials = report["files"]
            self.assertEqual((config["state"], credentials["state"]), ("read", "failed"))
            self.assertTrue(credentials["error"].startswith(
                "failed to load configuration: failed to load shared config file, "
                + home.file("credentials") + ", read all: "), credentials)
            self.assertEqual(report["problems"], [credentials["error"]])

    def test_without_a_region_there_is_no_endpoint(self):
        with Home() as home:
            text, err, status = run_check(home, OFF_MACHINE)
            self.assertEqual((err, status), ("", 0))
            self.assertIn("(give --region to see it)", text)
            report = json.loads(run_check(home, OFF_MACHINE, "--json")[0])
            self.assertEqual((report["region"], report["endpoint"]), (None, None))


class Connections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = make_certs()

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def connect(self, env):
        with Home() as home:
            out, err, status = run_check(home, dict(OFF_MACHINE, **env), "--region", "eu-west-1",
                                         "--connect", "--json")
        self.assertEqual(err, "")
        report = json.loads(out)
        self.assertEqual(status, 0 if report["usable"] else 1)
        return report

    def stages(self, report):
        return [(s["stage"], s["ok"], s["text"]) for s in report["connection"]["stages"]]

    def test_tls_with_and_without_the_right_ca_bundle(self):
        with SesServer([success_reply()], tls=self.certs) as server:
            env = {"AWS_ENDPOINT_URL_SES": server.url}
            trusted = self.connect(dict(env, AWS_CA_BUNDLE=self.certs.ca_cert))
            where = "localhost port %d" % server.port
            self.assertTrue(trusted["usable"], trusted)
            self.assertEqual(self.stages(trusted)[:2],
                             [("lookup", True, "localhost is at 127.0.0.1"),
                              ("connect", True, "connected to " + where)])
            tls = self.stages(trusted)[2]
            self.assertEqual(tls[:2], ("tls", True))
            self.assertIn(" with %s, certificate chain: CN=localhost; CN=ses-send test CA"
                          % where, tls[2])
            self.assertEqual(trusted["connection"]["chain"], ["CN=localhost",
                                                              "CN=ses-send test CA"])
            if not under_wine():  # Wine's WinHTTP does not tell the protocol
                self.assertIn(trusted["connection"]["tls_version"], ("TLS 1.2", "TLS 1.3"))

            untrusted = self.connect(dict(env, AWS_CA_BUNDLE=self.certs.other_ca_cert))
            failed = self.stages(untrusted)[-1]
            self.assertEqual(failed[:2], ("tls", False))
            self.assertTrue(failed[2].startswith("TLS handshake with %s failed: " % where), failed)
            self.assertEqual(untrusted["problems"], [failed[2]])

            self.assertGreaterEqual(server.connections_accepted, 2)
            self.assertEqual(server.requests, [])

    def test_through_a_proxy_that_opens_the_tunnel(self):
        if not Tinyproxy.available():
            self.skipTest("tinyproxy is not installed")
        with Tinyproxy() as proxy, SesServer([success_reply()], tls=self.certs) as server:
            report = self.connect({"AWS_ENDPOINT_URL_SES": server.url, "HTTPS_PROXY": proxy.url,
                                   "AWS_CA_BUNDLE": self.certs.ca_cert})
            self.assertTrue(report["usable"], report)
            self.assertEqual([s[:2] for s in self.stages(report)],
                             [("lookup", True), ("connect", True), ("tunnel", True),
                              ("tls", True)])
            self.assertEqual(self.stages(report)[2][2],
                             "the proxy opened a tunnel to localhost port %d" % server.port)
            self.assertEqual([line.split(" ")[0] for line in proxy.requests()], ["CONNECT"])
            self.assertEqual(server.requests, [])

    @unittest.skipIf(under_wine() and not os.environ.get("SES_REAL_WINDOWS"),
                     "Wine's WinHTTP reads the proxy's refusal of CONNECT and then starts the "
                     "TLS handshake all the same: the status never reaches the tool")
    def test_through_a_proxy_that_refuses_the_tunnel(self):
        with RecordingProxy() as proxy, SesServer([success_reply()], tls=self.certs) as server:
            report = self.connect({"AWS_ENDPOINT_URL_SES": server.url, "HTTPS_PROXY": proxy.url})
            refused = ("opening a tunnel to localhost port %d through proxy 127.0.0.1 port %d: "
                       "the proxy answered with status 403" % (server.port, proxy.port))
            self.assertEqual(self.stages(report)[-1], ("tunnel", False, refused))
            self.assertEqual(report["problems"], [refused])
            self.assertEqual(proxy.targets(), ["localhost:%d" % server.port])
            self.assertEqual(server.connections_accepted, 0)

    def test_plain_http_is_connected_and_closed(self):
        with SesServer([success_reply()]) as server:
            report = self.connect({"AWS_ENDPOINT_URL_SES": server.url})
            self.assertTrue(report["usable"], report)
            self.assertEqual([s[0] for s in self.stages(report)], ["lookup", "connect"])
            self.assertEqual(report["connection"]["chain"], [])
            self.assertEqual(server.requests, [])

    def test_a_refused_connection(self):
        url = closed_loopback_url()
        report = self.connect({"AWS_ENDPOINT_URL_SES": url})
        port = url.rsplit(":", 1)[1]
        self.assertEqual(self.stages(report)[-1],
                         ("connect", False, "could not connect to 127.0.0.1 port " + port))


class Secrets(unittest.TestCase):
    def test_no_secret_in_any_report_or_on_standard_error(self):
        credentials = "[default]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = %s\n" % (
            SECRET_KEY)
        with Home(None, credentials) as home, SesServer([success_reply()]) as server:
            env = dict(OFF_MACHINE,
                       AWS_ENDPOINT_URL_SES=server.url.replace(
                           "://", "://mailer:%s@" % ENDPOINT_PASSWORD),
                       HTTPS_PROXY="http://proxyuser:%s@127.0.0.1:%s" % (
                           PROXY_PASSWORD, closed_loopback_url().rsplit(":", 1)[1]))
            runs = [[], ["--json"], ["--connect"], ["--connect", "--json"],
                    ["--bogus=" + SECRET_KEY], [SECRET_KEY]]
            for arguments in runs:
                with self.subTest(arguments=arguments):
                    out, err, status = run_check(home, env, "--region", "eu-west-1", *arguments)
                    for secret in (SECRET_KEY, PROXY_PASSWORD, ENDPOINT_PASSWORD, "proxyuser",
                                   "mailer"):
                        self.assertNotIn(secret, out + err)
                    if status != 2:  # a report, with the two settings' URLs in it
                        self.assertEqual(out.count("***@"), 2, out)
            self.assertEqual(server.requests, [])


class CommandLine(unittest.TestCase):
    def test_usage(self):
        cases = [
            (["--help"], 0, "usage: ses-send-check", ""),
            (["--version"], 0, VERSION_LINE + "\n", ""),
            (["--connect"], 2, "", "ses-send-check: --connect needs --region or --request\n"),
            (["--region"], 2, "", "ses-send-check: --region needs a region\n"),
            (["--json", "--json"], 2, "", "ses-send-check: --json given twice\n"),
            (["--frobnicate"], 2, "", "ses-send-check: unknown option --frobnicate\n"),
        ]
        with Home() as home:
            for arguments, status, out_start, err_start in cases:
                with self.subTest(arguments=arguments):
                    out, err, got = run_check(home, OFF_MACHINE, *arguments)
                    self.assertEqual(got, status, (out, err))
                    self.assertTrue(out.startswith(out_start), out)
                    self.assertTrue(err.startswith(err_start), err)
                    if status == 2:
                        self.assertIn("usage: ses-send-check", err)
                        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
