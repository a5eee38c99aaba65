"""The service manager's end of the notify protocol: a Unix datagram socket
that records every message the agent sends, with the time it arrived."""
import socket
import statistics
import threading
import time


class NotifySocket:
    def __init__(self, path):
        self.path = str(path)
        self.messages = []  # (monotonic time, "NAME=value")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.path)
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self._sock.recv(4096)
            except OSError:
                return
            with self._cond:
                for line in data.decode("utf-8", "replace").split("\n"):
                    if line:
                        self.messages.append((time.monotonic(), line))
                self._cond.notify_all()

    def texts(self, prefix=""):
        with self._cond:
            return [m for _, m in self.messages if m.startswith(prefix)]

    def wait_for(self, message, start=0, timeout=20):
        """Index of the first message equal to `message` at index >= start."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.messages)):
                    if self.messages[i][1] == message:
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {message!r} in {[m for _, m in self.messages]}")
                self._cond.wait(left)

    def statuses(self):
        return [m[len("STATUS="):] for m in self.texts("STATUS=")]

    def median_ping_gap(self):
        with self._cond:
            pings = [t for t, m in self.messages if m == "WATCHDOG=1"]
        return statistics.median(b - a for a, b in zip(pings, pings[1:]))

    def close(self):
        self._sock.close()
