#!/usr/bin/env python3
"""A host that sends one e-mail through ses-send.

    python3 host.py TOOL TIMEOUT_SECONDS name=value...

TOOL is the path of ses-send, or its name when it is on PATH; each name=value becomes one
request parameter (region, access_key, secret_key, from, to, subject, plain_content,
html_content). A real host takes the keys from its own secret store: the tool reads them from
its standard input only.

Prints one line and exits with its status:
    sent: <MessageId>                     0   SES accepted the message
    refused (final): <the tool's error>   1   the tool answered with a failure reply; the request,
                                              the machine's settings or the service's refusal
                                              must change before it is sent again
    refused (retry): <the tool's error>   1   a temporary failure, worth a later attempt (the
                                              message may still have gone out)
    failed: <what went wrong>             2   no reply: the tool is missing, died or stalled
    invalid: <what is wrong>              3   the host's own check: a parameter name the tool
                                              does not read (the tool was not started)
"""

import json
import subprocess
import sys


SENT = "Email sent successfully. MessageId: "

# The names the tool reads; it ignores any other name without a word, so a misspelled one would
# quietly leave its value out of the message.
PARAMETER_NAMES = ("region", "access_key", "secret_key", "from", "to", "subject", "html_content",
                   "plain_content")


# Texts that mark a failure the tool retried as final all the same: no later try can succeed until
# a setting changes (the endpoint's scheme, the proxy, its credentials, a refused certificate, a
# CA bundle Windows cannot use). See "Handling failures" in doc/hosts.md.
NEEDS_A_NEW_SETTING = (
    "unsupported URL scheme ", "invalid proxy URL", "unsupported proxy scheme ",
    "no host in proxy URL", "the proxy answered with status 401",
    "the proxy answered with status 403", "the proxy answered with status 407",
    " failed: certificate ", "failed to load custom CA bundle PEM file",
)


class ToolFailure(Exception):
    """The tool gave no reply: the host's side of a failure."""


def classify(reply):
    """"sent", "retry" (a temporary failure: worth a later attempt, though the message may still
    have gone out) or "final" (the request, the machine's settings or the service's refusal must
    change first)."""
    if isinstance(reply.get("result"), str):
        return "sent"
    error = reply.get("error")
    if (isinstance(error, str) and error.startswith("failed to send email: ")
            and ("exceeded maximum number of attempts, " in error
                 or "failed to get rate limit token, " in error)
            and not any(text in error for text in NEEDS_A_NEW_SETTING)):
        return "retry"
    return "final"


def unknown_name(params):
    """The first name the tool does not read, or None. The tool compares names after
    lower-casing them; so does this check, for the ASCII letters the eight names are made of."""
    for name, _ in params:
        if (name.lower() if name.isascii() else name) not in PARAMETER_NAMES:
            return name
    return None


def send_email(tool, params, timeout):
    """Runs the tool once and returns its decoded reply, {"result": ..., "error": ...}."""
    request = json.dumps(
        {"params": [{"inputname": name, "compvalue": value} for name, value in params]})
    try:
        # The request goes in one go. A tool that is gone before it read all of it (say, after a
        # refused request) breaks the pipe: run() ignores that BrokenPipeError itself, and what
        # the tool printed, or nothing, tells. Standard error is read too (and dropped), so the
        # tool never blocks on a full pipe. On timeout, run() kills the tool before raising.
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
        reply = json.loads(line)
    except ValueError as error:
        raise ToolFailure("unreadable reply %r" % line) from error
    if not isinstance(reply, dict):
        raise ToolFailure("unreadable reply %r" % line)
    return reply


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    tool, timeout = argv[1], float(argv[2])
    params = [arg.partition("=")[::2] for arg in argv[3:]]
    unknown = unknown_name(params)
    if unknown is not None:
        print("invalid: unknown parameter name %s; ses-send reads %s"
              % (json.dumps(unknown, ensure_ascii=False), ", ".join(PARAMETER_NAMES)))
        return 3
    try:
        reply = send_email(tool, params, timeout)
    except ToolFailure as failure:
        print("failed: %s" % failure)
        return 2
    # "result" is a string only on success; the exit status of the tool is always 0.
    kind = classify(reply)
    if kind == "sent":
        print("sent: %s" % reply["result"].removeprefix(SENT))
        return 0
    print("refused (%s): %s" % (kind, reply.get("error")))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
