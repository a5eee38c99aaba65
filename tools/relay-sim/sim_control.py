"""The relay's shared state, its event output and the commands it takes on
standard input.

Events are JSON objects, one per line, flushed at once. Every command may
carry an "id"; it comes back in the "command_done" or "command_failed" event
that ends the command."""
import base64
import json
import sys

import asyncssh


class CommandError(Exception):
    pass


class Relay:
    def __init__(self, options, loop):
        self.options = options
        self.loop = loop
        self.links = []
        self.stopped = loop.create_future()

    def emit(self, event, **fields):
        record = {"event": event}
        record.update(fields)
        try:
            sys.stdout.write(json.dumps(record, separators=(",", ":")) + "\n")
            sys.stdout.flush()
        except (BrokenPipeError, ValueError):
            # Nobody reads the events any more: the controlling test is gone.
            self.quit()

    def link_opened(self, link):
        self.links.append(link)

    def link_closed(self, link):
        if link in self.links:
            self.links.remove(link)

    def quit(self):
        if not self.stopped.done():
            self.stopped.set_result(None)

    # Commands

    def take_line(self, line):
        """Called on the event loop for every line read from standard input;
        None means the input has ended."""
        if line is None:
            self.quit()
            return
        if not line.strip():
            return
        try:
            cmd = json.loads(line)
            if not isinstance(cmd, dict):
                raise ValueError("a command is a JSON object")
        except ValueError as exc:
            self.emit("command_failed", cmd=None, error=f"bad command line: {exc}")
            return
        self.loop.create_task(self._run(cmd))

    async def _run(self, cmd):
        name = cmd.get("cmd")
        handler = _COMMANDS.get(name)
        reply = {"cmd": name}
        if "id" in cmd:
            reply["id"] = cmd["id"]
        try:
            if handler is None:
                raise CommandError(f"unknown command {name!r}")
            result = await handler(self, cmd)
        except (CommandError, ValueError, OSError, asyncssh.Error) as exc:
            self.emit("command_failed", error=str(exc), **reply)
            return
        if result:
            reply.update(result)
        self.emit("command_done", **reply)

    def _link(self, cmd):
        """The connection a command targets: the one named by "conn", else the
        newest one."""
        if "conn" in cmd:
            for link in self.links:
                if link.id == cmd["conn"]:
                    return link
            raise CommandError(f"no connection {cmd['conn']}")
        if not self.links:
            raise CommandError("no connection")
        return self.links[-1]

    def _session(self, cmd):
        link = self._link(cmd)
        session = link.current_session()
        if session is None:
            raise CommandError("no open session")
        return link, session

    async def _write(self, cmd):
        _, session = self._session(cmd)
        session.channel.write(_payload(cmd))

    async def _open_forwarded(self, cmd):
        try:
            host, port = str(cmd["host"]), int(cmd["port"])
        except (KeyError, TypeError, ValueError):
            raise CommandError("open_forwarded needs host and port") from None
        return await self._link(cmd).open_forwarded(
            host, port, str(cmd.get("orig_host", "127.0.0.1")),
            int(cmd.get("orig_port", 40000)), _payload(cmd))

    async def _eof(self, cmd):
        _, session = self._session(cmd)
        session.channel.write_eof()

    async def _close_session(self, cmd):
        _, session = self._session(cmd)
        session.channel.close()

    async def _drop(self, cmd):
        self._link(cmd).drop()

    async def _disconnect(self, cmd):
        self._link(cmd).conn.close()

    async def _stall(self, cmd):
        try:
            seconds = float(cmd["seconds"])
        except (KeyError, TypeError, ValueError):
            raise CommandError("stall needs a number of seconds") from None
        if not self._link(cmd).stall(seconds):
            raise CommandError("connection already stalled or closed")

    async def _channel_request(self, cmd):
        link = self._link(cmd)
        if "forward" in cmd:
            chan = link.forward_channels.get(cmd["forward"])
            if chan is None:
                raise CommandError(f"no forwarded connection {cmd['forward']}")
        else:
            session = link.current_session()
            if session is None:
                raise CommandError("no open session")
            chan = session.channel
        ok = await link.channel_request(chan, _request_type(cmd),
                                        bool(cmd.get("want_reply", False)))
        return {"ok": ok}

    async def _global_request(self, cmd):
        ok = await self._link(cmd).global_request(_request_type(cmd),
                                                  bool(cmd.get("want_reply", False)))
        return {"ok": ok}

    async def _sync(self, cmd):
        return {"ok": await self._link(cmd).sync()}

    async def _quit(self, _cmd):
        self.quit()


def _payload(cmd):
    """Bytes of a command: "base64" for any bytes, else "data" as UTF-8."""
    if "base64" in cmd:
        return base64.b64decode(cmd["base64"], validate=True)
    return str(cmd.get("data", "")).encode("utf-8")


def _request_type(cmd):
    request = cmd.get("type")
    if not isinstance(request, str) or not request:
        raise CommandError("a request needs a type")
    return request


_COMMANDS = {
    "write": Relay._write,
    "eof": Relay._eof,
    "close_session": Relay._close_session,
    "drop": Relay._drop,
    "disconnect": Relay._disconnect,
    "stall": Relay._stall,
    "channel_request": Relay._channel_request,
    "global_request": Relay._global_request,
    "open_forwarded": Relay._open_forwarded,
    "sync": Relay._sync,
    "quit": Relay._quit,
}
