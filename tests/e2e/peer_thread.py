"""The running of a loopback peer that serves on a thread of its own.

A subclass hands its listening socket to ``ThreadedPeer.__init__`` and writes ``_serve``, which
returns once ``_stopping`` is set (or the socket is closed); ``start()`` or a ``with`` block runs
it, ``stop()`` ends it and closes the socket.
"""

import socket
import threading
from typing import Optional


class ThreadedPeer:
    def __init__(self, listening: socket.socket):
        self._listening = listening
        self._stopping = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def _serve(self) -> None:
        raise NotImplementedError

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        self._listening.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
