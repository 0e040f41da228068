"""The whole-process benchmark: ses-send against curl and against a minimal program.

    python3 measure.py TOOL MINIMAL_REPLY [--runs N] [--large-runs N] [--sizes 1,10,40]

Every figure is the median of N runs. Comparisons are measured side by side: the tool's and
the other program's runs alternate (which one goes first alternates too), against the same
server in the same minute. CPU is user+sys of the child alone and peak RSS is its maximum
resident set, both from wait4.
"""

import argparse
import os
import statistics
import sys
from pathlib import Path

import harness
from harness import (SUCCESS_LINE, LoopbackServer, request_document, run_child, scratch,
                     tool_env)

import certs  # tests/e2e

MIB = 1024


def curl_argv(curl, url, dump_dir, ca_bundle):
    """curl posting the body the tool sent, with the tool's headers in the tool's order."""
    argv = [curl, "-q", "-sS", "--fail", "-o", "-"]
    head = Path(dump_dir, "head").read_bytes().decode("latin-1").split("\r\n")[1:]
    for line in head:
        name = line.partition(":")[0].strip().lower()
        if name != "content-length":  # curl counts the body itself, as the tool does
            argv += ["-H", line]
    argv += ["-H", "Accept:", "-H", "Expect:", "--data-binary", "@" + str(Path(dump_dir, "body"))]
    if ca_bundle:
        argv += ["--cacert", ca_bundle]
    return argv + [url + "/"]


def side_by_side(first, second, runs):
    """Alternates the two; each run checks its own output. Returns the two lists of Usage."""
    results = ([], [])
    for i in range(runs):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        for which in order:
            usage = (first, second)[which]()
            results[which].append(usage)
    return results


def med(values):
    return statistics.median(values)


def summary(usages):
    return {
        "wall": med(u.wall for u in usages) * 1000,
        "cpu": med(u.cpu for u in usages) * 1000,
        "user": med(u.user for u in usages) * 1000,
        "system": med(u.system for u in usages) * 1000,
        "rss": med(u.max_rss_kib for u in usages) / MIB,
        "faults": med(u.minor_faults for u in usages),
    }


def check(usage, predicate, what):
    if usage.status != 0 or not predicate(usage.output):
        sys.exit("%s gave an unexpected answer (status %d): %r" %
                 (what, usage.status, usage.output[:300]))
    return usage


def compare_row(name, mine, theirs):
    a, b = summary(mine), summary(theirs)
    print("%-24s %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %6.2f %6.2f %+7.2f" % (
        name, a["wall"], a["cpu"], a["rss"], b["wall"], b["cpu"], b["rss"],
        a["wall"] / b["wall"], a["cpu"] / b["cpu"], a["rss"] - b["rss"]))
    return a, b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("minimal")
    parser.add_argument("launcher", help="measure_child")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--large-runs", type=int, default=7)
    parser.add_argument("--sizes", default="1,10,40")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    harness.LAUNCHER = os.path.abspath(args.launcher)

    with scratch() as work, certs.make_certs(directory=None) as tls:
        home = os.path.join(work, "home")
        os.mkdir(home)
        small = os.path.join(work, "small.json")
        Path(small).write_bytes(request_document())
        empty = os.path.join(work, "empty.json")
        Path(empty).write_bytes(b"{}")

        print("machine: %d cores, load average %.1f at the start (the cores may be shared)" %
              (os.cpu_count(), os.getloadavg()[0]))
        print("medians of %d runs each; tool and other program alternate run by run" % args.runs)
        print()
        print("%-24s %8s %8s %8s | %8s %8s %8s | %6s %6s %7s" % (
            "case", "wall ms", "cpu ms", "rss MiB", "wall ms", "cpu ms", "rss MiB",
            "wall x", "cpu x", "rss +"))
        print("%-24s %26s | %26s |" % ("", "ses-send", "other (curl / minimal)"))

        baseline = None
        for label, tls_certs in (("send, HTTP", None), ("send, HTTPS", tls)):
            dump = os.path.join(work, "dump-" + ("tls" if tls_certs else "plain"))
            os.mkdir(dump)
            ca = tls_certs.ca_cert if tls_certs else None
            with LoopbackServer(tls=tls_certs, dump=dump) as server:
                env = tool_env(home, server.url, ca)
                run_tool = lambda: check(run_child([tool], env, small, work),
                                         lambda out: out == SUCCESS_LINE, "ses-send")
                run_tool()  # warms the caches and leaves the request for curl to copy
                argv = curl_argv(args.curl, server.url, dump, ca)
                run_curl = lambda: check(run_child(argv, env, os.devnull, work),
                                         lambda out: b"bench-message-id" in out, "curl")
                mine, theirs = side_by_side(run_tool, run_curl, args.runs)
                a, _ = compare_row(label, mine, theirs)
                if tls_certs is None:
                    baseline = a

        failure_line = b'{"result":null,"error":"region is required"}\n'
        env = tool_env(home, "http://127.0.0.1:9")
        run_tool = lambda: check(run_child([tool], env, empty, work),
                                 lambda out: out == failure_line, "ses-send")
        run_min = lambda: check(run_child([os.path.abspath(args.minimal)], env, os.devnull, work),
                                lambda out: out == failure_line, "minimal_reply")
        mine, theirs = side_by_side(run_tool, run_min, args.runs)
        a, b = compare_row("failure reply '{}'", mine, theirs)
        print("  start-up cost of the tool over a minimal C++ program: %.2f ms wall, %.2f ms CPU,"
              " %.2f MiB RSS" % (a["wall"] - b["wall"], a["cpu"] - b["cpu"], a["rss"] - b["rss"]))

        print()
        print("large HTML bodies over HTTP, medians of %d runs" % args.large_runs)
        print("%-10s %8s %8s %8s %8s %9s %10s %10s %9s %9s" % (
            "size", "wall ms", "user ms", "sys ms", "rss MiB", "faults", "own MB/s",
            "user MB/s", "rss limit", "rss ok"))
        pattern = '<p class="x">Hello &amp; welcome, <b>friend</b>! "quoted"</p>\n'
        with LoopbackServer() as server:
            plain = tool_env(home, server.url)
            # The experiment: glibc backs its large blocks with huge pages, so that fresh memory
            # costs a fault per 2 MiB instead of per 4 KiB. The tool does not set this itself.
            huge = dict(plain, GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
            sizes = [int(s) for s in args.sizes.split(",") if s]
            for size_mb in sizes:
                size = size_mb * 1000 * 1000
                html = (pattern * (size // len(pattern) + 1))[:size]
                path = os.path.join(work, "large.json")
                Path(path).write_bytes(request_document(html_content=html))
                del html
                variants = [("", plain)]
                if size_mb == max(sizes):
                    variants.append((" huge", huge))
                for suffix, env in variants:
                    usages = [check(run_child([tool], env, path, work),
                                    lambda out: out == SUCCESS_LINE, "ses-send")
                              for _ in range(args.large_runs)]
                    large_row("%d MB%s" % (size_mb, suffix), size_mb, summary(usages), baseline)
        print("'own MB/s' counts user+sys CPU above the small send, 'user MB/s' user CPU alone;")
        print("first-touch page faults are kernel time. 'huge': GLIBC_TUNABLES=glibc.malloc.hugetlb=1")


def large_row(label, size_mb, s, baseline):
    own = (s["cpu"] - baseline["cpu"]) / 1000
    own_user = (s["user"] - baseline["user"]) / 1000
    limit = 3 * size_mb * 1e6 / (1 << 20) + baseline["rss"]
    print("%-10s %8.1f %8.1f %8.1f %8.1f %9d %10.0f %10.0f %9.1f %9s" % (
        label, s["wall"], s["user"], s["system"], s["rss"], s["faults"],
        size_mb / own if own > 0 else float("inf"),
        size_mb / own_user if own_user > 0 else float("inf"), limit,
        "yes" if s["rss"] <= limit else "NO"))


if __name__ == "__main__":
    main()
