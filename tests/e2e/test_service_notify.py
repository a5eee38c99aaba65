"""The agent under a service manager: readiness, a status line that follows the
link, and watchdog pings, all over the notify socket; nothing without one."""
import json

import pytest

from testkit.agent_log import Agent
from testkit.fixtures import sim_factory  # noqa: F401
from testkit.notify_socket import NotifySocket
from testkit.relay_setup import PASSWORD, USER, is_keepalive, start_agent

WATCHDOG_USEC = 1_000_000


@pytest.fixture
def notify(tmp_path):
    sock = NotifySocket(tmp_path / "notify")
    yield sock
    sock.close()


def manager_env(notify):
    return {"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": str(WATCHDOG_USEC)}


def test_status_follows_the_session_up_down_and_retrying(tmp_path, sim_factory, notify):
    sim = sim_factory()
    relay = f"127.0.0.1:{sim.port}"
    with start_agent(tmp_path, sim, env=manager_env(notify)) as agent:
        ready = notify.wait_for("READY=1")
        up = notify.wait_for(f"STATUS=connected to {relay}", start=ready)
        sim.wait_event("session_open", timeout=15)

        mark = sim.mark()
        sim.call({"cmd": "drop"})
        down = notify.wait_for("STATUS=session ended, reconnecting", start=up)
        notify.wait_for(f"STATUS=connected to {relay}", start=down)
        sim.wait_event("session_open", since=mark, timeout=15)

        sim.stop()
        retry = notify.wait_for("STATUS=retrying in 2.00s", start=down, timeout=60)
        notify.wait_for("STATUS=retrying in 4.00s", start=retry, timeout=30)
        agent.wait_for("retrying in 4.00s")

        # Half the period the manager asked for; the median ignores a late tick on a busy machine.
        gap = notify.median_ping_gap()
        assert WATCHDOG_USEC / 1e6 * 0.4 <= gap < WATCHDOG_USEC / 1e6, gap
        assert agent.proc.poll() is None
    assert notify.texts("READY=") == ["READY=1"]
    assert not [m for m in notify.texts() if m.split("=")[0] not in ("READY", "STATUS", "WATCHDOG")]
    assert PASSWORD not in json.dumps(notify.texts())


def test_waits_for_its_configuration_before_it_reports_ready(tmp_path, sim_factory, notify):
    sim = sim_factory()
    config = tmp_path / "later" / "bridge.json"
    with Agent(["-config", str(config)], env=manager_env(notify)) as agent:
        waiting = notify.wait_for("STATUS=waiting for configuration")
        agent.wait_for("Bridge is not yet configured. Checking back in 5 seconds.")
        assert not notify.texts("READY=") and not notify.texts("WATCHDOG="), "not ready while waiting"
        config.parent.mkdir()
        config.write_text(json.dumps({"AccessToken": USER, "TokenSecret": PASSWORD,
                                      "Servers": [f"127.0.0.1:{sim.port}"]}))
        ready = notify.wait_for("READY=1", start=waiting, timeout=30)
        notify.wait_for(f"STATUS=connected to 127.0.0.1:{sim.port}", start=ready)


def test_without_a_notify_socket_nothing_changes(tmp_path, sim_factory):
    sim = sim_factory()
    # A watchdog period alone, with no socket to report to, must not matter either.
    with start_agent(tmp_path, sim, env={"WATCHDOG_USEC": str(WATCHDOG_USEC)}) as agent:
        sim.wait_event("session_open", timeout=15)
        agent.wait_for("connected")
        # The first keepalive goes out 5 s into the session: more than three
        # watchdog periods have passed once the relay has it.
        sim.wait_event(is_keepalive, timeout=8)
        assert agent.proc.poll() is None
        assert all(line.startswith("time=") for line in agent.lines), agent.lines
        assert not [r for r in agent.records if "notify" in r.msg.lower() or "watchdog" in r.msg.lower()]
