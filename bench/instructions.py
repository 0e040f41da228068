"""Counts the instructions of one send per case under callgrind: a figure that, unlike CPU time,
does not move with the load of a shared machine. Kernel work (exec, page faults) is not counted.

    python3 bench/instructions.py build/release/ses-send [--keep DIR]

The cases are the HTTP, one-CA and system-bundle sends of run.sh, each against the loopback
server; --keep leaves each run's callgrind file in DIR (callgrind.http, ...) for
callgrind_annotate. Needs valgrind.
"""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

from harness import SUCCESS_LINE, LoopbackServer, request_document, scratch, tool_env

import certs  # tests/e2e, put on the path by harness
import trust_stores


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--keep", help="directory for the callgrind files")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    with scratch() as work, certs.make_certs(directory=None) as tls:
        home = os.path.join(work, "home")
        os.mkdir(home)
        request = os.path.join(work, "request.json")
        Path(request).write_bytes(request_document())
        cases = [("http", False, None), ("one CA", True, tls.ca_cert),
                 ("system bundle", True, trust_stores.system_size_bundle(tls.ca_cert, work))]
        for name, secure, ca_bundle in cases:
            out = os.path.join(args.keep or work, "callgrind." + name.replace(" ", "-"))
            with LoopbackServer(tls=tls if secure else None) as server, open(request, "rb") as stdin:
                run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                      tool], env=tool_env(home, server.url, ca_bundle),
                                     stdin=stdin, capture_output=True)
            counted = re.findall(rb"Collected : (\d+)", run.stderr)
            if run.stdout != SUCCESS_LINE or not counted:
                sys.exit("%s: unexpected run: %r" % (name, run.stdout or run.stderr[-500:]))
            print("%-16s %12s instructions" % (name, format(int(counted[-1]), ",")))


if __name__ == "__main__":
    main()
