"""Faults the agent has to live through: the relay vanishing while bytes flow,
too few file descriptors, peers that stop reading, peers that close while the
agent writes to them. Every case checks that no byte is lost or changed where
the connection survives, and ends with the agent serving a new forwarded
connection."""
import os
import random
import resource
import selectors
import socket
import struct
import subprocess
import threading
import time

import pytest

from testkit.fixtures import sim_factory  # noqa: F401
from testkit.memory import measured_env, rss_bytes, sanitized
from testkit.programs import program
from testkit.relay_setup import plumb, restart_sim, restartable_port, start_agent, write_config

# What stalled peers may cost the agent above its RSS at rest (a sanitizer
# build alone may take more than this at rest).
RSS_GROWTH_LIMIT = 64 << 20
# The window the agent grants to a connection's forwarded channels beyond
# the floor each one always has, and what stalled channels may hold for it:
# a quarter more, as blocks fill.
WINDOW_BUDGET = 64 << 20
WINDOW_FLOOR = 64 << 10


def stalled_heap_limit(channels):
    return (WINDOW_BUDGET + channels * WINDOW_FLOOR) * 5 // 4
# The sanitizer's allocator puts redzones around every block and keeps shadow
# memory beside it: what a heap of known size costs there in resident memory.
SANITIZER_HEAP_FACTOR = 1.4
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# A stream whose every byte is known from its offset; the period is prime so
# that a chunk lost or repeated anywhere shows.
_PERIOD = 65521
_BLOCK = random.Random(7).randbytes(_PERIOD) * 2


def stream_bytes(offset, n):
    out = bytearray()
    while n:
        start = offset % _PERIOD
        take = min(n, _PERIOD)
        out += _BLOCK[start:start + take]
        offset += take
        n -= take
    return bytes(out)


class StreamCheck:
    """Compares bytes read, in order, with the stream."""

    def __init__(self):
        self.count = 0
        self.intact = True

    def take(self, data):
        if data != stream_bytes(self.count, len(data)):
            self.intact = False
        self.count += len(data)


# The agent process seen from outside.

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.1)


# Data sources: each connection runs one behaviour in a thread of its own.

class Source:
    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.server = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"
        self.open = 0
        self.release = threading.Event()  # lets a stalled behaviour go on
        self.checks = []  # one per connection, of the bytes it read
        self.sent = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self._lock:
                self.open += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with conn:
                getattr(self, "_" + self.behaviour)(conn)
        except OSError:
            pass
        finally:
            with self._lock:
                self.open -= 1

    def _echo(self, conn):
        while data := conn.recv(65536):
            conn.sendall(data)

    def _stall_then_read(self, conn):
        check = StreamCheck()
        with self._lock:
            self.checks.append(check)
        self.release.wait(120)
        while data := conn.recv(65536):
            check.take(data)

    def _firehose(self, conn):
        # `sent` counts the newest connection's bytes.
        self.sent = sent = 0
        while True:
            conn.sendall(stream_bytes(sent, 65536))
            self.sent = sent = sent + 65536

    def _close_after_first_bytes(self, conn):
        conn.recv(1)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def close(self):
        self.release.set()
        self.server.close()


class Rig:
    """A relay simulator, data sources and the agent, its log read as records
    (`agent`) or left to a case that handles it (`proc` only)."""

    def __init__(self, tmp_path, sim_factory):
        self.tmp_path = tmp_path
        self.sim_factory = sim_factory
        self.sim = sim_factory()
        self.sources = []
        self.agent = None
        self.proc = None

    def start(self, open_files=None, env=None):
        limit = None
        if open_files is not None:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))  # noqa: E731
        self.agent = start_agent(self.tmp_path, self.sim, env=env, preexec_fn=limit)
        self.proc = self.agent.proc
        self.sim.wait_event("session_open", timeout=30)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def describe(self):
        tail = "\n".join(self.agent.lines[-30:]) if self.agent else "(log not kept)"
        return f"the agent's status: {self.proc.poll()}; its last records:\n{tail}"

    def source(self, behaviour):
        source = Source(behaviour)
        self.sources.append(source)
        return source

    def forward_to(self, source):
        return plumb(self.sim, source.address)

    def serves_again(self):
        """A new forward to a new echo source carries bytes both ways."""
        port = plumb(self.sim, self.source("echo").address)
        payload = stream_bytes(3, 200_000)
        check = StreamCheck()
        check.count = 3
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            conn.sendall(payload)
            while check.count < 3 + len(payload):
                data = conn.recv(65536)
                assert data, "the forwarded connection ended early; " + rig.describe()
                check.take(data)
        assert check.intact and check.count == 3 + len(payload)

    def close(self):
        if self.agent:
            self.agent.stop()
        elif self.proc:
            self.proc.kill()
            self.proc.wait(10)
        for source in self.sources:
            source.close()


@pytest.fixture
def rig(tmp_path, sim_factory):
    r = Rig(tmp_path, sim_factory)
    yield r
    r.close()


def read_all(conn, check, timeout):
    """Reads until the peer ends the connection (orderly or with a reset)."""
    conn.settimeout(timeout)
    try:
        while data := conn.recv(65536):
            check.take(data)
    except ConnectionResetError:
        pass


def pump(conn, stop):
    """Sends the stream until told to stop or the connection breaks; the caller reads."""
    sent = 0
    try:
        while not stop.is_set():
            conn.sendall(stream_bytes(sent, 16384))
            sent += 16384
    except OSError:
        pass


# The cases. Each one injects its fault, checks what must hold, and leaves the
# agent running for the check that it serves again.

def relay_link_reset_mid_transfer(rig, restart=False):
    if restart:
        # The relay comes back on its address, which must stay free meanwhile.
        rig.sim.stop()
        rig.sim = rig.sim_factory("--listen", f"127.0.0.1:{restartable_port()}")
    rig.start()
    source = rig.source("echo")
    port = rig.forward_to(source)
    mark = rig.sim.mark()
    check = StreamCheck()
    stop = threading.Event()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        sender = threading.Thread(target=pump, args=(conn, stop), daemon=True)
        sender.start()
        while check.count < 1 << 20:
            data = conn.recv(65536)
            assert data, "the forwarded connection ended before the fault"
            check.take(data)
        if restart:
            old_port = rig.sim.port
            rig.sim.kill()
        else:
            rig.sim.call({"cmd": "drop"})
        read_all(conn, check, timeout=30)
        stop.set()
        sender.join(30)
    # What came back before the link broke is exactly what was sent.
    assert check.intact
    if restart:
        rig.sim = restart_sim(rig.sim_factory, old_port)
        rig.sim.wait_event("session_open", timeout=60)
    else:
        rig.sim.wait_event("session_open", since=mark, timeout=30)
    # The data source's side of the broken connection is closed, not left behind.
    wait_until(lambda: source.open == 0, 30, "the agent closes the data source connection")


def relay_restart_mid_transfer(rig):
    relay_link_reset_mid_transfer(rig, restart=True)


def too_few_file_descriptors(rig):
    rig.start(open_files=128)
    source = rig.source("echo")
    port = rig.forward_to(source)
    fds_before = open_fds(rig.pid)

    # The first failed dial withdraws the forward, so later connections may
    # be refused by the relay already.
    conns, refused = [], 0
    for _ in range(300):
        try:
            conns.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        except ConnectionRefusedError:
            refused += 1
    try:
        sel = selectors.DefaultSelector()
        checks, ends = {}, {}
        for i, conn in enumerate(conns):
            try:
                conn.sendall(stream_bytes(i, 1000))
            except (BrokenPipeError, ConnectionResetError):
                pass  # seen as the end of the connection below
            conn.setblocking(False)
            check = StreamCheck()
            check.count = i
            checks[conn], ends[conn] = check, i + 1000
            sel.register(conn, selectors.EVENT_READ)
        # Every connection is either echoed in full or ended; none is left hanging.
        echoed, ended = 0, refused
        deadline = time.monotonic() + 120
        while sel.get_map():
            assert time.monotonic() < deadline, \
                f"{len(sel.get_map())} connections neither echoed nor ended; {rig.describe()}"
            for key, _ in sel.select(timeout=1):
                conn, check = key.fileobj, checks[key.fileobj]
                try:
                    data = conn.recv(65536)
                except ConnectionResetError:
                    data = b""
                check.take(data)
                assert check.intact
                if not data or check.count == ends[conn]:
                    sel.unregister(conn)
                    if data:
                        echoed += 1
                    else:
                        ended += 1
        assert echoed > 0 and ended > 0, f"echoed {echoed}, ended {ended}; {rig.describe()}"
        _, failed = rig.agent.wait_for("connection to data source failed", timeout=30)
        assert "too many open files" in failed["error"].lower()

        # Held at the limit and idle, the agent sleeps instead of spinning.
        time.sleep(1)
        cpu_before = cpu_seconds(rig.pid)
        time.sleep(4)
        assert cpu_seconds(rig.pid) - cpu_before < 0.5
    finally:
        for conn in conns:
            conn.close()
    wait_until(lambda: open_fds(rig.pid) <= fds_before, 60, "the agent closes its data source connections")


def push_until_stuck(conns, pid):
    """Sends the stream on every connection until none takes more for three
    seconds; returns the byte counts and the agent's largest RSS meanwhile."""
    for conn in conns:
        conn.setblocking(False)
    sent, peak = [0] * len(conns), 0
    started = last_progress = time.monotonic()
    while time.monotonic() - last_progress < 3:
        assert time.monotonic() - started < 120, "the agent kept taking bytes nobody reads"
        progress = False
        for i, conn in enumerate(conns):
            try:
                sent[i] += conn.send(stream_bytes(sent[i], 65536))
                progress = True
            except BlockingIOError:
                pass
        if progress:
            last_progress = time.monotonic()
        else:
            peak = max(peak, rss_bytes(pid))
            time.sleep(0.05)
    for conn in conns:
        conn.setblocking(True)
    return sent, max(peak, rss_bytes(pid))


def data_sources_that_never_read(rig, count=1, limit=RSS_GROWTH_LIMIT):
    rig.start(env=measured_env())
    if sanitized(rig.pid):
        limit = int(limit * SANITIZER_HEAP_FACTOR)
    source = rig.source("stall_then_read")
    port = rig.forward_to(source)
    conns = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]
    try:
        wait_until(lambda: len(source.checks) == count, 30, "every connection reaches the data source")
        at_rest = rss_bytes(rig.pid)
        pushed, peak = push_until_stuck(conns, rig.pid)
        assert peak - at_rest < limit, \
            f"agent RSS grew {(peak - at_rest) >> 20} MiB with {count} data sources that do not read"
        # Once the source reads, it gets every byte, in order.
        source.release.set()
        wait_until(lambda: sum(c.count for c in source.checks) >= sum(pushed), 120,
                   "the data source has every byte")
    finally:
        for conn in conns:
            conn.close()
    assert all(c.intact for c in source.checks)
    assert sorted(c.count for c in source.checks) == sorted(pushed)


def many_data_sources_that_never_read(rig):
    # Together their full windows would be three times what one connection may
    # grant beyond their floors; the budget holds them to it, with room for
    # everything else.
    data_sources_that_never_read(rig, count=96, limit=stalled_heap_limit(96) + RSS_GROWTH_LIMIT // 4)


def service_that_stops_reading(rig):
    rig.start()
    source = rig.source("firehose")
    port = rig.forward_to(source)
    peak = at_rest = rss_bytes(rig.pid)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        # Read nothing until the data source can send no more.
        last, still_since, started = -1, time.monotonic(), time.monotonic()
        while time.monotonic() - still_since < 3:
            assert time.monotonic() - started < 60, "the agent kept taking bytes nobody reads"
            peak = max(peak, rss_bytes(rig.pid))
            if source.sent != last:
                last, still_since = source.sent, time.monotonic()
            time.sleep(0.1)
        assert peak - at_rest < RSS_GROWTH_LIMIT, \
            f"agent RSS grew {(peak - at_rest) >> 20} MiB with a service that does not read"
        # Everything the data source sent so far arrives, in order.
        check = StreamCheck()
        while check.count < last:
            data = conn.recv(65536)
            assert data, "the forwarded connection ended"
            check.take(data)
        assert check.intact


def data_source_closing_while_written(rig):
    rig.start()
    source = rig.source("close_after_first_bytes")
    port = rig.forward_to(source)
    check = StreamCheck()
    stop = threading.Event()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        sender = threading.Thread(target=pump, args=(conn, stop), daemon=True)
        sender.start()
        read_all(conn, check, timeout=30)
        stop.set()
        sender.join(30)
    assert check.count == 0


def service_closing_while_written(rig):
    rig.start()
    source = rig.source("firehose")
    port = rig.forward_to(source)
    for _ in range(3):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            check = StreamCheck()
            while check.count < 1 << 20:
                data = conn.recv(65536)
                assert data, "the forwarded connection ended early; " + rig.describe()
                check.take(data)
            assert check.intact
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    wait_until(lambda: source.open == 0, 30, "the agent closes the data source connections")


def log_reader_gone(rig):
    """The agent's standard error is a pipe nobody reads any more (a log
    collector that died): the agent goes on serving without its log."""
    read_end, write_end = os.pipe()
    config = write_config(rig.tmp_path, rig.sim)
    rig.proc = subprocess.Popen([program("ostrel-bridge"), "-config", str(config)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    lines = b""
    with os.fdopen(read_end, "rb") as log:
        while b'msg=connected' not in lines:
            chunk = log.read1(4096)
            assert chunk, lines
            lines += chunk
    # The next records (the forward's) meet a pipe with no reader.
    rig.sim.wait_event("session_open", timeout=30)


def case(fault, *marks):
    return pytest.param(fault, id=fault.__name__, marks=marks)


FAULTS = [
    case(relay_link_reset_mid_transfer),
    case(relay_restart_mid_transfer),
    case(too_few_file_descriptors),
    case(data_sources_that_never_read),
    case(many_data_sources_that_never_read),
    case(service_that_stops_reading),
    case(data_source_closing_while_written),
    case(service_closing_while_written),
    case(log_reader_gone),
]


@pytest.mark.parametrize("fault", FAULTS)
def test_agent_survives(rig, fault):
    fault(rig)
    assert rig.alive(), rig.describe()
    rig.serves_again()
    assert rig.alive(), rig.describe()
