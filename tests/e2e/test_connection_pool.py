"""A service's connection pool through the agent: thousands of idle forwarded
connections, some of them used for a bulk load first, must never cost a new
connection its window. All of them share the agent's one SSH connection."""
import os
import resource
import selectors
import socket
import threading
import time

import pytest

from testkit.fixtures import sim_factory  # noqa: F401
from testkit.memory import measured_env, rss_bytes, sanitized
from testkit.net import recv_exactly
from testkit.relay_setup import plumb, start_agent

POOL = 3000
BULK_CONNECTIONS = 48
BULK_BYTES = 16 << 20
NEW_CONNECTIONS = 20
ECHO_BYTES = 64 << 10
GREETING = b"ready\n"

# The agent's bound on received data (see the connection core): every
# channel under the cap at its floor, both window budgets spent, a quarter
# more as blocks fill; the sanitizer build puts redzones around every block.
RECEIVED_BOUND = (4096 * (64 << 10) + (64 << 20) + (4 << 20)) * 5 // 4
SANITIZER_HEAP_FACTOR = 1.4
# What the agent may hold besides: a proxy frame per connection, socket
# buffers it reads into, its pools.
PER_CONNECTION_OVERHEAD = 16 << 10


class PoolSource:
    """One thread serving every connection with a selector: greets each one,
    then echoes (`echo`) or counts and drops what it reads."""

    def __init__(self, echo):
        self.echo = echo
        self.server = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.server.setblocking(False)
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"
        self.accepted = 0
        self.received = 0
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.server, selectors.EVENT_READ)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            for key, _ in self._selector.select(timeout=0.2):
                if key.fileobj is self.server:
                    self._accept()
                else:
                    self._read(key.fileobj)

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except BlockingIOError:
                return
            conn.setblocking(True)
            conn.sendall(GREETING)
            conn.setblocking(False)
            self.accepted += 1
            self._selector.register(conn, selectors.EVENT_READ)

    def _read(self, conn):
        try:
            data = conn.recv(262144)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._selector.unregister(conn)
            conn.close()
            return
        self.received += len(data)
        if self.echo:
            conn.setblocking(True)
            conn.sendall(data)
            conn.setblocking(False)

    def close(self):
        self._stop = True
        self._thread.join(5)
        for key in list(self._selector.get_map().values()):
            key.fileobj.close()


def open_pool(port, count, batch=256):
    """Opens `count` connections, each greeted by the data source; in
    batches, so that the relay's accept queue never overflows."""
    conns = []
    while len(conns) < count:
        opened = [socket.create_connection(("127.0.0.1", port), timeout=60)
                  for _ in range(min(batch, count - len(conns)))]
        for conn in opened:
            assert recv_exactly(conn, len(GREETING)) == GREETING
        conns += opened
    return conns


def upload(conn, n):
    chunk = os.urandom(1 << 20)
    for _ in range(n // len(chunk)):
        conn.sendall(chunk)


def echo_once(port, results, i):
    try:
        with socket.create_connection(("127.0.0.2", port), timeout=20) as conn:
            assert recv_exactly(conn, len(GREETING)) == GREETING
            payload = os.urandom(ECHO_BYTES)
            conn.sendall(payload)
            results[i] = recv_exactly(conn, ECHO_BYTES) == payload
    except (OSError, AssertionError) as err:
        results[i] = err


@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The test's clients, the simulator's sockets and the agent's data
    # source connections, all inherited from here.
    need = 4 * POOL + 1024
    if hard < need:
        pytest.skip(f"needs {need} open files, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_pool_of_idle_and_used_connections_never_starves_new_ones(tmp_path, sim_factory, many_files):
    sim = sim_factory()
    pool_source, echo_source = PoolSource(echo=False), PoolSource(echo=True)
    agent = start_agent(tmp_path, sim, env=measured_env())
    conns = []
    try:
        sim.wait_event("session_open", timeout=30)
        pool_port = plumb(sim, pool_source.address)
        echo_port = plumb(sim, echo_source.address, remote="127.0.0.2:0")
        at_rest = rss_bytes(agent.proc.pid)

        # The pool: every connection opened and greeted; some carry a bulk
        # load toward the data source, then go idle like the rest.
        conns = open_pool(pool_port, POOL)
        loads = [threading.Thread(target=upload, args=(conn, BULK_BYTES)) for conn in conns[:BULK_CONNECTIONS]]
        for t in loads:
            t.start()
        for t in loads:
            t.join(300)
        deadline = time.monotonic() + 120
        while pool_source.received < BULK_CONNECTIONS * BULK_BYTES:
            assert time.monotonic() < deadline, \
                f"the data source got {pool_source.received} of {BULK_CONNECTIONS * BULK_BYTES} bytes"
            time.sleep(0.1)

        # New connections beside the pool: each one's first 64 KiB go to the
        # data source and back.
        results = [None] * NEW_CONNECTIONS
        workers = [threading.Thread(target=echo_once, args=(echo_port, results, i)) for i in range(NEW_CONNECTIONS)]
        for t in workers:
            t.start()
        for t in workers:
            t.join(30)
        assert results == [True] * NEW_CONNECTIONS, results
        assert agent.proc.poll() is None

        limit = RECEIVED_BOUND + (POOL + NEW_CONNECTIONS) * PER_CONNECTION_OVERHEAD
        if sanitized(agent.proc.pid):
            limit = int(limit * SANITIZER_HEAP_FACTOR)
        grown = rss_bytes(agent.proc.pid) - at_rest
        assert grown < limit, f"the agent grew by {grown >> 20} MiB"
        bad = [r for r in list(agent.records) if r.get("level") == "error" or r.msg == "query connection refused"]
        assert not bad, bad
    finally:
        for conn in conns:
            conn.close()
        agent.stop()
        pool_source.close()
        echo_source.close()
