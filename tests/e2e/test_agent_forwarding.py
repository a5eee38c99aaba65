"""The agent's whole job: PLUMB/UNPLUMB lines, forwarded connections, session end and reconnect."""
import os
import socket

import pytest

from testkit.fixtures import data_source, sim_factory  # noqa: F401
from testkit.net import connect, free_port, recv_exactly
from testkit.relay_setup import is_keepalive, plumb, start_agent


@pytest.fixture
def running(tmp_path, sim_factory, data_source):
    """A simulator and an agent with its session open."""
    sim = sim_factory()
    agent = start_agent(tmp_path, sim)
    sim.wait_event("session_open", timeout=15)
    yield sim, agent, data_source
    agent.stop()


def test_forwarded_connection_reaches_the_data_source_both_ways(running):
    sim, agent, ds = running
    port = plumb(sim, ds.address)
    i, rec = agent.wait_for("created query connection handler")
    assert rec["context"] == "session-create-query-connection-listener"
    assert rec["command"] == "PLUMB" and rec["upstream"] == "127.0.0.1:0" and rec["downstream"] == ds.address

    payload = os.urandom(300_000)
    with connect(port) as conn:
        conn.sendall(payload)
        assert recv_exactly(conn, len(payload)) == payload
    fields = dict(context="proxy-data-source", upstream="127.0.0.1:0", downstream=ds.address)
    agent.wait_for("accepted query connection", start=i, **fields)
    agent.wait_for("connected to data source", start=i, **fields)
    agent.wait_for("u <-> d proxy active", start=i, **fields)
    _, sent = agent.wait_for("u --> d copied 300000 bytes", start=i, **fields)
    _, back = agent.wait_for("u <-- d copied 300000 bytes", start=i, **fields)
    assert sent["level"] == "info" and back["level"] == "info"
    agent.wait_for("u <-> d proxy complete", start=i, **fields)


def test_unplumb_closes_the_listener_but_not_an_accepted_connection(running):
    sim, agent, ds = running
    port = plumb(sim, ds.address)
    with connect(port) as conn:
        conn.sendall(b"before")
        assert recv_exactly(conn, 6) == b"before"
        mark = sim.mark()
        sim.call({"cmd": "write", "data": "UNPLUMB FROM 127.0.0.1:0\n"})
        sim.wait_event("cancel_tcpip_forward", since=mark, timeout=10)
        _, rec = agent.wait_for("removed query connection handler")
        assert list(rec) == ["time", "level", "msg", "context"]
        agent.wait_for("done waiting for query connections")
        conn.sendall(b"after")
        assert recv_exactly(conn, 5) == b"after"
    sim.sync()
    assert len(sim.find_events("cancel_tcpip_forward")) == 1


def test_refused_forward_is_logged_and_the_next_command_still_works(tmp_path, sim_factory, data_source):
    sim = sim_factory("--refuse-forward")
    with start_agent(tmp_path, sim) as agent:
        sim.wait_event("session_open", timeout=15)
        sim.call({"cmd": "write", "data": f"PLUMB {data_source.address} TO 127.0.0.1:0\n"})
        _, rec = agent.wait_for("failed to create query connection listener")
        assert rec["level"] == "error" and rec["error"] == "ssh: tcpip-forward request denied by peer"
        assert set(rec) == {"time", "level", "msg", "context", "command", "upstream", "downstream", "error"}
        sim.call({"cmd": "write", "data": "UNPLUMB FROM 127.0.0.1:0\n"})
        agent.wait_for("removed query connection handler")


def test_unreachable_data_source_stops_serving_the_relay_address(running):
    sim, agent, ds = running
    # Bound but not listening: the port refuses connections and stays ours for the test.
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    port = plumb(sim, f"127.0.0.1:{dead.getsockname()[1]}")
    mark = sim.mark()
    with connect(port) as conn:
        _, rec = agent.wait_for("connection to data source failed")
        assert rec["level"] == "error" and "refused" in rec["error"]
        assert conn.recv(10) == b""
    sim.wait_event("cancel_tcpip_forward", since=mark, timeout=10)
    assert not any(r.msg == "done waiting for query connections" for r in agent.records)
    dead.close()


@pytest.mark.parametrize("line,expect", [
    ("plumb a TO b\n", ("unexpected command", {"command": "plumb a TO b\n"})),
    ("\n", ("unexpected command", {"command": "\n"})),
    ("PLUMB TO\n", ("unexpected command", {"command": "PLUMB TO\n"})),
    ("UNPLUMB FROM\n", ("unexpected command", {"command": "UNPLUMB FROM\n"})),
    ("PLUMB 127.0.0.1:9 TO 127.0.0.1:0\r\n", ("failed to create query connection listener",
                                             {"upstream": "127.0.0.1:0\r"})),
    ("PLUMB  127.0.0.1:9 TO 127.0.0.1:0\n", ("processing create command", {"upstream": "TO", "downstream": ""})),
    ("PLUMBER 127.0.0.1:9 TO x:0\n", ("processing create command", {"upstream": "x:0", "downstream": "127.0.0.1:9"})),
])
def test_command_framing(running, line, expect):
    sim, agent, _ = running
    sim.call({"cmd": "write", "data": line})
    msg, fields = expect
    agent.wait_for(msg, **fields)


def test_last_line_without_line_feed_is_not_carried_out(running):
    sim, agent, ds = running
    sim.call({"cmd": "write", "data": f"PLUMB {ds.address} TO 127.0.0.1:0"})
    sim.call({"cmd": "close_session"})
    agent.wait_for("exiting command processor (EOF)")
    assert not any(r.msg == "processing create command" for r in agent.records)


def test_link_drop_cleans_up_reconnects_and_serves_again(running):
    sim, agent, ds = running
    plumb(sim, ds.address)
    i, _ = agent.wait_for("created query connection handler")
    mark = sim.mark()
    sim.call({"cmd": "drop"})
    order = ["Closing client connection.", "cleaning up...", "Session closed", "cleanup complete",
             "closing all query connection handlers", "disconnected from server",
             "attempting to connect to server.", "connected"]
    for msg in order:
        i, rec = agent.wait_for(msg, start=i, timeout=20)
    assert not any(r.msg.startswith("retrying") for r in agent.records)

    sim.wait_event("session_open", since=mark, timeout=15)
    port = plumb(sim, ds.address)
    with connect(port) as conn:
        conn.sendall(b"again")
        assert recv_exactly(conn, 5) == b"again"


def test_keepalives_every_five_seconds_without_reply_and_without_records(running):
    sim, agent, _ = running
    first = sim.wait_event(is_keepalive, timeout=8)
    assert first["type"] == "keepalive@ostrel.io" and first["want_reply"] is False
    second = sim.wait_event(lambda e: is_keepalive(e) and e is not first, timeout=12)
    # Ticks keep to a fixed schedule, so one late tick shortens the next gap.
    assert 2.5 < sim.arrival_time(second) - sim.arrival_time(first) < 9
    assert not any("keepalive" in r.msg for r in agent.records)


def test_processor_stuck_past_the_force_restart_timeout_exits_1(tmp_path, sim_factory, data_source):
    sim = sim_factory("--hold-forward")
    with start_agent(tmp_path, sim, env={"FORCE_RESTART_TIMEOUT": "2"}) as agent:
        sim.wait_event("session_open", timeout=15)
        sim.call({"cmd": "write", "data": f"PLUMB {data_source.address} TO 127.0.0.1:0\n"})
        sim.wait_event("tcpip_forward_held", timeout=10)
        sim.call({"cmd": "close_session"})
        assert agent.wait_exit(timeout=20) == 1
        i, _ = agent.wait_for("cleaning up...")
        _, rec = agent.wait_for("cleanup timed out, force exiting(1) monitorLoop to restart", start=i)
        assert rec["level"] == "warning" and rec["timeout_seconds"] == "2" and rec["context"] == "session-monitor"
        assert not any(r.msg == "cleanup complete" for r in agent.records)


def test_duplicated_plumb_then_a_link_drop_reconnects_without_a_watchdog_exit(tmp_path, sim_factory, data_source):
    sim = sim_factory("--share-forward")
    port = free_port()
    with start_agent(tmp_path, sim, env={"FORCE_RESTART_TIMEOUT": "5"}) as agent:
        sim.wait_event("session_open", timeout=15)
        for shared in (False, True):
            mark = sim.mark()
            sim.call({"cmd": "write", "data": f"PLUMB {data_source.address} TO 127.0.0.1:{port}\n"})
            ev = sim.wait_event({"event": "tcpip_forward", "ok": True}, timeout=10, since=mark)
            assert ev.get("shared", False) is shared
        with connect(port) as conn:  # served by the newest listener
            conn.sendall(b"twice")
            assert recv_exactly(conn, 5) == b"twice"

        i = len(agent.records)
        sim.call({"cmd": "drop"})
        agent.wait_for("cleanup complete", start=i, timeout=30)
        sim.wait_event({"event": "session_open", "conn": 2}, timeout=30)
        assert agent.proc.poll() is None
        assert not any("force exiting" in r.msg for r in agent.records)
        assert not sim.find_events("cancel_tcpip_forward"), "the superseded listener cancelled the shared forward"


def test_duplicated_plumb_of_an_allocated_port_closes_the_older_listener(running):
    sim, agent, ds = running
    first = plumb(sim, ds.address)
    second = plumb(sim, ds.address)
    assert first != second
    ev = sim.wait_event("cancel_tcpip_forward", timeout=10)
    assert ev["port"] == first and ev["ok"] is True
    with connect(second) as conn:
        conn.sendall(b"newest")
        assert recv_exactly(conn, 6) == b"newest"
    mark = sim.mark()
    sim.call({"cmd": "write", "data": "UNPLUMB FROM 127.0.0.1:0\n"})
    ev = sim.wait_event("cancel_tcpip_forward", since=mark, timeout=10)
    assert ev["port"] == second
