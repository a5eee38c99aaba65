"""What became of every client connection, and the link-drop windows that
excuse a failure.

A connection that was open at some moment between a drop and the end of the
re-plumbing after it may fail: that is the drop, not a fault. Any other
failure is an error, and wrong bytes are an error even inside a window
(a drop may cut a stream short, never change it)."""
import collections
import threading
import time


class WrongBytes(Exception):
    pass


class DropWindows:
    def __init__(self):
        self._lock = threading.Lock()
        self._windows = []  # [start, end or None]

    def open(self):
        with self._lock:
            self._windows.append([time.monotonic(), None])

    def close(self):
        with self._lock:
            self._windows[-1][1] = time.monotonic()

    def overlaps(self, start, end):
        with self._lock:
            return any(w_start <= end and (w_end is None or w_end >= start)
                       for w_start, w_end in self._windows)


class Outcomes:
    MAX_ERRORS_KEPT = 40

    def __init__(self, windows):
        self.windows = windows
        self._cond = threading.Condition()
        self.by_kind = collections.defaultdict(collections.Counter)
        self.errors = []
        self.bytes_verified = 0
        self.active = 0

    def opened(self):
        with self._cond:
            self.active += 1

    def closed(self):
        with self._cond:
            self.active -= 1
            self._cond.notify_all()

    def wait_idle(self, timeout):
        """True once no client connection is open."""
        with self._cond:
            return self._cond.wait_for(lambda: self.active == 0, timeout)

    def verified(self, nbytes):
        with self._cond:
            self.bytes_verified += nbytes

    def record(self, kind, start, exc, where):
        end = time.monotonic()
        with self._cond:
            counts = self.by_kind[kind]
            if exc is None:
                counts["ok"] += 1
            elif not isinstance(exc, WrongBytes) and self.windows.overlaps(start, end):
                counts["in_drop"] += 1
            else:
                counts["errors"] += 1
                if len(self.errors) < self.MAX_ERRORS_KEPT:
                    self.errors.append(f"{time.strftime('%H:%M:%S')} {kind} via {where}: "
                                       f"{type(exc).__name__}: {exc}")

    def totals(self):
        with self._cond:
            total = collections.Counter()
            for counts in self.by_kind.values():
                total.update(counts)
            return total

    def snapshot(self):
        with self._cond:
            return {kind: dict(c) for kind, c in sorted(self.by_kind.items())}
