"""A peer on 127.0.0.1 that accepts TCP connections and never says a word.

    with SilentServer() as server:
        ... point the tool at server.url (or at server.port as a proxy) ...
        len(server.connections)     # how often the tool connected

To the tool it is a TLS handshake that stalls, or a proxy that never answers. Connections stay
open until the server stops.
"""

import socket
import threading


class SilentServer:
    def __init__(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self.url = "https://localhost:%d" % self.port
        self.connections = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self):
        while not self._stop.is_set():
            try:
                self.connections.append(self._listener.accept()[0])
            except socket.timeout:
                pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for conn in self.connections:
            conn.close()
        self._listener.close()
