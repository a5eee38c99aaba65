"""Pieces shared by the agent's end-to-end tests: the relay simulator, data
sources, and an agent pointed at the simulator."""
import json
import os
import pathlib
import random
import socket
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "relay-sim"))
from relaysim import DEV_CA_KEY, DEV_HOST_KEY, RelaySim, RelaySimError, make_host_cert  # noqa: E402,F401

from agentlog import Agent  # noqa: E402

USER, PASSWORD = "token", "secret"
HOST_KEY_B64 = (DEV_HOST_KEY.parent / "dev_host_key.pub").read_text().split()[1]


class DataSource:
    """A loopback TCP service on `host`: sends `greeting` on connect, then echoes."""

    def __init__(self, greeting=b"", host="127.0.0.1"):
        self.greeting = greeting
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.server = socket.create_server((host, 0), family=family)
        self.port = self.server.getsockname()[1]
        self.address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
        self.accepted = 0
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                if self.greeting:
                    conn.sendall(self.greeting)
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.server.close()


@pytest.fixture
def data_source():
    ds = DataSource()
    yield ds
    ds.close()


@pytest.fixture
def sim_factory():
    sims = []

    def start(*args):
        sim = RelaySim(args=args).start()
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


def measured_env():
    """The agent's environment for memory measurements. The sanitizer build
    holds freed memory in a quarantine (256 MiB) to catch late uses; churned
    buffers fill it with memory that says nothing of what the agent holds."""
    options = os.environ.get("ASAN_OPTIONS", "")
    quarantine = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    return {"ASAN_OPTIONS": (options + ":" if options else "") + quarantine}


def sanitized(pid):
    """Whether the process runs the sanitizer build."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def restartable_port():
    """A loopback port free now and outside the kernel's range of ports it
    hands to outgoing connections, so that once a relay on it stops, no
    connection on this shared machine can draw it as its own port before the
    relay comes back."""
    low, _ = map(int, pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    for port in random.sample(range(max(1024, low - 12000), low), 200):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free loopback port below the ephemeral range")


def restart_sim(sim_factory, port, timeout=30):
    """A relay simulator again on `port`, which an earlier one freed (best on
    a restartable_port()). A socket bound to it on purpose may still hold it
    for a moment: the restart waits that out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return sim_factory("--listen", f"127.0.0.1:{port}")
        except RelaySimError as err:
            if "address already in use" not in str(err) or time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def write_config(tmp_path, sim, secret=PASSWORD):
    """A configuration file naming the simulator; returns its path."""
    config = tmp_path / "bridge.json"
    config.write_text(json.dumps({"AccessToken": USER, "TokenSecret": secret,
                                  "Servers": [f"127.0.0.1:{sim.port}"]}))
    return config


def start_agent(tmp_path, sim, *args, env=None, secret=PASSWORD, preexec_fn=None):
    config = write_config(tmp_path, sim, secret)
    return Agent(["-config", str(config), *args], env=env, preexec_fn=preexec_fn)


def plumb(sim, target, remote="127.0.0.1:0"):
    """Writes a PLUMB line and returns the simulator's listening port for it."""
    mark = sim.mark()
    sim.call({"cmd": "write", "data": f"PLUMB {target} TO {remote}\n"})
    ev = sim.wait_event({"event": "tcpip_forward", "ok": True}, timeout=10, since=mark)
    return ev["bound_port"]


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def recv_exactly(sock, n):
    chunks = []
    while n:
        data = sock.recv(n)
        if not data:
            raise AssertionError("connection closed early")
        chunks.append(data)
        n -= len(data)
    return b"".join(chunks)
