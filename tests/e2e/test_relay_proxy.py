"""The relay link through real proxies from Debian's packages (tinyproxy, Dante's
sockd), each started by the test on loopback with its own configuration."""
import hashlib
import json
import os
import socket
import threading

import pytest

from testkit.agent_log import Agent
from testkit.fixtures import sim_factory  # noqa: F401
from testkit.net import free_port
from testkit.proxy_daemons import PASSWORD, USER, sockd, tinyproxy
from testkit.relay_setup import start_agent

PAYLOAD = 64 * 1024 * 1024


class HashingSource:
    """A data source that reads PAYLOAD bytes and answers with their SHA-256."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.server.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                digest, left = hashlib.sha256(), PAYLOAD
                while left and (data := conn.recv(min(left, 1 << 20))):
                    digest.update(data)
                    left -= len(data)
                conn.sendall(digest.digest())

    def close(self):
        self.server.close()


def no_password_anywhere(agent):
    assert not any(PASSWORD in line for line in agent.lines), "the proxy password reached the log"


@pytest.fixture
def daemons():
    started = []
    yield started
    for d in started:
        d.stop()


@pytest.mark.parametrize("kind", ["http", "http-basic", "socks5", "socks5h-password"])
def test_64_mib_arrive_intact_through_each_proxy(tmp_path, sim_factory, daemons, kind):
    if kind.startswith("http"):
        proxy = tinyproxy(tmp_path, auth=kind == "http-basic")
    else:
        proxy = sockd(tmp_path, password=kind.endswith("password"))
    daemons.append(proxy)
    scheme = {"http": "http", "http-basic": "http", "socks5": "socks5", "socks5h-password": "socks5h"}[kind]
    creds = f"{USER}:{PASSWORD}@" if kind in ("http-basic", "socks5h-password") else ""
    sim = sim_factory()
    source = HashingSource()
    env = {"OSTREL_RELAY_PROXY": f"{scheme}://{creds}127.0.0.1:{proxy.port}"}
    with start_agent(tmp_path, sim, env=env) as agent:
        _, rec = agent.wait_for("connecting to the relay through a proxy")
        redacted = f"{USER}:***@" if creds else ""
        assert rec["proxy"] == f"{scheme}://{redacted}127.0.0.1:{proxy.port}"
        agent.wait_for("connected", timeout=30)
        sim.wait_event("session_open", timeout=15)
        mark = sim.mark()
        sim.call({"cmd": "write", "data": f"PLUMB {source.address} TO 127.0.0.1:0\n"})
        ev = sim.wait_event({"event": "tcpip_forward", "ok": True}, timeout=15, since=mark)

        block = os.urandom(1 << 20)
        expected = hashlib.sha256()
        with socket.create_connection(("127.0.0.1", ev["bound_port"]), timeout=120) as conn:
            for i in range(PAYLOAD // len(block)):
                chunk = block[i:] + block[:i]
                expected.update(chunk)
                conn.sendall(chunk)
            got = b""
            while len(got) < 32 and (data := conn.recv(32 - len(got))):
                got += data
        assert got == expected.digest()
        no_password_anywhere(agent)
    source.close()
    # The link really went through the proxy.
    assert str(sim.port) in proxy.log_text(), proxy.log_text()[-2000:]


def silent_proxy():
    """Accepts connections and never says a word."""
    server = socket.create_server(("127.0.0.1", 0))
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return server


def failure_cases():
    # (name, how to make the proxy, URL credentials, expected error: a prefix or a predicate)
    return [
        ("proxy-down", None, "", lambda port: f"proxy: dial tcp 127.0.0.1:{port}: connect: connection refused"),
        ("http-wrong-password", "tinyproxy-auth", f"{USER}:wrong@", lambda port: "proxy authentication failed"),
        ("socks-wrong-password", "sockd-password", f"{USER}:wrong@", lambda port: "proxy authentication failed"),
        ("http-destination-refused", "tinyproxy-443-only", "", lambda port: "proxy refused CONNECT: 403"),
        ("socks-destination-refused", "sockd-block", "",
         lambda port: "SOCKS5: connection not allowed by ruleset"),
        ("never-answers", "silent", "", lambda port: f"proxy 127.0.0.1:{port}: handshake timed out"),
    ]


@pytest.mark.parametrize("name,make,creds,expect", failure_cases(), ids=[c[0] for c in failure_cases()])
def test_failures_give_one_record_and_a_retry(tmp_path, sim_factory, daemons, name, make, creds, expect):
    sim = sim_factory()
    scheme = "socks5h" if make and make.startswith("sockd") else "http"
    closer = None
    if make is None:
        port = free_port()
    elif make == "silent":
        closer = silent_proxy()
        port = closer.getsockname()[1]
    else:
        if make.startswith("tinyproxy"):
            d = tinyproxy(tmp_path, auth=make.endswith("auth"), connect_ports=(443,) if "443" in make else ())
        else:
            d = sockd(tmp_path, password=make.endswith("password"), block_port=sim.port if "block" in make else None)
        daemons.append(d)
        port = d.port
    env = {"OSTREL_RELAY_PROXY": f"{scheme}://{creds}127.0.0.1:{port}"}
    try:
        with start_agent(tmp_path, sim, env=env) as agent:
            # One attempt runs for up to 30 s when the proxy never answers.
            i, rec = agent.wait_for("connection to server failed", timeout=45)
            assert rec["level"] == "error" and rec["context"] == "connect-loop"
            assert rec["error"].startswith(expect(port)), rec["error"]
            assert sum(r.msg == "connection to server failed" for r in agent.records) == 1
            agent.wait_for("retrying in 2.00s", start=i)
            agent.wait_for("attempting to connect to server.", start=i + 1, timeout=10)
            no_password_anywhere(agent)
            assert not sim.find_events("session_open")
    finally:
        if closer:
            closer.close()


def test_no_proxy_hosts_are_dialled_directly(tmp_path, sim_factory):
    sim = sim_factory()
    env = {"OSTREL_RELAY_PROXY": f"http://{USER}:{PASSWORD}@127.0.0.1:{free_port()}",
           "OSTREL_RELAY_NO_PROXY": "relay.example, 127.0.0.1"}
    with start_agent(tmp_path, sim, env=env) as agent:
        _, rec = agent.wait_for("connecting to the relay through a proxy")
        assert rec["no_proxy"] == "relay.example, 127.0.0.1"
        agent.wait_for("connected", timeout=20)
        no_password_anywhere(agent)


def test_unusable_proxy_url_fails_every_attempt_with_the_reason(tmp_path, sim_factory):
    sim = sim_factory()
    env = {"OSTREL_RELAY_PROXY": f"https://{USER}:{PASSWORD}@proxy.corp:3128"}
    with start_agent(tmp_path, sim, env=env) as agent:
        reason = 'OSTREL_RELAY_PROXY: proxy URL: unsupported scheme "https" (use http, socks5 or socks5h)'
        _, rec = agent.wait_for("relay proxy not usable, connections to the relay will fail")
        assert rec["error"] == reason
        _, failed = agent.wait_for("connection to server failed")
        assert failed["error"] == reason
        no_password_anywhere(agent)


@pytest.mark.parametrize("url", [
    f"http://{USER}:{PASSWORD}:proxy.corp:3128",
    f"http://{USER}:{PASSWORD}%40proxy.corp:3128",
    f"http://[{USER}:{PASSWORD}:3128",
    f"socks5h://{USER}:{PASSWORD}",
    f"http:/{USER}:{PASSWORD}@proxy.corp://",
], ids=["no-at", "escaped-at", "broken-bracket", "password-as-port", "bad-scheme"])
def test_mistyped_proxy_url_keeps_the_password_out_of_every_record(tmp_path, sim_factory, url):
    sim = sim_factory()
    with start_agent(tmp_path, sim, env={"OSTREL_RELAY_PROXY": url}) as agent:
        _, rec = agent.wait_for("relay proxy not usable, connections to the relay will fail")
        assert rec["error"].startswith("OSTREL_RELAY_PROXY: proxy URL: "), rec["error"]
        i, _ = agent.wait_for("connection to server failed")
        agent.wait_for("connection to server failed", start=i + 1, timeout=20)
        assert not any(PASSWORD in line or USER in line for line in agent.lines), "\n".join(agent.lines)
        assert not sim.find_events("session_open")


def test_relay_address_with_a_line_break_never_reaches_the_proxy(tmp_path):
    proxy = socket.create_server(("127.0.0.1", 0))
    proxy.setblocking(False)
    config = tmp_path / "bridge.json"
    config.write_text(json.dumps({"AccessToken": "tok", "TokenSecret": "sec",
                                  "Servers": ["relay.example:22\r\nX-Injected: 1"]}))
    env = {"OSTREL_RELAY_PROXY": f"http://127.0.0.1:{proxy.getsockname()[1]}"}
    try:
        with Agent(["-config", str(config)], env=env) as agent:
            _, rec = agent.wait_for("connection to server failed")
            assert rec["error"] == "dial tcp relay.example:22??X-Injected: 1: control character or space in address"
            with pytest.raises(BlockingIOError):
                proxy.accept()
    finally:
        proxy.close()
