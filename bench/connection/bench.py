#!/usr/bin/python3
"""Forwarded-connection benchmark: our client (connection_load) beside
OpenSSH's `ssh -N -R` against the same relay, in the same run: OpenSSH's sshd
(sshd_relay.py), a relay on Go's SSH library (--relay go, go_relay.py) or the
relay simulator (--relay sim).

For each client: throughput and client CPU seconds per GiB through one
forwarded connection with the service sending (service -> relay -> client ->
data source) and with the data source sending; then the client CPU per
forwarded connection and the set-up time (connect to the relay's port until
the data source's 1-byte greeting arrives) over --conns sequential
connections, each closed before the next; then the client's resident
memory per idle forwarded connection with --channels of them open.

The rows "agent" and "agent-scraped" run the agent itself (ostrel-bridge),
plumbed by the relay simulator (sshd sends no PLUMB lines); the second with
its metrics endpoint on and a scraper fetching /metrics every 100 ms for the
whole row. "agent-flooded" is "agent-scraped" with a flood beside it:
--flood connections to the metrics endpoint from 8 loopback addresses, held
idle, each reopened as soon as the agent closes it; the row also counts the
scrapes and /livez probes that failed meanwhile.

    /usr/bin/python3 bench/connection/bench.py [--bin-dir build/release/bin] [--mib 1024] [--channels 1000]
        [--conns 1000] [--repeat 1] [--relay sshd|go|sim] [--sshd PATH] [--cipher NAME] [--flood 256]
        [--rows ours,openssh,plain,agent,agent-scraped,agent-flooded]
"""
import argparse
import contextlib
import errno
import json
import statistics
import os
import selectors
import pathlib
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))  # the shared test harness, tools/testkit
from sshd_relay import SshdRelay, find_sshd  # noqa: E402
from go_relay import GoRelay  # noqa: E402
from testkit.net import free_port  # noqa: E402
from testkit.relay_sim_driver import RelaySim  # noqa: E402

CIPHER = "aes128-gcm@openssh.com"  # --cipher replaces it


def cpu_seconds(pid):
    """CPU time the process's threads have run, to the nanosecond (schedstat):
    utime+stime count in 10 ms ticks, too coarse for one connection's cost."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total / 1e9


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class DataSource:
    """Loopback TCP service; `mode` decides what it does with the next connections:
    "sink" counts what arrives, "source" sends `total` bytes, "hold" keeps it open,
    "greet" sends one byte at once (as a database greets its client) and counts
    the connections the client has closed, "echo" sends back what it reads."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.mode, self.total = "sink", 0
        self.received = 0
        self.held = []
        self.closed = 0
        self.done = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            if self.mode == "greet":
                conn.sendall(b"g")
            threading.Thread(target=self._serve, args=(conn, self.mode), daemon=True).start()

    def _serve(self, conn, mode):
        if mode == "greet":
            with conn:
                while conn.recv(4096):
                    pass
            self.closed += 1
            return
        if mode == "hold":
            self.held.append(conn)
            return
        if mode == "echo":
            with conn:
                while data := conn.recv(65536):
                    conn.sendall(data)
            return
        with conn:
            if mode == "sink":
                buf = bytearray(1 << 20)
                while self.received < self.total:
                    n = conn.recv_into(buf)
                    if not n:
                        break
                    self.received += n
                self.done.set()
            else:
                block = memoryview(os.urandom(1 << 20))
                left = self.total
                while left:
                    n = min(left, len(block))
                    conn.sendall(block[:n])
                    left -= n
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)


def one_way(pid, port, source, total, service_sends):
    """Moves `total` bytes through the forward; returns (MiB/s, CPU s per GiB)."""
    source.total, source.received = total, 0
    source.done.clear()
    source.mode = "sink" if service_sends else "source"
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        if service_sends:
            block = memoryview(os.urandom(1 << 20))
            left = total
            while left:
                n = min(left, len(block))
                s.sendall(block[:n])
                left -= n
            if not source.done.wait(600):
                raise RuntimeError("the data source did not get everything")
        else:
            buf, got = bytearray(1 << 20), 0
            while got < total:
                n = s.recv_into(buf)
                if not n:
                    raise RuntimeError(f"stream ended after {got} bytes")
                got += n
    seconds, cpu = time.monotonic() - t0, cpu_seconds(pid) - cpu0
    return total / seconds / (1 << 20), cpu / (total / (1 << 30))


def idle_memory(pid, port, source, channels, sim):
    source.mode = "hold"
    mark = sim.mark() if sim else 0
    before = rss_kib(pid)
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(channels)]
    deadline = time.monotonic() + 120
    while len(source.held) < channels and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)
    after = rss_kib(pid)
    opened = len(source.held)
    for s in socks:
        s.close()
    for c in source.held:
        c.close()
    source.held.clear()
    # Opens the client refused, by their reason: tells a client's limit from a slow load tool.
    refused = {}
    for ev in (sim.events[mark:] if sim else []):
        if ev.get("event") == "forwarded_tcpip" and not ev.get("ok"):
            refused[ev.get("error")] = refused.get(ev.get("error"), 0) + 1
    return (after - before) / max(opened, 1), opened, refused


def per_connection(pid, port, source, count):
    """Opens `count` forwarded connections one after the other, each until the
    data source's greeting arrives, then closes it. Returns (client CPU µs per
    connection, median set-up ms, 99th-percentile set-up ms); the CPU window
    ends once the data source has seen every close."""
    source.mode = "greet"

    def one():
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            if s.recv(1) != b"g":
                raise RuntimeError("no greeting from the data source")
            return time.perf_counter() - t0

    def settle(expected):
        deadline = time.monotonic() + 60
        while source.closed < expected and time.monotonic() < deadline:
            time.sleep(0.001)
        if source.closed < expected:
            raise RuntimeError(f"only {source.closed} of {expected} forwarded connections closed")

    source.closed = 0
    for _ in range(20):  # the first connections of a client fault in its code and heap
        one()
    settle(20)
    source.closed = 0
    cpu0 = cpu_seconds(pid)
    times = sorted(one() for _ in range(count))
    settle(count)
    cpu = cpu_seconds(pid) - cpu0
    return cpu / count * 1e6, statistics.median(times) * 1e3, times[min(count - 1, int(count * 0.99))] * 1e3


def pool_first_bytes(port, source, pool_sizes, tries=10, size=64 << 10):
    """For each pool size: that many idle forwarded connections held open,
    then `tries` new connections one after the other, each timed from connect
    until its first `size` bytes came back from the data source. Returns
    {pool size: (median ms, worst ms, failures)}."""
    results, idle = {}, []
    try:
        for pool in pool_sizes:
            source.mode = "hold"
            while len(idle) < pool:
                idle.append(socket.create_connection(("127.0.0.1", port)))
            deadline = time.monotonic() + 120
            while len(source.held) < pool and time.monotonic() < deadline:
                time.sleep(0.1)
            source.mode = "echo"
            times, failures = [], 0
            payload = os.urandom(size)
            for _ in range(tries):
                t0 = time.perf_counter()
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                        s.sendall(payload)
                        got = 0
                        while got < size:
                            n = len(s.recv(size - got))
                            if not n:
                                raise OSError("closed early")
                            got += n
                    times.append(time.perf_counter() - t0)
                except OSError:
                    failures += 1
            times.sort()
            results[pool] = (statistics.median(times) * 1e3 if times else float("nan"),
                             times[-1] * 1e3 if times else float("nan"), failures)
    finally:
        for s in idle:
            s.close()
        for c in source.held:
            c.close()
        source.held.clear()
    return results


def transfers_and_connections(args, pid, port, source):
    """Both directions' transfers and the per-connection figures, each the best of --repeat."""
    total = args.mib << 20
    up = best_of(args.repeat, pid, port, source, total, service_sends=True) if total else None
    down = best_of(args.repeat, pid, port, source, total, service_sends=False) if total else None
    conn = (min((per_connection(pid, port, source, args.conns) for _ in range(args.repeat)), key=lambda r: r[0])
            if args.conns else None)
    return up, down, conn


def start_ours(bin_dir, sim, source):
    user = ["--user", sim.user] if getattr(sim, "user", None) else []
    proc = subprocess.Popen([str(bin_dir / "connection_load")] + user + [f"127.0.0.1:{sim.port}",
                                                                         f"127.0.0.1:{source.port}"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    return proc, json.loads(line)["port"]


def start_plain(bin_dir, source):
    proc = subprocess.Popen([str(bin_dir / "connection_load"), "--plain", f"127.0.0.1:{source.port}"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return proc, json.loads(line)["port"]


def best_of(repeat, pid, port, source, total, service_sends):
    """The run with the least client CPU: on a shared machine, noise only ever adds."""
    return min((one_way(pid, port, source, total, service_sends) for _ in range(repeat)), key=lambda r: r[1])


def start_openssh(tmp, sim, source):
    askpass = pathlib.Path(tmp) / "askpass"
    askpass.write_text("#!/bin/sh\necho secret\n")
    askpass.chmod(stat.S_IRWXU)
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    user = getattr(sim, "user", None) or "token"
    proc = subprocess.Popen(
        ["ssh", "-N", "-p", str(sim.port), "-c", CIPHER, "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no",
         "-o", "PreferredAuthentications=password", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=INFO",
         "-R", f"127.0.0.1:0:127.0.0.1:{source.port}", f"{user}@127.0.0.1"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    # "Allocated port N for remote forward to ..."; the rest of its log is drained and dropped.
    for line in proc.stderr:
        if line.startswith("Allocated port "):
            port = int(line.split()[2])
            break
    else:
        raise RuntimeError("ssh -R got no port")
    threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
    return proc, port


def start_agent(bin_dir, tmp, sim, source, metrics_port=None):
    """The agent against the relay, plumbed to the data source by a PLUMB line."""
    config = pathlib.Path(tmp) / "bridge.json"
    config.write_text(json.dumps({"AccessToken": "token", "TokenSecret": "secret",
                                  "Servers": [f"127.0.0.1:{sim.port}"]}))
    env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREL_")}
    if metrics_port:
        env["OSTREL_METRICS_ADDRESS"] = f"127.0.0.1:{metrics_port}"
    mark = sim.mark()
    proc = subprocess.Popen([str(bin_dir / "ostrel-bridge"), "-config", str(config)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sim.wait_event("session_open", timeout=20, since=mark)
    mark = sim.mark()
    sim.call({"cmd": "write", "data": f"PLUMB 127.0.0.1:{source.port} TO 127.0.0.1:0\n"})
    return proc, sim.wait_event({"event": "tcpip_forward", "ok": True}, timeout=20, since=mark)["bound_port"]


class Scraper:
    """Fetches a metrics endpoint every `interval` seconds until stopped."""

    def __init__(self, url, interval=0.1):
        self.url, self.interval = url, interval
        self.ok = self.failed = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(self.interval):
            try:
                with urllib.request.urlopen(self.url, timeout=5) as resp:
                    resp.read()
                self.ok += 1
            except OSError:
                self.failed += 1

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


class Flood:
    """Keeps `count` idle connections to `port` open from 127.0.0.2..127.0.0.9,
    each reopened as soon as the server closes it, until stopped. Counts the
    connections it opened."""

    PEERS = [f"127.0.0.{i}" for i in range(2, 10)]

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.opened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, sel, index):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self.PEERS[index % len(self.PEERS)], 0))
        err = s.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return
        sel.register(s, selectors.EVENT_READ, index)
        self.opened += 1

    def _run(self):
        sel = selectors.DefaultSelector()
        for index in range(self.count):
            self._open(sel, index)
        while not self.stopping.is_set():
            for key, _ in sel.select(0.1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self._open(sel, key.data)
            missing = self.count - len(sel.get_map())
            for index in range(missing):  # connects that failed outright
                self._open(sel, index)
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


def main():
    global CIPHER
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=str(ROOT / "build" / "release" / "bin"))
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--channels", type=int, default=1000)
    ap.add_argument("--conns", type=int, default=1000, help="sequential connections for the per-connection row")
    ap.add_argument("--repeat", type=int, default=1, help="transfers per direction; the least CPU counts")
    ap.add_argument("--relay", choices=["sshd", "go", "sim"], help="relay of the ours and openssh rows (default: sshd when found)")
    ap.add_argument("--sshd", help="the sshd to run as the relay")
    ap.add_argument("--cipher", default="aes128-gcm@openssh.com", help="the one cipher the relay offers")
    ap.add_argument("--pool", default="",
                    help="comma-separated idle pool sizes: time a new connection's first 64 KiB beside each, then stop")
    ap.add_argument("--rows", default="ours,openssh,plain",
                    help="comma-separated: ours, openssh, plain, agent, agent-scraped, agent-flooded")
    ap.add_argument("--flood", type=int, default=256,
                    help="idle connections held against the metrics endpoint in the agent-flooded row")
    args = ap.parse_args()
    CIPHER = args.cipher
    wanted = args.rows.split(",")
    bin_dir = pathlib.Path(args.bin_dir)
    sshd = find_sshd(args.sshd)
    relay = args.relay or ("sshd" if sshd else "sim")
    if relay == "sshd" and not sshd:
        sys.exit("no sshd found: give --sshd PATH (bench/connection/run.sh unpacks Debian's)")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        metrics_port = free_port()
        relay_clients = {
            "ours": ("ostrel", lambda sim, src: start_ours(bin_dir, sim, src)),
            "openssh": ("openssh ssh -N -R", lambda sim, src: start_openssh(tmp, sim, src)),
            "agent": ("ostrel-bridge", lambda sim, src: start_agent(bin_dir, tmp, sim, src)),
            "agent-scraped": ("bridge, scraped/100ms",
                              lambda sim, src: start_agent(bin_dir, tmp, sim, src, metrics_port)),
            "agent-flooded": (f"bridge, scraped+flood {args.flood}",
                              lambda sim, src: start_agent(bin_dir, tmp, sim, src, metrics_port)),
        }

        @contextlib.contextmanager
        def running(row):
            """The row's client against its relay, with a fresh data source:
            (name, process, forwarded port, data source, relay, on a real server)."""
            name, start = relay_clients[row]
            source = DataSource()
            on_server = relay != "sim" and row in ("ours", "openssh")
            if not on_server:
                server = RelaySim(args=["--cipher", CIPHER])
            elif relay == "go":
                server = GoRelay(tmp, CIPHER)
            else:
                server = SshdRelay(sshd, tmp, CIPHER)
            with server as sim:
                proc, port = start(sim, source)
                try:
                    yield name, proc, port, source, sim, on_server
                finally:
                    proc.terminate()
                    proc.wait()

        for row in wanted:
            if args.pool:
                if row == "plain":
                    continue
                with running(row) as (name, _, port, source, _, _):
                    sizes = [int(n) for n in args.pool.split(",")]
                    for pool, (median, worst, failed) in pool_first_bytes(port, source, sizes).items():
                        print(f"{name:<24} {pool:>6} idle: first 64 KiB back in {median:8.1f} ms median, "
                              f"{worst:8.1f} ms worst, {failed} failed", flush=True)
                continue
            if row == "plain":
                # The same proxy between two plain TCP connections, no SSH and no
                # relay: what the machine's TCP stack alone costs per GiB.
                source = DataSource()
                proc, port = start_plain(bin_dir, source)
                try:
                    up, down, conn = transfers_and_connections(args, proc.pid, port, source)
                finally:
                    proc.terminate()
                    proc.wait()
                rows.append(("ostrel proxy, no SSH", up, down, f"{'-':>14}", {}, conn))
                continue
            with running(row) as (name, proc, port, source, sim, on_server):
                scraped = row in ("agent-scraped", "agent-flooded")
                scraper = Scraper(f"http://127.0.0.1:{metrics_port}/metrics") if scraped else None
                probe = Scraper(f"http://127.0.0.1:{metrics_port}/livez", 1.0) if row == "agent-flooded" else None
                flood = Flood(metrics_port, args.flood) if row == "agent-flooded" else None
                try:
                    up, down, conn = transfers_and_connections(args, proc.pid, port, source)
                    mem, opened, refused = (idle_memory(proc.pid, port, source, args.channels,
                                                        None if on_server else sim)
                                            if args.channels else (0, 0, {}))
                finally:
                    for helper in (flood, probe, scraper):
                        if helper:
                            helper.stop()
            if scraper:
                refused[f"scrapes: {scraper.ok} answered, {scraper.failed} failed"] = 0
            if probe:
                refused[f"scrapes: /livez {probe.ok} answered, {probe.failed} failed; "
                        f"{flood.opened} flood connections opened"] = 0
            if on_server:
                name += f" ({relay})"
            rows.append((name, up, down, f"{mem:>10.1f} ({opened})", refused, conn))
    if not rows:
        return  # --pool printed its figures as they came
    relay_name = {"sshd": "OpenSSH's sshd", "go": "the relay on Go's SSH library",
                  "sim": "the relay simulator (asyncssh)"}[relay]
    print(f"{args.mib} MiB each way, {CIPHER}, {relay_name} on loopback; {args.conns} sequential connections")
    print(f"{'client':<24} {'svc->src MiB/s':>15} {'CPU s/GiB':>10} {'src->svc MiB/s':>15} {'CPU s/GiB':>10} "
          f"{'KiB/idle conn':>14} {'CPU µs/conn':>12} {'set-up ms median / p99':>23}")
    mem_measured = args.channels > 0
    for name, up, down, mem, refused, conn in rows:
        way = [f"{r[0]:>15.1f} {r[1]:>10.2f}" if r else f"{'-':>15} {'-':>10}" for r in (up, down)]
        per_conn = f"{conn[0]:>12.0f} {conn[1]:>11.2f} / {conn[2]:<9.2f}" if conn else f"{'-':>12} {'-':>23}"
        print(f"{name:<24} {way[0]} {way[1]} {mem if mem_measured else f'{chr(45):>14}'} {per_conn}")
        for error, count in refused.items():
            if error.startswith("scrapes:"):
                print(f"  {name}: {error}")
            else:
                print(f"  {name}: {count} forwarded connections refused: {error}")


if __name__ == "__main__":
    main()
