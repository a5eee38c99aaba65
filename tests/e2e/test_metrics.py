"""The monitoring endpoint (OSTREL_METRICS_ADDRESS): what a real Prometheus
sees of sessions, connection attempts and forwarded traffic, the health
endpoints, and scrapers that misbehave."""
import os
import re
import resource
import socket
import subprocess
import threading
import time

import pytest

from promserver import PROMTOOL, http_get, prometheus_factory  # noqa: F401
from testkit.fixtures import data_source, sim_factory  # noqa: F401
from testkit.memory import rss_bytes
from testkit.net import free_port, recv_exactly
from testkit.paths import ROOT
from testkit.relay_setup import plumb_forward, restart_sim, restartable_port, start_agent

SAMPLE_RE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL_RE = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_exposition(text):
    """{(name, frozenset(labels)): value} of every sample line."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE_RE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(LABEL_RE.findall(m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


class Endpoint:
    def __init__(self, port):
        self.port = port
        self.base = f"http://127.0.0.1:{port}"

    def get(self, path):
        return http_get(self.base + path)

    def samples(self):
        status, body = self.get("/metrics")
        assert status == 200, body
        return parse_exposition(body)

    def value(self, name, **labels):
        return self.samples().get((name, frozenset(labels.items())))

    def wait_value(self, name, want, timeout=30, **labels):
        deadline = time.monotonic() + timeout
        while True:
            try:
                got = self.value(name, **labels)
            except OSError:
                got = None
            if got == want:
                return
            assert time.monotonic() < deadline, f"{name}{labels}: wanted {want}, last {got}"
            time.sleep(0.1)


def metrics_agent(tmp_path, sim, *args, secret=None, env=None):
    port = free_port()
    extra = {"OSTREL_METRICS_ADDRESS": f"127.0.0.1:{port}", **(env or {})}
    kwargs = {"secret": secret} if secret else {}
    agent = start_agent(tmp_path, sim, *args, env=extra, **kwargs)
    agent.wait_for("serving metrics", context="metrics")
    return agent, Endpoint(port)


def plumb(sim, target, remote):
    """The relay address a PLUMB line made, as (host, port)."""
    ev = plumb_forward(sim, target, remote)
    return ev["bind_host"], ev["bound_port"]


def echo(listener, payload):
    with socket.create_connection(listener, timeout=10) as conn:
        conn.sendall(payload)
        assert recv_exactly(conn, len(payload)) == payload


def test_prometheus_sees_the_session_exact_traffic_and_a_link_drop(tmp_path, sim_factory, data_source,
                                                                   prometheus_factory):
    # The relay comes back on its address, which must stay free meanwhile.
    sim = sim_factory("--listen", f"127.0.0.1:{restartable_port()}")
    agent, endpoint = metrics_agent(tmp_path, sim)
    prom = prometheus_factory(f"127.0.0.1:{endpoint.port}")
    prom.wait_value("ostrel_bridge_session_up", 1)
    prom.wait_value('ostrel_bridge_connection_attempts_total{outcome="success"}', 1)
    prom.wait_value('ostrel_bridge_build_info{version!="",commit!=""}', 1)

    relay_a, relay_b = "127.0.0.1:0", "127.0.0.2:0"
    port_a = plumb(sim, data_source.address, relay_a)
    port_b = plumb(sim, data_source.address, relay_b)
    prom.wait_value("ostrel_bridge_open_listeners", 2)

    def series(name, relay, **labels):
        inner = ",".join([f'relay_address="{relay}"'] + [f'{k}="{v}"' for k, v in labels.items()])
        return f"{name}{{{inner}}}"

    # A connection that stays open shows its bytes while it runs.
    first = os.urandom(123_457)
    long_lived = socket.create_connection(port_a, timeout=10)
    long_lived.sendall(first)
    assert recv_exactly(long_lived, len(first)) == first
    prom.wait_value(series("ostrel_bridge_forwarded_bytes_total", relay_a, direction="to_data_source"), len(first))
    prom.wait_value(series("ostrel_bridge_forwarded_bytes_total", relay_a, direction="from_data_source"), len(first))
    prom.wait_value(series("ostrel_bridge_forwarded_connections_active", relay_a), 1)

    # Two short connections on the other address.
    echo(port_b, b"x" * 1000)
    echo(port_b, b"y" * 2345)
    long_lived.close()
    prom.wait_value(series("ostrel_bridge_forwarded_connections_active", relay_a), 0)
    prom.wait_value(series("ostrel_bridge_forwarded_connections_accepted_total", relay_a), 1)
    prom.wait_value(series("ostrel_bridge_forwarded_connections_accepted_total", relay_b), 2)
    prom.wait_value(series("ostrel_bridge_forwarded_bytes_total", relay_b, direction="to_data_source"), 3345)
    prom.wait_value(series("ostrel_bridge_forwarded_bytes_total", relay_b, direction="from_data_source"), 3345)
    prom.wait_value(series("ostrel_bridge_data_source_dial_failures_total", relay_b), 0)

    # The relay goes away: the link drops and stays down while nothing listens.
    sim.call({"cmd": "drop"})
    sim.stop()
    prom.wait_value("ostrel_bridge_session_up", 0)
    prom.wait_value("ostrel_bridge_open_listeners", 0)
    status, body = endpoint.get("/readyz")
    assert status == 503 and body.startswith("no session") and body.count("\n") == 1, body

    # While nothing listens, an attempt fails at the dial. (One made between
    # the drop and the stop may have failed in the handshake instead.)
    prom.wait_any('ostrel_bridge_connection_attempts_total{outcome="dial_failure"} > 0')

    # It comes back on the same address; the agent reconnects.
    restart_sim(sim_factory, sim.port)
    prom.wait_value("ostrel_bridge_session_up", 1)
    # Between the drop and the stop the agent may have reconnected once more.
    prom.wait_any("ostrel_bridge_sessions_started_total >= 2")
    # Counters of addresses that are no longer plumbed stay.
    prom.wait_value(series("ostrel_bridge_forwarded_connections_accepted_total", relay_b), 2)
    assert endpoint.get("/readyz") == (200, "ok\n")
    agent.stop()


class NoRelay:
    """A relay server address where nothing listens."""

    def __init__(self):
        self.port = free_port()


@pytest.fixture
def foreign_host_key(tmp_path):
    key = tmp_path / "foreign_host_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", str(key)], check=True)
    return key


# (simulator arguments, wrong secret?, outcome) - the error texts behind each
# outcome are the SSH layer's, met here against a real server.
OUTCOMES = [
    (["--refuse-session"], False, "session_refused"),
    ([], True, "login_refused"),
    (["--kex", "diffie-hellman-group14-sha256"], False, "handshake_failure"),
    (["--host-key", "FOREIGN"], False, "host_key_rejected"),
    (None, False, "dial_failure"),
]


@pytest.mark.parametrize("sim_args,wrong_secret,outcome", OUTCOMES, ids=[o[2] for o in OUTCOMES])
def test_connection_attempts_are_counted_by_outcome(tmp_path, sim_factory, foreign_host_key, sim_args,
                                                    wrong_secret, outcome):
    if sim_args is None:
        sim = NoRelay()
    else:
        sim = sim_factory(*[str(foreign_host_key) if a == "FOREIGN" else a for a in sim_args])
    agent, endpoint = metrics_agent(tmp_path, sim, secret="wrong" if wrong_secret else None)
    endpoint.wait_value("ostrel_bridge_connection_attempts_total", 1, outcome=outcome)
    samples = endpoint.samples()
    attempts = {dict(labels)["outcome"]: v for (name, labels), v in samples.items()
                if name == "ostrel_bridge_connection_attempts_total"}
    assert set(attempts) == {"dial_failure", "handshake_failure", "host_key_rejected", "login_refused",
                             "session_refused", "success"}
    assert {k for k, v in attempts.items() if v > 0} == {outcome}
    assert samples[("ostrel_bridge_session_up", frozenset())] == 0
    status, body = endpoint.get("/readyz")
    assert status == 503 and body == f"no session: last connection attempt failed: {outcome}\n"
    agent.stop()


def test_exposition_passes_promtool_and_every_path_answers(tmp_path, sim_factory, data_source):
    sim = sim_factory()
    agent, endpoint = metrics_agent(tmp_path, sim)
    endpoint.wait_value("ostrel_bridge_session_up", 1)
    echo(plumb(sim, data_source.address, "127.0.0.1:0"), b"hello")
    endpoint.wait_value("ostrel_bridge_forwarded_bytes_total", 5, relay_address="127.0.0.1:0",
                        direction="from_data_source")

    # A data source that cannot be reached: the forwarded connection is dropped and counted.
    dead = f"127.0.0.1:{free_port()}"
    with socket.create_connection(plumb(sim, dead, "127.0.0.3:0"), timeout=10) as s:
        try:
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass  # a reset is as good an end as a close
    endpoint.wait_value("ostrel_bridge_data_source_dial_failures_total", 1, relay_address="127.0.0.3:0")
    endpoint.wait_value("ostrel_bridge_forwarded_connections_accepted_total", 1, relay_address="127.0.0.3:0")

    status, body = endpoint.get("/metrics")
    assert status == 200
    lint = subprocess.run([PROMTOOL, "check", "metrics"], input=body.encode(), capture_output=True, timeout=60)
    assert lint.returncode == 0 and lint.stdout == b"" and lint.stderr == b"", lint
    samples = parse_exposition(body)
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
                 "ostrel_bridge_session_start_time_seconds"):
        assert samples[(name, frozenset())] > 0, name
    # An agent this idle may not have used one clock tick of CPU yet.
    assert samples[("process_cpu_seconds_total", frozenset())] >= 0
    assert abs(samples[("process_start_time_seconds", frozenset())] - time.time()) < 600

    assert endpoint.get("/livez") == (200, "ok\n")
    assert endpoint.get("/readyz") == (200, "ok\n")
    assert endpoint.get("/nope")[0] == 404
    with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as s:
        s.sendall(b"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 405 Method Not Allowed\r\n")
    with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as s:
        s.sendall(b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        head = b""
        while chunk := s.recv(4096):
            head += chunk
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and head.endswith(b"\r\n\r\n")
    agent.stop()


def listening_sockets_of(pid):
    """Inodes of the TCP sockets in LISTEN state that process `pid` holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    listening = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:
                    listening.add(cols[9])
    return listening


def test_without_the_variable_nothing_listens_and_nothing_is_logged(tmp_path, sim_factory):
    sim = sim_factory()
    with start_agent(tmp_path, sim) as agent:
        sim.wait_event("session_open", timeout=15)
        agent.wait_for("connected")
        assert listening_sockets_of(agent.proc.pid) == set()
        assert not [r for r in agent.records if r.get("context") == "metrics"]


def test_unusable_address_is_one_error_and_the_agent_goes_on(tmp_path, sim_factory, data_source):
    holder = socket.create_server(("127.0.0.1", 0))
    busy = f"127.0.0.1:{holder.getsockname()[1]}"
    sim = sim_factory()
    for address in (busy, "no-port-here"):
        mark = sim.mark()
        with start_agent(tmp_path, sim, env={"OSTREL_METRICS_ADDRESS": address}) as agent:
            _, rec = agent.wait_for("unable to serve metrics")
            sim.wait_event("session_open", since=mark, timeout=15)
            assert rec["level"] == "error" and rec["address"] == address and rec["error"]
            echo(plumb(sim, data_source.address, "127.0.0.1:0"), b"still working")
            assert len([r for r in agent.records if r.get("context") == "metrics"]) == 1
    holder.close()


def test_hostile_scrapers_leave_the_relay_work_alone(tmp_path, sim_factory, data_source):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 1200:
        pytest.skip(f"needs 1,200 descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    sim = sim_factory()
    # A small allocator quarantine, so that the sanitizer build's memory
    # shows what the agent holds rather than what it freed lately.
    agent, endpoint = metrics_agent(tmp_path, sim, env={"ASAN_OPTIONS": "quarantine_size_mb=4"})
    endpoint.wait_value("ostrel_bridge_session_up", 1)
    listener = plumb(sim, data_source.address, "127.0.0.1:0")
    echo(listener, os.urandom(100_000))
    before = rss_bytes(agent.proc.pid)

    slow = []
    try:
        # A slow-loris client: a thousand connections, each with half a request.
        for _ in range(1000):
            try:
                s = socket.create_connection(("127.0.0.1", endpoint.port), timeout=10)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
                slow.append(s)
            except OSError:
                pass  # refused or reset once the backlog is full: also fine
        # An oversized request and garbage, each on connections of their own.
        def hostile(payload):
            try:
                with socket.create_connection(("127.0.0.1", endpoint.port), timeout=10) as s:
                    s.sendall(payload)
                    while s.recv(65536):
                        pass
            except OSError:
                pass
        threads = [threading.Thread(target=hostile, args=(p,)) for p in
                   [b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (4 << 20) + b"\r\n\r\n"] * 3 +
                   [os.urandom(256 << 10) for _ in range(5)]]
        for t in threads:
            t.start()
        # Meanwhile the relay work goes on, byte for byte.
        payload = os.urandom(2_000_000)
        echo(listener, payload)
        for t in threads:
            t.join(60)
        assert agent.proc.poll() is None
        grown = rss_bytes(agent.proc.pid) - before
        assert grown < 48 << 20, f"the agent grew by {grown} bytes under hostile scrapers"
    finally:
        for s in slow:
            s.close()
    # Once the slow clients are gone (or timed out), scrapes are served again,
    # and the relay traffic above was counted exactly.
    endpoint.wait_value("ostrel_bridge_forwarded_bytes_total", 2_100_000, timeout=60,
                        relay_address="127.0.0.1:0", direction="to_data_source")
    agent.stop()


def test_idle_connections_from_many_addresses_leave_scrapes_and_probes_answered(tmp_path, sim_factory):
    sim = sim_factory()
    agent, endpoint = metrics_agent(tmp_path, sim)
    endpoint.wait_value("ostrel_bridge_session_up", 1)
    # Eight addresses each open twice the endpoint's slots and leave them
    # idle, reopening each one the agent closes, for longer than the agent
    # waits for a request head.
    stop = threading.Event()
    opened = [0]

    def squat():
        held = {f"127.0.0.{i}": [] for i in range(2, 10)}
        while not stop.is_set():
            for peer, socks in held.items():
                socks[:] = [s for s in socks if not closed_by_peer(s)]
                while len(socks) < 32:
                    s = socket.socket()
                    try:
                        s.bind((peer, 0))
                        s.connect(("127.0.0.1", endpoint.port))
                    except OSError:
                        s.close()
                        break
                    socks.append(s)
                    opened[0] += 1
            stop.wait(0.2)
        for socks in held.values():
            for s in socks:
                s.close()

    squatter = threading.Thread(target=squat)
    squatter.start()
    answers = []
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            for path in ("/livez", "/readyz", "/metrics"):
                status, _ = endpoint.get(path)
                answers.append((path, status))
            time.sleep(0.2)
    finally:
        stop.set()
        squatter.join(30)
    assert opened[0] > 16 * 8
    assert answers and all(status == 200 for _, status in answers), answers
    assert agent.proc.poll() is None
    agent.stop()


def closed_by_peer(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def test_the_documented_scrape_configuration_and_alert_rules_are_valid(tmp_path):
    doc = (ROOT / "docs" / "metrics.md").read_text()
    blocks = re.findall(r"```yaml\n(.*?)```", doc, re.S)
    checks = {"scrape_configs:": "config", "groups:": "rules"}
    checked = set()
    for i, block in enumerate(blocks):
        kind = next(v for k, v in checks.items() if block.startswith(k))
        path = tmp_path / f"block{i}.yml"
        path.write_text(block)
        result = subprocess.run([PROMTOOL, "check", kind, str(path)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        checked.add(kind)
    assert checked == {"config", "rules"}
