#!/usr/bin/python3
"""Forwarded connections over a slow, distant link: our client
(connection_load) beside OpenSSH's `ssh -N -R`, both reaching the same sshd
through the link emulator (link_emulator.py), in the same run, taking turns.

For each link and client:
  latency   a 100-byte request echoed by the data source over one open
            forwarded connection, --echoes times: idle, while another
            forwarded connection saturates the data source -> service way
            ("src->svc load"), and the service -> data source way ("svc->src load");
  bulk      one forwarded connection's throughput each way (--seconds worth
            of the shaped rate);
  open      under the same loads: a new forwarded connection's time from
            connect to the data source's first byte, --opens times.

    link_bench.py [--links 50/40/256,200/80/1024] [--rounds 1] [--echoes 100] [--opens 10]
        [--ours NAME=BIN_DIR ...] [--no-openssh] [--sshd PATH] [--cipher NAME]
    link_bench.py --check [--links ...]     the emulator alone, with plain TCP

A link is RATE_MBIT/RTT_MS/QUEUE_KIB; the one-way delay is half the RTT.
Several --ours builds (before/after) and OpenSSH run one after the other in
every round, so the machine's load falls on all of them alike.
"""
import argparse
import collections
import os
import pathlib
import signal
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
import types

import bench  # first: it puts the shared test harness on the path
from link_emulator import Link
from sshd_relay import SshdRelay, find_sshd

REQUEST = 100


class Source:
    """The data source: each accepted connection takes the next mode queued
    with expect(), else "echo". Modes: "echo" sends back what it reads,
    "greet" sends one byte at once, "flood" sends until the other side
    closes, "sink" reads and drops, "bytes:N" sends N bytes and closes; a
    callable is given the connection."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.modes = collections.deque()
        threading.Thread(target=self._accept, daemon=True).start()

    def expect(self, mode):
        self.modes.append(mode)

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            mode = self.modes.popleft() if self.modes else "echo"
            if callable(mode):
                threading.Thread(target=mode, args=(conn,), daemon=True).start()
                continue
            if mode == "greet":
                conn.sendall(b"g")
            threading.Thread(target=self._serve, args=(conn, mode), daemon=True).start()

    @staticmethod
    def _serve(conn, mode):
        with conn:
            try:
                if mode == "echo":
                    while data := conn.recv(65536):
                        conn.sendall(data)
                elif mode == "flood":
                    flood(conn)
                elif mode.startswith("bytes:"):
                    send_bytes(conn, int(mode[6:]))
                    conn.shutdown(socket.SHUT_WR)
                    conn.recv(1)
                else:
                    drain(conn)
            except OSError:
                pass


BLOCK = memoryview(os.urandom(1 << 20))


def flood(sock):
    while True:
        sock.sendall(BLOCK)


def send_bytes(sock, total):
    while total:
        n = min(total, len(BLOCK))
        sock.sendall(BLOCK[:n])
        total -= n


def drain(sock):
    buf = bytearray(1 << 20)
    while sock.recv_into(buf):
        pass


class Load:
    """One forwarded connection kept saturated one way until stopped."""

    def __init__(self, port, source, way):
        self.way = way
        source.expect("flood" if way == "src->svc" else "sink")
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            if self.way == "src->svc":
                drain(self.sock)
            else:
                flood(self.sock)
        except OSError:
            pass

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(30)


def echoes(port, source, count, gap=0.01):
    """Round trips of a 100-byte request over one open forwarded connection, in ms."""
    source.expect("echo")
    times = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = os.urandom(REQUEST)
        s.sendall(request)  # the first one also opens the channel: not counted
        recv_exact(s, REQUEST)
        for _ in range(count):
            time.sleep(gap)
            t0 = time.perf_counter()
            s.sendall(request)
            recv_exact(s, REQUEST)
            times.append((time.perf_counter() - t0) * 1e3)
    return times


def recv_exact(sock, n):
    got = 0
    while got < n:
        chunk = sock.recv(n - got)
        if not chunk:
            raise RuntimeError("closed early")
        got += len(chunk)


def opens(port, source, count):
    """Connect until the data source's greeting arrives, `count` times, in ms."""
    times = []
    for _ in range(count):
        source.expect("greet")
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            if s.recv(1) != b"g":
                raise RuntimeError("no greeting")
            times.append((time.perf_counter() - t0) * 1e3)
    return times


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def measure(port, source, link, args):
    """Every figure of one client over one link."""
    rate, rtt, queue = link
    out = {}
    for load in (None, "src->svc", "svc->src"):
        name = load or "idle"
        loader = Load(port, source, load) if load else None
        try:
            if loader:
                time.sleep(args.settle)  # the load's windows grow and the queue fills
            lat = echoes(port, source, args.echoes)
            out[f"echo {name}"] = (statistics.median(lat), percentile(lat, 99))
            got = opens(port, source, args.opens)
            out[f"open {name}"] = (statistics.median(got), max(got))
        finally:
            if loader:
                loader.stop()
        time.sleep(0.5)
    total = int(rate * 1e6 / 8 * args.seconds)
    for way in ("svc->src", "src->svc"):
        out[f"bulk {way}"] = bulk(port, source, total, way)
    return out


def bulk(port, source, total, way):
    """One forwarded connection's throughput in Mbit/s of payload, from
    connect until the receiving end has every byte."""
    t0 = time.perf_counter()
    if way == "src->svc":
        source.expect(f"bytes:{total}")
        with socket.create_connection(("127.0.0.1", port)) as s:
            got = count(s, total)
    else:
        counted = []
        done = threading.Event()
        source.expect(lambda conn: (counted.append(count(conn, total)), done.set()))
        with socket.create_connection(("127.0.0.1", port)) as s:
            send_bytes(s, total)
            if not done.wait(600):
                raise RuntimeError("the data source did not get everything")
        got = counted[0]
    if got < total:
        raise RuntimeError(f"{way}: ended after {got} of {total} bytes")
    return total * 8 / (time.perf_counter() - t0) / 1e6


def count(sock, total):
    buf, got = bytearray(1 << 20), 0
    while got < total:
        n = sock.recv_into(buf)
        if not n:
            break
        got += n
    return got


KEYS = ["echo idle", "echo src->svc", "echo svc->src", "open idle", "open src->svc", "open svc->src",
        "bulk svc->src", "bulk src->svc"]


def report(link, rows):
    """rows: {client: [figures of each round]}; medians over the rounds."""
    rate, rtt, queue = link
    print(f"\n{rate:g} Mbit/s, {rtt:g} ms RTT, {queue} KiB queue (queue delay {queue * 8192 / rate / 1e3:.0f} ms), "
          f"{bench.CIPHER}; median over {len(next(iter(rows.values())))} round(s)")
    print(f"{'client':<22} {'echo ms p50/p99: idle':>22} {'src->svc load':>14} {'svc->src load':>14} "
          f"{'open ms median/max: idle':>25} {'src->svc load':>14} {'svc->src load':>14} "
          f"{'bulk Mbit/s svc->src':>21} {'src->svc':>9}")
    for client, rounds in rows.items():
        med = {k: tuple(statistics.median(r[k][i] for r in rounds) for i in range(2)) if k[0] != "b" else
               statistics.median(r[k] for r in rounds) for k in KEYS}
        pair = [f"{med[k][0]:.0f}/{med[k][1]:.0f}" for k in KEYS[:6]]
        print(f"{client:<22} {pair[0]:>22} {pair[1]:>14} {pair[2]:>14} {pair[3]:>25} {pair[4]:>14} {pair[5]:>14} "
              f"{med['bulk svc->src']:>21.1f} {med['bulk src->svc']:>9.1f}", flush=True)


# A sender that holds what the kernel has not sent to 16 KiB and writes 32 KiB
# at a time, as our client does.
NOTSENT_LOWAT = 16 * 1024
WRITE = 32 * 1024


def behind_own_bulk(port, source, count, settle):
    """One-way delays, in ms, of a small message made every 10 ms on a plain
    TCP connection that carries bulk data the data source -> service way,
    timed from when it was made: what any client that multiplexes one
    connection pays at least, the emulator's queue and its receive buffer
    in front of it included. Frames: b"B" and WRITE - 1 bytes, or b"P" and
    the time the message was made."""
    def send(conn):
        conn.setsockopt(socket.IPPROTO_TCP, getattr(socket, "TCP_NOTSENT_LOWAT", 25), NOTSENT_LOWAT)
        block = b"B" + bytes(BLOCK[:WRITE - 1])
        due = time.perf_counter() + settle
        try:
            while True:
                if time.perf_counter() >= due:
                    conn.sendall(b"P" + struct.pack("d", due))
                    due += 0.01
                else:
                    conn.sendall(block)
        except OSError:
            pass

    source.expect(send)
    delays = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        stream = s.makefile("rb", buffering=1 << 20)
        while len(delays) < count:
            kind = stream.read(1)
            if kind == b"B":
                stream.read(WRITE - 1)
            elif kind == b"P":
                (made,) = struct.unpack("d", stream.read(8))
                delays.append((time.perf_counter() - made) * 1e3)
            else:
                raise RuntimeError("the data source's stream ended")
    return delays


def check(links, args):
    """The emulator alone, plain TCP through it: unshaped it must move at
    least twice the fastest shaped rate, and shaped and idle it must add no
    delay beyond the one set."""
    source = Source()
    with Link(source.port) as link:
        total = 256 << 20
        ways = {way: bulk(link.port, source, total, way) for way in ("svc->src", "src->svc")}
        lat = echoes(link.port, source, args.echoes, gap=0.001)
    print(f"unshaped: {ways['svc->src']:.0f} / {ways['src->svc']:.0f} Mbit/s each way, "
          f"echo p50 {statistics.median(lat):.2f} ms, p99 {percentile(lat, 99):.2f} ms", flush=True)
    for rate, rtt, queue in links:
        with Link(source.port, rate, rtt / 2, queue) as link:
            lat = echoes(link.port, source, args.echoes)
            with_load = {}
            for way in ("src->svc", "svc->src"):
                load = Load(link.port, source, way)
                time.sleep(args.settle)
                with_load[way] = echoes(link.port, source, args.echoes)
                load.stop()
            own = behind_own_bulk(link.port, source, args.echoes, args.settle)
            total = int(rate * 1e6 / 8 * args.seconds)
            ways = {way: bulk(link.port, source, total, way) for way in ("svc->src", "src->svc")}
        print(f"{rate:g} Mbit/s {rtt:g} ms {queue} KiB: idle echo p50 {statistics.median(lat):.1f} ms, "
              f"p99 {percentile(lat, 99):.1f} ms; loaded echo p50 "
              + ", ".join(f"{w} {statistics.median(v):.1f} ms (p99 {percentile(v, 99):.1f})"
                          for w, v in with_load.items())
              + f" (expected RTT + queue {rtt + queue * 8192 / rate / 1e3:.1f} ms); "
              f"one way behind its own connection's bulk p50 {statistics.median(own):.1f} ms, "
              f"p99 {percentile(own, 99):.1f} (an echo's floor: that + {rtt / 2:g}); "
              f"bulk {ways['svc->src']:.1f} / {ways['src->svc']:.1f} Mbit/s", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--links", default="50/40/256,200/80/1024")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--echoes", type=int, default=100)
    ap.add_argument("--opens", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=8, help="bulk transfers move this long's worth of the rate")
    ap.add_argument("--settle", type=float, default=3, help="seconds a load runs before the measuring starts")
    ap.add_argument("--ours", action="append", default=[], help="NAME=BIN_DIR of a connection_load build")
    ap.add_argument("--no-openssh", action="store_true")
    ap.add_argument("--sshd")
    ap.add_argument("--cipher", default=bench.CIPHER)
    ap.add_argument("--check", action="store_true", help="measure the emulator alone with plain TCP")
    args = ap.parse_args()
    # Stopped with SIGTERM, it still stops the sshd, the emulator and the clients it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    links = [tuple(float(x) if i < 2 else int(x) for i, x in enumerate(spec.split("/")))
             for spec in args.links.split(",")]
    if args.check:
        check(links, args)
        return
    bench.CIPHER = args.cipher
    sshd = find_sshd(args.sshd)
    if not sshd:
        sys.exit("no sshd found: give --sshd PATH (bench/connection/run.sh unpacks Debian's)")
    ours = dict(spec.split("=", 1) for spec in args.ours) or {"ostrel": str(bench.ROOT / "build/release/bin")}
    with tempfile.TemporaryDirectory() as tmp, SshdRelay(sshd, tmp, args.cipher) as relay:
        clients = {name: (lambda relay_end, src, d=pathlib.Path(d): bench.start_ours(d, relay_end, src))
                   for name, d in ours.items()}
        if not args.no_openssh:
            clients["openssh ssh -N -R"] = lambda relay_end, src: bench.start_openssh(tmp, relay_end, src)
        source = Source()
        for rate, rtt, queue in links:
            rows = {name: [] for name in clients}
            with Link(relay.port, rate, rtt / 2, queue) as link:
                relay_end = types.SimpleNamespace(port=link.port, user=relay.user)
                for r in range(args.rounds):
                    for name, start in clients.items():
                        proc, port = start(relay_end, source)
                        try:
                            rows[name].append(measure(port, source, (rate, rtt, queue), args))
                        finally:
                            proc.terminate()
                            proc.wait()
                        print(f"round {r + 1} {name}: " + ", ".join(
                            f"{k} {v:.1f}" if isinstance(v, float) else f"{k} {v[0]:.0f}/{v[1]:.0f}"
                            for k, v in rows[name][-1].items()), flush=True)
            report((rate, rtt, queue), rows)


if __name__ == "__main__":
    main()
