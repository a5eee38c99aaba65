#!/usr/bin/python3
"""Where a database transaction's microseconds go in the forwarding client:
our client (connection_load) and OpenSSH's `ssh -N -R` on the same sshd on
loopback, the private PostgreSQL cluster of pg_bench.py behind them, pgbench
running a fixed number of transactions through each in turn.

For each workload and client, three runs of --transactions per pgbench client:
  counters  `perf stat -p` on the client: CPU time (task-clock), context
            switches, system calls, and skbs the client handed to loopback
            (net:net_dev_xmit: its packets, ACKs included), per transaction;
            beside them the CPU time of the relay's processes (schedstat),
            which pays for every packet the client sends it;
  calls     `perf trace -s -p` on the client: every system call by name, per
            transaction;
  profile   `perf record -e cpu-clock -g -p` on the client: the share of its
            CPU samples by object (kernel, libcrypto, libc, the program), under
            each system call, and its hottest symbols.

    pg_profile.py [--bin-dir build-bench/bin] [--sshd PATH] [--scale 10]
        [--workloads select:64,tpcb:32] [--transactions 300] [--paths ours,openssh] [--top 25]

Needs linux-perf; the kernel must allow it (perf_event_paranoid, or root).
"""
import argparse
import collections
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import pg_bench  # noqa: E402
from pg_bench import PATH_NAMES, PgCluster, SETTINGS, bench  # noqa: E402
from sshd_relay import SshdRelay, find_sshd, free_port  # noqa: E402

COUNTERS = ["task-clock", "context-switches", "raw_syscalls:sys_enter", "net:net_dev_xmit"]


def under_perf(perf_args, pid, work):
    """Runs work() with `perf PERF_ARGS -p PID` attached; returns (work's
    result, perf's standard error). perf ends on SIGINT, writing its report."""
    perf = subprocess.Popen(["perf", *perf_args, "-p", str(pid)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(1)  # attached to every thread before the work starts
    try:
        result = work()
    finally:
        perf.send_signal(signal.SIGINT)
        out, err = perf.communicate(timeout=120)
    return result, out + err


def tree_cpu(root):
    """CPU seconds of `root` and every process below it (sshd forks one or
    two processes per connection)."""
    parents = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        parents[int(stat.parent.name)] = int(fields[1])
    tree, grew = {root}, True
    while grew:
        below = {pid for pid, parent in parents.items() if parent in tree} - tree
        tree |= below
        grew = bool(below)
    total = 0.0
    for pid in tree:
        try:
            total += bench.cpu_seconds(pid)
        except FileNotFoundError:  # ended meanwhile
            pass
    return total


def counters(pid, relay_pid, work):
    """The client's counters under perf stat, and the relay's CPU, per transaction."""
    relay_before = tree_cpu(relay_pid)
    done, report = under_perf(["stat", "-x", ",", "-e", ",".join(COUNTERS)], pid, work)
    relay_cpu = tree_cpu(relay_pid) - relay_before
    values = {}
    for line in report.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] in COUNTERS and fields[0].replace(".", "").isdigit():
            values[fields[2]] = float(fields[0])
    missing = [c for c in COUNTERS if c not in values]
    if missing:
        raise RuntimeError(f"perf stat gave no {missing}:\n{report}")
    return {"cpu µs": values["task-clock"] * 1e3 / done,  # task-clock is in ms
            "switches": values["context-switches"] / done,
            "syscalls": values["raw_syscalls:sys_enter"] / done,
            "skbs sent": values["net:net_dev_xmit"] / done,
            "relay (sshd) cpu µs": relay_cpu * 1e6 / done}


def calls(pid, work):
    """System calls by name per transaction, summed over the client's threads."""
    done, report = under_perf(["trace", "-s"], pid, work)
    totals = collections.Counter()
    for line in report.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1].isdigit() and re.fullmatch(r"[a-z_0-9]+", fields[0]):
            totals[fields[0]] += int(fields[1])
    return {name: count / done for name, count in totals.most_common()}


def profile(pid, work, tmp, top):
    """CPU samples by object and by symbol, as shares of the client's samples."""
    data = pathlib.Path(tmp) / f"perf-{pid}.data"
    under_perf(["record", "-q", "-e", "cpu-clock", "-F", "4999", "-g", "-o", str(data)], pid, work)

    def shares(sort, children=False):
        report = subprocess.run(["perf", "report", "-i", str(data), "--children" if children else "--no-children",
                                 "--stdio", "-g", "none", "--percent-limit", "0.5", "--sort", sort],
                                capture_output=True, text=True).stdout
        return [line.strip() for line in report.splitlines() if re.match(r"\s+\d+\.\d+%", line)]

    # A system call's share includes all it runs: on loopback a send also
    # runs the receiving socket's side of TCP, in the sender's time.
    kernel = [line for line in shares("sym", children=True)
              if re.search(r"\[k\] (__x64_sys_\w+|__do_softirq|schedule)$", line)]
    return shares("dso"), kernel, shares("dso,sym")[:top]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=str(bench.ROOT / "build-bench" / "bin"))
    ap.add_argument("--sshd")
    ap.add_argument("--cipher", default=bench.CIPHER)
    ap.add_argument("--scale", type=int, default=10)
    ap.add_argument("--workloads", default="select:64,tpcb:32", help="NAME:CLIENTS, NAME select or tpcb")
    ap.add_argument("--transactions", type=int, default=300, help="per pgbench client")
    ap.add_argument("--paths", default="ours,openssh")
    ap.add_argument("--top", type=int, default=25, help="symbols listed per profile")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench.CIPHER = args.cipher
    sshd = find_sshd(args.sshd)
    if not sshd:
        sys.exit("no sshd found: give --sshd PATH (bench/connection/run.sh unpacks Debian's)")
    with tempfile.TemporaryDirectory() as tmp, PgCluster(free_port(), SETTINGS) as pg, \
            SshdRelay(sshd, tmp, args.cipher) as relay:
        subprocess.run([pg.tool("pgbench"), *pg.client_args(), "-i", "-s", str(args.scale), "-q"],
                       env=pg.client_env(), check=True, capture_output=True, timeout=1800)
        relay_end = types.SimpleNamespace(port=relay.port, user=relay.user)
        for workload in args.workloads.split(","):
            name, clients = workload.split(":")
            for path in args.paths.split(","):
                with pg_bench.path_to(path, args, tmp, pg, relay_end, None) as (port, pid):
                    def work():
                        # No vacuum before the run: the counters take in only the transactions.
                        return pg_bench.pgbench(pg, port, int(clients), name == "select",
                                                ["-n", "-t", str(args.transactions)])["processed"]
                    work()  # warm: connections' first transactions fault in code and buffers
                    figures = counters(pid, relay.proc.pid, work)
                    by_call = calls(pid, work)
                    by_object, by_kernel_entry, by_symbol = profile(pid, work, tmp, args.top)
                print(f"\n== {name}, {clients} clients, {PATH_NAMES[path]}, per transaction: "
                      + ", ".join(f"{k} {v:.2f}" for k, v in figures.items()), flush=True)
                print("  system calls: " + ", ".join(f"{k} {v:.2f}" for k, v in by_call.items() if v >= 0.01))
                print("  CPU by object:\n    " + "\n    ".join(by_object))
                print("  CPU under each kernel entry (with what it calls; self share second):\n    "
                      + "\n    ".join(by_kernel_entry))
                print("  CPU by symbol:\n    " + "\n    ".join(by_symbol), flush=True)


if __name__ == "__main__":
    main()
