"""The agent's link to a relay server: login, host key pinning, certificates, test mode."""
import subprocess

import pytest

from testkit.fixtures import sim_factory  # noqa: F401
from testkit.paths import HOST_KEY_B64
from testkit.relay_setup import start_agent
from testkit.relay_sim_driver import make_host_cert

VERSION = "bridge-client-1.5.2-linux-3ca9505-2026-07-20T06:36:11Z"


def test_test_mode_against_a_pinned_server_exits_0_without_a_session(tmp_path, sim_factory):
    sim = sim_factory()
    with start_agent(tmp_path, sim, "-test") as agent:
        assert agent.wait_exit() == 0
        i, connected = agent.wait_for("connected")
        assert connected["host"] == f"127.0.0.1:{sim.port}" and connected["context"] == "connect-loop"
        _, done = agent.wait_for("test mode complete: success, exiting", start=i)
        assert list(done) == ["time", "level", "msg"]
    assert sim.find_events({"event": "auth", "user": "token", "ok": True})
    assert sim.wait_event("client_version")["version"] == "SSH-2.0-" + VERSION
    # The simulator reports the end of a connection after all else on it.
    sim.wait_event("connection_lost")
    assert not sim.find_events("session_open")


def test_wrong_password_is_a_failed_attempt(tmp_path, sim_factory):
    sim = sim_factory()
    with start_agent(tmp_path, sim, secret="wrong-secret") as agent:
        i, failed = agent.wait_for("connection to server failed")
        assert failed["level"] == "error" and failed["error"]
        assert "wrong-secret" not in "\n".join(agent.lines)
        agent.wait_for("retrying in 2.00s", start=i)


def test_debug_records_the_plain_host_key(tmp_path, sim_factory):
    sim = sim_factory()
    with start_agent(tmp_path, sim, "-debug", "-test") as agent:
        assert agent.wait_exit() == 0
        _, rec = agent.wait_for("received server host key")
        assert rec["level"] == "debug"
        assert rec["received_hostkey"] == HOST_KEY_B64 and rec["type"] == "ecdsa-sha2-nistp384"


def test_unpinned_host_key_is_rejected_and_retried(tmp_path, sim_factory):
    key = tmp_path / "other_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", str(key)], check=True)
    other_b64 = (tmp_path / "other_key.pub").read_text().split()[1]
    sim = sim_factory("--host-key", key)
    with start_agent(tmp_path, sim) as agent:
        i, failed = agent.wait_for("connection to server failed")
        assert "invalid host key: " + other_b64 in failed["error"]
        agent.wait_for("retrying in 2.00s", start=i)
        sim.wait_event({"event": "connection_lost", "conn": 1})
    assert not sim.find_events("auth")


def other_ca(tmp_path):
    ca = tmp_path / "other_ca"
    subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", str(ca)], check=True)
    return ca


@pytest.mark.parametrize("name,cert_args,error", [
    ("valid", dict(principals=("127.0.0.1",)), None),
    ("any host", dict(principals=()), None),
    ("forever", dict(principals=("127.0.0.1",), validity="always:forever"), None),
    ("expired", dict(validity="-3d:-1d"), "expired"),
    ("not yet valid", dict(validity="+1d:+3d"), "not yet valid"),
    ("other host", dict(principals=("relay.example",)), "principal"),
    ("user certificate", dict(host=False), "not a host certificate"),
    ("unpinned authority", "other-ca", "authority"),
])
def test_host_certificates(tmp_path, sim_factory, name, cert_args, error):
    if cert_args == "other-ca":
        cert_args = dict(ca_key=other_ca(tmp_path))
    cert = make_host_cert(tmp_path / "cert", **cert_args)
    sim = sim_factory("--host-cert", cert)
    with start_agent(tmp_path, sim, "-debug") as agent:
        if name != "user certificate":  # rejected before its authority is looked at
            _, signed = agent.wait_for("received signed server host key")
            assert signed["host_name"] == f"127.0.0.1:{sim.port}" and signed["type"] == "ecdsa-sha2-nistp384"
        if error is None:
            agent.wait_for("connected")
        else:
            i, failed = agent.wait_for("connection to server failed")
            assert error in failed["error"], failed["error"]
            agent.wait_for("retrying in 2.00s", start=i)


def test_an_unanswered_session_open_ends_the_connection_within_a_minute_and_the_agent_reconnects(tmp_path, sim_factory):
    sim = sim_factory("--hold-session")
    with start_agent(tmp_path, sim) as agent:
        sim.wait_event("session_held", timeout=15)
        _, rec = agent.wait_for("unable to open session", timeout=120)
        assert rec["error"] == "ssh: no answer to the session open within 60s"
        sim.wait_event({"event": "session_held", "conn": 2}, timeout=60)
        assert agent.proc.poll() is None
