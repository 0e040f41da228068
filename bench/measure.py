"""The whole-process benchmark: ses-send against curl and against a minimal program.

    python3 measure.py TOOL MINIMAL_REPLY MEASURE_CHILD [--minimal-linked MINIMAL_REPLY_LINKED]
                       [--against OTHER_SES_SEND] [--runs N] [--startup-runs N] [--large-runs N]
                       [--sizes 1,10,40]          (--sizes "" leaves out the large messages)

Comparisons are measured in interleaved pairs: the tool's and the other program's runs alternate
(which one goes first alternates too), against the same server in the same minute. Each figure
is the median of N runs; each ratio is the median of the N ratios of the pairs, so that a busy
moment weighs on both sides of a pair. The start-up rows ('{}' and the floor) take turns three
at a time in --startup-runs rounds, against the minimal program's runs of the same rounds. CPU is user+sys of the child alone and peak RSS is its
maximum resident set, both from wait4. The aims are informative: a miss never fails the run.

With --against, each send row and the '{}' row is followed by a row of the tool against another
build of it, given the same request, server and environment, in interleaved pairs of their own
(--runs of them for a send, --startup-runs for '{}'): a before/after comparison in one run.
"""

import argparse
import json
import os
import statistics
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import harness
from harness import (SUCCESS_LINE, LoopbackServer, request_document, run_child, scratch,
                     tool_env)
import trust_stores

import certs  # tests/e2e

MIB = 1024


@dataclass
class SendCase:
    label: str
    aim: Optional[float]  # the tool's CPU over curl's at most
    tls: bool = False
    ca_bundle: Optional[str] = None  # AWS_CA_BUNDLE and curl --cacert; None: system roots
    prefix: tuple = ()  # what each run of both programs starts under (see run_child)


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


def side_by_side(*runners, runs):
    """Runs each in turn, `runs` rounds, each round starting one later than the last; each run
    checks its own output. Returns one list of Usage per runner."""
    results = tuple([] for _ in runners)
    for i in range(runs):
        for k in range(len(runners)):
            which = (i + k) % len(runners)
            results[which].append(runners[which]())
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


def pair_ratios(mine, theirs, field):
    """The tool's figure over the other's, pair by pair (pairs where the other's is 0 left out)."""
    return [getattr(a, field) / getattr(b, field) for a, b in zip(mine, theirs)
            if getattr(b, field) > 0]


def check(usage, predicate, what):
    if usage.status != 0 or not predicate(usage.output):
        sys.exit("%s gave an unexpected answer (status %d): %r" %
                 (what, usage.status, usage.output[:300]))
    return usage


AGAINST_LABEL = "  against other build"

ROW = "%-28s %7.2f %7.2f %7.2f | %7.2f %7.2f %7.2f | %5.2f %5.2f %-9s %5.2f | %-12s | %5.1f"
HEAD = "%-28s %7s %7s %7s | %7s %7s %7s | %5s %5s %-9s %5s | %-12s | %5s"


def print_head():
    groups = ("ses-send", "other", "tool / other", "aim")
    widths = (23, 23, 28, 12)
    print("%-28s %s | %s | %s | %s |" % ("", *(g.center(w) for g, w in zip(groups, widths))))
    print(HEAD % ("case", "wall ms", "cpu ms", "rss MiB", "wall ms", "cpu ms", "rss MiB",
                  "wall", "cpu", "cpu IQR", "rss", "(cpu ratio)", "load"))


def compare_row(name, mine, theirs, aim):
    a, b = summary(mine), summary(theirs)
    cpu = pair_ratios(mine, theirs, "cpu")
    q1, ratio, q3 = statistics.quantiles(cpu, n=4) if len(cpu) > 1 else (cpu[0],) * 3
    verdict = "-" if aim is None else "<= %.2f %s" % (aim, "PASS" if ratio <= aim else "MISS")
    print(ROW % (name, a["wall"], a["cpu"], a["rss"], b["wall"], b["cpu"], b["rss"],
                 med(pair_ratios(mine, theirs, "wall")), ratio, "%.2f-%.2f" % (q1, q3),
                 med(pair_ratios(mine, theirs, "max_rss_kib")), verdict, os.getloadavg()[0]),
          flush=True)
    return a, b


def answering(argv, env, stdin_path, work, expected, what, prefix=()):
    """A runner: one measured run of `argv`, stopping the benchmark unless it printed `expected`."""
    return lambda: check(run_child(argv, env, stdin_path, work, prefix),
                         lambda out: out == expected, what)


def load_average():
    return "%.1f %.1f %.1f (1, 5, 15 min)" % os.getloadavg()


def send_cases(work, tls):
    """The sends to compare, and a note on any that cannot be measured here."""
    bundle = trust_stores.system_size_bundle(tls.ca_cert, work)
    cases = [
        SendCase("send, HTTP", 0.55),
        SendCase("send, HTTPS, one CA", 0.75, tls=True, ca_bundle=tls.ca_cert),
        SendCase("send, HTTPS, system bundle", 0.45, tls=True, ca_bundle=bundle),
    ]
    notes = ["'system bundle': %s (%d certificates) and the test CA in one file" %
             (trust_stores.SYSTEM_CA_FILE, trust_stores.count_certificates(bundle) - 1)]
    prefix, why = trust_stores.private_system_roots(tls.ca_cert, work)
    if prefix:
        cases.append(SendCase("send, HTTPS, system roots", None, tls=True, prefix=tuple(prefix)))
        notes.append("'system roots': no CA option; the same file as the system's own, seen "
                     "only by the measured runs (a private mount namespace each)")
    else:
        notes.append("'system roots' left out: " + why)
    return cases, notes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("minimal")
    parser.add_argument("launcher", help="measure_child")
    parser.add_argument("--minimal-linked",
                        help="the minimal program linked with the tool's shared libraries")
    parser.add_argument("--curl", default="/usr/bin/curl")
    parser.add_argument("--against", help="another build of ses-send, measured against this one")
    parser.add_argument("--runs", type=int, default=40)
    # A start-up costs a few milliseconds, so its ratio moves more from pair to pair.
    parser.add_argument("--startup-runs", type=int, default=200)
    parser.add_argument("--large-runs", type=int, default=7)
    parser.add_argument("--html-runs", type=int, default=15,
                        help="pairs for each large HTML body against curl")
    parser.add_argument("--sizes", default="1,10,40")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    against = os.path.abspath(args.against) if args.against else None
    harness.LAUNCHER = os.path.abspath(args.launcher)

    with scratch() as work, certs.make_certs(directory=None) as tls:
        home = os.path.join(work, "home")
        os.mkdir(home)
        small = os.path.join(work, "small.json")
        Path(small).write_bytes(request_document())
        empty = os.path.join(work, "empty.json")
        Path(empty).write_bytes(b"{}")
        cases, notes = send_cases(work, tls)

        print("machine: %d cores, load average %s at the start; the cores may be shared" %
              (os.cpu_count(), load_average()))
        print("each row: %d interleaved pairs (%d for the start-up rows; which program goes first"
              " alternates); figures are medians," % (args.runs, args.startup_runs))
        print("ratios the median of the pairs' ratios, 'cpu IQR' the middle half of those; "
              "aims are informative")
        if against:
            print("'%s': this build against %s" % (AGAINST_LABEL.strip(), against))
        print()
        print_head()

        baseline = None
        for case in cases:
            dump = os.path.join(work, "dump-%d" % cases.index(case))
            os.mkdir(dump)
            with LoopbackServer(tls=tls if case.tls else None, dump=dump) as server:
                env = tool_env(home, server.url, case.ca_bundle)
                run_tool = answering([tool], env, small, work, SUCCESS_LINE, "ses-send",
                                     case.prefix)
                run_tool()  # warms the caches and leaves the request for curl to copy
                argv = curl_argv(args.curl, server.url, dump, case.ca_bundle)
                run_curl = lambda: check(run_child(argv, env, os.devnull, work, case.prefix),
                                         lambda out: b"bench-message-id" in out, "curl")
                mine, theirs = side_by_side(run_tool, run_curl, runs=args.runs)
                a, _ = compare_row(case.label, mine, theirs, case.aim)
                if baseline is None:
                    baseline = a
                if against:
                    run_other = answering([against], env, small, work, SUCCESS_LINE,
                                          "the other build", case.prefix)
                    run_other()  # its caches warmed as the tool's were
                    mine, theirs = side_by_side(run_tool, run_other, runs=args.runs)
                    compare_row(AGAINST_LABEL, mine, theirs, None)
        trust_stores.check_machine_untouched(tls.ca_cert)
        sizes = [int(s) for s in args.sizes.split(",") if s]
        html_notes = []
        if sizes:
            html_notes = html_rows(tool, against, args.curl, home, work, args.html_runs)

        failure_line = b'{"result":null,"error":"region is required"}\n'
        env = tool_env(home, "http://127.0.0.1:9")
        run_tool = answering([tool], env, empty, work, failure_line, "ses-send")
        run_min = answering([os.path.abspath(args.minimal)], env, os.devnull, work, failure_line,
                            "minimal_reply")
        runners = [run_tool, run_min]
        if args.minimal_linked:
            runners.append(answering([os.path.abspath(args.minimal_linked)], env, os.devnull,
                                     work, failure_line, "minimal_reply_linked"))
        # In the same rounds, so that both rows meet the same moments of the machine.
        mine, theirs, *floor = side_by_side(*runners, runs=args.startup_runs)
        a, b = compare_row("failure reply '{}'", mine, theirs, 2.5)
        if against:  # pairs of their own after those rounds, printed under the '{}' row
            run_other = answering([against], env, empty, work, failure_line, "the other build")
            run_other()
            again, other = side_by_side(run_tool, run_other, runs=args.startup_runs)
            compare_row(AGAINST_LABEL, again, other, None)
        if floor:
            compare_row("floor: the libraries' load", floor[0], theirs, None)
        print()
        print("other: curl making the same signed POST (sends); a minimal C++ program writing "
              "the same line ('{}')")
        if args.minimal_linked:
            print("'floor': the minimal program linked as the tool is (libssl, libcrypto, libz, "
                  "libexpat), against the minimal program")
        for note in notes:
            print(note)
        if against:
            print("'%s': the case of the row above, with the other build in curl's or the "
                  "minimal program's place, in pairs of their own" % AGAINST_LABEL.strip())
        print("start-up cost of the tool over the minimal program: %.2f ms wall, %.2f ms CPU,"
              " %.2f MiB RSS" % (a["wall"] - b["wall"], a["cpu"] - b["cpu"], a["rss"] - b["rss"]))
        for note in html_notes:
            print(note)
        print("load average at the end of the sends: " + load_average())

        if sizes:
            large_messages(tool, home, work, sizes, args.large_runs, baseline)


# A line of an HTML message as shops and newsletters write them: markup, quotes, entities and
# non-ASCII text, so that the form body is about 1.78 times the message and the request document
# (written as UTF-8, not as \\u escapes) about 1.09 times.
HTML_LINE = ('<p class="x">Gr\u00fc\u00dfe &amp; welcome, <b>friend</b>! "quoted" \u2014 '
             'caf\u00e9</p>\n')
# MB; the aim for the tool's CPU over curl's; the aim for its peak RSS over the request
# document's size (bytes over bytes), where the document outweighs the tool's own start.
HTML_SIZES = ((1, 0.8, None), (10, 1.0, 1.5))


def html_document(size_mb):
    """A request with an HTML body of `size_mb` MB (cut at a character), written as UTF-8."""
    line = HTML_LINE.encode()
    size = size_mb * 1000 * 1000
    html = (line * (size // len(line) + 1))[:size].decode("utf-8", "ignore")
    return json.dumps(json.loads(request_document(html_content=html)),
                      ensure_ascii=False).encode()


def html_rows(tool, against, curl, home, work, runs):
    """The large HTML bodies over HTTP against curl posting the same form from a file, and
    against the other build; rows of the table. Returns the notes to print under it."""
    notes = []
    for size_mb, aim, rss_aim in HTML_SIZES:
        path = os.path.join(work, "html-%d.json" % size_mb)
        document = html_document(size_mb)
        Path(path).write_bytes(document)
        dump = os.path.join(work, "dump-html-%d" % size_mb)
        os.mkdir(dump)
        with LoopbackServer(dump=dump) as server:
            env = tool_env(home, server.url)
            run_tool = answering([tool], env, path, work, SUCCESS_LINE, "ses-send")
            run_tool()  # leaves the request for curl to copy
            argv = curl_argv(curl, server.url, dump, None)
            run_curl = lambda: check(run_child(argv, env, os.devnull, work),
                                     lambda out: b"bench-message-id" in out, "curl")
            mine, theirs = side_by_side(run_tool, run_curl, runs=runs)
            a, _ = compare_row("HTML %d MB, HTTP" % size_mb, mine, theirs, aim)
            if against:
                run_other = answering([against], env, path, work, SUCCESS_LINE,
                                      "the other build")
                run_other()
                again, other = side_by_side(run_tool, run_other, runs=runs)
                compare_row(AGAINST_LABEL, again, other, None)
        form = os.path.getsize(os.path.join(dump, "body"))
        rss = a["rss"] * MIB * 1024 / len(document)
        verdict = "" if rss_aim is None else " (aim <= %.2f %s)" % (
            rss_aim, "PASS" if rss <= rss_aim else "MISS")
        notes.append("'HTML %d MB': request document %.2f MB, form body %.2f MB; the tool's peak "
                     "RSS %.2fx the document%s; %.0f MB/s of message per CPU second, %.0f per "
                     "wall second" % (size_mb, len(document) / 1e6, form / 1e6, rss, verdict,
                                      size_mb / a["cpu"] * 1000, size_mb / a["wall"] * 1000))
    notes.append("'HTML': curl posts the form the tool sent, from a file, with the same headers; "
                 "%d interleaved pairs a row" % runs)
    return notes


def large_messages(tool, home, work, sizes, runs, baseline):
    print()
    print("large HTML bodies over HTTP, medians of %d runs" % runs)
    print("%-10s %8s %8s %8s %8s %9s %10s %10s %9s %9s" % (
        "size", "wall ms", "user ms", "sys ms", "rss MiB", "faults", "own MB/s",
        "user MB/s", "rss limit", "rss ok"))
    pattern = '<p class="x">Hello &amp; welcome, <b>friend</b>! "quoted"</p>\n'
    with LoopbackServer() as server:
        plain = tool_env(home, server.url)
        # The experiment: glibc backs its large blocks with huge pages, so that fresh memory
        # costs a fault per 2 MiB instead of per 4 KiB. The tool does not set this itself.
        huge = dict(plain, GLIBC_TUNABLES="glibc.malloc.hugetlb=1")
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
                          for _ in range(runs)]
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
