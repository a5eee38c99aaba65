"""The data source allowlist: what the relay may make the agent dial, end to end."""
import os
import socket

import pytest

from testkit.data_source import DataSource
from testkit.fixtures import sim_factory  # noqa: F401
from testkit.net import recv_exactly
from testkit.relay_setup import start_agent


@pytest.fixture
def sources():
    # Each on a port of its own: the cases tell entries apart by port, and
    # two addresses may well draw the same free port.
    made = {}
    for host in ("127.0.0.1", "127.0.0.2", "127.0.0.5", "::1"):
        source = DataSource(host=host)
        while source.port in {s.port for s in made.values()}:
            source.close()
            source = DataSource(host=host)
        made[host] = source
    yield made
    for s in made.values():
        s.close()


def write_list(path, text):
    # Saved the way editors do, through a new file renamed over the old one.
    tmp = path.with_suffix(".new")
    tmp.write_text(text)
    os.replace(tmp, path)


class Relay:
    """One agent session and the PLUMB commands the relay sends it."""

    def __init__(self, sim, agent):
        self.sim, self.agent, self.count = sim, agent, 0

    def plumb(self, target):
        """Sends a PLUMB with a fresh relay address; returns (upstream, mark)."""
        self.count += 1
        upstream = f"127.0.1.{self.count}:0"
        mark = self.sim.mark()
        self.sim.call({"cmd": "write", "data": f"PLUMB {target} TO {upstream}\n"})
        return upstream, mark

    def served(self, target):
        upstream, mark = self.plumb(target)
        ev = self.sim.wait_event({"event": "tcpip_forward", "ok": True, "host": upstream.split(":")[0]},
                                 timeout=15, since=mark)
        payload = os.urandom(20_000)
        with socket.create_connection((ev["bind_host"], ev["bound_port"]), timeout=10) as conn:
            conn.sendall(payload)
            try:
                assert recv_exactly(conn, len(payload)) == payload
            except AssertionError as e:
                raise AssertionError(f"{target} not served: {e}\n" + "\n".join(self.agent.lines)) from None
        return upstream

    def refused(self, target):
        upstream, mark = self.plumb(target)
        _, rec = self.agent.wait_for("data source not allowed", downstream=target, upstream=upstream)
        assert rec["level"] == "error"
        assert rec["context"] == "session-create-query-connection-listener" and rec["command"] == "PLUMB"
        # Commands are carried out in order: once a later PLUMB has reached the
        # relay, a forward for the refused one would have been seen before it.
        self.served(f"127.0.0.2:{self.allowed_port}")
        forwards = self.sim.find_events("global_request", since=mark)
        assert [e["type"] for e in forwards] == ["tcpip-forward"], forwards
        return upstream


@pytest.fixture
def relay(tmp_path, sim_factory, sources):
    allow = tmp_path / "allow.list"

    def start(text):
        if text is not None:
            write_list(allow, text)
        sim = sim_factory()
        agent = start_agent(tmp_path, sim, env={"OSTREL_ALLOW_LIST": str(allow)})
        sim.wait_event("session_open", timeout=15)
        r = Relay(sim, agent)
        r.allowed_port = sources["127.0.0.2"].port
        started.append(agent)
        return r

    started = []
    yield start, allow
    for agent in started:
        agent.stop()


def test_table_of_entries(relay, sources):
    start, _ = relay
    a, b, c, v6 = (sources[h].port for h in ("127.0.0.1", "127.0.0.2", "127.0.0.5", "::1"))
    r = start(f"""# data sources the relay may use
LocalHost:{a}
127.0.0.2:{b}
127.0.0.4/30:*      # 127.0.0.4 to 127.0.0.7, any port
[::1/128]:{v6}
""")
    _, loaded = r.agent.wait_for("data source allowlist loaded")
    assert loaded["entries"] == "4" and loaded["level"] == "info"
    cases = [
        (f"localhost:{a}", True),        # a name, in another case
        (f"127.0.0.2:{b}", True),        # exact address and port
        (f"127.0.0.5:{c}", True),        # inside the IPv4 block, any port
        (f"[::1]:{v6}", True),           # inside the IPv6 block
        (f"127.0.0.1:{a}", False),       # the address a listed name resolves to is not the name
        (f"127.0.0.2:{c}", False),       # listed address, other port
        (f"127.0.0.8:{c}", False),       # just outside the block
        (f"[::1]:{a}", False),           # IPv6 block, other port
    ]
    for target, allowed in cases:
        if allowed:
            r.served(target)
        else:
            r.refused(target)
    assert r.agent.proc.poll() is None
    assert not any(rec.msg == "connection to data source failed" for rec in r.agent.records)


def test_a_name_allowed_by_a_block_is_checked_where_it_resolves(relay, sources):
    # localhost resolves outside the only block whose port matches: the PLUMB
    # passes (the name might resolve inside), the dial does not.
    start, _ = relay
    c = sources["127.0.0.5"].port
    r = start(f"127.0.0.4/30:*\n127.0.0.2:{sources['127.0.0.2'].port}\n")
    upstream, mark = r.plumb(f"localhost:{c}")
    ev = r.sim.wait_event({"event": "tcpip_forward", "ok": True}, timeout=15, since=mark)
    with socket.create_connection((ev["bind_host"], ev["bound_port"]), timeout=10) as conn:
        _, rec = r.agent.wait_for("connection to data source failed", upstream=upstream)
        assert rec["error"].endswith(": data source not allowed"), rec["error"]
        assert f":{c}: data source not allowed" in rec["error"]
        assert conn.recv(10) == b""


def test_list_follows_edits_without_restart(relay, sources):
    start, allow = relay
    a, b = sources["127.0.0.1"].port, sources["127.0.0.2"].port
    r = start(None)  # no list yet: everything allowed, nothing said about it
    r.served(f"127.0.0.1:{a}")
    assert not any("allowlist" in rec.msg for rec in r.agent.records)

    write_list(allow, f"127.0.0.2:{b}\n")
    r.refused(f"127.0.0.1:{a}")

    write_list(allow, f"127.0.0.2:{b}\n127.0.0.1:{a}\n")
    r.served(f"127.0.0.1:{a}")

    write_list(allow, f"127.0.0.2:{b}\n\n127.0.0.1:{a} 127.0.0.3:1\n")
    upstream, _ = r.plumb(f"127.0.0.2:{b}")
    _, bad = r.agent.wait_for("data source allowlist not usable, no data source allowed")
    assert bad["level"] == "error" and bad["line"] == "3" and bad["file"] == str(allow)
    r.agent.wait_for("data source not allowed", upstream=upstream)

    write_list(allow, f"127.0.0.2:{b}\n127.0.0.1:{a}\n")
    r.served(f"127.0.0.1:{a}")
    # Each version of the file was reported once.
    msgs = [rec.msg for rec in r.agent.records if "allowlist" in rec.msg]
    assert msgs == ["data source allowlist loaded", "data source allowlist loaded",
                    "data source allowlist not usable, no data source allowed",
                    "data source allowlist loaded"], msgs


def test_a_list_deleted_and_written_again_keeps_its_rules_meanwhile(relay, sources):
    start, allow = relay
    a, b = sources["127.0.0.1"].port, sources["127.0.0.2"].port
    r = start(f"127.0.0.2:{b}\n")
    r.agent.wait_for("data source allowlist loaded")
    # An editor that deletes the file before writing the new one.
    allow.unlink()
    r.refused(f"127.0.0.1:{a}")
    _, missing = r.agent.wait_for("data source allowlist file missing, the rules last read stay in force")
    assert missing["level"] == "warning" and missing["file"] == str(allow)
    r.refused(f"127.0.0.5:{sources['127.0.0.5'].port}")
    allow.write_text(f"127.0.0.2:{b}\n127.0.0.1:{a}\n")
    r.served(f"127.0.0.1:{a}")
    msgs = [rec.msg for rec in r.agent.records if "allowlist" in rec.msg]
    assert msgs == ["data source allowlist loaded",
                    "data source allowlist file missing, the rules last read stay in force",
                    "data source allowlist loaded"], msgs


def test_a_bad_line_is_reported_within_seconds_without_a_command(relay, sources):
    start, allow = relay
    b = sources["127.0.0.2"].port
    r = start(f"127.0.0.2:{b}\n")
    r.agent.wait_for("data source allowlist loaded")
    # No PLUMB follows: the agent notices the edit by itself. Rewritten in place with the same size: only the content tells.
    allow.write_text(f"127.0.0.2 {b}\n")
    _, bad = r.agent.wait_for("data source allowlist not usable, no data source allowed", timeout=10)
    assert bad["level"] == "error" and bad["line"] == "1" and bad["file"] == str(allow)
    assert bad["error"] == f"127.0.0.2 {b}: one entry a line"


def test_malformed_list_at_start_allows_nothing(relay, sources):
    start, _ = relay
    r = start("# ok so far\nfd00::1:5432\n")
    _, bad = r.agent.wait_for("data source allowlist not usable, no data source allowed")
    assert bad["line"] == "2" and bad["error"] == "fd00::1:5432: an IPv6 address must be in brackets"
    mark = r.sim.mark()
    for target in (f"127.0.0.1:{sources['127.0.0.1'].port}", "localhost:1"):
        upstream, _ = r.plumb(target)
        r.agent.wait_for("data source not allowed", upstream=upstream)
    r.sim.call({"cmd": "write", "data": "UNPLUMB FROM 127.0.9.9:0\n"})
    r.agent.wait_for("removed query connection handler")
    r.sim.sync()
    assert not r.sim.find_events("global_request", since=mark)
    assert sum(rec.msg.startswith("data source allowlist") for rec in r.agent.records) == 1
