"""Shared pieces of the send tests: a complete request and the reply lines it can get."""

import json

from tool import run_tool

ACCESS_KEY = "AKIDEXAMPLE"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"

# The layers of a failed send's text, outermost first (doc/replies.md, "Why a send failed").
OPERATION = "failed to send email: operation error SES: SendEmail, "
EXHAUSTED = "exceeded maximum number of attempts, %d, "
CLOCK_SKEW = "Probable clock skew error: "
RESPONSE = "https response error StatusCode: %d, RequestID: %s, "
NO_ANSWER = RESPONSE % (0, "") + "request send failed, "
BROKEN_BODY = "deserialization failed, failed to decode response body, "
ENDPOINT_RULE = "failed to resolve service endpoint, endpoint rule error, "
# The attempts (%d) ran out without an answer.
SEND_FAILED = OPERATION + EXHAUSTED + NO_ANSWER


def request(**overrides):
    """A complete request document; keyword arguments replace or (with None) drop parameters."""
    params = {
        "region": "eu-west-1",
        "access_key": ACCESS_KEY,
        "secret_key": SECRET_KEY,
        "from": "sender@example.com",
        "to": "receiver@example.org",
        "subject": "Hello",
        "plain_content": "Hi there.",
    }
    params.update(overrides)
    return json.dumps({"params": [{"inputname": k, "compvalue": v}
                                  for k, v in params.items() if v is not None]}).encode()


def success_line(message_id):
    return ('{"result":"Email sent successfully. MessageId: %s","error":""}\n' % message_id).encode()


def failure_line(text):
    return ('{"result":null,"error":%s}\n' % json.dumps(text, ensure_ascii=False)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")).encode()


def send(test, env, timeout=60, inside=None, **overrides):
    """Runs the tool on a complete request (`inside` as run_tool takes it); checks the exit
    status and that no secret leaks."""
    out, err, code = run_tool(request(**overrides), env=env, timeout=timeout, inside=inside)
    test.assertEqual(code, 0, (out, err))
    for stream in (out, err):
        test.assertNotIn(SECRET_KEY.encode(), stream)
    return out, err


def reply_error(out):
    reply = json.loads(out)
    return reply["error"]
