"""The release artifacts in dist/ (scripts/package.sh), unpacked and run as a user would.

Runs when dist/ holds artifacts, or always with SES_PACKAGE_TEST=1, when a missing artifact
fails. The Debian package is unpacked with dpkg-deb -x, the Windows archive with zipfile; each
executable answers a request with nothing set, and sends one message to a loopback server
whose log shows the version in the User-Agent (the Windows one under a throwaway Wine prefix).
"""

import hashlib
import os
import re
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

import wine
from sends import request, success_line
from ses_server import SesServer

DIST = Path(__file__).resolve().parents[2] / "dist"
REQUIRED = os.environ.get("SES_PACKAGE_TEST") == "1"
EMPTY_REPLY = b'{"result":null,"error":"region is required"}\n'


def artifact(pattern):
    """The one artifact in dist/ matching `pattern`; skips (or fails, when required) without."""
    found = sorted(DIST.glob(pattern))
    if len(found) > 1:
        raise AssertionError("more than one %s in %s: %s" % (pattern, DIST, found))
    if not found:
        if REQUIRED:
            raise AssertionError("no %s in %s: run scripts/package.sh" % (pattern, DIST))
        raise unittest.SkipTest("no %s in %s" % (pattern, DIST))
    return found[0]


def run(command, stdin, env, timeout=120):
    return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, timeout=timeout)


class ArtifactChecks:
    """What both executables must do; a subclass names its artifact, unpacks it into
    `root` and says how to start the executable it holds."""

    pattern = ""     # the artifact in dist/
    name_shape = ""  # its file name, with the version as the first group

    @classmethod
    def setUpClass(cls):
        cls.artifact = artifact(cls.pattern)
        cls.version = re.fullmatch(cls.name_shape, cls.artifact.name).group(1)
        cls.tmp = tempfile.TemporaryDirectory(prefix="ses-send-package-")
        cls.root = Path(cls.tmp.name)
        cls.unpack()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def unpack(cls):
        raise NotImplementedError

    def command(self):
        raise NotImplementedError

    def env(self, extra):
        raise NotImplementedError

    def test_answers_an_empty_request(self):
        done = run(self.command(), b"{}", self.env({}))
        self.assertEqual((done.stdout, done.returncode), (EMPTY_REPLY, 0), done.stderr)

    def test_sends_and_names_its_version(self):
        with SesServer() as server:
            done = run(self.command(), request(),
                       self.env({"AWS_ENDPOINT_URL_SES": server.url}))
            self.assertEqual(done.stdout, success_line(
                "0100018c0a1b2c3d-4e5f6a7b-8c9d-0e1f-2a3b-4c5d6e7f8a9b-000000"), done.stderr)
            [sent] = server.requests
        agent = sent.header("User-Agent")
        self.assertTrue(agent.startswith("ses-send/%s " % self.version), agent)
        self.assertIn(" api/ses#%s" % self.version, agent)


class DebianPackage(ArtifactChecks, unittest.TestCase):
    pattern = "ses-send_*_amd64.deb"
    name_shape = r"ses-send_(.+)_amd64\.deb"

    @classmethod
    def unpack(cls):
        subprocess.run(["dpkg-deb", "-x", str(cls.artifact), str(cls.root)], check=True)

    def env(self, extra):
        built = {"PATH": "/usr/bin:/bin", "HOME": self.tmp.name}
        built.update(extra)
        return built

    def command(self):
        return [str(self.root / "usr/bin/ses-send")]

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", str(self.artifact), name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_control_names_the_version_and_every_library(self):
        self.assertEqual(self.field("Version"), self.version)
        depends = self.field("Depends")
        for package in ["libc6", "libssl3", "libexpat1", "zlib1g"]:
            self.assertRegex(depends, r"(^|, )%s( |,|$)" % package)

    def test_one_executable_linked_with_the_systems_openssl(self):
        elf_files = sorted(str(path.relative_to(self.root)) for path in self.root.rglob("*")
                           if path.is_file() and path.read_bytes()[:4] == b"\x7fELF")
        self.assertEqual(elf_files, ["usr/bin/ses-send"])
        self.assertFalse((self.root / "usr/lib/ses-send").exists())
        dynamic = subprocess.run(["readelf", "-d", str(self.root / "usr/bin/ses-send")],
                                 check=True, capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
        for library in ("libssl.so.3", "libcrypto.so.3"):
            self.assertIn(library, needed)

    def test_man_page_renders(self):
        page = self.root / "usr/share/man/man1/ses-send.1.gz"
        done = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                              text=True, env=self.env({"MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""}),
                              timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("ses-send - send one e-mail through Amazon SES", done.stdout)
        self.assertIn("ses-send %s" % self.version, done.stdout)

    def test_docs_are_in_place(self):
        doc = self.root / "usr/share/doc/ses-send"
        for name in ("copyright", "changelog.gz", "changelog.Debian.gz", "NOTICE"):
            self.assertTrue((doc / name).is_file(), name)
        self.assertTrue(list(doc.glob("README.md*")))


class WindowsArchive(ArtifactChecks, unittest.TestCase):
    pattern = "ses-send-*-win64.zip"
    name_shape = r"ses-send-(.+)-win64\.zip"

    @classmethod
    def unpack(cls):
        with zipfile.ZipFile(cls.artifact) as archive:
            archive.extractall(cls.root)
        cls.folder = cls.root / ("ses-send-%s-win64" % cls.version)
        if not wine.available() and not REQUIRED:
            cls.tmp.cleanup()
            raise unittest.SkipTest("wine64 is not installed")
        cls.wine = wine.WinePrefix().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.wine.__exit__(None, None, None)
        super().tearDownClass()

    def env(self, extra):
        return self.wine.env(extra)

    def command(self):
        return self.wine.command(self.folder / "ses-send.exe")

    def test_holds_the_executable_and_windows_texts(self):
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()),
                         ["LICENSE", "NOTICE", "README.txt", "ses-send.exe"])
        for name in ("LICENSE", "NOTICE", "README.txt"):
            text = (self.folder / name).read_bytes()
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), name)
        readme = (self.folder / "README.txt").read_text()
        for fact in ("%USERPROFILE%\\.aws\\config", "%USERPROFILE%\\.aws\\credentials",
                     "HTTPS_PROXY", "NO_PROXY", "http://", "AWS_CA_BUNDLE"):
            self.assertIn(fact, readme)


class Checksums(unittest.TestCase):
    def test_every_artifact_is_listed_with_its_digest(self):
        sums = artifact("SHA256SUMS")
        listed = {}
        for line in sums.read_text().splitlines():
            digest, name = line.split("  ", 1)
            listed[name] = digest
        artifacts = sorted(p.name for p in DIST.iterdir() if p.name != "SHA256SUMS")
        self.assertEqual(sorted(listed), artifacts)
        for name, digest in listed.items():
            self.assertEqual(hashlib.sha256((DIST / name).read_bytes()).hexdigest(), digest, name)


if __name__ == "__main__":
    unittest.main()
