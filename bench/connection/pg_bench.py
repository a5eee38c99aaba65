#!/usr/bin/python3
"""A real database as the data source: a private PostgreSQL cluster
(tools/testkit/pg_cluster.py) with pgbench's tables, reached by pgbench and psql on
loopback directly, through our client (connection_load) and through OpenSSH's
`ssh -N -R`, both on the same sshd (sshd_relay.py), on loopback and over
emulated links (link_emulator.py), the paths taking turns.

For each path: pgbench TPC-B (--tpcb-clients) and select-only
(--select-clients) for --seconds each: transactions per second, failed
transactions, mean latency, and the client's CPU time and context switches
per transaction; then COPY of pgbench_accounts out (about 100 MB at scale 10)
and of its first --copy-in-mb MB in, each checked by SHA-256 against what the
database holds, in MB/s of COPY text. A COPY's rate excludes the set-up that
every psql run pays (the median time of `SELECT 1` through the same path,
measured beside it); the raw time is printed too.

    pg_bench.py [--bin-dir build-bench/bin] [--sshd PATH] [--scale 10] [--seconds 20]
        [--link-seconds 30] [--rounds 3] [--links 50/40/256,200/80/1024] [--paths direct,ours,openssh] [--no-copy]
        [--ours NAME=BIN_DIR ...]   # more builds of ours, each a path NAME in --paths

--rounds counts the loopback rounds; each link is measured once (--link-rounds).
The cluster runs without fsync (the figures are the path's, not the disk's).
"""
import argparse
import contextlib
import hashlib
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench  # noqa: E402  (first: it puts the shared test harness on the path)
from link_emulator import Link  # noqa: E402
from testkit.pg_cluster import PgCluster  # noqa: E402
from sshd_relay import SshdRelay, find_sshd, free_port  # noqa: E402

# The data path's cost, not the disk's: commits do not wait for the disk.
SETTINGS = {"fsync": "off", "synchronous_commit": "off", "full_page_writes": "off", "shared_buffers": "256MB"}
PATH_NAMES = {"direct": "direct, no SSH", "ours": "ostrel (connection_load)", "openssh": "openssh ssh -N -R"}


def task_counters(pid):
    """(CPU seconds, context switches) of all the process's threads."""
    switches = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return bench.cpu_seconds(pid), switches


def pgbench(pg, port, clients, select_only, run_for, pid=None):
    """One pgbench run through `port` (`run_for`: ["-T", seconds] or ["-t",
    transactions per client], and any other options): figures of pgbench's
    report, and per transaction the CPU µs and context switches of the
    client process `pid`."""
    cmd = [pg.tool("pgbench"), *pg.client_args(port), "-c", str(clients), "-j", "2", *run_for]
    before = task_counters(pid) if pid else None
    run = subprocess.run(cmd + (["-S"] if select_only else []), env=pg.client_env(), capture_output=True,
                         text=True, timeout=1800)
    after = task_counters(pid) if pid else None
    if run.returncode:
        raise RuntimeError(f"pgbench failed ({run.returncode}): {run.stdout}{run.stderr}")

    def field(pattern):
        found = re.search(pattern, run.stdout, re.M)
        if not found:
            raise RuntimeError(f"no {pattern!r} in pgbench's report:\n{run.stdout}")
        return float(found.group(1))

    out = {"tps": field(r"^tps = ([\d.]+) \(without initial connection time\)"),
           "processed": field(r"^number of transactions actually processed: (\d+)"),
           "failed": field(r"^number of failed transactions: (\d+)"),
           "latency": field(r"^latency average = ([\d.]+) ms")}
    if out["failed"]:
        raise RuntimeError(f"pgbench: {out['failed']:.0f} transactions failed:\n{run.stdout}")
    if pid:
        out["cpu_us"] = (after[0] - before[0]) / out["processed"] * 1e6
        out["switches"] = (after[1] - before[1]) / out["processed"]
    return out


def timed_psql(pg, port, query, stdin=None):
    """psql running `query` through `port`, its output hashed as it arrives:
    (seconds from start to exit, bytes out, SHA-256 of the output)."""
    cmd = [pg.tool("psql"), *pg.client_args(port), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", query]
    sha, size = hashlib.sha256(), 0
    t0 = time.monotonic()
    with contextlib.ExitStack() as stack:
        source = stack.enter_context(open(stdin, "rb")) if stdin else subprocess.DEVNULL
        proc = subprocess.Popen(cmd, env=pg.client_env(), stdin=source, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        while block := proc.stdout.read(1 << 20):
            sha.update(block)
            size += len(block)
        err = proc.stderr.read()
        if proc.wait(600):
            raise RuntimeError(f"psql {query!r} failed: {err.decode(errors='replace')}")
    return time.monotonic() - t0, size, sha.hexdigest()


class CopyData:
    """What the COPY figures move and check against: pgbench_accounts out,
    its first `in_mb` MB (whole rows) in, into a table of the same shape."""

    def __init__(self, pg, tmp, in_mb):
        self.in_file = pathlib.Path(tmp) / "copy_in.txt"
        with open(self.in_file, "wb") as f:
            dump = subprocess.Popen([pg.tool("psql"), *pg.client_args(), "-X", "-c",
                                     "COPY (SELECT * FROM pgbench_accounts ORDER BY aid) TO STDOUT"],
                                    env=pg.client_env(), stdout=subprocess.PIPE)
            self.in_bytes = 0
            for line in dump.stdout:
                if self.in_bytes + len(line) > in_mb * 1e6:
                    break
                f.write(line)
                self.in_bytes += len(line)
            dump.kill()
            dump.wait()
        self.in_sha = hashlib.sha256(self.in_file.read_bytes()).hexdigest()
        pg.sql("DROP TABLE IF EXISTS copy_in; CREATE TABLE copy_in (LIKE pgbench_accounts)")

    def measure(self, pg, port):
        """{"out": (MB/s, raw s), "in": (MB/s, raw s), "setup": s}, each COPY checked."""
        setup = statistics.median(timed_psql(pg, port, "SELECT 1")[0] for _ in range(3))
        seconds, size, sha = timed_psql(pg, port, "COPY pgbench_accounts TO STDOUT")
        # TPC-B changes the table: the reference is taken now, directly.
        _, direct_size, direct_sha = timed_psql(pg, None, "COPY pgbench_accounts TO STDOUT")
        if (size, sha) != (direct_size, direct_sha):
            raise RuntimeError(f"COPY out through port {port}: {size} bytes, not the {direct_size} the table gives")
        result = {"setup": setup, "out": (size / 1e6 / max(seconds - setup, 1e-3), seconds)}
        pg.sql("TRUNCATE copy_in")
        seconds, _, _ = timed_psql(pg, port, "COPY copy_in FROM STDIN", stdin=self.in_file)
        _, size, sha = timed_psql(pg, None, "COPY (SELECT * FROM copy_in ORDER BY aid) TO STDOUT")
        if (size, sha) != (self.in_bytes, self.in_sha):
            raise RuntimeError(f"COPY in through port {port}: the table holds {size} bytes, "
                               f"not the {self.in_bytes} sent")
        result["in"] = (self.in_bytes / 1e6 / max(seconds - setup, 1e-3), seconds)
        return result


@contextlib.contextmanager
def path_to(path, args, tmp, pg, relay_end, link_args):
    """The port pgbench and psql use for `path`, and the client's PID (None
    without a client): the database itself (through the link when there is
    one) or a forward on the relay (through the link to the relay)."""
    if path == "direct":
        with (Link(pg.port, *link_args) if link_args else contextlib.nullcontext()) as link:
            yield (link.port if link else pg.port), None
        return
    source = types.SimpleNamespace(port=pg.port)
    builds = {"ours": args.bin_dir, **dict(b.split("=", 1) for b in getattr(args, "ours", []))}
    if path in builds:
        proc, port = bench.start_ours(pathlib.Path(builds[path]), relay_end, source)
    else:
        proc, port = bench.start_openssh(tmp, relay_end, source)
    try:
        yield port, proc.pid
    finally:
        proc.terminate()
        proc.wait()


def measure(pg, port, pid, args, seconds, copy):
    figures = {"tpcb": pgbench(pg, port, args.tpcb_clients, False, ["-T", str(seconds)], pid),
               "select": pgbench(pg, port, args.select_clients, True, ["-T", str(seconds)], pid)}
    if copy:
        figures["copy"] = copy.measure(pg, port)
    return figures


def describe(name, fig):
    parts = []
    for key, label in (("tpcb", "TPC-B"), ("select", "select-only")):
        f = fig[key]
        per_tx = f" {f['cpu_us']:.0f} µs CPU {f['switches']:.1f} switches/tx" if "cpu_us" in f else ""
        parts.append(f"{label} {f['tps']:.0f} tps, {f['failed']:.0f} failed, {f['latency']:.2f} ms{per_tx}")
    if "copy" in fig:
        c = fig["copy"]
        parts.append(f"COPY out {c['out'][0]:.1f} MB/s ({c['out'][1]:.2f} s), in {c['in'][0]:.1f} MB/s "
                     f"({c['in'][1]:.2f} s), set-up {c['setup'] * 1e3:.0f} ms")
    return f"{name:<26} " + "; ".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=str(bench.ROOT / "build-bench" / "bin"))
    ap.add_argument("--sshd")
    ap.add_argument("--cipher", default=bench.CIPHER)
    ap.add_argument("--scale", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=20, help="each pgbench run on loopback")
    ap.add_argument("--link-seconds", type=int, default=30,
                    help="each pgbench run over a link, where opening the clients' connections takes seconds")
    ap.add_argument("--tpcb-clients", type=int, default=32)
    ap.add_argument("--select-clients", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3, help="loopback rounds")
    ap.add_argument("--link-rounds", type=int, default=1)
    ap.add_argument("--links", default="50/40/256,200/80/1024", help="RATE_MBIT/RTT_MS/QUEUE_KIB,...; '' for none")
    ap.add_argument("--paths", default="direct,ours,openssh")
    ap.add_argument("--ours", action="append", default=[],
                    help="NAME=BIN_DIR: another connection_load build, path NAME in --paths")
    ap.add_argument("--copy-in-mb", type=int, default=50)
    ap.add_argument("--no-copy", action="store_true", help="pgbench only")
    args = ap.parse_args()
    # Stopped with SIGTERM, it still stops the cluster, sshd, the emulator and the clients.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench.CIPHER = args.cipher
    sshd = find_sshd(args.sshd)
    if not sshd:
        sys.exit("no sshd found: give --sshd PATH (bench/connection/run.sh unpacks Debian's)")
    paths = args.paths.split(",")
    links = [tuple(float(x) if i < 2 else int(x) for i, x in enumerate(spec.split("/")))
             for spec in args.links.split(",") if spec]
    with tempfile.TemporaryDirectory() as tmp, PgCluster(free_port(), SETTINGS) as pg, \
            SshdRelay(sshd, tmp, args.cipher) as relay:
        t0 = time.monotonic()
        subprocess.run([pg.tool("pgbench"), *pg.client_args(), "-i", "-s", str(args.scale), "-q"],
                       env=pg.client_env(), check=True, capture_output=True, timeout=1800)
        copy = None if args.no_copy else CopyData(pg, tmp, args.copy_in_mb)
        copied = f"; COPY out pgbench_accounts, in {copy.in_bytes / 1e6:.1f} MB" if copy else ""
        print(f"pgbench scale {args.scale} ready in {time.monotonic() - t0:.0f} s; {args.cipher}, OpenSSH's sshd; "
              f"TPC-B {args.tpcb_clients} clients, select-only {args.select_clients} clients, "
              f"{args.seconds} s each on loopback, {args.link_seconds} s over a link{copied}", flush=True)
        settings = [("loopback", None, args.rounds, args.seconds)] + [
            (f"{rate:g} Mbit/s, {rtt:g} ms RTT, {queue} KiB queue", (rate, rtt / 2, queue), args.link_rounds,
             args.link_seconds) for rate, rtt, queue in links]
        for title, link_args, rounds, seconds in settings:
            print(f"\n== {title}", flush=True)
            with (Link(relay.port, *link_args) if link_args else contextlib.nullcontext()) as link:
                relay_end = types.SimpleNamespace(port=link.port if link else relay.port, user=relay.user)
                for r in range(1, rounds + 1):
                    for path in paths:
                        with path_to(path, args, tmp, pg, relay_end, link_args) as (port, pid):
                            figures = measure(pg, port, pid, args, seconds, copy)
                        print(describe(f"{r}: {PATH_NAMES.get(path, 'ostrel ' + path)}", figures), flush=True)


if __name__ == "__main__":
    main()
