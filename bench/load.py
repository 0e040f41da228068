"""The load test: many sends by many tool processes at once, against loopback peers only.

    python3 load.py TOOL [--sends 1000] [--parallel 200] [--deadline 300] [--no-emulator]

Each send has its own subject and recipient. Every process must exit 0 and reply exactly once
with the success line, and the peer must have received exactly one request for every send: none
lost, none twice, nothing else. Runs against the lean loopback server, then against the SES
emulator. Prints sends per second and the 50th and 99th percentile of the process time; exits
non-zero on any mismatch or when the deadline passes (the processes still running are killed).
"""

import argparse
import collections
import os
import signal
import sys
import time
import urllib.parse
from pathlib import Path

from harness import SUCCESS_LINE, SUCCESS_PREFIX, LoopbackServer, request_document, scratch, \
    tool_env

import emulator  # tests/e2e


def subject(i):
    return "load send %04d" % i


def recipient(i):
    return "to%04d@example.org" % i


def run_all(tool, env, sends, parallel, deadline, work):
    """Runs the sends, at most `parallel` at once. Returns per-send (seconds, output, status)."""
    paths = []
    for i in range(sends):
        path = os.path.join(work, "request-%04d.json" % i)
        Path(path).write_bytes(request_document(subject=subject(i), to=recipient(i)))
        paths.append(path)
    results = {}
    running = {}  # pid -> (send, start, output path)
    next_send = 0
    null = os.open(os.devnull, os.O_WRONLY)
    stop_at = time.monotonic() + deadline
    try:
        while next_send < sends or running:
            while next_send < sends and len(running) < parallel:
                out_path = os.path.join(work, "reply-%04d" % next_send)
                fd_in = os.open(paths[next_send], os.O_RDONLY)
                fd_out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                actions = [(os.POSIX_SPAWN_DUP2, fd_in, 0), (os.POSIX_SPAWN_DUP2, fd_out, 1),
                           (os.POSIX_SPAWN_DUP2, null, 2)]
                start = time.monotonic()
                pid = os.posix_spawn(tool, [tool], env, file_actions=actions)
                os.close(fd_in)
                os.close(fd_out)
                running[pid] = (next_send, start, out_path)
                next_send += 1
            if time.monotonic() > stop_at:
                for pid in running:
                    os.kill(pid, signal.SIGKILL)
                for pid in list(running):
                    os.waitpid(pid, 0)
                raise TimeoutError("%d sends still running at the deadline" % len(running))
            pid, status = os.waitpid(-1, 0)
            send, start, out_path = running.pop(pid)
            took = time.monotonic() - start
            results[send] = (took, Path(out_path).read_bytes(), os.waitstatus_to_exitcode(status))
    finally:
        os.close(null)
    return results


def check_replies(results, sends, success):
    problems = []
    for i in range(sends):
        took, output, status = results[i]
        if status != 0:
            problems.append("send %d: exit status %d" % (i, status))
        elif not success(output):
            problems.append("send %d: reply %r" % (i, output[:200]))
    return problems


def check_received(received, sends):
    """`received` lists (subject, recipient) pairs as the peer recorded them."""
    expected = collections.Counter((subject(i), recipient(i)) for i in range(sends))
    got = collections.Counter(received)
    problems = []
    for key in expected:
        if got[key] != 1:
            problems.append("%s to %s: received %d times" % (key[0], key[1], got[key]))
    for key in got:
        if key not in expected:
            problems.append("unexpected request %r" % (key,))
    return problems


def percentile(sorted_values, p):
    index = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values) + 0.5) - 1))
    return sorted_values[index]


def report(name, results, elapsed, problems):
    times = sorted(took for took, _, _ in results.values())
    print("%-18s %6d sends %8.1f s %9.1f sends/s   p50 %7.1f ms   p99 %7.1f ms   %s" % (
        name, len(results), elapsed, len(results) / elapsed, percentile(times, 50) * 1000,
        percentile(times, 99) * 1000, "ok" if not problems else "%d MISMATCHES" % len(problems)))
    for problem in problems[:20]:
        print("  " + problem)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--sends", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=200)
    parser.add_argument("--deadline", type=float, default=300, help="seconds per peer")
    parser.add_argument("--no-emulator", action="store_true")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    print("machine: %d cores, load average %.1f; %d sends, %d processes at once, loopback only"
          % (os.cpu_count(), os.getloadavg()[0], args.sends, args.parallel))
    failed = False

    with scratch() as work:
        home = os.path.join(work, "home")
        os.mkdir(home)
        record = os.path.join(work, "received")
        with LoopbackServer(record=record) as server:
            start = time.monotonic()
            results = run_all(tool, tool_env(home, server.url), args.sends, args.parallel,
                              args.deadline, work)
            elapsed = time.monotonic() - start
        received = []
        for line in Path(record).read_bytes().splitlines():
            subject_sent, _, to_sent = line.partition(b"\t")
            received.append((urllib.parse.unquote_plus(subject_sent.decode()),
                             urllib.parse.unquote_plus(to_sent.decode())))
        problems = check_replies(results, args.sends, lambda out: out == SUCCESS_LINE)
        problems += check_received(received, args.sends)
        report("loopback server", results, elapsed, problems)
        failed |= bool(problems)

        if not args.no_emulator:
            emulator.ensure_installed()
            with emulator.SesEmulator() as ses:
                start = time.monotonic()
                results = run_all(tool, tool_env(home, ses.url), args.sends, args.parallel,
                                  args.deadline, work)
                elapsed = time.monotonic() - start
                received = [(mail["subject"], ",".join(mail["destination"]["to"]))
                            for mail in ses.emails()]
            problems = check_replies(
                results, args.sends,
                lambda out: out.startswith(SUCCESS_PREFIX) and out.endswith(b'","error":""}\n')
                and out.count(b"\n") == 1)
            problems += check_received(received, args.sends)
            report("SES emulator", results, elapsed, problems)
            failed |= bool(problems)

    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
