"""The release artifacts in dist/ (scripts/package.sh), unpacked and run as a user would.

Runs when dist/ holds artifacts, or always with SES_PACKAGE_TEST=1, when a missing artifact
fails. The Debian packages are unpacked with dpkg-deb -x, the RPM packages with rpm2cpio and
cpio, the Windows archive with zipfile; each executable answers a request with nothing set, and
sends one message to a loopback server whose log shows the version in the User-Agent (the arm64
ones under qemu-user, the Windows one under a throwaway Wine prefix). The Linux executables stay
on the floor of the systems they are for: no glibc symbol newer than 2.34 (Amazon Linux 2023 and
RHEL 9 ship 2.34), and no library beyond glibc, OpenSSL 3, Expat and zlib.
What the artifacts say of themselves is checked too: the version where users look for it, the
pages their READMEs name, the libraries the packages require, and notices for everything of
others that the executables carry, from the link maps package.sh leaves beside the executables
it built. The Windows executables embed their manifest, are signed as a release with a
certificate would sign them (with one made here, and a time-stamping service on loopback) and
still run, and stay unsigned without one.
"""

import gzip
import json
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import wine
from code_signing import TimeStampServer, make_signer
from pe_version import FIXED_SIGNATURE, RT_MANIFEST, certificate_table, resource, version_info
from sends import request, success_line
from ses_server import SesServer

ROOT = Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
REQUIRED = os.environ.get("SES_PACKAGE_TEST") == "1"
EMPTY_REPLY = b'{"result":null,"error":"region is required"}\n'

# What of others each executable carries, by the name its notices must give it, with the
# inputs of its link map that are that part (first match wins; None: compiled in from headers,
# so in no map). Inputs from the build tree are ses-send's own; any other input that no part
# matches fails the test: name it in NOTICE (and packaging/debian/copyright), then here.
GCC_RUNTIME = [
    ("libstdc++", r"/libstdc\+\+\.a"),
    ("libgcc", r"/libgcc(_eh)?\.a|/crt(begin|end)S?\.o"),
]
LINUX_PARTS = GCC_RUNTIME + [
    ("GNU C Library", r"/(Scrt1|crti|crtn)\.o|/libc_nonshared\.a"),
    ("Boost", None),
    ("tl::expected", None),
]
WINDOWS_PARTS = GCC_RUNTIME + [
    ("winpthreads", r"/x86_64-w64-mingw32/lib/libpthread\.a"),
    ("zlib", r"/x86_64-w64-mingw32/lib/libz\.a"),
    # Its start-up code, C runtime libraries and the import libraries of the system DLLs.
    ("mingw-w64 runtime", r"/x86_64-w64-mingw32/lib/(crt2\.o|lib(mingw32|mingwex|moldname"
                          r"|msvcrt|advapi32|bcrypt|crypt32|kernel32|shlwapi|userenv|winhttp"
                          r"|ws2_32)\.a)$"),
    ("tl::expected", None),
]


# The Linux builds, by Debian architecture: the RPM architecture, the machine readelf names in
# the executables' headers, and what starts them here (qemu-user for arm64, which finds the
# arm64 loader and libraries where the machine's arm64 packages put them).
LINUX_ARCHES = {
    "amd64": ("x86_64", "Advanced Micro Devices X86-64", []),
    "arm64": ("aarch64", "AArch64", ["qemu-aarch64"]),
}

# The shared libraries a Linux executable may need: glibc's, OpenSSL 3's, Expat's and zlib's.
# Every system the packages are for has them.
FLOOR_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
    "libssl.so.3", "libcrypto.so.3", "libexpat.so.1", "libz.so.1",
}
# The newest version of each versioned library's symbols an executable may need: what Amazon
# Linux 2023 and RHEL 9 ship (glibc 2.34, OpenSSL 3.0, zlib 1.2.11). Any other version fails.
FLOOR_VERSIONS = {"GLIBC": (2, 34), "OPENSSL": (3, 0, 0), "ZLIB": (1, 2, 11)}


def version_needs(path):
    """The symbol versions an ELF file needs, by library (readelf -V): {"libc.so.6":
    {"GLIBC_2.34", ...}, ...}."""
    text = subprocess.run(["readelf", "-V", "--wide", str(path)], check=True,
                          capture_output=True, text=True).stdout
    needs = {}
    library = None
    for line in text.split("Version needs section", 1)[-1].splitlines():
        found = re.search(r"File: (\S+)", line)
        if found:
            library = found.group(1)
            needs.setdefault(library, set())
        found = re.search(r"Name: (\S+)", line)
        if found and library:
            needs[library].add(found.group(1))
    return needs


def above_floor(version):
    """True for a symbol version ("GLIBC_2.35") newer than FLOOR_VERSIONS allows, or of a kind it
    does not name."""
    kind, _, number = version.partition("_")
    if kind not in FLOOR_VERSIONS or not re.fullmatch(r"[0-9]+(\.[0-9]+)*", number):
        return True
    return tuple(int(n) for n in number.split(".")) > FLOOR_VERSIONS[kind]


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


def needed_libraries(path):
    """The shared libraries an ELF file names as needed (readelf -d), e.g. "libssl.so.3"."""
    dynamic = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True,
                             text=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)


def words(text):
    """`text` with each run of white space (line ends included) made one space."""
    return " ".join(text.split())


def static_inputs(build):
    """What the link of `build`/ses-send took into the executable, from its map: each object
    file it loaded and each archive it took a member from, as normalised paths."""
    link_map = ROOT / build / "ses-send.map"
    if not link_map.is_file():
        message = "no %s: run scripts/package.sh" % link_map
        if REQUIRED:
            raise AssertionError(message)
        raise unittest.SkipTest(message)
    text = link_map.read_text(errors="replace")
    members = text.split("\nDiscarded input sections", 1)[0]
    found = {match.group(1) for match in re.finditer(r"^(\S+?\.a)\(", members, re.M)}
    found |= set(re.findall(r"^LOAD (\S+\.o(?:bj)?)$", text, re.M))
    return {os.path.normpath(path) for path in found}


class NoticeChecks:
    """Checks that a notice text names every part of others in an executable's link map."""

    def assert_names_every_part(self, build, parts, text, where):
        text = words(text)
        unnamed = [name for name, _ in parts if name not in text]
        self.assertEqual(unnamed, [], "%s does not name these parts" % where)
        matched = {name: [] for name, _ in parts}
        unknown = []
        for path in sorted(static_inputs(build)):
            if not path.startswith("/"):
                continue  # built from our sources: ses_core, main, the resource, xmllite's
            name = next((name for name, shape in parts if shape and re.search(shape, path)),
                        None)
            if name is None:
                unknown.append(path)
            else:
                matched[name].append(path)
        self.assertEqual(unknown, [], "linked in, but in no part: add them to %s and to this "
                         "test's table" % where)
        gone = [name for name, shape in parts if shape and not matched[name]]
        self.assertEqual(gone, [], "no longer linked in: drop them from %s and this test's "
                         "table" % where)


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

    def check_command(self):
        raise NotImplementedError

    def test_checker_names_its_version_and_reports(self):
        done = run(self.check_command() + ["--version"], b"", self.env({}))
        self.assertEqual((done.stdout, done.returncode),
                         (b"ses-send-check %s\n" % self.version.encode(), 0), done.stderr)
        with SesServer() as server:
            done = run(self.check_command() + ["--region", "eu-west-1", "--connect", "--json"],
                       b"", self.env({"AWS_ENDPOINT_URL_SES": server.url}))
            self.assertEqual(done.returncode, 0, (done.stdout, done.stderr))
            report = json.loads(done.stdout)
            self.assertEqual(report["endpoint"], server.url + "/")
            self.assertEqual(server.requests, [])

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


class LinuxPackage(ArtifactChecks, NoticeChecks):
    """What a Linux package must hold and do; a subclass names its format, and a table at the
    end of this file makes one test class per format and architecture."""

    arch = ""  # the Debian architecture, a key of LINUX_ARCHES
    executables = ["usr/bin/ses-send", "usr/bin/ses-send-check"]
    docs = ["README", "copyright", "changelog.gz", "NOTICE.gz"]  # in /usr/share/doc/ses-send

    @classmethod
    def setUpClass(cls):
        cls.wrapper = LINUX_ARCHES[cls.arch][2]
        if cls.wrapper and not shutil.which(cls.wrapper[0]) and not REQUIRED:
            raise unittest.SkipTest("%s is not installed" % cls.wrapper[0])
        super().setUpClass()

    def env(self, extra):
        built = {"PATH": "/usr/bin:/bin", "HOME": self.tmp.name}
        built.update(extra)
        return built

    def command(self):
        return self.wrapper + [str(self.root / "usr/bin/ses-send")]

    def check_command(self):
        return self.wrapper + [str(self.root / "usr/bin/ses-send-check")]

    def test_holds_the_two_executables_of_its_architecture(self):
        elf_files = sorted(str(path.relative_to(self.root)) for path in self.root.rglob("*")
                           if path.is_file() and path.read_bytes()[:4] == b"\x7fELF")
        self.assertEqual(elf_files, self.executables)
        self.assertFalse((self.root / "usr/lib/ses-send").exists())
        for program in self.executables:
            header = subprocess.run(["readelf", "-h", str(self.root / program)], check=True,
                                    capture_output=True, text=True).stdout
            self.assertRegex(header, r"Machine: +%s\n" % re.escape(LINUX_ARCHES[self.arch][1]),
                             program)

    def test_executables_need_nothing_above_the_floor(self):
        for program in self.executables:
            with self.subTest(program):
                needed = needed_libraries(self.root / program)
                # Linked with the system's OpenSSL, not a copy of its own.
                for library in ("libssl.so.3", "libcrypto.so.3"):
                    self.assertIn(library, needed)
                self.assertEqual(sorted(set(needed) - FLOOR_LIBRARIES), [])
                needs = version_needs(self.root / program)
                self.assertIn("GLIBC_2.34", needs["libc.so.6"])
                above = {library: sorted(filter(above_floor, versions))
                         for library, versions in needs.items()}
                self.assertEqual({library: versions for library, versions in above.items()
                                  if versions}, {})

    def render_man_page(self, name):
        page = self.root / "usr/share/man/man1" / (name + ".1.gz")
        done = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True,
                              text=True, env=self.env({"MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""}),
                              timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        return done

    def test_checker_man_page_renders_with_its_version(self):
        done = self.render_man_page("ses-send-check")
        # The renderer may justify the line, so compare words.
        self.assertIn("ses-send-check - show what a send of ses-send would do",
                      words(done.stdout))
        self.assertRegex(done.stdout.splitlines()[-1], r"^ses-send-check %s +"
                         % re.escape(self.version))

    def test_man_page_renders_with_its_version(self):
        done = self.render_man_page("ses-send")
        self.assertIn("ses-send - send one e-mail through Amazon SES", done.stdout)
        lines = done.stdout.splitlines()
        self.assertRegex(lines[-1], r"^ses-send %s +" % re.escape(self.version))  # the footer
        description = words(done.stdout.split("\nDESCRIPTION\n", 1)[1])
        self.assertTrue(description.startswith("ses-send %s reads one JSON request"
                                               % self.version), description[:80])

    def test_readme_names_what_is_installed(self):
        doc = self.root / "usr/share/doc/ses-send"
        for name in self.docs:
            self.assertTrue((doc / name).is_file(), name)
        readme = (doc / "README").read_text()
        named = {path.rstrip(".,;:)") for path in re.findall(r"/usr/\S+", readme)}
        missing = sorted(path for path in named if not (self.root / path.lstrip("/")).is_file())
        self.assertEqual(missing, [])
        pages = {"/" + str(page.relative_to(self.root)) for page in (doc / "doc").iterdir()}
        self.assertEqual(sorted(pages - named), [], "installed pages the README does not name")
        self.assertGreaterEqual(len(pages), 3)
        self.assertIn("man ses-send", readme)
        self.assertIn("man ses-send-check", readme)
        self.assertNotRegex(readme, r"\]\(", "Markdown links: the README is plain text")

    def test_notices_name_everything_linked_in(self):
        build = "build/package-linux-" + self.arch
        doc = self.root / "usr/share/doc/ses-send"
        copyright_file = (doc / "copyright").read_text()
        self.assert_names_every_part(build, LINUX_PARTS, copyright_file,
                                     "packaging/debian/copyright")
        notice = gzip.decompress((doc / "NOTICE.gz").read_bytes()).decode()
        self.assert_names_every_part(build, LINUX_PARTS, notice, "NOTICE")
        # The shared libraries it loads are not part of it, but NOTICE says it uses them.
        needed = [name.split(".so")[0]
                  for name in needed_libraries(self.root / "usr/bin/ses-send")]
        self.assertIn("libssl", needed)
        self.assertEqual([name for name in needed if name not in notice], [])


class DebianPackage(LinuxPackage):
    docs = LinuxPackage.docs + ["changelog.Debian.gz"]

    @classmethod
    def setUpClass(cls):
        cls.pattern = "ses-send_*_%s.deb" % cls.arch
        cls.name_shape = r"ses-send_(.+)_%s\.deb" % cls.arch
        super().setUpClass()

    @classmethod
    def unpack(cls):
        subprocess.run(["dpkg-deb", "-x", str(cls.artifact), str(cls.root)], check=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", str(self.artifact), name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_control_names_the_version_and_every_library(self):
        self.assertEqual((self.field("Version"), self.field("Architecture")),
                         (self.version, self.arch))
        depends = self.field("Depends")
        # ca-certificates: the system's trusted roots, which HTTPS to SES needs.
        for package in ["libc6", "libssl3", "libexpat1", "zlib1g", "ca-certificates"]:
            self.assertRegex(depends, r"(^|, )%s( |,|$)" % package)


class RpmPackage(LinuxPackage):
    @classmethod
    def setUpClass(cls):
        rpm_arch = LINUX_ARCHES[cls.arch][0]
        cls.pattern = "ses-send-*-1.%s.rpm" % rpm_arch
        cls.name_shape = r"ses-send-(.+)-1\.%s\.rpm" % rpm_arch
        super().setUpClass()

    @classmethod
    def unpack(cls):
        with subprocess.Popen(["rpm2cpio", str(cls.artifact)], stdout=subprocess.PIPE) as payload:
            subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"],
                           stdin=payload.stdout, cwd=cls.root, check=True)
        if payload.returncode != 0:
            raise AssertionError("rpm2cpio %s failed" % cls.artifact)

    def query(self, *options):
        return subprocess.run(["rpm", "-qp", *options, str(self.artifact)], check=True,
                              capture_output=True, text=True).stdout

    def test_header_names_the_version_the_architecture_and_the_licence(self):
        header = self.query("--qf", "%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE}")
        self.assertEqual(header, "ses-send %s-1 %s Apache-2.0"
                         % (self.version, LINUX_ARCHES[self.arch][0]))
        licence = self.root / "usr/share/licenses/ses-send/LICENSE"
        self.assertIn("Apache License", licence.read_text())
        self.assertIn("/usr/share/licenses/ses-send/LICENSE", self.query("--licensefiles"))

    def test_requires_the_libraries_the_executables_need(self):
        # rpm -qpR: each library by soname, and each symbol version it is needed at, which is how
        # dnf matches the package to the system's glibc, openssl-libs, expat and zlib.
        requires = self.query("-R").split("\n")
        wanted = set()
        for program in self.executables:
            for library in needed_libraries(self.root / program):
                wanted.add("%s()(64bit)" % library)
            for library, versions in version_needs(self.root / program).items():
                wanted |= {"%s(%s)(64bit)" % (library, version) for version in versions}
        listed = {line for line in requires if line and not line.startswith("rpmlib(")}
        wanted.add("ca-certificates")  # the system's trusted roots
        self.assertEqual(sorted(listed - {"rtld(GNU_HASH)"}), sorted(wanted))
        self.assertIn("libssl.so.3(OPENSSL_3.0.0)(64bit)", listed)
        self.assertIn("libc.so.6(GLIBC_2.34)(64bit)", listed)


# The reference pages the archive carries in doc\\.
PAGES = ["configuration.md", "hosts.md", "replies.md", "windows.md"]


class WindowsArchive(ArtifactChecks, NoticeChecks, unittest.TestCase):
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

    def check_command(self):
        return self.wine.command(self.folder / "ses-send-check.exe")

    def test_holds_the_executables_and_windows_texts(self):
        self.assertEqual(sorted(p.name for p in self.folder.iterdir()),
                         ["LICENSE", "NOTICE", "README.txt", "doc", "ses-send-check.exe",
                          "ses-send.exe"])
        texts = ["LICENSE", "NOTICE", "README.txt"] + ["doc/" + page for page in PAGES]
        for name in texts:
            text = (self.folder / name).read_bytes()
            self.assertGreater(len(text), 0, name)
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), name)
        readme = (self.folder / "README.txt").read_text()
        for fact in ("%USERPROFILE%\\.aws\\config", "%USERPROFILE%\\.aws\\credentials",
                     "HTTPS_PROXY", "NO_PROXY", "http://", "AWS_CA_BUNDLE",
                     "ses-send-check.exe --region", "runas"):
            self.assertIn(fact, readme)

    def test_trying_it_locally_as_the_readme_says(self):
        # The README's first command, run in cmd in the unpacked folder, answers as it says.
        readme = (self.folder / "README.txt").read_text()
        command = 'echo {"params":[]} | ses-send.exe'
        reply = '{"result":null,"error":"region is required"}'
        self.assertIn("\n  %s\n" % command, readme)
        self.assertIn("answers %s:" % reply, readme)
        batch = self.root / "try.bat"
        batch.write_bytes(("@echo off\r\ncd /d %s\r\n%s\r\n"
                           % (wine.windows_path(self.folder), command)).encode())
        done = subprocess.run(self.wine.command("cmd", "/c", wine.windows_path(batch)),
                              env=self.env({}), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        self.assertEqual(done.stdout, (reply + "\n").encode(), done.stderr)

    def test_readme_names_its_version_and_the_pages(self):
        readme = (self.folder / "README.txt").read_text().splitlines()
        title = "ses-send %s for 64-bit Windows" % self.version
        self.assertEqual(readme[:2], [title, "=" * len(title)])
        self.assertEqual(sorted(p.name for p in (self.folder / "doc").iterdir()), sorted(PAGES))
        named = set(re.findall(r"\bdoc\\(\S+)", "\n".join(readme)))
        self.assertEqual(named, set(PAGES))
        self.assertNotIn("sources of ses-send", " ".join(readme))

    def test_version_resources(self):
        for program in ("ses-send", "ses-send-check"):
            with self.subTest(program):
                self.check_version_resource(program)

    def check_version_resource(self, program):
        fixed, tables, translations = version_info(
            (self.folder / (program + ".exe")).read_bytes())
        numbers = tuple(int(n) for n in self.version.split(".")) + (0,)
        self.assertEqual(fixed.signature, FIXED_SIGNATURE)
        self.assertEqual((fixed.file_version, fixed.product_version), (numbers, numbers))
        self.assertEqual((fixed.file_os, fixed.file_type), (0x40004, 1))  # Windows NT, app
        # Explorer shows the string table that VarFileInfo's Translation names.
        self.assertEqual(["%04X%04X" % pair for pair in translations], list(tables))
        [strings] = tables.values()
        notice = (self.folder / "NOTICE").read_text().splitlines()
        copyright_line = next(line for line in notice if line.startswith("Copyright "))
        self.assertEqual({name: strings.get(name) for name in (
            "FileVersion", "ProductVersion", "ProductName", "OriginalFilename",
            "LegalCopyright")}, {
            "FileVersion": self.version, "ProductVersion": self.version,
            "ProductName": "ses-send", "OriginalFilename": program + ".exe",
            "LegalCopyright": copyright_line})
        self.assertIn("Amazon SES", strings.get("FileDescription", ""))

    def test_executables_embed_the_manifest(self):
        manifest = (ROOT / "src" / "main.manifest").read_bytes()
        asm, compatibility = "urn:schemas-microsoft-com:asm.v3", \
            "urn:schemas-microsoft-com:compatibility.v1"
        for program in ("ses-send", "ses-send-check"):
            with self.subTest(program):
                embedded = resource((self.folder / (program + ".exe")).read_bytes(), RT_MANIFEST)
                self.assertEqual(embedded, manifest)
                root = ElementTree.fromstring(embedded)
                level = root.find(".//{%s}requestedExecutionLevel" % asm)
                self.assertEqual(level.get("level"), "asInvoker")
                self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
                              [os_.get("Id") for os_ in root.iter("{%s}supportedOS" %
                                                                   compatibility)])

    def test_unsigned_without_a_certificate_and_says_so(self):
        with tempfile.TemporaryDirectory() as folder:
            exes = [shutil.copy(self.folder / name, folder)
                    for name in ("ses-send.exe", "ses-send-check.exe")]
            if any(certificate_table(Path(exe).read_bytes()) != (0, 0) for exe in exes):
                self.skipTest("the release in dist/ was built with a code-signing certificate")
            signed = sign(exes, {})
            self.assertEqual(signed.stdout, "ses-send.exe ses-send-check.exe: not signed "
                                            "(SES_SIGN_PKCS12 names no code-signing certificate)\n")
            for exe, name in zip(exes, ("ses-send.exe", "ses-send-check.exe")):
                self.assertEqual(Path(exe).read_bytes(), (self.folder / name).read_bytes())

    def test_signed_with_a_certificate_and_still_runs(self):
        with tempfile.TemporaryDirectory() as folder, TimeStampServer(folder) as tsa:
            signer = make_signer(folder)
            password_file = Path(folder, "signer.pass")
            password_file.write_text(signer.password + "\n")
            cases = [
                ("the password in a file", {"SES_SIGN_PASSWORD_FILE": str(password_file)}),
                ("the password in the environment and a time stamp",
                 {"SES_SIGN_PASSWORD": signer.password, "SES_SIGN_TIMESTAMP_URL": tsa.url}),
            ]
            for name, env in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as copies:
                    exes = [shutil.copy(self.folder / exe, copies)
                            for exe in ("ses-send.exe", "ses-send-check.exe")]
                    queries = tsa.queries
                    signed = sign(exes, dict(env, SES_SIGN_PKCS12=str(signer.pkcs12)))
                    self.assertNotIn(signer.password, signed.stdout + signed.stderr)
                    # The password went to osslsigncode in a file, never in its arguments.
                    self.assertNotIn(signer.password, Path(copies, "arguments").read_text())
                    for exe in exes:
                        verify = ["osslsigncode", "verify", "-CAfile", str(signer.cert),
                                  "-in", exe]
                        if "SES_SIGN_TIMESTAMP_URL" in env:
                            verify[2:2] = ["-TSA-CAfile", str(tsa.cert)]
                        verified = subprocess.run(verify, capture_output=True, text=True)
                        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                        self.assertNotEqual(certificate_table(Path(exe).read_bytes())[1], 0)
                    self.assertEqual(tsa.queries - queries,
                                     2 if "SES_SIGN_TIMESTAMP_URL" in env else 0)
                    done = run(self.wine.command(exes[0]), b"{}", self.env({}))
                    self.assertEqual(done.stdout, EMPTY_REPLY, done.stderr)

    def test_notice_names_everything_linked_in(self):
        notice = (self.folder / "NOTICE").read_text()
        self.assert_names_every_part("build/package-windows", WINDOWS_PARTS, notice, "NOTICE")
        # The DLLs it loads come with Windows, but NOTICE says it uses them.
        imports = subprocess.run(["x86_64-w64-mingw32-objdump", "-p",
                                  str(self.folder / "ses-send.exe")],
                                 check=True, capture_output=True, text=True).stdout
        dlls = [name.lower().removesuffix(".dll")
                for name in re.findall(r"DLL Name: (\S+)", imports)]
        self.assertIn("winhttp", dlls)
        self.assertEqual([name for name in dlls if name not in notice], [])


def sign(exes, env):
    """Runs scripts/sign_windows.sh on `exes` with `env` (and PATH): with an osslsigncode that
    writes its arguments to "arguments" beside the first executable, then runs the real one."""
    recorder = Path(os.path.dirname(exes[0]), "bin")
    recorder.mkdir(exist_ok=True)
    real = shutil.which("osslsigncode") or "/usr/bin/osslsigncode"
    (recorder / "osslsigncode").write_text(
        '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec "%s" "$@"\n'
        % (Path(os.path.dirname(exes[0]), "arguments"), real))
    (recorder / "osslsigncode").chmod(0o755)
    Path(os.path.dirname(exes[0]), "arguments").touch()
    full = dict(env, PATH=str(recorder) + os.pathsep + os.environ.get("PATH", ""))
    done = subprocess.run(["bash", str(ROOT / "scripts" / "sign_windows.sh"), *map(str, exes)],
                          env=full, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("sign_windows.sh failed:\n" + done.stdout + done.stderr)
    return done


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


# One test class per package: DebianAmd64, DebianArm64, RpmAmd64, RpmArm64.
for _format in (DebianPackage, RpmPackage):
    for _arch in LINUX_ARCHES:
        _name = _format.__name__.replace("Package", "") + _arch.capitalize()
        globals()[_name] = type(_name, (_format, unittest.TestCase), {"arch": _arch})
del _format, _arch, _name


if __name__ == "__main__":
    unittest.main()
