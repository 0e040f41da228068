"""ses-send-check, end to end: the built checker run as a person runs it on a host, each time
with an environment built from nothing and a home directory of its own.

Every peer it meets is on the loopback interface and records what reaches it: a check connects
and completes the TLS handshake, and sends no HTTP request, with or without a proxy.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

from certs import make_certs
from proxy import RecordingProxy, Tinyproxy
from ses_server import SesServer, success_reply
from sends import request, success_line
from tool import (check_command, closed_loopback_url, exit_status, project_version, resolved,
                  tool_command, tool_env, tool_path, under_wine, wrapper, wrapper_env)
from wine import lacks_preloader, wine_binary

VERSION_LINE = "ses-send-check " + project_version()

# Where every request of a broken check would go, were one sent: nowhere but a closed port.
OFF_MACHINE = {"AWS_EC2_METADATA_DISABLED": "true",
               "AWS_EC2_METADATA_SERVICE_ENDPOINT": closed_loopback_url()}

# The secrets the reports must never show.
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYSECRETKEY"
PROXY_PASSWORD = "Pr0xyPassw0rd"
ENDPOINT_PASSWORD = "Endp0intPassw0rd"


class Home:
    """A home directory of the test's own, with the shared files it is given (text, or bytes as
    they are to be written)."""

    def __init__(self, config=None, credentials=None):
        self._dir = tempfile.TemporaryDirectory(prefix="ses-send-check-home-")
        self.path = self._dir.name
        for name, text in (("config", config), ("credentials", credentials)):
            if text is not None:
                os.makedirs(os.path.join(self.path, ".aws"), exist_ok=True)
                with open(os.path.join(self.path, ".aws", name), "wb") as f:
                    f.write(text if isinstance(text, bytes) else text.encode("utf-8"))

    def file(self, name):
        return os.path.join(self.path, ".aws", name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._dir.cleanup()


def run_check(home, env, *arguments, account=None):
    """(stdout, stderr, exit status) of one run of the checker in `home` with `env` alone; as
    `account` (an OtherAccount) when given."""
    command, full_env = check_command(arguments), tool_env(dict(env, HOME=home.path))
    cwd = None
    if account is not None:
        command, full_env, cwd = account.command(command), account.env(full_env), account.dir
    done = subprocess.run(command, env=full_env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=120, check=False, cwd=cwd)
    if under_wine() and done.returncode != 0 and not done.stdout and not done.stderr:
        # Every way out of the checker writes its report or a line on standard error, and says
        # on standard error when standard output took nothing.
        if lacks_preloader(wrapper()[0]):
            raise AssertionError("under Wine, ses-send-check.exe ended with status %d and wrote "
                                 "nothing: this Wine runs without wine64-preloader, and then "
                                 "fails so at random before the program starts; install "
                                 "wine64-preloader" % done.returncode)
        # Wine shows where the output went only with its own messages on, which the tests turn
        # off.
        again = subprocess.run(command, env=dict(full_env, WINEDEBUG="-all,err+all,+console"),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                               cwd=cwd)
        raise AssertionError("under Wine, ses-send-check.exe ended with status %d and wrote "
                             "nothing; again with Wine's messages on: status %d, output %r, "
                             "Wine's messages %r" % (done.returncode, again.returncode,
                                                     again.stdout[:200], again.stderr[-4000:]))
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8"), done.returncode


class OtherAccount:
    """The account "nobody", to see files as another uid than their owner's sees them. Under
    Wine it gets a prefix of its own, made as that account: Wine runs no program as one user in
    a prefix that another one owns ("wine: '...' is not owned by you")."""

    def __init__(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            raise unittest.SkipTest("running as another account needs root and setpriv")
        entry = pwd.getpwnam("nobody")
        self._ids = ["--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--clear-groups"]
        # Its own folder, where its programs run from too: Wine says so on standard error when
        # it cannot enter the working directory.
        self.dir = tempfile.mkdtemp(prefix="ses-send-other-account-")
        try:
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
        except OSError as e:
            # In a user namespace that maps root alone (the arm64 tests' qemu-user runs in one),
            # no other account exists.
            shutil.rmtree(self.dir, ignore_errors=True)
            raise unittest.SkipTest("no account but root here: chown to nobody: %s" % e)
        # The build's programs, copied where this account reaches them: a build tree in root's
        # home (mode 0700 on Debian) is out of its reach.
        self._programs = {}
        for program in (tool_path(), os.environ["SES_SEND_CHECK_BIN"]):
            self._programs[program] = shutil.copy(program, self.dir)
        self.prefix = None
        if under_wine():
            self.prefix = os.path.join(self.dir, "prefix")
            quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, timeout=300, cwd=self.dir)
            subprocess.run(self.command([wine_binary("wineserver"), "-p"]), env=self.env({}),
                           **quiet)
            subprocess.run(self.command(wrapper() + ["wineboot", "--init"]), env=self.env({}),
                           check=True, **quiet)

    def command(self, command):
        return ["setpriv"] + self._ids + [self._programs.get(word, word) for word in command]

    def env(self, env):
        """`env` as that account runs with it: under Wine, in its own prefix."""
        if self.prefix is None:
            return env
        return dict(wrapper_env(env), WINEPREFIX=self.prefix, HOME=self.dir)

    def cleanup(self):
        if self.prefix is not None:
            subprocess.run(self.command([wine_binary("wineserver"), "-k"]), env=self.env({}),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, cwd=self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)


def readable_by_all(home):
    """Lets another account into `home` (and its .aws folder), to the files it may read."""
    for folder in (home.path, os.path.join(home.path, ".aws")):
        if os.path.isdir(folder):
            os.chmod(folder, 0o755)


def line_starting(text, label):
    """The one line of a text report whose label is `label`."""
    found = [line for line in text.splitlines() if re.match(r"\s*%s\s\s" % re.escape(label), line)]
    assert len(found) == 1, (label, text)
    return found[0]


def shown(text):
    """`text` as the text report shows it: each character a terminal would act on escaped."""
    out = []
    for ch in text:
        c = ord(ch)
        if c < 0x20 or c == 0x7f:
            out.append("\\x%02X" % c)
        elif 0x80 <= c <= 0x9f or c in (0x061c, 0x200e, 0x200f, 0x2028, 0x2029) or \
                0x202a <= c <= 0x202e or 0x2066 <= c <= 0x2069:
            out.append("\\u%04X" % c)
        else:
            out.append(ch)
    return "".join(out)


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
            self.assertIn(shown(entry["path"]), line_of(kind + " file"))
            self.assertIn(entry["state"], line_of(kind + " file"))
        if report["profile"]["name"]:
            profile = line_of("profile")
            self.assertIn("%s %s" % (shown(report["profile"]["name"]), source(report["profile"])),
                          profile)
        labels = {"endpoint_url": "endpoint URL", "use_fips_endpoint": "FIPS endpoint",
                  "use_dualstack_endpoint": "dual-stack endpoint",
                  "defaults_mode": "defaults mode", "retry_mode": "retry mode",
                  "max_attempts": "maximum attempts", "ca_bundle": "CA bundle",
                  "https_proxy": "proxy", "sdk_ua_app_id": "user agent app id"}
        if report["settings"] and not report["load_failure"]:
            self.assertEqual(sorted(report["settings"]), sorted(labels))
        for key, setting in report["settings"].items():
            line = line_of(labels[key])
            self.assertIn("%s %s" % (shown(setting["value"]) or "(none)", source(setting)), line)
            self.assertIn(shown(setting["note"]), line)
            self.assertEqual(": FAILED" in line, setting["failed"], line)
        if report["endpoint"]:
            self.assertIn(report["endpoint"], line_of("endpoint"))
        for problem in report["problems"]:
            self.assertIn("  " + shown(problem), lines)
        for note in report["notes"]:
            self.assertIn("  " + shown(note), lines)
        for variable in report["unused_variables"]:
            self.assertIn(variable["name"] + " (", line_of("set, not used"))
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
            self.assertEqual([f["state"] for f in report["files"]], ["absent", "absent"])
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


class WhatItSees(unittest.TestCase):
    """The report tells things as they are: files as the account sees them, what a send refuses
    before it connects, the settings up to a failed load, what a bundle holds, the variables a
    send leaves alone, a region no partition lists."""

    check_both = Reports.check_both
    assert_same_facts = Reports.assert_same_facts

    def test_file_states_as_the_account_sees_them(self):
        with Home("[default]\n") as home:
            os.symlink(os.path.join(home.path, "loop"), os.path.join(home.path, "loop"))
            through_a_file = os.path.join(home.file("config"), "config")
            # (name, path, state, the OS's words under Linux, under Wine)
            cases = [
                ("absent", os.path.join(home.path, "none"), "absent", None, None),
                ("a loop of links", os.path.join(home.path, "loop"), "unreadable",
                 "Too many levels of symbolic links", "The filename cannot be resolved."),
                # Windows says of a path through a file that there is no such path.
                ("a path through a file", through_a_file,
                 "absent" if under_wine() else "unreadable", "Not a directory", None),
                ("a folder", home.path, "failed", None, None),
            ]
            for name, path, state, reason, wine_reason in cases:
                with self.subTest(name):
                    report, text, status = self.check_both(
                        home, dict(OFF_MACHINE, AWS_CONFIG_FILE=path))
                    config = report["files"][0]
                    self.assertEqual((config["path"], config["state"]), (path, state))
                    self.assertEqual(status, 1 if state == "failed" else 0, text)
                    if state == "unreadable":
                        want = wine_reason if under_wine() else reason
                        self.assertEqual(config["reason"], want)
                        self.assertIn("unreadable (%s): a send goes on without it" % want,
                                      line_starting(text, "config file"))
                        self.assertEqual(report["notes"], [
                            "a send goes on without the config file %s, which it cannot open "
                            "(%s)" % (path, want)])
                    else:
                        self.assertNotIn("reason", config)

    def test_a_file_another_account_cannot_read_and_a_send_that_goes_on_without_it(self):
        account = OtherAccount()
        self.addCleanup(account.cleanup)
        with SesServer([success_reply("0100-went-on")]) as server, \
                Home("[default]\nendpoint_url = %s\n" % server.url,
                     "[default]\nendpoint_url = %s\n" % closed_loopback_url()) as home:
            os.chmod(home.file("credentials"), 0o600)  # root's alone
            readable_by_all(home)
            env = dict(OFF_MACHINE, AWS_CONFIG_FILE=home.file("config"),
                       AWS_SHARED_CREDENTIALS_FILE=home.file("credentials"))
            out, err, status = run_check(home, env, "--region", "eu-west-1", "--json",
                                         account=account)
            self.assertEqual((err, status), ("", 0), out)
            report = json.loads(out)
            denied = "Access denied." if under_wine() else "Permission denied"
            self.assertEqual([(f["state"], f.get("reason")) for f in report["files"]],
                             [("read", None), ("unreadable", denied)])
            self.assertEqual(report["settings"]["endpoint_url"]["value"], server.url)
            self.assertEqual(report["notes"], [
                "a send goes on without the credentials file %s, which it cannot open (%s)"
                % (home.file("credentials"), denied)])
            text = run_check(home, env, "--region", "eu-west-1", account=account)[0]
            self.assertIn("credentials file  %s: unreadable (%s): a send goes on without it"
                          % (home.file("credentials"), denied), text)

            # The send, as the same account: it goes on to the config file's endpoint, where the
            # file it cannot open would have sent it elsewhere.
            done = subprocess.run(account.command(tool_command()), input=request(),
                                  env=account.env(tool_env(dict(env, HOME=home.path))),
                                  capture_output=True, timeout=120, cwd=account.dir)
            self.assertEqual(done.stdout, success_line("0100-went-on"), done.stderr)
            self.assertEqual(exit_status(done.returncode, done.stdout), 0)
            self.assertEqual(len(server.requests), 1)

    def test_what_the_transport_refuses_is_found_without_connect(self):
        cases = [
            ("a misspelt scheme", {"AWS_ENDPOINT_URL_SES": "htps://127.0.0.1:9/"},
             "unsupported URL scheme htps"),
            ("another scheme", {"AWS_ENDPOINT_URL": "ftp://127.0.0.1:9/"},
             "unsupported URL scheme ftp"),
            ("a proxy that is no URL", {"HTTPS_PROXY": "http://[::1"},
             "invalid proxy URL in HTTPS_PROXY"),
            ("a proxy of another scheme", {"HTTPS_PROXY": "socks5://127.0.0.1:9"},
             "unsupported proxy scheme socks5"),
        ]
        for name, env, problem in cases:
            with self.subTest(name), Home() as home:
                report, text, status = self.check_both(home, dict(OFF_MACHINE, **env))
                self.assertEqual(status, 1, text)
                self.assertEqual(report["problems"], [problem])
                self.assertIsNone(report["connection"])

    def test_the_settings_resolved_before_a_failed_load(self):
        der = tempfile.NamedTemporaryFile(suffix=".cer", delete=False)
        self.addCleanup(os.unlink, der.name)
        certs = make_certs()
        self.addCleanup(certs.cleanup)
        subprocess.run(["openssl", "x509", "-in", certs.ca_cert, "-outform", "der", "-out",
                        der.name], check=True)
        utf16 = os.path.join(certs.directory, "ca-utf16.pem")
        with open(utf16, "wb") as f:
            f.write(certs.ca_pem().encode("utf-16"))  # with its byte-order mark, as Windows
        neither = os.path.join(certs.directory, "notes.txt")
        with open(neither, "w") as f:
            f.write("the CA is on the wiki\n")
        before_the_bundle = ["endpoint_url", "use_fips_endpoint", "use_dualstack_endpoint",
                             "retry_mode", "max_attempts"]
        pem_text = "failed to load configuration: failed to load custom CA bundle PEM file"
        # (name, profile, variables, the failing setting, where from, content, resolved before)
        cases = [
            ("a DER bundle", "", {"AWS_CA_BUNDLE": der.name, "AWS_MAX_ATTEMPTS": "4"},
             "ca_bundle", ("variable", "AWS_CA_BUNDLE"), "der", before_the_bundle),
            ("a UTF-16 bundle", "ca_bundle = %s\n" % utf16, {}, "ca_bundle",
             ("profile", "ca_bundle"), "utf-16", before_the_bundle),
            ("a bundle of neither", "", {"AWS_CA_BUNDLE": neither}, "ca_bundle",
             ("variable", "AWS_CA_BUNDLE"), "neither", before_the_bundle),
            ("a bad variable", "", {"AWS_MAX_ATTEMPTS": "many"}, "max_attempts",
             ("variable", "AWS_MAX_ATTEMPTS"), None, []),
            ("a bad profile value", "retry_mode = sometimes\n", {}, "retry_mode",
             ("profile", "retry_mode"), None, []),
            ("a missing profile", "", {"AWS_PROFILE": "nosuch"}, None,
             ("variable", "AWS_PROFILE"), None, []),
        ]
        for name, profile, env, setting, origin, content, resolved in cases:
            with self.subTest(name), Home("[default]\n" + profile) as home:
                report, text, status = self.check_both(home, dict(OFF_MACHINE, **env))
                self.assertEqual(status, 1, text)
                failure = report["load_failure"]
                self.assertEqual((failure["setting"], failure["source"], failure["from"]),
                                 (setting,) + origin)
                self.assertEqual(report["ca_bundle_content"], content)
                got = [key for key, line in report["settings"].items() if not line["failed"]]
                self.assertEqual(got, resolved)
                if setting is None:
                    self.assertEqual(report["settings"], {})
                    self.assertIn("none resolved: the load failed on AWS_PROFILE=nosuch",
                                  line_starting(text, "settings"))
                    continue
                failed = report["settings"][setting]
                self.assertTrue(failed["failed"])
                if content is None:
                    continue
                # The send's own text stays; the check says what the file is, and where.
                self.assertEqual(report["problems"], [pem_text])
                path = failed["value"]
                self.assertTrue(failed["note"].startswith(path + " "), failed["note"])
                self.assertIn({"der": "binary DER form", "utf-16": "UTF-16 text",
                               "neither": "neither PEM text"}[content], failed["note"])
                self.assertEqual(report["settings"]["max_attempts"]["value"],
                                 env.get("AWS_MAX_ATTEMPTS", "3"))

    def test_a_config_file_with_a_byte_order_mark_is_honoured(self):
        with SesServer([success_reply("0100-bom")]) as server, \
                Home(b"\xef\xbb\xbf[default]\r\nendpoint_url = " + server.url.encode() +
                     b"\r\n") as home:
            report, text, status = self.check_both(home, OFF_MACHINE)
            self.assertEqual(status, 0, text)
            self.assertTrue(report["files"][0]["byte_order_mark"])
            self.assertIn("read (its UTF-8 byte-order mark passed over)",
                          line_starting(text, "config file"))
            self.assertEqual((report["settings"]["endpoint_url"]["value"],
                              report["settings"]["endpoint_url"]["from"]),
                             (server.url, "endpoint_url"))
            out, err, code = run_tool_in(home, OFF_MACHINE)
            self.assertEqual((out, code), (success_line("0100-bom"), 0), err)
            self.assertEqual(len(server.requests), 1)

    def test_the_variables_a_send_does_not_use(self):
        env = dict(OFF_MACHINE, SSL_CERT_FILE="/etc/ssl/mine.pem", CURL_CA_BUNDLE="/x",
                   http_proxy="http://proxy.example:3128", ALL_PROXY="socks5://proxy:1080",
                   AWS_REGION="eu-central-1", AWS_SES_ENDPOINT="http://127.0.0.1:9",
                   AWS_PAGER="less", AWS_S3_USE_ARN_REGION="true",
                   AWS_SECRET_ACCESS_KEY=SECRET_KEY)
        with Home() as home:
            report, text, status = self.check_both(home, env)
            self.assertEqual(status, 0, text)
            got = {v["name"]: (v["kind"], v["instead"]) for v in report["unused_variables"]}
            self.assertEqual(got, {
                "ALL_PROXY": ("elsewhere", "HTTPS_PROXY"),
                "AWS_PAGER": ("no_setting", None),
                "AWS_REGION": ("elsewhere", "the request's region"),
                "AWS_S3_USE_ARN_REGION": ("checked", None),
                "AWS_SECRET_ACCESS_KEY": ("elsewhere", "the request's keys"),
                "AWS_SES_ENDPOINT": ("no_setting", "AWS_ENDPOINT_URL_SES"),
                "CURL_CA_BUNDLE": ("elsewhere", "AWS_CA_BUNDLE"),
                "SSL_CERT_FILE": ("elsewhere", "AWS_CA_BUNDLE"),
                "http_proxy": ("elsewhere", "HTTPS_PROXY"),
            })
            line = line_starting(text, "set, not used")
            for words in ("SSL_CERT_FILE (instead: AWS_CA_BUNDLE)",
                          "AWS_SES_ENDPOINT (no such setting; the nearest is AWS_ENDPOINT_URL_SES)",
                          "AWS_S3_USE_ARN_REGION (checked, and changes nothing a send does)"):
                self.assertIn(words, line)
            self.assertNotIn(SECRET_KEY, text)
            # Under AWS_EXECUTION_ENV with defaults mode auto, the region variable is used.
            report = self.check_both(home, dict(env, AWS_EXECUTION_ENV="AWS_ECS_FARGATE",
                                                AWS_DEFAULTS_MODE="auto"))[0]
            self.assertNotIn("AWS_REGION", [v["name"] for v in report["unused_variables"]])

    def test_a_region_no_partition_lists(self):
        with Home() as home:
            report, text, status = self.check_both(home, OFF_MACHINE, region="eu-wset-1")
            self.assertEqual(status, 0, text)
            self.assertEqual(report["endpoint"], "https://email.eu-wset-1.amazonaws.com/")
            self.assertIs(report["region_listed"], False)
            self.assertEqual(report["notes"], [
                "no partition lists the region eu-wset-1 by name: a send still tries "
                "https://email.eu-wset-1.amazonaws.com/, as it does for a region newer than its "
                "table"])
            report = self.check_both(home, OFF_MACHINE, region="fips-us-east-1")[0]
            self.assertIs(report["region_listed"], True)
            self.assertEqual(report["notes"], [])

    def test_text_from_outside_cannot_forge_or_reorder_a_line(self):
        profile = "mail\nusable: everything checked would let a send through"
        # Wine hands the program its variables through the code page of an environment without
        # a locale, which keeps ASCII alone: the bidirectional override is shown by the
        # certificate test instead.
        name, shown_name = ("\x1b[2Jconfig", "\\x1B[2Jconfig") if under_wine() else \
            ("\x1b[2Jcon\u202efig", "\\x1B[2Jcon\\u202Efig")
        with Home() as home:
            report, text, status = self.check_both(
                home, dict(OFF_MACHINE, AWS_PROFILE=profile,
                           AWS_CONFIG_FILE=os.path.join(home.path, name)))
            self.assertEqual(status, 1, text)
            self.assertEqual(report["profile"]["name"], profile)
            self.assertFalse([line for line in text.splitlines() if line.startswith("usable")])
            self.assertIn("mail\\x0Ausable: everything", line_starting(text, "profile"))
            self.assertIn(shown_name, line_starting(text, "config file"))
            self.assertFalse(re.search("[\x00-\x09\x0b-\x1f\x7f\u202e]", text))

    def test_paths_with_one_separator(self):
        if under_wine():
            # Wine's own home for the prefix (USERPROFILE), without the files the wrapper names.
            done = subprocess.run(check_command(["--json"]),
                                  env=wrapper_env({"PATH": os.environ.get("PATH", ""),
                                                   **OFF_MACHINE}),
                                  capture_output=True, timeout=120)
            report = json.loads(done.stdout)
            home = report["home"]
            self.assertRegex(home, r"^[A-Z]:\\users\\[^\\/]+$")
            self.assertEqual([f["path"] for f in report["files"]],
                             [home + "\\.aws\\config", home + "\\.aws\\credentials"])
            return
        done = subprocess.run(check_command(["--json"]), env=tool_env(dict(OFF_MACHINE, HOME="/")),
                              capture_output=True, timeout=120)
        report = json.loads(done.stdout)
        self.assertEqual([f["path"] for f in report["files"]],
                         ["/.aws/config", "/.aws/credentials"])


def run_tool_in(home, env):
    """One send of a complete request by the tool, in `home` with `env` alone."""
    done = subprocess.run(tool_command(), input=request(), env=tool_env(dict(env, HOME=home.path)),
                          capture_output=True, timeout=120)
    return done.stdout, done.stderr, exit_status(done.returncode, done.stdout)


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
                             [("lookup", True, "localhost is at " + ", ".join(resolved("localhost"))),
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
            self.assertEqual([untrusted["problems"][0] + "; the server sent: CN=localhost; "
                              "CN=ses-send test CA"], [failed[2]])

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
        # The send's words stay the status; the check shows the status line, made harmless.
        cases = [
            ("a refusal", b"403 Forbidden", "403 Forbidden", 403),
            ("a proxy that cannot reach the server", b"500 Unable to connect",
             "500 Unable to connect", 500),
            # HTTP lets no C0 control into a reason phrase, but bytes above 0x7f, so C1 controls
            # and bidirectional ones, and any length.
            ("a reason meant for the terminal",
             b"502 Bad\xc2\x9b2J Gateway \xe2\x80\xae" + b"x" * 300,
             ("502 Bad\\u009B2J Gateway \\u202E" + "x" * 300)[:157] + "...", 502),
        ]
        for name, status_line, answer, status in cases:
            with self.subTest(name), RecordingProxy(status_line) as proxy, \
                    SesServer([success_reply()], tls=self.certs) as server:
                report = self.connect({"AWS_ENDPOINT_URL_SES": server.url,
                                       "HTTPS_PROXY": proxy.url})
                refused = ("opening a tunnel to localhost port %d through proxy 127.0.0.1 port "
                           "%d: the proxy answered with status %d" % (server.port, proxy.port,
                                                                      status))
                self.assertEqual(self.stages(report)[-1],
                                 ("tunnel", False, refused + " (its status line: %s)" % answer))
                self.assertEqual(report["connection"]["proxy_answer"], answer)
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

    def test_the_chain_of_a_server_it_does_not_trust(self):
        # Without a bundle the system's roots are trusted, and the test CA is none of them; with
        # the other CA's bundle, nothing vouches for the server either.
        sent = ["CN=localhost", "CN=ses-send test CA"]
        with SesServer([success_reply()], tls=self.certs) as server:
            for name, env in [("the system's roots", {}),
                              ("another CA's bundle", {"AWS_CA_BUNDLE": self.certs.other_ca_cert})]:
                with self.subTest(name), Home() as home:
                    env = dict(OFF_MACHINE, AWS_ENDPOINT_URL_SES=server.url, **env)
                    report = self.connect(env)
                    self.assertFalse(report["usable"])
                    self.assertEqual(report["connection"]["chain"], sent)
                    text = run_check(home, env, "--region", "eu-west-1", "--connect")[0]
                    self.assertIn("; the server sent: CN=localhost; CN=ses-send test CA",
                                  line_starting(text, "tls"))
            self.assertEqual(server.requests, [])

    def test_subjects_from_the_server_keep_their_place_and_cannot_reorder_a_line(self):
        cases = [
            ("a right-to-left override", "/CN=moc.elgoog\u202e.example",
             "CN=moc.elgoog\u202e.example", "CN=moc.elgoog\\u202E.example"),
            ("an empty subject", "/", "", "(an empty subject)"),
        ]
        for name, subject, in_json, in_text in cases:
            with self.subTest(name), make_certs(server_subject=subject) as certs, \
                    SesServer([success_reply()], tls=certs) as server, Home() as home:
                env = dict(OFF_MACHINE, AWS_ENDPOINT_URL_SES=server.url,
                           AWS_CA_BUNDLE=certs.ca_cert)
                out, err, status = run_check(home, env, "--region", "eu-west-1", "--connect",
                                             "--json")
                self.assertEqual((err, status), ("", 0), out)
                self.assertNotIn("\u202e", out)  # escaped in the JSON text too
                self.assertEqual(json.loads(out)["connection"]["chain"],
                                 [in_json, "CN=ses-send test CA"])
                text = run_check(home, env, "--region", "eu-west-1", "--connect")[0]
                self.assertIn("certificate chain: %s; CN=ses-send test CA" % in_text,
                              line_starting(text, "tls"))
                self.assertNotIn("\u202e", text)

    def test_a_problem_is_told_once(self):
        report = self.connect({"HTTPS_PROXY": "http://[::1"})
        self.assertEqual(report["problems"], ["invalid proxy URL in HTTPS_PROXY"])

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


    def test_only_the_credentials_are_masked(self):
        """Passwords that are words of the report, or part of them, leave every word as it is."""
        port = closed_loopback_url().rsplit(":", 1)[1]
        for password in ("proxy", "1", "west"):
            with self.subTest(password=password), Home() as home:
                env = dict(OFF_MACHINE,
                           HTTPS_PROXY="http://user:%s@127.0.0.1:%s" % (password, port),
                           AWS_ENDPOINT_URL_SES="https://user:%s@email.eu-west-1.amazonaws.com"
                           % password)
                out, err, _ = run_check(home, env, "--region", "eu-west-1", "--connect")
                lines = [line.split() for line in out.splitlines()]
                for words in (
                        ["endpoint", "URL", "https://***@email.eu-west-1.amazonaws.com", "(from",
                         "AWS_ENDPOINT_URL_SES)"],
                        ["proxy", "http://***@127.0.0.1:" + port, "(from", "HTTPS_PROXY):", "a",
                         "send", "to", "the", "endpoint's", "host", "goes", "through", "it"],
                        ["connect", "FAILED", "could", "not", "connect", "to", "proxy",
                         "127.0.0.1", "port", port]):
                    self.assertIn(words, lines, out)
                self.assertNotIn("user:", out + err)


class CommandLine(unittest.TestCase):
    def test_usage(self):
        cases = [
            (["--help"], 0, "usage: ses-send-check", ""),
            (["--version"], 0, VERSION_LINE + "\n", ""),
            (["--connect"], 2, "", "ses-send-check: --connect needs --region or --request\n"),
            (["--region"], 2, "", "ses-send-check: --region needs a region\n"),
            (["--json", "--json"], 2, "", "ses-send-check: --json given twice\n"),
            (["--frobnicate"], 2, "", "ses-send-check: unknown option --frobnicate\n"),
            (["/?"], 0, "usage: ses-send-check", ""),
            (["eu-west-1"], 2, "", "ses-send-check: unexpected argument eu-west-1\n"),
            ([SECRET_KEY], 2, "", "ses-send-check: unexpected argument of %d characters (not "
                                  "repeated here: it may hold a key)\n" % len(SECRET_KEY)),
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

    def test_the_help_points_to_the_documentation_where_the_package_puts_it(self):
        with Home() as home:
            out = run_check(home, OFF_MACHINE, "--help")[0]
        self.assertTrue(out.endswith(
            'See doc\\configuration.md ("Checking a machine") beside ses-send-check.exe.\n'
            if under_wine() else "See man ses-send-check.\n"), out)


if __name__ == "__main__":
    unittest.main()
