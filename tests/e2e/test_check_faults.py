"""ses-send-check's own faults, end to end: memory that runs out, and a report that cannot be
written. Each run has an environment built from nothing and sends nothing anywhere."""

import os
import subprocess
import tempfile
import unittest

from tool import (check_command, memory_limit, tool_env, under_wine, why_memory_cannot_be_limited,
                  wrapper)

OFF_MACHINE = {"AWS_EC2_METADATA_DISABLED": "true"}

# Room enough for a whole report (about 12 MiB of address space is), and too little to read a
# CA bundle of 60 MB.
CHECK_MEMORY_LIMIT = 48 << 20

OUT_OF_MEMORY = b"ses-send-check: out of memory: no report could be made\n"


def run_check(env, arguments, **how):
    done = subprocess.run(check_command(arguments), env=tool_env(env), stdin=subprocess.DEVNULL,
                          capture_output="stdout" not in how, timeout=120, **how)
    return done.stdout, done.stderr, done.returncode


class UnderAMemoryCap(unittest.TestCase):
    def setUp(self):
        reason = why_memory_cannot_be_limited()
        if reason:
            self.skipTest(reason)
        if wrapper():
            # qemu-user: "allocate 134217728 bytes for jit buffer: Cannot allocate memory".
            self.skipTest("%s reserves more address space at start than the cap allows"
                          % os.path.basename(wrapper()[0]))

    def test_a_report_or_one_fixed_line(self):
        big = tempfile.NamedTemporaryFile(suffix=".pem", delete=False)
        self.addCleanup(os.unlink, big.name)
        big.write(b"# not a certificate\n" * 3_000_000)  # 60 MB, within a bundle's limit
        big.close()
        for arguments in (["--region", "eu-west-1"], ["--region", "eu-west-1", "--json"]):
            with self.subTest(arguments=arguments):
                out, err, status = run_check(OFF_MACHINE, arguments, preexec_fn=memory_limit(CHECK_MEMORY_LIMIT))
                self.assertEqual((err, status), (b"", 0))
                self.assertTrue(out.startswith((b"ses-send-check ", b'{"version":')), out)

                out, err, status = run_check(dict(OFF_MACHINE, AWS_CA_BUNDLE=big.name),
                                             arguments, preexec_fn=memory_limit(CHECK_MEMORY_LIMIT))
                self.assertEqual((out, err, status), (b"", OUT_OF_MEMORY, 1))


class AReportThatCannotBeWritten(unittest.TestCase):
    def test_a_full_device_gives_a_line_on_standard_error_and_status_3(self):
        no_space = "Disk full." if under_wine() else "No space left on device"
        for arguments in ([], ["--json"], ["--help"], ["--version"]):
            with self.subTest(arguments=arguments), open("/dev/full", "wb") as full:
                _, err, status = run_check(OFF_MACHINE, arguments, stdout=full,
                                           stderr=subprocess.PIPE)
                self.assertEqual(status, 3)
                self.assertEqual(err.decode(), "ses-send-check: could not write the report to "
                                               "standard output: %s\n" % no_space)


if __name__ == "__main__":
    unittest.main()
