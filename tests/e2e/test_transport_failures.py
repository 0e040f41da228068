"""Failures of the transport, one table: each reads the same and is tried as often on every
platform the tool is built for (this same file runs against the Windows executable under Wine).

A case says what it sets up, how many attempts it is worth and the reply's words after the
attempts layer; the peer it set up counts the attempts it saw (connections, requests, or the
name server's questions), apart from the reply's own count.

Names that do not exist, or whose look-up fails, are looked up inside a private network
(name_server.PrivateNetwork): its only name server is one of the test's, on its own loopback
interface, so no question ever reaches the machine's name server. Only those cases run the tool
there: on Linux a tool inside could reach none of the peers here, on the machine's loopback.
Making that network takes root; without it those cases are skipped, except in CI (CI=true),
where they fail.
"""

import os
import shlex
import subprocess
import unittest
from contextlib import ExitStack
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

import wine
from certs import make_certs
from name_server import (FAILING, MISSING, PrivateNetwork, PrivateNetworkUnavailable,
                         without_private_network)
from proxy import RecordingProxy, free_port
from sends import (BROKEN_BODY, EXHAUSTED, NO_ANSWER, OPERATION, RESPONSE, reply_error, send,
                   success_line)
from ses_server import DEFAULT_MESSAGE_ID, DEFAULT_REQUEST_ID, Reply, SesServer, success_reply
from silent_server import SilentServer
from tool import needs_windows, under_wine, wrapper_env

IN_REGION = {"AWS_DEFAULTS_MODE": "in-region"}  # 1.1 s to connect, 1.1 s for the TLS handshake
STANDARD = {"AWS_DEFAULTS_MODE": "standard"}  # 3.1 s to connect

# A name with 60,000 addresses in the private network's hosts file, 127.0.0.1 first and again
# last, where the case's server listens.
MANY_ADDRESSES = "many.addresses.ses-send.test"
MANY_HOSTS = "".join(["127.0.0.1 %s\n" % MANY_ADDRESSES] +
                     ["127.1.%d.%d %s\n" % (i >> 8, i & 255, MANY_ADDRESSES) for i in range(59_999)] +
                     ["127.0.0.1 %s\n" % MANY_ADDRESSES])


@dataclass
class Setting:
    """What a case set up: the tool's environment and what the reply and the peer should show."""

    env: Dict[str, str]
    failure: str  # the reply's words after the attempts layer
    counted: Optional[Callable[[], int]] = None  # attempts the peer saw; None: no peer counts
    open_ended: bool = False  # `failure` is how the words start: the rest is the TLS library's
    requests: Optional[Callable[[], List]] = None  # requests that must not have arrived
    inside: Optional[Callable[[List[str]], List[str]]] = None  # where the tool runs, if not here


def no_answer(url: str, detail: str) -> str:
    return NO_ANSWER + "POST " + url + "/: " + detail


class Fixture:
    """What the cases set up their peers with; each peer lives until its case ends."""

    def __init__(self, test: unittest.TestCase, stack: ExitStack, certs):
        self.test, self.stack, self.certs = test, stack, certs

    def serve(self, peer):
        return self.stack.enter_context(peer)

    def private_network(self) -> PrivateNetwork:
        """The private network; without one the case is skipped (failed in CI)."""
        if self.test.network is None:
            without_private_network(self.test, self.test.no_network)
        return self.test.network


def lookups(network: PrivateNetwork, name: str) -> Callable[[], int]:
    """The look-ups of `name` from now on, as the name server saw them: every look-up asks for
    the name's IPv4 addresses once (and for its IPv6 ones beside)."""
    def count():
        return sum(1 for _, kind in network.questions(name) if kind == "A")
    before = count()
    return lambda: count() - before


def refusing_endpoint(fx: Fixture) -> Setting:
    port = free_port()
    url = "http://127.0.0.1:%d" % port
    return Setting({"AWS_ENDPOINT_URL_SES": url},
                   no_answer(url, "could not connect to 127.0.0.1 port %d" % port))


def refusing_proxy(fx: Fixture) -> Setting:
    port, url = free_port(), "https://localhost:%d" % free_port()
    return Setting({"AWS_ENDPOINT_URL_SES": url, "HTTPS_PROXY": "http://127.0.0.1:%d" % port},
                   no_answer(url, "could not connect to proxy 127.0.0.1 port %d" % port))


def missing_endpoint_name(fx: Fixture) -> Setting:
    network, name = fx.private_network(), "email." + MISSING
    url = "https://%s:8443" % name
    return Setting({"AWS_ENDPOINT_URL_SES": url},
                   no_answer(url, "could not resolve host %s: no such host" % name),
                   counted=lookups(network, name), inside=network.command)


def missing_proxy_name(fx: Fixture) -> Setting:
    network, name = fx.private_network(), "proxy." + MISSING
    url = "https://localhost:%d" % free_port()
    return Setting({"AWS_ENDPOINT_URL_SES": url, "HTTPS_PROXY": "http://%s:3128" % name},
                   no_answer(url, "could not resolve proxy %s: no such host" % name),
                   counted=lookups(network, name), inside=network.command)


def failing_name_server(fx: Fixture) -> Setting:
    network, name = fx.private_network(), "email." + FAILING
    url = "https://%s:8443" % name
    return Setting({"AWS_ENDPOINT_URL_SES": url},
                   no_answer(url, "could not resolve host %s: the name lookup failed for now"
                             % name),
                   counted=lookups(network, name), inside=network.command)


def proxy_refusing_the_tunnel(fx: Fixture) -> Setting:
    proxy = fx.serve(RecordingProxy())
    port = free_port()
    url = "https://localhost:%d" % port
    return Setting({"AWS_ENDPOINT_URL_SES": url, "HTTPS_PROXY": proxy.url},
                   no_answer(url, "opening a tunnel to localhost port %d through proxy 127.0.0.1 "
                             "port %d: the proxy answered with status 403" % (port, proxy.port)),
                   counted=lambda: len(proxy.requests))


def proxy_resetting_the_tunnel(fx: Fixture) -> Setting:
    proxy = fx.serve(RecordingProxy(reset=True))
    port = free_port()
    url = "https://localhost:%d" % port
    return Setting({"AWS_ENDPOINT_URL_SES": url, "HTTPS_PROXY": proxy.url},
                   no_answer(url, "opening a tunnel to localhost port %d through proxy 127.0.0.1 "
                             "port %d: the connection closed before an answer arrived"
                             % (port, proxy.port)),
                   counted=lambda: len(proxy.requests))


def stalled_handshake(fx: Fixture) -> Setting:
    server = fx.serve(SilentServer())
    return Setting(dict(IN_REGION, AWS_ENDPOINT_URL_SES=server.url, AWS_CA_BUNDLE=fx.certs.ca_cert),
                   no_answer(server.url, "TLS handshake with localhost port %d timed out"
                             % server.port),
                   counted=lambda: len(server.connections))


def untrusted_certificate(fx: Fixture) -> Setting:
    server = fx.serve(SesServer([success_reply()], tls=fx.certs))
    return Setting({"AWS_ENDPOINT_URL_SES": server.url, "AWS_CA_BUNDLE": fx.certs.other_ca_cert},
                   no_answer(server.url, "TLS handshake with localhost port %d failed: "
                             % server.port),
                   counted=lambda: server.connections_accepted, open_ended=True,
                   requests=lambda: server.requests)


def body_cut_short(fx: Fixture) -> Setting:
    # 200 with the whole document's length, half of it sent, then the connection closed: the
    # answer has come, so the attempt is not made again.
    server = fx.serve(SesServer([success_reply(action="truncate")]))
    return Setting({"AWS_ENDPOINT_URL_SES": server.url},
                   RESPONSE % (200, DEFAULT_REQUEST_ID) + BROKEN_BODY + "reading the response body: "
                   "the connection closed before the whole body arrived",
                   counted=lambda: len(server.requests))


def reset_after_the_request(fx: Fixture) -> Setting:
    server = fx.serve(SesServer([Reply(action="reset")]))
    return Setting({"AWS_ENDPOINT_URL_SES": server.url},
                   no_answer(server.url, "the connection closed before an answer arrived"),
                   counted=lambda: len(server.requests))


# What Wine's WinHTTP cannot show; SES_REAL_WINDOWS=1 runs those cases all the same.
WINE_TUNNEL = ("Wine's WinHTTP reads the proxy's refusal of CONNECT and then starts the TLS "
               "handshake all the same, on the proxy's closed connection: the status never "
               "reaches the tool (a WINEDEBUG=+winhttp trace shows both)")
WINE_HANDSHAKE = ("Wine's WinHTTP reports the connection made only once the TLS handshake is done "
                  "(its status callback for it comes after netconn_secure_connect in a "
                  "WINEDEBUG=+winhttp trace), so a stalled handshake reads as a stalled connect")

# (what fails, how it is set up, attempts made: 3 for a failure that is tried again until the
# attempts run out, 1 for one that is not; what Wine lacks to show it, if anything)
CASES = [
    ("the endpoint refuses the connection", refusing_endpoint, 3, None),
    ("the proxy refuses the connection", refusing_proxy, 3, None),
    ("the endpoint's name does not exist", missing_endpoint_name, 1, None),
    ("the proxy's name does not exist", missing_proxy_name, 1, None),
    ("the name server fails for the endpoint's name", failing_name_server, 3, None),
    ("the proxy refuses the tunnel", proxy_refusing_the_tunnel, 3, WINE_TUNNEL),
    ("the proxy resets the connection after CONNECT", proxy_resetting_the_tunnel, 3, None),
    ("the TLS handshake stalls", stalled_handshake, 3, WINE_HANDSHAKE),
    ("the certificate is not trusted", untrusted_certificate, 3, None),
    ("the body is cut short", body_cut_short, 1, None),
    ("the connection is reset after the request", reset_after_the_request, 3, None),
]


def _wine(command):
    return subprocess.run(command, env=wrapper_env({"PATH": os.environ.get("PATH", "")}),
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=300).returncode


def _start_wine_server():
    """Starts the prefix's Wine server here, outside the private network, unless one runs
    already; True when this started it. A Wine server started by a run inside the private
    network would make every later run's sockets there, out of reach of the test's peers.
    The prefix's services are started with it, with no output: started by a run of the tool,
    they would keep its output pipes open, and the run would never seem to end."""
    if _wine([wine.wine_binary("wineserver"), "-p"]) != 0:
        return False  # one runs already (status 2)
    _wine([*shlex.split(os.environ["SES_SEND_WRAPPER"]), "wineboot"])
    return True


class TransportFailures(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.certs = make_certs()
        cls.network, cls.no_network = None, None
        cls.wine_server_started = under_wine() and _start_wine_server()
        try:
            cls.network = PrivateNetwork(hosts=MANY_HOSTS).start()
        except PrivateNetworkUnavailable as error:
            cls.no_network = str(error)

    @classmethod
    def tearDownClass(cls):
        if cls.network is not None:
            cls.network.stop()
        if cls.wine_server_started:
            _wine([wine.wine_binary("wineserver"), "-k"])
        cls.certs.cleanup()

    def test_each_failure_reads_alike_and_is_tried_alike(self):
        for name, arrange, attempts, wine_lacks in CASES:
            with self.subTest(name), ExitStack() as stack:
                if wine_lacks and under_wine() and not os.environ.get("SES_REAL_WINDOWS"):
                    self.skipTest(wine_lacks)
                setting = arrange(Fixture(self, stack, self.certs))
                out, _ = send(self, setting.env, inside=setting.inside)
                text = reply_error(out)
                want = OPERATION + (EXHAUSTED % attempts if attempts > 1 else "") + setting.failure
                if setting.open_ended and text.startswith(want):
                    want = text
                got, wanted = {"reply": text}, {"reply": want}
                if setting.counted is not None:
                    got["attempts the peer saw"], wanted["attempts the peer saw"] = \
                        setting.counted(), attempts
                if setting.requests is not None:
                    got["requests"], wanted["requests"] = len(setting.requests()), 0
                self.assertEqual(got, wanted)

    @needs_windows("a resolver that hands over 60,000 addresses in time: its GetAddrInfoW alone "
                   "takes about 7 s for them, glibc's getaddrinfo 0.5 s")
    def test_a_name_with_sixty_thousand_addresses_is_looked_up_in_time(self):
        """Looked up, its repeats dropped, within the standard connect timeout; the first address
        is tried first. Dropping the repeats pair by pair took 8.6 s for these; the whole send
        now takes under 0.4 s, and about 1.5 s under qemu-user."""
        network = Fixture(self, ExitStack(), self.certs).private_network()
        make = lambda: SesServer([success_reply()])
        with (make() if under_wine() else network.made_inside(make)) as server:
            out, _ = send(self, dict(STANDARD, AWS_ENDPOINT_URL_SES="http://%s:%d" % (
                MANY_ADDRESSES, server.port)), inside=network.command)
            self.assertEqual(out, success_line(DEFAULT_MESSAGE_ID))
            self.assertEqual(len(server.requests), 1)


if __name__ == "__main__":
    unittest.main()
