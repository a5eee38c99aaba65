"""A hostile or stalled relay costs the agent bounded memory and never wedges it:
a flood of messages the agent must answer, sent by a server that never reads,
leaves its memory flat, before login and after; a key exchange the server
starts after login and never finishes ends the connection within a minute,
with an error that says so, and the agent reconnects."""
import json
import subprocess
import threading
import time

import pytest

from testkit.memory import measured_env, rss_bytes, sanitized
from testkit.paths import DEV_HOST_KEY, ROOT
from testkit.relay_setup import start_agent

PYTHON = "/usr/bin/python3"
PEERS = ROOT / "ssh" / "transport" / "tests"
RSS_LIMIT = 64 * 1024 * 1024
# Once a bounded agent holds all the flood may make it hold, its memory stays
# flat (within 1 MiB in every run so far); one that takes the flood in keeps
# growing, by several MiB over the measured seconds even under the sanitizer
# and at the pace a Python peer manages after login.
SETTLE_SECONDS = 3
RSS_GROWTH_LIMIT = 3 * 1024 * 1024
# AES-CTR with a long MAC makes each of the agent's replies bigger.
FAST_FLOOD = ["--cipher", "aes128-ctr", "--mac", "hmac-sha2-512"]


class Peer:
    """A test server script from ssh/transport/tests: its first output line carries the
    port, later lines are events."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([PYTHON, "-Wignore", str(PEERS / script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.events = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.events.append(json.loads(line))
                self._cond.notify_all()

    def wait_events(self, match, count=1, timeout=15):
        """The first `count` events for which `match` holds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self.events if match(e)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                assert left > 0, f"wanted {count} matching events, have {self.events}"
                self._cond.wait(left)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def peer():
    peers = []

    def start(script, *args):
        p = Peer(script, *args)
        peers.append(p)
        return p

    yield start
    for p in peers:
        p.stop()


def rss_over(agent, settle, seconds):
    """The agent's resident memory once `settle` seconds have passed, and its
    peak over those and the `seconds` that follow."""
    begin = time.monotonic()
    first, peak = None, 0
    while time.monotonic() < begin + settle + seconds:
        assert agent.proc.poll() is None, "\n".join(agent.lines)
        now = rss_bytes(agent.proc.pid)
        if first is None and time.monotonic() >= begin + settle:
            first = now
        peak = max(peak, now)
        time.sleep(0.1)
    return first, peak


@pytest.mark.parametrize("script,args", [
    ("transport_hostile_server.py", ["--case", "flood_unknown"]),
    ("transport_peer.py", ["--host-key", str(DEV_HOST_KEY), "--after-login", "flood", *FAST_FLOOD]),
], ids=["before_login", "after_login"])
def test_flood_without_reading_leaves_memory_flat(tmp_path, peer, script, args):
    flood = peer(script, *args)
    with start_agent(tmp_path, flood, env=measured_env()) as agent:
        flood.wait_events(lambda e: e.get("event") == "flooding")
        asan = sanitized(agent.proc.pid)
        first, peak = rss_over(agent, SETTLE_SECONDS, 8)
    # Under the sanitizer its shadow memory alone passes the absolute limit;
    # there only the growth speaks for the agent.
    assert asan or peak < RSS_LIMIT, f"agent RSS reached {peak >> 20} MiB"
    assert peak - first < RSS_GROWTH_LIMIT, f"agent RSS grew from {first >> 20} to {peak >> 20} MiB"
    # The flood was under way all along: it stops only once the agent has gone.
    ended = flood.wait_events(lambda e: e.get("event") == "flood_ended")[0]
    assert ended["messages"] > 20000


def test_stalled_key_exchange_after_login_ends_the_connection_and_the_agent_reconnects(tmp_path, peer):
    stall = peer("transport_peer.py", "--host-key", str(DEV_HOST_KEY), "--after-login", "stall_kex")
    with start_agent(tmp_path, stall) as agent:
        stall.wait_events(lambda e: e.get("event") == "misbehaving")
        began = time.monotonic()
        # The deadline is a minute; the wait allows for a loaded machine.
        agent.wait_for(lambda r: "ssh: key exchange did not complete within 60s" in r.get("error", ""), timeout=120)
        assert time.monotonic() - began < 90
        # A fresh login follows, as after any other end of the connection.
        stall.wait_events(lambda e: e.get("event") == "auth" and e.get("ok"), count=2, timeout=60)
        assert agent.proc.poll() is None
