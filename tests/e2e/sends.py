"""Shared pieces of the send tests: a complete request and the reply lines it can get."""

import json

from tool import run_tool

ACCESS_KEY = "AKIDEXAMPLE"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"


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
