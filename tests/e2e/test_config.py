"""Configuration failures, end to end: the built tool with a made-up environment and home."""

import json
import os
import subprocess
import tempfile
import unittest

from tool import exit_status, null_device, os_text, tool_command, under_wine, wrapper_env

BIN = os.environ.get("SES_SEND_BIN", "")

REQUEST = json.dumps({"params": [
    {"inputname": "region", "compvalue": "eu-west-1"},
    {"inputname": "access_key", "compvalue": "AKIDEXAMPLE"},
    {"inputname": "secret_key", "compvalue": "secret"},
    {"inputname": "from", "compvalue": "sender@example.invalid"},
    {"inputname": "to", "compvalue": "rcpt@example.invalid"},
    {"inputname": "subject", "compvalue": "hello"},
    {"inputname": "plain_content", "compvalue": "body"},
]}).encode()


class ConfigFailures(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN, "SES_SEND_BIN is not set")
        self._home = tempfile.TemporaryDirectory()
        self.home = self._home.name

    def tearDown(self):
        self._home.cleanup()

    def write(self, relative, text):
        path = os.path.join(self.home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_tool(self, env):
        # Built from nothing, so the machine's own AWS variables never leak in. The metadata
        # service is off and every request would go to a closed loopback port, so nothing
        # leaves the machine even if a load that should fail went through.
        full_env = {
            "HOME": self.home,
            "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_EC2_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9",
            "AWS_ENDPOINT_URL_SES": "http://127.0.0.1:9",
        }
        full_env.update(env)
        done = subprocess.run(tool_command(), input=REQUEST, env=wrapper_env(full_env),
                              capture_output=True, timeout=60, check=False)
        self.assertEqual(exit_status(done.returncode, done.stdout), 0, (done.stdout, done.stderr))
        self.assertEqual(done.stderr, b"")
        return done.stdout.decode("utf-8")

    def assert_failure(self, env, text):
        want = '{"result":null,"error":"failed to load configuration: ' + text + '"}\n'
        self.assertEqual(self.run_tool(env), want)

    def test_retry_mode_is_case_sensitive(self):
        self.assert_failure({"AWS_RETRY_MODE": "Standard"},
                            "invalid AWS_RETRY_MODE value, unknown RetryMode, Standard")

    def test_environment_is_checked_before_the_files(self):
        self.write(".aws/config", "[default]\nmax_attempts = x\n")
        self.assert_failure({"AWS_USE_FIPS_ENDPOINT": "yes"},
                            "invalid value for environment variable, AWS_USE_FIPS_ENDPOINT=yes, "
                            "need true, false")

    def test_named_profile_must_exist(self):
        self.assert_failure({"AWS_PROFILE": "default"},
                            "failed to get shared config profile, default")

    def test_bad_profile_value_in_the_default_config_file(self):
        self.write(".aws/config", "[profile dev]\nmax_attempts = three\n")
        self.assert_failure({"AWS_PROFILE": "dev"},
                            "error fetching config from profile, dev, failed to load "
                            "max_attempts from shared config, invalid value "
                            "max_attempts=three, expect integer")

    def test_partial_credentials_in_the_credentials_file(self):
        self.write(".aws/credentials", "[default]\naws_access_key_id = AKIDONLY\n")
        self.assert_failure({}, "error fetching config from profile, default, Error using "
                                "profile: \\n 1, partial credentials found for profile "
                                "default\\n")

    def test_config_file_that_cannot_be_read(self):
        directory = os.path.join(self.home, "a-directory")
        os.mkdir(directory)
        self.assert_failure({"AWS_CONFIG_FILE": directory},
                            "failed to load shared config file, " + directory +
                            ", read all: read " + directory + ": " + os_text("Is a directory"))

    def test_ca_bundle_without_a_certificate(self):
        path = self.write("ca.pem", "no certificate in here\n")
        self.assert_failure({"AWS_CA_BUNDLE": path}, "failed to load custom CA bundle PEM file")

    def test_ca_bundle_that_is_a_directory(self):
        directory = os.path.join(self.home, "certs")
        os.mkdir(directory)
        self.assert_failure({"AWS_CA_BUNDLE": directory},
                            "read " + directory + ": " + os_text("Is a directory"))

    def test_ca_bundle_that_does_not_exist(self):
        path = os.path.join(self.home, "missing.pem")
        self.assert_failure({"AWS_CA_BUNDLE": path},
                            "open " + path + ": " + os_text("No such file or directory"))

    @unittest.skipIf(under_wine(), "Windows has no endless device file like /dev/zero")
    def test_endless_file_fails_the_load(self):
        shared = "failed to load shared config file, /dev/zero, read all: read /dev/zero: " \
                 "file is larger than 4194304 bytes"
        bundle = "read /dev/zero: file is larger than 67108864 bytes"
        cases = [
            ("config file", {"AWS_CONFIG_FILE": "/dev/zero"}, None, shared),
            ("credentials file", {"AWS_SHARED_CREDENTIALS_FILE": "/dev/zero"}, None, shared),
            ("CA bundle", {"AWS_CA_BUNDLE": "/dev/zero"}, None, bundle),
            ("CA bundle of the profile", {}, "[default]\nca_bundle = /dev/zero\n", bundle),
        ]
        for name, env, config, text in cases:
            with self.subTest(name):
                if config:
                    env = dict(env, AWS_CONFIG_FILE=self.write("config", config))
                self.assert_failure(env, text)

    def assert_reads_as_empty(self, path):
        """Each of the three files at `path` loads as an empty file would."""
        bad_value = "[default]\nmax_attempts = three\n"
        bad_value_text = ("error fetching config from profile, default, failed to load "
                          "max_attempts from shared config, invalid value max_attempts=three, "
                          "expect integer")
        # The other file's bad value is reached only when the file at `path` was read past.
        cases = [
            ("config file", {"AWS_CONFIG_FILE": path,
                             "AWS_SHARED_CREDENTIALS_FILE": self.write("c", bad_value)},
             bad_value_text),
            ("credentials file", {"AWS_SHARED_CREDENTIALS_FILE": path,
                                  "AWS_CONFIG_FILE": self.write("c", bad_value)},
             bad_value_text),
            ("CA bundle", {"AWS_CA_BUNDLE": path}, "failed to load custom CA bundle PEM file"),
        ]
        for name, env, text in cases:
            with self.subTest(name):
                self.assert_failure(env, text)

    @unittest.skipIf(under_wine(), "a POSIX FIFO; Windows named pipes are a unit test")
    def test_fifo_without_a_writer_reads_as_empty(self):
        fifo = os.path.join(self.home, "fifo")
        os.mkfifo(fifo)
        self.assert_reads_as_empty(fifo)

    def test_null_device_reads_as_empty(self):
        self.assert_reads_as_empty(null_device())


if __name__ == "__main__":
    unittest.main()
