"""A lean SES stand-in for the benchmarks and the load test, on 127.0.0.1 only.

It answers every POST with the same SendEmail success document, over plain HTTP or over TLS
(HTTP/1.1 only, by ALPN), with TCP_NODELAY on every accepted socket. Each connection has a
thread of its own, and the body is read straight into one buffer, so that a 40 MB request costs
the server a few copies at memory speed and nothing per byte in Python. It runs as a process of
its own, so that its work never shows in the figures of the driver's children.

    python3 loopback_server.py [--tls CERT KEY] [--record FILE] [--dump DIR]

It prints its port on the first line of standard output and serves until standard input closes.
--record appends one line per request to FILE: the Subject and the first ToAddresses member of
the form, tab-separated, each percent-encoded as sent. --dump writes the head and the body of
the first request to DIR/head and DIR/body.
"""

import argparse
import email.utils
import os
import socket
import ssl
import sys
import threading

_SUCCESS = (
    b'<SendEmailResponse xmlns="http://ses.amazonaws.com/doc/2010-12-01/">\n'
    b"  <SendEmailResult>\n"
    b"    <MessageId>bench-message-id</MessageId>\n"
    b"  </SendEmailResult>\n"
    b"  <ResponseMetadata>\n"
    b"    <RequestId>bench-request-id</RequestId>\n"
    b"  </ResponseMetadata>\n"
    b"</SendEmailResponse>\n"
)


def _answer() -> bytes:
    head = ("HTTP/1.1 200 OK\r\nx-amzn-RequestId: bench-request-id\r\nContent-Type: text/xml\r\n"
            f"Date: {email.utils.formatdate(usegmt=True)}\r\n"
            f"Content-Length: {len(_SUCCESS)}\r\n\r\n")
    return head.encode("ascii") + _SUCCESS


def _form_value(body: memoryview, key: bytes) -> bytes:
    data = bytes(body)
    start = data.find(b"&" + key + b"=")
    if start < 0:
        return b""
    start += len(key) + 2
    end = data.find(b"&", start)
    return data[start:] if end < 0 else data[start:end]


class Server:
    def __init__(self, tls, record, dump):
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.minimum_version = ssl.TLSVersion.TLSv1_2
            self.context.load_cert_chain(*tls)
            self.context.set_alpn_protocols(["http/1.1"])
        self.record = open(record, "ab", buffering=0) if record else None
        self.dump = dump
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]

    def serve(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._connection, args=(sock,), daemon=True).start()

    def _connection(self, sock):
        try:
            if self.context is not None:
                sock = self.context.wrap_socket(sock, server_side=True)
            pending = b""
            while True:
                while b"\r\n\r\n" not in pending:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    pending += chunk
                head, _, pending = pending.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                body = bytearray(length)
                view = memoryview(body)
                got = min(len(pending), length)
                view[:got] = pending[:got]
                pending = pending[got:]
                while got < length:
                    n = sock.recv_into(view[got:], min(length - got, 1 << 20))
                    if n == 0:
                        return
                    got += n
                self._note(head, view)
                sock.sendall(_answer())
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            sock.close()

    def _note(self, head, body):
        if self.record is not None:
            line = (_form_value(body, b"Message.Subject.Data") + b"\t" +
                    _form_value(body, b"Destination.ToAddresses.member.1") + b"\n")
            with self.lock:
                self.record.write(line)
        if self.dump:
            with self.lock:
                if not os.path.exists(os.path.join(self.dump, "head")):
                    with open(os.path.join(self.dump, "body"), "wb") as out:
                        out.write(body)
                    with open(os.path.join(self.dump, "head"), "wb") as out:
                        out.write(head)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--record")
    parser.add_argument("--dump")
    args = parser.parse_args()
    server = Server(args.tls, args.record, args.dump)
    threading.Thread(target=server.serve, daemon=True).start()
    print(server.port, flush=True)
    sys.stdin.read()  # serve until the driver closes our standard input


if __name__ == "__main__":
    main()
