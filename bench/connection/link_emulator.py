#!/usr/bin/python3
"""A slow, distant link in user space (the kernel here has no traffic
shaping): a TCP relay from a local port to a target that holds each
direction to a rate and a one-way delay, behind a bounded bottleneck queue.

Each direction is three stages, as a router's egress port and the wire:
  1. the queue: bytes read from the sender wait here, at most --queue-kib;
  2. the serializer: bytes leave the queue at --rate-mbit, in order, in
     packets of at most 16 KiB (a packet leaves the queue when its last byte
     has been clocked out);
  3. the wire: each packet reaches the far side --delay-ms after it left.

The queue is drop-tail in bytes, but the relay ends TCP on both sides, so it
cannot drop bytes (that would corrupt the stream): when the queue is full it
stops reading from the sender, whose TCP then sees a closed window. A bulk
sender therefore keeps the queue full and never backs off as it would after
a loss: the worst case for the latency of what queues behind it, which is the
case the benchmark is about. The relay's own receive buffers are kept small
(SO_RCVBUF) so that the kernel adds little queue of its own in front of it;
what the sender's kernel holds unsent counts against the sender, as on a real
path.

    link_emulator.py --target HOST:PORT [--rate-mbit R] [--delay-ms D] [--queue-kib Q] [--port P]

prints {"port": N} once listening; a rate of 0 means unshaped. Stops on
SIGTERM. `Link` below starts one as a child process for a benchmark.
"""
import argparse
import asyncio
import collections
import json
import pathlib
import signal
import socket
import subprocess
import sys

PACKET = 16 * 1024
# Kernel receive buffer of the relay's sockets (the kernel doubles it): small,
# so the bytes a sender has handed over wait in the emulated queue, not here.
RCVBUF = 32 * 1024


class Bottleneck:
    """One direction of the link, shared by every connection through it:
    the queue, the serializer's clock and the wire's delay."""

    def __init__(self, rate_bps, delay, queue):
        self.rate, self.delay, self.queue = rate_bps, delay, queue
        self.link_free = 0.0  # when the serializer has clocked out everything accepted so far
        self.departures = collections.deque()  # (time the packet leaves the queue, its size)
        self.queued = 0

    def room(self, now):
        """Bytes the queue takes now, or the time it next has room."""
        while self.departures and self.departures[0][0] <= now:
            self.queued -= self.departures.popleft()[1]
        if self.queued < self.queue:
            return self.queue - self.queued, now
        return 0, self.departures[0][0]

    def accept(self, size, now):
        """Queues `size` bytes; returns when they reach the far side."""
        if self.rate:
            self.link_free = max(now, self.link_free) + size * 8 / self.rate
            self.departures.append((self.link_free, size))
            self.queued += size
        else:
            self.link_free = now
        return self.link_free + self.delay


class Direction:
    """One connection's bytes one way: read into the bottleneck, written out
    when the wire delivers them."""

    def __init__(self, src, dst, link):
        self.src, self.dst, self.link = src, dst, link
        self.loop = asyncio.get_running_loop()
        self.deliveries = collections.deque()  # (time the packet reaches the far side, bytes or None at the end)
        self.on_wire = 0
        # Packets on the wire and delivered-but-unwritten bytes: bounded so that
        # a receiver that stops reading stops the sender too, as its window would.
        rate, delay, queue = link.rate, link.delay, link.queue
        self.wire_limit = queue + int(rate * delay / 8) + 4 * PACKET if rate else 4 * queue
        self.ready = asyncio.Event()
        self.drained = asyncio.Event()

    async def receive(self):
        while True:
            now = self.loop.time()
            room, when = self.link.room(now)
            if not room:
                await asyncio.sleep(max(when - now, 0))
                continue
            if self.on_wire >= self.wire_limit:
                self.drained.clear()
                await self.drained.wait()
                continue
            try:
                data = await self.loop.sock_recv(self.src, min(PACKET, room))
            except OSError:
                data = b""
            now = self.loop.time()
            if not data:
                self.deliveries.append((max(now, self.link.link_free) + self.link.delay, None))
                self.ready.set()
                return
            self.on_wire += len(data)
            self.deliveries.append((self.link.accept(len(data), now), data))
            self.ready.set()

    async def send(self):
        while True:
            if not self.deliveries:
                self.ready.clear()
                await self.ready.wait()
                continue
            due = self.deliveries[0][0] - self.loop.time()
            if due > 0:
                await asyncio.sleep(due)
            now = self.loop.time()
            parts = []
            while self.deliveries and self.deliveries[0][0] <= now and self.deliveries[0][1] is not None:
                parts.append(self.deliveries.popleft()[1])
            if parts:
                data = b"".join(parts)
                try:
                    await self.loop.sock_sendall(self.dst, data)
                except OSError:
                    return
                self.on_wire -= len(data)
                self.drained.set()
            elif self.deliveries and self.deliveries[0][1] is None and self.deliveries[0][0] <= now:
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return


def tune(sock):
    sock.setblocking(False)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)


async def serve_one(client, target, links):
    loop = asyncio.get_running_loop()
    server = socket.socket()
    tune(server)
    tune(client)
    try:
        await loop.sock_connect(server, target)
    except OSError:
        client.close()
        server.close()
        return
    up = Direction(client, server, links[0])
    down = Direction(server, client, links[1])
    tasks = [asyncio.create_task(c) for c in (up.receive(), up.send(), down.receive(), down.send())]
    # Both directions delivered their end (or a socket failed): the pair is done.
    await asyncio.gather(tasks[1], tasks[3])
    for t in tasks:
        t.cancel()
    client.close()
    server.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--rate-mbit", type=float, default=0)
    ap.add_argument("--delay-ms", type=float, default=0)
    ap.add_argument("--queue-kib", type=int, default=256)
    args = ap.parse_args()
    host, port = args.target.rsplit(":", 1)
    target = (host, int(port))
    listener = socket.create_server(("127.0.0.1", args.port))
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)  # inherited by accepted sockets
    listener.setblocking(False)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.cancel)
    pairs = set()
    shape = (args.rate_mbit * 1e6, args.delay_ms / 1e3, args.queue_kib * 1024)
    links = (Bottleneck(*shape), Bottleneck(*shape))

    async def accept():
        while True:
            client, _ = await loop.sock_accept(listener)
            task = asyncio.create_task(serve_one(client, target, links))
            pairs.add(task)
            task.add_done_callback(pairs.discard)

    acceptor = asyncio.create_task(accept())
    try:
        await stop
    except asyncio.CancelledError:
        pass
    acceptor.cancel()
    for t in list(pairs):
        t.cancel()


class Link:
    """The emulator as a child process, for `with Link(...) as link: link.port`."""

    def __init__(self, target_port, rate_mbit=0, delay_ms=0, queue_kib=256):
        self.args = [sys.executable, str(pathlib.Path(__file__).resolve()), "--target", f"127.0.0.1:{target_port}",
                     "--rate-mbit", str(rate_mbit), "--delay-ms", str(delay_ms), "--queue-kib", str(queue_kib)]
        self.proc, self.port = None, None

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)

    def pid(self):
        return self.proc.pid


if __name__ == "__main__":
    asyncio.run(main())
