"""Client traffic through the relay addresses: short exchanges, long
full-duplex bulk streams checked byte for byte, and connections the client
resets or drops without a word. Every byte that comes back is compared with
what was sent."""
import random
import select
import socket
import struct
import threading
import time

from outcomes import WrongBytes

CONNECT_TIMEOUT = 15
IO_TIMEOUT = 30      # a forwarded connection silent this long has stalled
BULK_CHUNK = 16384


class EarlyEnd(ConnectionError):
    pass


class Traffic:
    """Shared by the workers: `gate` is set while new connections may start,
    `stop` ends the workers."""

    def __init__(self, book, outcomes, bulk_rate, bulk_seconds):
        self.book = book
        self.outcomes = outcomes
        self.bulk_rate = bulk_rate
        self.bulk_seconds = bulk_seconds
        self.gate = threading.Event()
        self.stop = threading.Event()
        self._threads = []

    def start(self, kind, count, seed):
        loops = {"short": self._short_loop, "bulk": self._bulk_loop, "abort": self._abort_loop}
        for i in range(count):
            rng = random.Random(f"{seed}-{kind}-{i}")
            t = threading.Thread(target=loops[kind], args=(rng,), daemon=True, name=f"{kind}-{i}")
            t.start()
            self._threads.append(t)

    def join(self, timeout):
        self.stop.set()
        self.gate.set()  # wakes workers parked at the gate so that they see `stop`
        deadline = time.monotonic() + timeout
        for t in self._threads:
            t.join(max(0.0, deadline - time.monotonic()))
        return [t.name for t in self._threads if t.is_alive()]

    # Worker loops: wait at the gate, pick an address, run one conversation.

    def _loops(self, rng, pause, echo_only=False):
        while not self.stop.is_set():
            if not self.gate.wait(1) or self.stop.is_set():
                continue
            picked = self.book.pick(rng, echo_only=echo_only)
            if picked is None:
                time.sleep(0.2)
                continue
            yield picked
            time.sleep(rng.uniform(*pause))

    def _short_loop(self, rng):
        for addr, port in self._loops(rng, pause=(0.05, 0.4)):
            half_close = rng.random() < 0.3
            self._run("short-halfclose" if half_close else "short", addr, port,
                      lambda sock, entered: self._short(sock, addr, rng, entered, half_close))

    def _bulk_loop(self, rng):
        for addr, port in self._loops(rng, pause=(0.5, 2.0), echo_only=True):
            cut_after = rng.uniform(2, self.bulk_seconds / 2) if rng.random() < 0.25 else None
            seconds = rng.uniform(self.bulk_seconds / 3, self.bulk_seconds)
            self._run("bulk-reset" if cut_after else "bulk", addr, port,
                      lambda sock, entered: self._bulk(sock, rng, entered, seconds, cut_after))

    def _abort_loop(self, rng):
        for addr, port in self._loops(rng, pause=(0.2, 1.0)):
            if rng.random() < 0.3:
                # Gone before any byte: the agent may get the channel open after the
                # client has already left; nothing to check on the client's side.
                self._run("connect-close", addr, port, lambda sock, entered: entered())
            else:
                flood = rng.random() < 0.5
                self._run("reset-loaded" if flood else "reset", addr, port,
                          lambda sock, entered: self._reset(sock, addr, rng, entered, flood))

    def _run(self, kind, addr, port, conversation):
        entered = _Once(addr.leave)
        start = time.monotonic()
        self.outcomes.opened()
        try:
            with socket.create_connection((addr.host, port), timeout=CONNECT_TIMEOUT) as sock:
                sock.settimeout(IO_TIMEOUT)
                conversation(sock, entered)
            self.outcomes.record(kind, start, None, addr.upstream)
        except (OSError, EarlyEnd, WrongBytes) as exc:
            self.outcomes.record(kind, start, exc, addr.upstream)
        finally:
            entered()
            addr.ended()
            self.outcomes.closed()

    # Conversations. `entered` is called once the agent has proven to carry the connection.

    def _greeted(self, sock, addr, entered):
        if addr.source.greeting:
            _expect(sock, addr.source.greeting, "greeting")
            entered()

    def _short(self, sock, addr, rng, entered, half_close):
        self._greeted(sock, addr, entered)
        for _ in range(rng.randint(1, 3)):
            payload = rng.randbytes(rng.randint(1, 4096))
            sock.sendall(payload)
            _expect(sock, payload, "echo")
            entered()
            self.outcomes.verified(len(payload))
        if half_close:
            # The data source closes when it reads our end of stream; that end
            # must come back to us through the agent.
            sock.shutdown(socket.SHUT_WR)
            if sock.recv(1) != b"":
                raise WrongBytes("bytes after the echo")

    def _reset(self, sock, addr, rng, entered, flood):
        self._greeted(sock, addr, entered)
        payload = rng.randbytes(rng.randint(1, 512))
        sock.sendall(payload)
        _expect(sock, payload, "echo")
        entered()
        if flood:
            # Leaves data in flight inside the agent, both ways, when the reset hits.
            sock.setblocking(False)
            try:
                sock.send(rng.randbytes(256 * 1024))
            except BlockingIOError:
                pass
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def _bulk(self, sock, rng, entered, seconds, cut_after):
        """Sends a seeded stream at the bulk rate while reading the echo back
        and comparing it; at the end half-closes and expects every byte and
        then the end of stream. With `cut_after`, resets the connection
        mid-stream instead."""
        seed = rng.getrandbits(64)
        sender = _Sender(sock, seed, self.bulk_rate, seconds, self.stop)
        sender.start()
        expected = random.Random(seed)
        pending = b""
        received = 0
        start = last_data = time.monotonic()
        while True:
            if cut_after is not None and time.monotonic() - start > cut_after:
                sender.finish()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.outcomes.verified(received)
                return
            if not select.select([sock], [], [], 1.0)[0]:
                if time.monotonic() - last_data > IO_TIMEOUT:
                    sender.finish()
                    raise TimeoutError(f"bulk echo stalled after {received} bytes "
                                       f"({sender.sent} sent, sender done: {sender.done.is_set()})")
                continue
            data = sock.recv(65536)
            if not data:
                if not sender.half_closed.is_set():
                    # The echo source ends only after our end of stream: this end
                    # came from somewhere on the way.
                    sender.finish()
                    self.outcomes.verified(received)
                    raise EarlyEnd(f"bulk echo ended after {received} bytes, before our half-close")
                break
            last_data = time.monotonic()
            while len(pending) < len(data):
                pending += expected.randbytes(BULK_CHUNK)
            if data != pending[:len(data)]:
                sender.finish()
                raise WrongBytes(f"bulk echo differs within bytes {received}..{received + len(data)}")
            pending = pending[len(data):]
            received += len(data)
            entered()
        sender.finish()
        self.outcomes.verified(received)
        if sender.error is not None:
            raise sender.error
        if received != sender.sent:
            raise EarlyEnd(f"bulk echo ended after {received} of {sender.sent} bytes")


class _Sender(threading.Thread):
    """Writes the seeded stream in BULK_CHUNK pieces at `rate` bytes per
    second for `seconds` (or until the soak stops), then half-closes."""

    def __init__(self, sock, seed, rate, seconds, stop):
        super().__init__(daemon=True)
        self.sock, self.seed, self.rate, self.seconds = sock, seed, rate, seconds
        self.stop_all = stop
        self.sent = 0
        self.error = None
        self.done = threading.Event()
        self.half_closed = threading.Event()
        self._quit = threading.Event()

    def run(self):
        stream = random.Random(self.seed)
        start = time.monotonic()
        try:
            while (time.monotonic() - start < self.seconds and not self._quit.is_set()
                   and not self.stop_all.is_set()):
                self.sock.sendall(stream.randbytes(BULK_CHUNK))
                self.sent += BULK_CHUNK
                ahead = start + self.sent / self.rate - time.monotonic()
                if ahead > 0:
                    self._quit.wait(ahead)
            if not self._quit.is_set():
                self.half_closed.set()
                self.sock.shutdown(socket.SHUT_WR)
        except OSError as exc:
            self.error = exc
        finally:
            self.done.set()

    def finish(self):
        self._quit.set()
        self.join(IO_TIMEOUT)


class _Once:
    def __init__(self, fn):
        self._fn = fn

    def __call__(self):
        fn, self._fn = self._fn, None
        if fn is not None:
            fn()


def _expect(sock, want, what):
    got = b""
    while len(got) < len(want):
        data = sock.recv(len(want) - len(got))
        if not data:
            raise EarlyEnd(f"{what}: end of stream after {len(got)} of {len(want)} bytes")
        got += data
        if not want.startswith(got):
            raise WrongBytes(f"{what}: {len(want)} bytes sent, received ones differ")
    return got
