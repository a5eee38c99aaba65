"""One client connection: authentication, the session, global requests,
forwards and the faults that can be applied to it."""
import asyncio
import itertools
import socket
import struct

import asyncssh
from asyncssh.constants import (MSG_CHANNEL_OPEN, MSG_GLOBAL_REQUEST, MSG_NEWKEYS,
                                MSG_REQUEST_FAILURE, MSG_REQUEST_SUCCESS)
from asyncssh.packet import Boolean, SSHPacket, String, UInt32

from sim_forward import ForwardListener, bind_address, open_listening_socket
from sim_session import RecordingSessionChannel, RelaySession

# A request type no client knows: every client answers it (with failure), in order.
SYNC_REQUEST = "sync@relay-sim"

_link_ids = itertools.count(1)


class Link(asyncssh.SSHServer):
    def __init__(self, relay):
        self.relay = relay
        self.options = relay.options
        self.loop = asyncio.get_running_loop()
        self.id = next(_link_ids)
        self.conn = None
        self.sessions = []
        self.listeners = {}
        self.forward_channels = {}
        self._requests = asyncio.Queue()
        self._request_worker = None
        self._version_reported = False
        self._stall = None
        self._key_exchanges = 0

    def emit(self, event, **fields):
        self.relay.emit(event, conn=self.id, **fields)

    # Connection lifecycle

    def connection_made(self, conn):
        self.conn = conn
        # Global requests are taken over whole: asyncssh would lower-case the
        # forward's host text and treat a cancel for an unknown forward as a
        # protocol error, and it reports no request it does not know.
        # NEWKEYS is only watched, to report each completed key exchange.
        handlers = dict(type(conn)._packet_handlers)
        handlers[MSG_GLOBAL_REQUEST] = self._on_global_request
        handlers[MSG_NEWKEYS] = self._on_newkeys
        if self.options.hold_session:
            handlers[MSG_CHANNEL_OPEN] = self._on_channel_open
        conn._packet_handlers = handlers
        self._request_worker = self.loop.create_task(self._serve_requests())
        self.relay.link_opened(self)
        peer = conn.get_extra_info("peername")
        self.emit("connection", peer_port=peer[1] if peer else None)

    def connection_lost(self, exc):
        self._report_version()
        self._request_worker.cancel()
        for listener in self.listeners.values():
            listener.close("connection_lost")
            listener.abort_connections()
        self.listeners.clear()
        self.relay.link_closed(self)
        if exc is None:
            self.emit("connection_lost")
        else:
            self.emit("connection_lost", error=str(exc))

    def _report_version(self):
        version = self.conn.get_extra_info("client_version") if self.conn else None
        if version and not self._version_reported:
            self._version_reported = True
            self.emit("client_version", version=version)

    def _on_newkeys(self, conn, pkttype, pktid, packet):
        type(conn)._packet_handlers[MSG_NEWKEYS](conn, pkttype, pktid, packet)
        self._key_exchanges += 1
        self.emit("kex_done", count=self._key_exchanges,
                  cipher=conn.get_extra_info("recv_cipher"))

    def _on_channel_open(self, conn, pkttype, pktid, packet):
        if SSHPacket(packet.get_remaining_payload()).get_string() == b"session":
            # Never answered: the client waits for as long as it is willing to.
            self.emit("session_held")
            return
        type(conn)._packet_handlers[MSG_CHANNEL_OPEN](conn, pkttype, pktid, packet)

    # Authentication: password only

    def begin_auth(self, username):
        self._report_version()
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        ok = username == self.options.user and password == self.options.password
        self.emit("auth", user=username, ok=ok,
                  cipher=self.conn.get_extra_info("recv_cipher"),
                  mac=self.conn.get_extra_info("recv_mac"))
        return ok

    # Sessions

    def session_requested(self):
        if self.options.refuse_session:
            self.emit("session_refused")
            return False
        return RecordingSessionChannel(self), RelaySession(self)

    def session_opened(self, session):
        self.sessions.append(session)
        self.emit("session_open")

    def session_closed(self, session):
        if session in self.sessions:
            self.sessions.remove(session)
        self.emit("session_closed")

    def current_session(self):
        return self.sessions[-1] if self.sessions else None

    # Global requests, answered one at a time in the order they came

    def _on_global_request(self, _conn, _pkttype, _pktid, packet):
        name = packet.get_string().decode("utf-8", "backslashreplace")
        want_reply = packet.get_boolean()
        self.emit("global_request", type=name, want_reply=want_reply)
        self._requests.put_nowait((name, packet.get_remaining_payload(), want_reply))

    async def _serve_requests(self):
        while True:
            name, payload, want_reply = await self._requests.get()
            await self._serve_request(name, payload, want_reply)
            self._requests.task_done()

    async def _serve_request(self, name, payload, want_reply):
        if name == "tcpip-forward" and self.options.hold_forward:
            # Never answered: the client waits for as long as the link lasts.
            self.emit("tcpip_forward_held")
            await asyncio.Event().wait()
        if name == "tcpip-forward":
            result = await self._tcpip_forward(SSHPacket(payload))
        elif name == "cancel-tcpip-forward":
            result = self._cancel_tcpip_forward(SSHPacket(payload))
        else:
            result = name in self.options.accept_requests
        if want_reply and self.conn is not None:
            if result is False:
                self.conn.send_packet(MSG_REQUEST_FAILURE)
            else:
                self.conn.send_packet(MSG_REQUEST_SUCCESS,
                                      b"" if result is True else result)

    async def _tcpip_forward(self, packet):
        host_bytes, port = _forward_address(packet)
        if host_bytes is None:
            self.emit("tcpip_forward", host=None, port=None, bound_port=None,
                      ok=False, error="malformed request")
            return False
        host = host_bytes.decode("utf-8", "backslashreplace")
        if self.options.refuse_forward:
            self.emit("tcpip_forward", host=host, port=port, bound_port=None, ok=False)
            return False
        bind_host = bind_address(host)
        if self.options.share_forward and port != 0 and (host, port) in self.listeners:
            # As a server that keys its forwards by address: the request is
            # granted and the connections keep coming through the one listener.
            self.emit("tcpip_forward", host=host, port=port, bound_port=port,
                      bind_host=bind_host, ok=True, shared=True)
            return True
        try:
            if host.encode("utf-8") != host_bytes:
                raise ValueError("host text is not UTF-8")
            listener = ForwardListener(self, host, open_listening_socket(bind_host, port))
            await listener.start()
        except asyncio.CancelledError:
            listener.close("connection_lost")
            raise
        except (OSError, ValueError) as exc:
            self.emit("tcpip_forward", host=host, port=port, bound_port=None,
                      ok=False, error=str(exc))
            return False
        self.listeners[(host, listener.port)] = listener
        self.emit("tcpip_forward", host=host, port=port, bound_port=listener.port,
                  bind_host=bind_host, ok=True)
        return UInt32(listener.port) if port == 0 else True

    def _cancel_tcpip_forward(self, packet):
        host_bytes, port = _forward_address(packet)
        host = host_bytes.decode("utf-8", "backslashreplace") if host_bytes else None
        listener = self.listeners.pop((host, port), None)
        self.emit("cancel_tcpip_forward", host=host, port=port, ok=listener is not None)
        if listener is None:
            return False
        listener.close("cancelled")
        return True

    # Requests the relay makes of the client

    async def channel_request(self, chan, request, want_reply):
        if not want_reply:
            chan._send_request(request.encode(), want_reply=False)
            return None
        return bool(await chan._make_request(request.encode()))

    async def open_forwarded(self, host, port, orig_host, orig_port, data):
        """Open a forwarded-tcpip channel with any fields at all, as if a
        connection had reached a listener, write `data` and close it."""
        try:
            chan, _ = await self.conn.create_connection(
                asyncssh.SSHTCPSession, host, port, orig_host, orig_port)
        except asyncssh.ChannelOpenError as exc:
            return {"ok": False, "code": exc.code, "error": exc.reason}
        if data:
            chan.write(data)
        chan.close()
        return {"ok": True}

    async def global_request(self, request, want_reply):
        if not want_reply:
            self.conn.send_packet(MSG_GLOBAL_REQUEST, String(request), Boolean(False))
            return None
        pkttype, _ = await self.conn._make_global_request(request.encode())
        return pkttype == MSG_REQUEST_SUCCESS

    async def sync(self):
        """Returns once everything the client sent before now has been
        reported. A client answers a global request after the messages it
        sent before it, in order on the one stream; the requests among those
        are handled one at a time after their arrival, so the answer alone is
        not enough: the queue of requests must also have run dry."""
        answered = await self.global_request(SYNC_REQUEST, True)
        await self._requests.join()
        return answered

    # Faults

    def drop(self):
        """Abort the TCP connection with a reset instead of an orderly close,
        as a dead network path or a crashed server would look."""
        sock = self.conn.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.conn.abort()

    def stall(self, seconds):
        """Neither read nor write on the connection for a while: incoming bytes
        wait in the kernel, outgoing ones are held back and sent afterwards."""
        transport = self.conn._transport
        if transport is None or self._stall is not None:
            return False
        held = []
        transport.pause_reading()
        transport.write = held.append
        self._stall = self.loop.call_later(seconds, self._end_stall, transport, held)
        return True

    def _end_stall(self, transport, held):
        self._stall = None
        del transport.write
        if transport.is_closing():
            return
        for data in held:
            transport.write(data)
        transport.resume_reading()
        self.emit("stall_end")


def _forward_address(packet):
    """The address and port of a (cancel-)tcpip-forward request, or
    (None, None) when the request is malformed."""
    try:
        host = packet.get_string()
        port = packet.get_uint32()
        packet.check_end()
    except asyncssh.misc.PacketDecodeError:
        return None, None
    return host, port
