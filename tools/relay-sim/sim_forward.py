"""Loopback listeners behind "tcpip-forward" and the byte pipes of the
connections forwarded through them.

The forwarded-tcpip open names the listener by the host text exactly as the
client sent it and the port actually in use, because the client routes the
open by that pair."""
import asyncio
import ipaddress
import itertools
import socket

import asyncssh

_COPY_CHUNK = 65536
_BACKLOG = 1024
_forward_ids = itertools.count(1)


def bind_address(host):
    """The address to listen on for a requested host: the host itself when it
    is a loopback address, else 127.0.0.1, so nothing is ever exposed."""
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    return "127.0.0.1"


def open_listening_socket(address, port):
    """Bind and listen synchronously, so a refusal (port in use) is known
    before the global request is answered."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, port))
        sock.listen(_BACKLOG)
        sock.setblocking(False)
    except OSError:
        sock.close()
        raise
    return sock


class ForwardListener:
    """One listener opened for one "tcpip-forward" request of one client."""

    def __init__(self, link, host, sock):
        self.link = link
        self.host = host
        self.port = sock.getsockname()[1]
        self._sock = sock
        self._server = None
        self._pipes = set()

    async def start(self):
        self._server = await asyncio.start_server(self._serve, sock=self._sock)

    def close(self, reason):
        if self._server is None:
            self._sock.close()  # never served, or closed already
            return
        self._server.close()
        self._server = None
        self.link.emit("listener_closed", host=self.host, bound_port=self.port,
                       reason=reason)

    def abort_connections(self):
        for writer in list(self._pipes):
            writer.transport.abort()

    async def _serve(self, reader, writer):
        fwd = next(_forward_ids)
        peer = writer.get_extra_info("peername")
        if peer is None:  # reset before we got to it
            writer.transport.abort()
            return
        peer_host, peer_port = peer[:2]
        try:
            chan_reader, chan_writer = await self.link.conn.open_connection(
                self.host, self.port, peer_host, peer_port,
                window=self.link.options.window)
        except (asyncssh.Error, OSError) as exc:
            self.link.emit("forwarded_tcpip", id=fwd, host=self.host,
                           port=self.port, ok=False, error=str(exc),
                           code=getattr(exc, "code", None))
            writer.transport.abort()
            return
        self.link.emit("forwarded_tcpip", id=fwd, host=self.host,
                       port=self.port, ok=True)
        self.link.forward_channels[fwd] = chan_writer.channel
        self._pipes.add(writer)
        counts = {"to_client": 0, "from_client": 0}
        try:
            await _join(reader, writer, chan_reader, chan_writer, counts)
        finally:
            self._pipes.discard(writer)
            self.link.forward_channels.pop(fwd, None)
        self.link.emit("forward_closed", id=fwd, host=self.host, port=self.port,
                       **counts)


async def _join(reader, writer, chan_reader, chan_writer, counts):
    """Copy both ways until both directions have ended, the channel is closed
    or one side fails; then close both sides."""
    up = asyncio.ensure_future(_copy(reader, chan_writer, counts, "to_client"))
    down = asyncio.ensure_future(
        _copy(chan_reader, writer, counts, "from_client"))
    closed = asyncio.ensure_future(chan_writer.channel.wait_closed())
    pending = {up, down, closed}
    try:
        while True:
            done, pending = await asyncio.wait(
                pending, return_when=asyncio.FIRST_COMPLETED)
            if any(t is not closed and t.result() is False for t in done):
                break
            if closed in done:
                # Data the client sent before closing is still owed to the
                # local side; the copy ends at the channel's end of stream.
                if down in pending:
                    pending.discard(down)
                    await down
                break
            if up not in pending and down not in pending:
                break
    finally:
        for task in pending:
            task.cancel()
        chan_writer.close()
        writer.close()


async def _copy(source, sink, counts, key):
    """Copy until end of stream and pass the end on as a half-close; True
    when the stream ended normally, False when a side broke."""
    try:
        while True:
            data = await source.read(_COPY_CHUNK)
            if not data:
                break
            sink.write(data)
            counts[key] += len(data)
            await sink.drain()
        if sink.can_write_eof():
            sink.write_eof()
    except (asyncssh.Error, OSError):
        return False
    return True
