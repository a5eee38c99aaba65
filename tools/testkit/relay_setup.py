"""The agent pointed at the relay simulator: its configuration, its start,
PLUMB lines, and a relay that comes back on the port it left."""
import json
import pathlib
import random
import socket
import time

from testkit.agent_log import Agent
from testkit.relay_sim_driver import RelaySimError

USER, PASSWORD = "token", "secret"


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


def is_keepalive(event):
    """Whether a simulator event is one of the agent's keepalives (a channel
    request on its session every 5 seconds)."""
    return event.get("event") == "channel_request" and event.get("type", "").startswith("keepalive@")


def plumb_forward(sim, target, remote="127.0.0.1:0"):
    """Writes a PLUMB line and returns the simulator's report of the forward
    the agent asked for (its "tcpip_forward" event)."""
    mark = sim.mark()
    sim.call({"cmd": "write", "data": f"PLUMB {target} TO {remote}\n"})
    return sim.wait_event({"event": "tcpip_forward", "ok": True}, timeout=15, since=mark)


def plumb(sim, target, remote="127.0.0.1:0"):
    """Writes a PLUMB line and returns the simulator's listening port for it."""
    return plumb_forward(sim, target, remote)["bound_port"]
