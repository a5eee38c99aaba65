#!/usr/bin/python3
"""Builds of connection_load side by side: the same relay (OpenSSH's sshd, or
with --relay go the relay on Go's SSH library), the same data source,
one transfer each way per build per round, the builds taking turns so that the
machine's load falls on all of them alike. Prints every round and the median
CPU per GiB of each build; a change is worth keeping when its median moves
and the rounds agree.

  side_by_side.py [--rounds N] [--mib N] [--conns N] [--cipher NAME] [--relay sshd|go] BIN_DIR...

With --conns, each turn also opens N forwarded connections one after the
other (as bench.py's per-connection row does) and the median CPU per
connection is printed too.

BIN_DIR is a directory holding a connection_load; run.sh shows how to find
or unpack an sshd ($BENCH_SSHD)."""

import argparse
import pathlib
import statistics
import sys
import tempfile

import bench  # first: it puts the shared test harness on the path
from sshd_relay import SshdRelay, find_sshd
from go_relay import GoRelay


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--conns", type=int, default=0)
    ap.add_argument("--cipher", default=bench.CIPHER)
    ap.add_argument("--relay", choices=["sshd", "go"], default="sshd")
    ap.add_argument("bin_dirs", nargs="+")
    args = ap.parse_args()
    sshd = find_sshd(None)
    if args.relay == "sshd" and not sshd:
        sys.exit("no sshd found: set BENCH_SSHD (bench/connection/run.sh unpacks Debian's)")
    builds = [pathlib.Path(d) for d in args.bin_dirs]
    cpu = {(b, way): [] for b in builds for way in ("up", "down", "conn")}
    total = args.mib << 20
    with tempfile.TemporaryDirectory() as tmp, \
            (GoRelay(tmp, args.cipher) if args.relay == "go" else SshdRelay(sshd, tmp, args.cipher)) as relay:
        source = bench.DataSource()
        for r in range(1, args.rounds + 1):
            for b in builds:
                proc, port = bench.start_ours(b, relay, source)
                try:
                    up = bench.one_way(proc.pid, port, source, total, service_sends=True)
                    down = bench.one_way(proc.pid, port, source, total, service_sends=False)
                    conn = bench.per_connection(proc.pid, port, source, args.conns) if args.conns else None
                finally:
                    proc.terminate()
                    proc.wait()
                cpu[b, "up"].append(up[1])
                cpu[b, "down"].append(down[1])
                per_conn = ""
                if conn:
                    cpu[b, "conn"].append(conn[0])
                    per_conn = f"   {conn[0]:4.0f} µs/conn, set-up median {conn[1]:.2f} ms"
                print(f"round {r} {str(b):<40} svc->src {up[0]:7.1f} MiB/s {up[1]:.2f} s/GiB   "
                      f"src->svc {down[0]:7.1f} MiB/s {down[1]:.2f} s/GiB{per_conn}", flush=True)
    print(f"{args.mib} MiB each way per round, {args.cipher}, {args.relay} relay, median CPU s/GiB over {args.rounds} rounds:")
    for b in builds:
        per_conn = f"   {statistics.median(cpu[b, 'conn']):.0f} µs/conn" if args.conns else ""
        print(f"  {str(b):<40} svc->src {statistics.median(cpu[b, 'up']):.2f}   "
              f"src->svc {statistics.median(cpu[b, 'down']):.2f}{per_conn}")


if __name__ == "__main__":
    main()
