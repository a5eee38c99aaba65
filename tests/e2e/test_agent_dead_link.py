"""A relay that vanishes without a reset (its packets silently dropped) is
noticed within about half a minute, not after the kernel's retransmission limit."""
import subprocess
import time
import uuid

import pytest

from testkit.fixtures import sim_factory  # noqa: F401
from testkit.relay_setup import start_agent


def nft(*args):
    return subprocess.run(["nft", *args], capture_output=True, text=True)


@pytest.fixture
def blackhole():
    """Drops every loopback packet to or from one TCP port while the rule stands."""
    table = "ostrel_test_" + uuid.uuid4().hex[:8]
    if nft("add", "table", "inet", table).returncode != 0:
        pytest.skip("nftables rules cannot be installed here (needs root and CAP_NET_ADMIN)")

    def drop(port):
        for hook in ("input", "output"):
            nft("add", "chain", "inet", table, hook, f"{{ type filter hook {hook} priority 0 ; }}")
            for match in ("sport", "dport"):
                assert nft("add", "rule", "inet", table, hook, "tcp", match, str(port), "drop").returncode == 0

    yield drop
    nft("delete", "table", "inet", table)


def test_silently_dropped_relay_is_noticed_and_the_session_ends(tmp_path, sim_factory, blackhole):
    sim = sim_factory()
    with start_agent(tmp_path, sim) as agent:
        sim.wait_event("session_open", timeout=15)
        i, _ = agent.wait_for("connected")
        blackhole(sim.port)
        dropped = time.monotonic()
        agent.wait_for("Closing client connection.", start=i, timeout=60)
        assert time.monotonic() - dropped < 45
        agent.wait_for("cleanup complete", start=i, timeout=30)
