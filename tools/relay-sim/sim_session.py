"""The session channel on which the relay writes command lines.

Every channel request the client makes on it is reported, and answered with
failure unless its type was named with --accept-request: the relay acts on
none of them."""
import asyncssh
from asyncssh.channel import SSHServerChannel

_SESSION_WINDOW = 2 * 1024 * 1024
_SESSION_MAX_PACKET = 32768


class RecordingSessionChannel(SSHServerChannel):
    def __init__(self, link):
        super().__init__(link.conn, link.loop, False, False, False, 0, 1024,
                         None, "strict", _SESSION_WINDOW, _SESSION_MAX_PACKET)
        self._link = link

    def _service_next_request(self):
        request, _packet, want_reply = self._request_queue[0]
        self._link.emit("channel_request", type=request, want_reply=want_reply)
        self._report_response(request in self._link.options.accept_requests)


class RelaySession(asyncssh.SSHServerSession):
    """Writes the script when the session opens and reports what the client
    does with the session."""

    def __init__(self, link):
        self._link = link
        self.channel = None

    def connection_made(self, chan):
        self.channel = chan
        self._link.session_opened(self)
        if self._link.options.script:
            chan.write(self._link.options.script)

    def data_received(self, data, datatype):
        self._link.emit("session_data", data=data.decode("utf-8", "backslashreplace"),
                        extended=datatype is not None)

    def eof_received(self):
        self._link.emit("session_eof")
        return True

    def connection_lost(self, exc):
        self._link.session_closed(self)
