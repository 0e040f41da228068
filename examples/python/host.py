#!/usr/bin/env python3
"""A host that sends one e-mail through ses-send.

    python3 host.py TOOL TIMEOUT_SECONDS name=value...

TOOL is the path of ses-send; each name=value becomes one request parameter (region,
access_key, secret_key, from, to, subject, plain_content, html_content). A real host takes
the keys from its own secret store: the tool reads them from its standard input only.

Prints one line and exits with its status:
    sent: <MessageId>                      0   SES accepted the message
    refused: <the tool's error text>       1   the tool answered with a failure reply
    failed: <what went wrong>              2   no reply: the tool is missing, died or stalled
"""

import json
import subprocess
import sys


SENT = "Email sent successfully. MessageId: "


class ToolFailure(Exception):
    """The tool gave no reply: the host's side of a failure."""


def send_email(tool, params, timeout):
    """Runs the tool once and returns its decoded reply, {"result": ..., "error": ...}."""
    request = json.dumps(
        {"params": [{"inputname": name, "compvalue": value} for name, value in params]})
    try:
        # Standard error is read too (and dropped), so the tool never blocks on a full pipe.
        # On timeout, run() kills the tool before raising.
        done = subprocess.run([tool], input=request.encode("utf-8"), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
    except OSError as error:
        raise ToolFailure("could not start %s: %s" % (tool, error.strerror)) from error
    except subprocess.TimeoutExpired as error:
        raise ToolFailure("no reply within %g s; the tool was stopped" % timeout) from error
    line, newline, _ = done.stdout.partition(b"\n")
    if not newline:
        how = ("killed by signal %d" % -done.returncode if done.returncode < 0
               else "exit status %d" % done.returncode)
        raise ToolFailure("the tool ended without a reply (%s)" % how)
    try:
        return json.loads(line)
    except ValueError as error:
        raise ToolFailure("unreadable reply %r" % line) from error


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    tool, timeout = argv[1], float(argv[2])
    params = [arg.partition("=")[::2] for arg in argv[3:]]
    try:
        reply = send_email(tool, params, timeout)
    except ToolFailure as failure:
        print("failed: %s" % failure)
        return 2
    # "result" is a string only on success; the exit status of the tool is always 0.
    if isinstance(reply.get("result"), str):
        print("sent: %s" % reply["result"].removeprefix(SENT))
        return 0
    print("refused: %s" % reply.get("error"))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
