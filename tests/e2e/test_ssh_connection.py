"""The SSH connection layer against the relay simulator (asyncssh), driven
through the test-only client `connection_probe`: session output, requests,
remote forwarding, data integrity and flow control between channels."""
import asyncio
import hashlib
import json
import queue
import random
import socket
import subprocess
import threading
import time

import pytest

from testkit.programs import BIN_DIR
from testkit.relay_sim_driver import RelaySim


class Probe:
    """The probe process; its JSON events arrive on a queue."""

    def __init__(self, server_port, *args):
        path = BIN_DIR / "connection_probe"
        if not path.exists():
            pytest.fail(f"{path} is missing: build first (./run.sh build)")
        self.proc = subprocess.Popen([str(path), f"127.0.0.1:{server_port}", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def next(self, event, timeout=20):
        """The first event of that name not yet taken; others are kept."""
        for i, ev in enumerate(self.seen):
            if ev["event"] == event:
                return self.seen.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            ev = self.events.get(timeout=max(0.1, deadline - time.monotonic()))
            assert ev["event"] not in ("dial_failed", "session_failed"), ev
            if ev["event"] == event:
                return ev
            self.seen.append(ev)

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise


@pytest.fixture
def sim(request):
    args = getattr(request, "param", [])
    with RelaySim(args=args) as s:
        yield s


@pytest.fixture
def forwarder(sim):
    """A probe listening on 127.0.0.1:0 and echoing; yields (probe, bound port)."""
    probe = Probe(sim.port, "listen", "127.0.0.1:0")
    listening = probe.next("listening")
    port = int(listening["address"].rsplit(":", 1)[1])
    yield probe, port
    probe.stop()


def test_session_lines_arrive_in_order_and_keepalive_wants_no_reply(tmp_path):
    lines = [f"PLUMB 127.0.0.1:{5000 + i} TO 127.0.0.1:0" for i in range(50)]
    script = tmp_path / "script"
    script.write_text("".join(line + "\n" for line in lines))
    with RelaySim(args=["--script", script]) as sim:
        probe = Probe(sim.port, "session", str(len(lines)))
        assert probe.next("keepalive_sent")["error"] == ""
        got = [probe.next("line")["text"] for _ in lines]
        assert probe.stop() == 0
        assert got == lines
        req = sim.wait_event({"event": "channel_request", "type": "keepalive@ostrel.io"})
        assert req["want_reply"] is False


def test_port_zero_forward_takes_the_allocated_port(sim):
    probe = Probe(sim.port, "listen", "127.0.0.1:0")
    listening = probe.next("listening")
    fwd = sim.wait_event({"event": "tcpip_forward", "ok": True})
    assert fwd["port"] == 0
    assert listening["address"] == f"127.0.0.1:{fwd['bound_port']}"
    probe.stop()


@pytest.mark.parametrize("sim", [["--refuse-forward"]], indirect=True)
def test_refused_forward_fails_with_the_agreed_text(sim):
    probe = Probe(sim.port, "listen", "127.0.0.1:0")
    assert probe.next("listen_failed")["error"] == "ssh: tcpip-forward request denied by peer"
    probe.stop()


def pump(port, total, seed):
    """Sends `total` pseudo-random bytes through the echo and reads them
    back; returns the digests of what went out and what came back."""
    sock = socket.create_connection(("127.0.0.1", port))
    sent, received = hashlib.sha256(), hashlib.sha256()
    rng = random.Random(seed)
    block = rng.randbytes(1 << 20)

    def send():
        left, i = total, 0
        while left:
            chunk = block[i % 7:][:min(left, 65536 * 8)]
            sock.sendall(chunk)
            sent.update(chunk)
            left -= len(chunk)
            i += 1
        sock.shutdown(socket.SHUT_WR)

    sender = threading.Thread(target=send)
    sender.start()
    got = 0
    while got < total:
        data = sock.recv(1 << 20)
        if not data:
            break
        received.update(data)
        got += len(data)
    sender.join()
    sock.close()
    return sent.hexdigest(), received.hexdigest(), got


def test_256_mib_pass_intact_both_ways(forwarder):
    _, port = forwarder
    total = 256 << 20
    out_digest, back_digest, got = pump(port, total, seed=1)
    assert got == total
    assert back_digest == out_digest


def test_200_channels_at_once(forwarder):
    _, port = forwarder

    async def one(i):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        payload = random.Random(i).randbytes(64 * 1024 + i)
        writer.write(payload)
        await writer.drain()
        back = await reader.readexactly(len(payload))
        writer.close()
        return back == payload

    async def all_of_them():
        return await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(200))), 120)

    assert all(asyncio.run(all_of_them()))


def test_a_slow_reader_does_not_slow_another_channel(sim):
    probe = Probe(sim.port, "listen", "127.0.0.1:0", "--stall-first")
    port = int(probe.next("listening")["address"].rsplit(":", 1)[1])
    stuck = socket.create_connection(("127.0.0.1", port))
    stuck.setblocking(False)
    # Fill everything between us and the unread channel.
    pushed = 0
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            pushed += stuck.send(b"x" * 65536)
        except BlockingIOError:
            time.sleep(0.05)
    assert pushed > 2 << 20, "the unread channel never filled its window"
    start = time.monotonic()
    out_digest, back_digest, got = pump(port, 4 << 20, seed=2)
    assert got == 4 << 20 and back_digest == out_digest
    assert time.monotonic() - start < 30
    stuck.close()
    probe.stop()


def test_closing_twice_cancels_once(forwarder, sim):
    probe, port = forwarder
    probe.command("close")
    closed = probe.next("closed")
    assert closed["error"] == "" and closed["second_error"] == ""
    assert probe.next("accept_end")["eof"] is True
    cancel = sim.wait_event("cancel_tcpip_forward")
    assert (cancel["host"], cancel["port"], cancel["ok"]) == ("127.0.0.1", port, True)
    # Both closes had their answers before "closed" was reported, so a second
    # cancel would have been sent before the client answers the sync.
    sim.sync()
    assert len(sim.find_events("cancel_tcpip_forward")) == 1
