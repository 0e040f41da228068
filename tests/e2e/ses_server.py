"""A scripted local SES test server, and an independent SigV4 verifier.

The server listens on 127.0.0.1 (or another loopback address, ::1 included) at a free port (or
a port of the caller's choosing), over plain HTTP or over HTTPS with a
certificate from ``certs.make_certs()``. It speaks HTTP/1.1 with keep-alive (TCP_NODELAY on
every accepted socket; over TLS it offers only "http/1.1" by ALPN), records every request and
answers from a script: a list of ``Reply`` objects, taken in order, the last one repeating
for every further request.

Usage::

    with SesServer([error_reply(503, "ServiceUnavailable", "busy"), success_reply("msg-1")]) as s:
        env["AWS_ENDPOINT_URL_SES"] = s.url      # "http://127.0.0.1:<port>"; over TLS
                                                  # "https://localhost:<port>"
        ... run the tool ...
        first = s.requests[0]
        first.method, first.path, first.headers, first.body, first.form(), first.arrived
        assert_sigv4(first, "AKID", "SECRET", "eu-west-1")

A reply can wait before answering (``delay``), gzip its body (``gzip``), or misbehave instead
of answering normally (``action``): "close" closes the connection without answering,
"reset" aborts it with a TCP reset, "truncate" sends the head and only half of the body and
then closes, "reset_body" sends the head and half of the body and then aborts with a TCP reset,
"hang" never answers (until the server stops), "endless" sends a chunked body that never ends
(until the client goes away or the server stops). After answering, a reply can write more on
the same kept connection, unasked (``unsolicited``: seconds, then raw bytes), or drop the idle
connection (``close_idle_after`` seconds).

``verify_sigv4()`` recomputes the AWS Signature Version 4 of a recorded request from the access
key and secret with hashlib/hmac only, and reports every difference: Authorization header
form, credential scope, signed-header list, X-Amz-Date, and the signature itself.

Nothing here reaches beyond the loopback interface.
"""

import datetime
import email.utils
import gzip as gzip_module
import hashlib
import hmac
import http
import re
import socket
import ssl
import struct
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import List, Optional, Sequence, Tuple, Union
from xml.sax.saxutils import escape

DEFAULT_MESSAGE_ID = "0100018c0a1b2c3d-4e5f6a7b-8c9d-0e1f-2a3b-4c5d6e7f8a9b-000000"
DEFAULT_REQUEST_ID = "5f1a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8"

# The headers the tool signs on every SendEmail attempt, in SignedHeaders order.
SES_SIGNED_HEADERS = ("amz-sdk-invocation-id", "amz-sdk-request", "content-length",
                      "content-type", "host", "x-amz-date")


@dataclass
class Reply:
    """One scripted answer."""

    status: int = 200
    headers: List[Tuple[str, str]] = field(default_factory=list)  # sent first, in this order
    body: Union[bytes, str] = b""
    delay: float = 0.0  # seconds to wait before answering
    action: Optional[str] = None  # None, "close", "reset", "truncate", "reset_body", "hang",
    #                               or "endless"
    gzip: bool = False  # compress the body and say so in Content-Encoding
    date: bool = True  # add a Date header of the current time unless `headers` has one
    close_after: bool = False  # close the connection after answering
    unsolicited: Optional[Tuple[float, bytes]] = None  # written unasked this long after answering
    close_idle_after: Optional[float] = None  # close the kept connection this long after answering

    def body_bytes(self) -> bytes:
        return self.body.encode() if isinstance(self.body, str) else self.body


@dataclass
class RecordedRequest:
    """A request as the server saw it."""

    method: str
    path: str  # the request target as sent, query included
    headers: List[Tuple[str, str]]  # in arrival order, names in their original case
    body: bytes = b""
    version: str = "HTTP/1.1"
    arrived: float = 0.0  # time.time() when the request head had arrived
    arrived_monotonic: float = 0.0  # time.monotonic() at the same moment
    connection: int = 0  # connections are numbered from 1 in accept order
    tls_version: Optional[str] = None  # e.g. "TLSv1.3"; None over plain HTTP

    def header(self, name: str) -> Optional[str]:
        """The first value of that header, compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self) -> List[str]:
        return [key for key, _ in self.headers]

    def form_pairs(self) -> List[Tuple[str, str]]:
        """The form body as (key, value) pairs, in body order."""
        return urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"),
                                      keep_blank_values=True, strict_parsing=False)

    def form(self) -> dict:
        return dict(self.form_pairs())


def success_body(message_id: str = DEFAULT_MESSAGE_ID,
                 request_id: str = DEFAULT_REQUEST_ID) -> bytes:
    """A SendEmail success document carrying the message and request identifiers."""
    return (
        '<SendEmailResponse xmlns="http://ses.amazonaws.com/doc/2010-12-01/">\n'
        "  <SendEmailResult>\n"
        f"    <MessageId>{escape(message_id)}</MessageId>\n"
        "  </SendEmailResult>\n"
        "  <ResponseMetadata>\n"
        f"    <RequestId>{escape(request_id)}</RequestId>\n"
        "  </ResponseMetadata>\n"
        "</SendEmailResponse>\n"
    ).encode()


def error_body(code: str, message: str, error_type: str = "Sender",
               request_id: str = DEFAULT_REQUEST_ID) -> bytes:
    """An SES error document: Error/Type, Error/Code, Error/Message and RequestId."""
    return (
        '<ErrorResponse xmlns="http://ses.amazonaws.com/doc/2010-12-01/">\n'
        "  <Error>\n"
        f"    <Type>{escape(error_type)}</Type>\n"
        f"    <Code>{escape(code)}</Code>\n"
        f"    <Message>{escape(message)}</Message>\n"
        "  </Error>\n"
        f"  <RequestId>{escape(request_id)}</RequestId>\n"
        "</ErrorResponse>\n"
    ).encode()


def success_reply(message_id: str = DEFAULT_MESSAGE_ID, request_id: str = DEFAULT_REQUEST_ID,
                  **reply_options) -> Reply:
    """Status 200 with a success body, the request identifier also in x-amzn-RequestId."""
    return Reply(200, [("x-amzn-RequestId", request_id), ("Content-Type", "text/xml")],
                 success_body(message_id, request_id), **reply_options)


def error_reply(status: int, code: str, message: str, request_id: str = DEFAULT_REQUEST_ID,
                error_type: str = "Sender", request_id_header: bool = True,
                **reply_options) -> Reply:
    """An error answer; the request identifier goes in x-amzn-RequestId unless told not to."""
    headers = [("x-amzn-RequestId", request_id)] if request_id_header else []
    headers.append(("Content-Type", "text/xml"))
    return Reply(status, headers, error_body(code, message, error_type, request_id),
                 **reply_options)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120  # an idle keep-alive connection is dropped after this many seconds

    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.settimeout(10)
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.server.handshake_failures += 1
                raise
        super().setup()
        self.connection_number = self.server.next_connection()

    def log_message(self, *args):  # keep test output clean
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _read_body(self) -> bytes:
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _serve(self):
        arrived, arrived_monotonic = time.time(), time.monotonic()
        body = self._read_body()
        tls = self.request.version() if isinstance(self.request, ssl.SSLSocket) else None
        request = RecordedRequest(self.command, self.path, list(self.headers.items()), body,
                                  self.request_version, arrived, arrived_monotonic,
                                  self.connection_number, tls)
        reply = self.server.record(request)
        self._answer(reply)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _serve

    def _answer(self, reply: Reply):
        stop = self.server.stopping
        if reply.delay and stop.wait(reply.delay):
            reply = Reply(action="close")
        if reply.action == "hang":
            stop.wait()
            reply = Reply(action="close")
        if reply.action == "close":
            self.close_connection = True
            return
        if reply.action == "endless":
            self._endless_body(reply)
            return
        if reply.action == "reset":
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.server.reset_sockets.add(self.request)
            self.close_connection = True
            return

        body = reply.body_bytes()
        headers = list(reply.headers)
        names = {name.lower() for name, _ in headers}
        if reply.gzip:
            body = gzip_module.compress(body)
            if "content-encoding" not in names:
                headers.append(("Content-Encoding", "gzip"))
        if reply.date and "date" not in names:
            headers.append(("Date", email.utils.formatdate(usegmt=True)))
        if "content-length" not in names:
            headers.append(("Content-Length", str(len(body))))
        cut = reply.action in ("truncate", "reset_body")
        closing = reply.close_after or cut
        if closing:
            headers.append(("Connection", "close"))
        try:
            reason = http.HTTPStatus(reply.status).phrase
        except ValueError:
            reason = "Status"
        head = f"HTTP/1.1 {reply.status} {reason}\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
        if self.command == "HEAD":
            body = b""
        if cut:
            body = body[: len(body) // 2]
        self.wfile.write(head.encode("latin-1") + body)
        self.wfile.flush()
        if reply.action == "reset_body":
            stop.wait(0.3)  # let the head and the first bytes arrive before the reset
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.server.reset_sockets.add(self.request)
        self.close_connection = self.close_connection or closing
        self._after_answer(reply)

    def _after_answer(self, reply: Reply):
        stop = self.server.stopping
        if reply.unsolicited is not None:
            wait, data = reply.unsolicited
            if not stop.wait(wait):
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except OSError:
                    pass
        if reply.close_idle_after is not None:
            stop.wait(reply.close_idle_after)
            self.close_connection = True

    def _endless_body(self, reply: Reply):
        head = (f"HTTP/1.1 {reply.status} Status\r\nTransfer-Encoding: chunked\r\n"
                + "".join(f"{name}: {value}\r\n" for name, value in reply.headers) + "\r\n")
        chunk = b"%x\r\n%s\r\n" % (65536, b"<" * 65536)
        self.close_connection = True
        try:
            self.wfile.write(head.encode("latin-1"))
            while not self.server.stopping.is_set():
                self.wfile.write(chunk)
                self.server.endless_bytes += len(chunk)
        except OSError:
            pass


class _Server(ThreadingHTTPServer):
    address_family = socket.AF_INET
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, owner: "SesServer", tls_context):
        self.owner = owner
        self.tls_context = tls_context
        self.stopping = threading.Event()
        self.reset_sockets = set()
        self.handshake_failures = 0
        self.accepted = 0  # TCP connections accepted, whether or not a TLS handshake followed
        self.endless_bytes = 0  # body bytes an "endless" reply got out before the client left
        self._connections = 0
        self._lock = threading.Lock()
        super().__init__(address, _Handler)

    def get_request(self):
        sock, address = super().get_request()
        with self._lock:
            self.accepted += 1
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, address

    def next_connection(self) -> int:
        with self._lock:
            self._connections += 1
            return self._connections

    def record(self, request: RecordedRequest) -> Reply:
        return self.owner._record(request)

    def shutdown_request(self, request):
        if request in self.reset_sockets:
            self.reset_sockets.discard(request)
            request.close()  # no shutdown first: the close sends the reset
            return
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        pass  # a peer that went away mid-answer is expected in these tests


class _Server6(_Server):
    address_family = socket.AF_INET6


class SesServer:
    """The scripted server; start() or a `with` block runs it on a thread of its own."""

    def __init__(self, script: Optional[Sequence[Reply]] = None, tls=None,
                 host: str = "127.0.0.1", port: int = 0):
        """`tls` is a certs.TestCerts (or anything with server_cert and server_key paths); `host`
        an address, IPv6 ones without brackets; `port` 0 for a free one."""
        self._lock = threading.Lock()
        self._script = list(script) if script else [success_reply()]
        self._requests: List[RecordedRequest] = []
        self._arrived = threading.Condition(self._lock)
        context = None
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.load_cert_chain(tls.server_cert, tls.server_key)
            context.set_alpn_protocols(["http/1.1"])
        self._server = (_Server6 if ":" in host else _Server)((host, port), self, context)
        self.host = host
        self.port = self._server.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self._thread = None

    @property
    def url(self) -> str:
        # Over TLS the server is named, not numbered: Wine's WinHTTP does not match an IP
        # address against a certificate's names.
        name = "localhost" if self.scheme == "https" and self.host == "127.0.0.1" else self.host
        if ":" in name:
            name = "[" + name + "]"
        return f"{self.scheme}://{name}:{self.port}"

    @property
    def requests(self) -> List[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    @property
    def handshake_failures(self) -> int:
        """TLS handshakes that failed, e.g. because the client did not trust the certificate."""
        return self._server.handshake_failures

    @property
    def connections_accepted(self) -> int:
        """TCP connections accepted, counted before any TLS handshake or request."""
        return self._server.accepted

    @property
    def endless_bytes(self) -> int:
        """Body bytes that "endless" replies wrote before the client went away."""
        return self._server.endless_bytes

    def set_script(self, script: Sequence[Reply]) -> None:
        """Replaces the script; the count of requests already answered is kept."""
        with self._lock:
            self._script = list(script)

    def clear(self) -> None:
        """Forgets the recorded requests; the script starts again from its first reply."""
        with self._lock:
            self._requests.clear()

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> List[RecordedRequest]:
        """Waits until at least `count` requests arrived; returns them (maybe fewer)."""
        with self._arrived:
            self._arrived.wait_for(lambda: len(self._requests) >= count, timeout)
            return list(self._requests)

    def _record(self, request: RecordedRequest) -> Reply:
        with self._arrived:
            self._requests.append(request)
            self._arrived.notify_all()
            return self._script[min(len(self._requests), len(self._script)) - 1]

    def start(self) -> "SesServer":
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.stopping.set()
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.server_close()

    def __enter__(self) -> "SesServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


# ---------------------------------------------------------------------------------------------
# SigV4 verification


@dataclass
class SigV4Result:
    """What the verifier found; `problems` is empty when the request is signed correctly."""

    problems: List[str]
    access_key: str = ""
    scope: str = ""  # date/region/service/aws4_request
    signed_headers: List[str] = field(default_factory=list)
    signature: str = ""  # as sent
    expected_signature: str = ""  # as recomputed
    amz_date: str = ""
    signing_time: Optional[datetime.datetime] = None  # X-Amz-Date as an aware UTC datetime
    canonical_request: str = ""
    string_to_sign: str = ""

    @property
    def ok(self) -> bool:
        return not self.problems


_AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^,/ ]+)/([^, ]+), ?SignedHeaders=([^, ]+),"
                   r" ?Signature=([0-9a-f]{64})$")
_UNRESERVED = "-_.~"


def _encode(text: str) -> str:
    return urllib.parse.quote(text, safe=_UNRESERVED)


def _canonical_uri(path: str) -> str:
    # Every segment is encoded once more, as SigV4 wants for services other than S3.
    return "/".join(_encode(segment) for segment in path.split("/")) or "/"


def _canonical_query(query: str) -> str:
    pairs = []
    for part in query.split("&") if query else []:
        key, _, value = part.partition("=")
        pairs.append((_encode(urllib.parse.unquote(key)), _encode(urllib.parse.unquote(value))))
    return "&".join(f"{k}={v}" for k, v in sorted(pairs))


def _hmac(key: bytes, text: str) -> bytes:
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def verify_sigv4(request: RecordedRequest, access_key: str, secret_key: str, region: str,
                 service: str = "ses",
                 expected_signed_headers: Optional[Sequence[str]] = SES_SIGNED_HEADERS
                 ) -> SigV4Result:
    """Recomputes the request's signature and lists every way in which it is wrong.

    `expected_signed_headers` is the exact SignedHeaders list wanted (None: any list).
    """
    result = SigV4Result(problems=[])
    problems = result.problems
    authorization = request.header("Authorization")
    match = _AUTH.match(authorization or "")
    if not match:
        problems.append(f"malformed Authorization header: {authorization!r}")
        return result
    result.access_key, result.scope, signed, result.signature = match.groups()
    result.signed_headers = signed.split(";")
    if result.access_key != access_key:
        problems.append(f"access key {result.access_key!r}, want {access_key!r}")

    amz_date = request.header("X-Amz-Date") or ""
    result.amz_date = amz_date
    if not re.fullmatch(r"\d{8}T\d{6}Z", amz_date):
        problems.append(f"X-Amz-Date {amz_date!r} is not yyyymmddThhmmssZ")
    else:
        result.signing_time = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    want_scope = f"{amz_date[:8]}/{region}/{service}/aws4_request"
    if result.scope != want_scope:
        problems.append(f"credential scope {result.scope!r}, want {want_scope!r}")

    if result.signed_headers != sorted(set(result.signed_headers)) or any(
            name != name.lower() for name in result.signed_headers):
        problems.append(f"SignedHeaders not lower-case, sorted and unique: {signed}")
    if expected_signed_headers is not None and result.signed_headers != list(
            expected_signed_headers):
        problems.append(f"SignedHeaders {signed}, want {';'.join(expected_signed_headers)}")

    canonical_headers = ""
    for name in result.signed_headers:
        values = [" ".join(value.split()) for key, value in request.headers if key.lower() == name]
        if not values:
            problems.append(f"signed header {name} is not in the request")
        canonical_headers += f"{name}:{','.join(values)}\n"

    path, _, query = request.path.partition("?")
    payload_hash = hashlib.sha256(request.body).hexdigest()
    content_hash = request.header("X-Amz-Content-Sha256")
    if content_hash is not None and content_hash != payload_hash:
        problems.append("X-Amz-Content-Sha256 does not match the body")
    result.canonical_request = "\n".join([
        request.method, _canonical_uri(path), _canonical_query(query), canonical_headers,
        ";".join(result.signed_headers), payload_hash])
    result.string_to_sign = "\n".join([
        "AWS4-HMAC-SHA256", amz_date, result.scope,
        hashlib.sha256(result.canonical_request.encode()).hexdigest()])
    key = ("AWS4" + secret_key).encode()
    for part in result.scope.split("/"):
        key = _hmac(key, part)
    result.expected_signature = hmac.new(key, result.string_to_sign.encode(),
                                         hashlib.sha256).hexdigest()
    if not hmac.compare_digest(result.expected_signature, result.signature):
        problems.append("signature does not match; canonical request was:\n"
                        + result.canonical_request)
    return result


def assert_sigv4(request: RecordedRequest, access_key: str, secret_key: str, region: str,
                 **options) -> SigV4Result:
    """verify_sigv4(), raising AssertionError with every problem found."""
    result = verify_sigv4(request, access_key, secret_key, region, **options)
    if result.problems:
        raise AssertionError("bad SigV4 signature:\n- " + "\n- ".join(result.problems))
    return result
