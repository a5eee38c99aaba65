"""A real database behind the agent: a private PostgreSQL cluster as the data
source, psql and pgbench on the relay address. What comes back through the
agent must be byte for byte what the database gives directly."""
import hashlib
import os
import re
import subprocess

import pytest

from testkit.pg_cluster import PgCluster, find_bin_dir
from testkit.relay_setup import plumb, restartable_port, start_agent
from testkit.relay_sim_driver import RelaySim

pytestmark = pytest.mark.skipif(find_bin_dir() is None, reason="PostgreSQL's server binaries are not installed")

COPY_OUT_ROWS = 120_000  # about 11 MB of COPY text
COPY_IN_BYTES = 6 << 20


@pytest.fixture(scope="module")
def through_agent(tmp_path_factory):
    """The cluster, and the agent serving it on a relay address: (cluster, relay port)."""
    with PgCluster(restartable_port()) as pg:
        sim = RelaySim().start()
        agent = start_agent(tmp_path_factory.mktemp("agent"), sim)
        try:
            sim.wait_event("session_open", timeout=15)
            yield pg, plumb(sim, f"127.0.0.1:{pg.port}")
            # Every byte above went through this one process: it must still be
            # serving, with no sanitizer report on its standard error.
            assert agent.proc.poll() is None, "\n".join(agent.lines)
            assert not [line for line in agent.lines if "Sanitizer" in line or "runtime error" in line]
        finally:
            agent.stop()
            sim.stop()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def test_query_result_through_the_relay_address_is_the_direct_one(through_agent):
    pg, relay = through_agent
    query = "SELECT i, md5(i::text), repeat(chr(65 + i % 26), i % 300) FROM generate_series(1, 20000) i"
    direct = pg.sql(query)
    assert len(direct) > 3 << 20
    assert digest(pg.sql(query, port=relay)) == digest(direct)


def test_copy_out_and_in_through_the_relay_address_arrive_intact(through_agent, tmp_path):
    pg, relay = through_agent
    pg.sql("CREATE TABLE copy_out AS SELECT i, md5(i::text) AS tag, repeat('x', 50 + i % 20) AS filler "
           f"FROM generate_series(1, {COPY_OUT_ROWS}) i")
    out = pg.sql("COPY copy_out TO STDOUT", port=relay)
    assert out.count(b"\n") == COPY_OUT_ROWS
    assert digest(out) == digest(pg.sql("COPY copy_out TO STDOUT"))

    # Random rows in COPY's own text form, so the table gives back exactly these bytes.
    rows, size = [], 0
    while size < COPY_IN_BYTES:
        row = b"%d\t%s\n" % (len(rows), os.urandom(48).hex().encode())
        rows.append(row)
        size += len(row)
    sent = b"".join(rows)
    pg.sql("CREATE TABLE copy_in (i integer, tag text)")
    source = tmp_path / "copy_in.txt"
    source.write_bytes(sent)
    with source.open("rb") as f:
        assert pg.sql("COPY copy_in FROM STDIN", port=relay, stdin=f) == b""
    back = pg.sql("COPY (SELECT * FROM copy_in ORDER BY i) TO STDOUT")
    assert digest(back) == digest(sent)


def test_pgbench_through_the_relay_address_completes_every_transaction(through_agent):
    pg, relay = through_agent
    clients, per_client = 8, 30
    subprocess.run([pg.tool("pgbench"), *pg.client_args(), "-i", "-s", "1", "-q"], env=pg.client_env(),
                   check=True, capture_output=True, timeout=120)
    run = subprocess.run([pg.tool("pgbench"), *pg.client_args(relay), "-n", "-c", str(clients), "-j", "2",
                          "-t", str(per_client)], env=pg.client_env(), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    expected = clients * per_client
    assert re.search(rf"^number of transactions actually processed: {expected}/{expected}$", run.stdout, re.M), \
        run.stdout
    assert re.search(r"^number of failed transactions: 0 ", run.stdout, re.M), run.stdout
    # Each TPC-B transaction adds one history row: they all reached the database.
    assert pg.sql("SELECT count(*) FROM pgbench_history") == b"%d\n" % expected
