#!/usr/bin/env bash
# Checks every include of the C++ sources against the tables of doc/design.md ("What may include
# what"): which folder may include which of our headers, which files alone may include a given
# header, and which files alone may include an OS's or a library's headers. Prints each include
# that breaks them, as FILE:LINE, and exits 1; exits 0 when there is none.
#   bash scripts/check_includes.sh [ROOT]   (ROOT: the source tree, this one by default)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
exec python3 - "$root" <<'EOF'
import fnmatch, os, re, sys

root = sys.argv[1]
design = os.path.join(root, "doc", "design.md")

# The C and C++ standard headers, which every file may include.
STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfloat charconv chrono cinttypes
climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp
csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception
execution filesystem format forward_list fstream functional future initializer_list iomanip ios
iosfwd iostream istream iterator latch limits list locale map memory memory_resource mutex new
numbers numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set
shared_mutex source_location span sstream stack stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
utility valarray variant vector version
assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h stdarg.h
stddef.h stdint.h stdio.h stdlib.h string.h time.h wchar.h wctype.h
""".split())
ANYWHERE = {"tl/expected.hpp"}
TEST_ONLY = ("gtest/", "gmock/", "fakes/")


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def backticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def tables(text):
    """Each table of the page as (header row, rows), the separator row left out."""
    found, rows = [], None
    for line in text.splitlines():
        if line.startswith("|"):
            if rows is None:
                rows = [cells(line)]
            elif not re.fullmatch(r"\|[-| :]+\|?", line.strip()):
                rows.append(cells(line))
        elif rows is not None:
            found.append((rows[0], rows[1:]))
            rows = None
    if rows is not None:
        found.append((rows[0], rows[1:]))
    return found


folder_rules, header_rules, library_rules = [], [], []
for head, rows in tables(open(design, encoding="utf-8").read()):
    if head[:2] == ["files", "may include"]:
        folder_rules = [(backticked(r[0]), backticked(r[1])) for r in rows]
    elif head[:2] == ["header", "only in"]:
        header_rules = [(backticked(r[0]), backticked(r[1])) for r in rows]
    elif head[:2] == ["library headers", "only in"]:
        library_rules = [(backticked(r[0]), backticked(r[1])) for r in rows]
if not (folder_rules and header_rules and library_rules):
    sys.exit(f"{design}: the include tables are missing")


def library_patterns(names):
    """The headers a row of the library table names: "<x/*>" and "<x.h>", a folder's own
    header such as "platform/win32.h", and the families a row names in words."""
    patterns = []
    for name in names:
        patterns.append(name[1:-1] if name.startswith("<") else name)
    return patterns


# What a row names in words stands for these headers as well.
FAMILIES = {
    "<windows.h>": ["winhttp.h", "wincrypt.h", "bcrypt.h", "xmllite.h", "winsock2.h",
                    "ws2tcpip.h", "schannel.h", "shlwapi.h", "shlobj.h", "userenv.h",
                    "objbase.h", "ntstatus.h", "winternl.h", "io.h", "lmcons.h", "winver.h",
                    "knownfolders.h", "processthreadsapi.h", "werapi.h", "dbghelp.h", "winerror.h",
                    "mstcpip.h"],
    "<unistd.h>": ["dirent.h", "netdb.h", "poll.h", "pwd.h", "fcntl.h", "signal.h",
                   "termios.h", "sys/*", "netinet/*", "arpa/*", "net/*", "ifaddrs.h",
                   "spawn.h", "syslog.h", "grp.h", "sched.h", "pthread.h", "dlfcn.h"],
}
library = []
for headers, files in library_rules:
    patterns = library_patterns(headers)
    for name in headers:
        patterns += FAMILIES.get(name, [])
    library.append((patterns, files))


def matches(path, globs):
    return any(fnmatch.fnmatchcase(path, g) for g in globs)


def allowed_by_folder(path, include, is_test):
    for files, allowed in folder_rules:
        if matches(path, files):
            if is_test and include.startswith(TEST_ONLY):
                return True
            return any(include == a or (a.endswith("/") and include.startswith(a))
                       for a in allowed)
    return True  # fuzz/, bench/ and the like: not held to the floors


def sources():
    for top in ("src", "tests/fakes", "tests/tools", "fuzz", "bench"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".cc", ".h")):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/"), full


broken = []
include_line = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')
for path, full in sorted(sources()):
    is_test = path.endswith("_test.cc") or not path.startswith("src/")
    for number, line in enumerate(open(full, encoding="utf-8", errors="replace"), 1):
        m = include_line.match(line)
        if not m:
            continue
        quoted, include = m.group(1) == '"', m.group(2)
        close = '"' if quoted else ">"
        where = f"{path}:{number}: #include {m.group(1)}{include}{close}"
        own = quoted and "/" in include and not include.startswith(("gtest/", "gmock/"))
        if own:
            if not allowed_by_folder(path, include, is_test):
                broken.append(f"{where}: {path.rsplit('/', 1)[0]}/ may not include it")
                continue
            for headers, files in header_rules:
                if include in headers and not is_test and not matches(path, files):
                    broken.append(f"{where}: only {', '.join(files)} may include it")
        if is_test:
            continue
        if include in STANDARD or include in ANYWHERE:
            continue
        rule = next((files for patterns, files in library
                     if any(fnmatch.fnmatchcase(include, p) for p in patterns)), None)
        if rule is None:
            if not own:
                broken.append(f"{where}: a header from outside that no rule names")
        elif not matches(path, rule):
            broken.append(f"{where}: only {', '.join(rule)} may include it")

for line in broken:
    print(line)
if broken:
    print(f"{len(broken)} include(s) break the rules of doc/design.md", file=sys.stderr)
    sys.exit(1)
EOF
