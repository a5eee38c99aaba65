"""The relay simulator against independent SSH clients: OpenSSH's ssh for
login and remote forwarding, asyncssh's client for what ssh cannot be made to
do on demand (sessions without a shell, cancels, raw requests)."""
import asyncio
import os
import socket
import subprocess
import threading
import warnings

import pytest

from testkit.fixtures import data_source  # noqa: F401
from testkit.paths import DEV_CA_KEY, DEV_HOST_KEY
from testkit.relay_sim_driver import RelaySim, RelaySimError, make_host_cert

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh  # noqa: E402

HOST_KEY_LINE = (DEV_HOST_KEY.parent / "dev_host_key.pub").read_text().split()
CA_KEY_LINE = (DEV_CA_KEY.parent / "dev_ca_key.pub").read_text().split()


# Fixtures ---------------------------------------------------------------------

@pytest.fixture
def echo_port(data_source):
    """The port of a loopback echo service standing in for a data source."""
    return data_source.port


@pytest.fixture
def sim_factory():
    sims = []

    def start(*args):
        sim = RelaySim(args=args).start()
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        assert sim.stop() == 0, sim.describe()
        # Silent unless asked: anything on stderr is a crash or a stray warning.
        assert sim.stderr_text() == "", sim.describe()


@pytest.fixture
def sim(sim_factory):
    return sim_factory()


def openssh(sim, tmp_path, *args, password="secret", user="token",
            known_host=f"* {HOST_KEY_LINE[0]} {HOST_KEY_LINE[1]}"):
    """Start OpenSSH's client against the simulator, password from askpass,
    host key (or `known_host`, a known_hosts line) pinned through a private
    known_hosts file."""
    askpass = tmp_path / "askpass"
    askpass.write_text(f"#!/bin/sh\necho '{password}'\n")
    askpass.chmod(0o700)
    known_hosts = tmp_path / "known_hosts"
    known_hosts.write_text(known_host + "\n")
    env = dict(os.environ, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force",
               DISPLAY=":0")
    cmd = ["ssh", "-F", "none", "-p", str(sim.port),
           "-o", f"UserKnownHostsFile={known_hosts}", "-o", "StrictHostKeyChecking=yes",
           "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1",
           "-o", "BatchMode=no", *args, f"{user}@127.0.0.1"]
    return subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def connect(sim, **kwargs):
    """asyncssh client connection to the simulator, plain host key pinned."""
    options = dict(username="token", password="secret", client_keys=None,
                   config=None, preferred_auth="password",
                   known_hosts=([asyncssh.import_public_key(" ".join(HOST_KEY_LINE))], [], []))
    options.update(kwargs)
    return asyncssh.connect("127.0.0.1", sim.port, **options)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 20))


def exchange(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
        conn.sendall(payload)
        conn.shutdown(socket.SHUT_WR)
        received = b""
        while data := conn.recv(65536):
            received += data
    return received


# Login and remote forwarding with OpenSSH's client ----------------------------

def test_openssh_remote_forward_carries_concurrent_connections(sim, tmp_path, echo_port):
    ssh = openssh(sim, tmp_path, "-N", "-R", f"0:127.0.0.1:{echo_port}",
                  "-o", "ServerAliveInterval=1")
    try:
        version = sim.wait_event("client_version")["version"]
        assert version.startswith("SSH-2.0-OpenSSH_")
        assert sim.wait_event("auth")["ok"] is True
        fwd = sim.wait_event({"event": "tcpip_forward", "ok": True})
        assert fwd["port"] == 0 and fwd["bind_host"] == "127.0.0.1"

        # Several connections at once, each with its own bytes: OpenSSH routes
        # a forwarded-tcpip open only when host text and allocated port match.
        payloads = [bytes([i]) * (1000 + 9000 * i) for i in range(1, 6)]
        results = {}
        threads = [threading.Thread(target=lambda p=p: results.__setitem__(p, exchange(fwd["bound_port"], p)))
                   for p in payloads]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert all(results.get(p) == p for p in payloads)
        opens = sim.find_events("forwarded_tcpip")
        assert {(ev["host"], ev["port"], ev["ok"]) for ev in opens} == \
            {(fwd["host"], fwd["bound_port"], True)}
        closed = sim.wait_event(lambda ev: ev["event"] == "forward_closed"
                                and ev["to_client"] == len(payloads[-1]))
        assert closed["from_client"] == len(payloads[-1])

        keepalive = sim.wait_event({"event": "global_request", "type": "keepalive@openssh.com"})
        assert keepalive["want_reply"] is True
    finally:
        ssh.kill()
        ssh.wait()
    sim.wait_event("connection_lost")
    sim.wait_event({"event": "listener_closed", "bound_port": fwd["bound_port"]})
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", fwd["bound_port"]), timeout=5)


def test_rekey_by_volume_keeps_forwarded_data_intact(sim_factory, tmp_path, echo_port):
    sim = sim_factory("--rekey-bytes", "32768")
    ssh = openssh(sim, tmp_path, "-N", "-R", f"0:127.0.0.1:{echo_port}")
    try:
        fwd = sim.wait_event({"event": "tcpip_forward", "ok": True})
        payload = os.urandom(256 * 1024)
        assert exchange(fwd["bound_port"], payload) == payload
    finally:
        ssh.kill()
        ssh.wait()
    # The first exchange is the initial one; any further one is a rekey.
    sim.wait_event({"event": "kex_done", "count": 2})


@pytest.mark.parametrize("user,password", [("token", "wrong"), ("other", "secret")])
def test_wrong_credentials_are_refused(sim, tmp_path, user, password):
    ssh = openssh(sim, tmp_path, "-N", user=user, password=password)
    assert ssh.wait(10) == 255
    auth = sim.wait_event("auth")
    assert (auth["user"], auth["ok"]) == (user, False)
    assert not sim.find_events("global_request")


# The session ------------------------------------------------------------------

class Recorder(asyncssh.SSHClientSession):
    """Client side of a session: everything the relay wrote, and its end."""

    def __init__(self):
        self.data = b""
        self.eof = False
        self.closed = False
        self._changed = asyncio.Event()

    def data_received(self, data, datatype):
        self.data += data
        self._changed.set()

    def eof_received(self):
        self.eof = True
        self._changed.set()
        return True  # keep our half open

    def connection_lost(self, exc):
        self.closed = True
        self._changed.set()

    async def until(self, pred):
        while not pred(self):
            self._changed.clear()
            await self._changed.wait()


def test_session_gets_script_then_commands_and_requests_are_recorded(sim_factory, tmp_path):
    script = b"PLUMB 127.0.0.1:5432 TO 127.0.0.1:0\r\nUNPLUMB FROM x\n"
    (tmp_path / "script").write_bytes(script)
    sim = sim_factory("--script", tmp_path / "script", "--accept-request", "shell")

    async def body():
        async with connect(sim) as conn:
            chan, session = await conn.create_session(Recorder, env={"LANG": "C"},
                                                      encoding=None)
            await session.until(lambda s: len(s.data) >= len(script))
            assert session.data == script
            await asyncio.to_thread(sim.call, {"cmd": "write", "data": "PLUMB a TO b\n"})
            await asyncio.to_thread(sim.call, {"cmd": "write", "base64": "/wAK"})
            await session.until(lambda s: s.data.endswith(b"\xff\x00\n"))
            assert session.data == script + b"PLUMB a TO b\n\xff\x00\n"
            chan.send_signal("INT")
            await asyncio.to_thread(sim.call, {"cmd": "eof"})
            await session.until(lambda s: s.eof)
            chan.write(b"agent wrote this")
            await asyncio.to_thread(sim.wait_event, "session_data")

    run(body())
    requests = [(ev["type"], ev["want_reply"]) for ev in sim.find_events("channel_request")]
    assert requests == [("env", False), ("shell", True), ("signal", False)]
    assert sim.wait_event("session_data")["data"] == "agent wrote this"


@pytest.mark.parametrize("args,refusal", [
    ((), {"event": "channel_request", "type": "shell", "want_reply": True}),
    (("--refuse-session",), {"event": "session_refused"}),
])
def test_session_refusals(sim_factory, args, refusal):
    sim = sim_factory(*args)

    async def body():
        async with connect(sim) as conn:
            with pytest.raises(asyncssh.ChannelOpenError):
                await conn.create_session(Recorder)

    run(body())
    sim.wait_event(refusal)


def test_close_session_and_requests_from_the_relay(sim_factory):
    sim = sim_factory("--accept-request", "shell")

    async def body():
        async with connect(sim) as conn:
            _, session = await conn.create_session(Recorder, encoding=None)
            await asyncio.to_thread(sim.wait_event, "session_open")
            # asyncssh's client refuses requests it does not know, as the agent must.
            reply = await asyncio.to_thread(sim.call, {"cmd": "channel_request",
                                                       "type": "probe@test", "want_reply": True})
            assert reply["ok"] is False
            reply = await asyncio.to_thread(sim.call, {"cmd": "global_request",
                                                       "type": "probe@test", "want_reply": True})
            assert reply["ok"] is False
            await asyncio.to_thread(sim.call, {"cmd": "close_session"})
            await session.until(lambda s: s.closed)
            # The client can see the close before the relay has finished it.
            await asyncio.to_thread(sim.wait_event, "session_closed")
            with pytest.raises(RelaySimError, match="no open session"):
                await asyncio.to_thread(sim.call, {"cmd": "write", "data": "late\n"})

    run(body())
    sim.wait_event("session_closed")


def test_sync_completes_after_every_request_the_client_sent_before_it_is_reported(sim):
    count = 20

    async def body():
        async with connect(sim) as conn:
            # Sent without waiting for answers; each forward opens a listener
            # before it is reported, so the reports lag well behind the requests.
            for _ in range(count):
                conn.send_packet(asyncssh.constants.MSG_GLOBAL_REQUEST, asyncssh.packet.String("tcpip-forward"),
                                 asyncssh.packet.Boolean(False), asyncssh.packet.String("127.0.0.1"),
                                 asyncssh.packet.UInt32(0))
            reply = await asyncio.to_thread(sim.sync)
            # asyncssh's client refuses a request it does not know, as the agent does.
            assert reply["ok"] is False
            assert len(sim.find_events({"event": "tcpip_forward", "ok": True})) == count

    run(body())


# Remote forwarding with asyncssh's client -------------------------------------

@pytest.mark.parametrize("host,bind_host", [
    ("localhost", "127.0.0.1"),
    ("", "127.0.0.1"),
    ("0.0.0.0", "127.0.0.1"),
    ("127.0.0.2", "127.0.0.2"),
    ("::1", "::1"),
])
def test_forward_binds_loopback_only_and_names_the_requested_host(sim, echo_port, host, bind_host):
    async def body():
        async with connect(sim) as conn:
            listener = await conn.forward_remote_port(host, 0, "127.0.0.1", echo_port)
            fwd = await asyncio.to_thread(sim.wait_event, "tcpip_forward")
            assert (fwd["host"], fwd["bind_host"], fwd["bound_port"]) == \
                (host, bind_host, listener.get_port())
            reader, writer = await asyncio.open_connection(bind_host, listener.get_port())
            writer.write(b"ping")
            writer.write_eof()
            assert await reader.read() == b"ping"
            writer.close()

    run(body())
    opened = sim.wait_event("forwarded_tcpip")
    assert (opened["host"], opened["ok"]) == (host, True)


def test_cancel_closes_the_listener_and_an_unknown_cancel_is_only_refused(sim, echo_port):
    async def body():
        async with connect(sim) as conn:
            listener = await conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", echo_port)
            port = listener.get_port()
            listener.close()
            await listener.wait_closed()
            cancel = await asyncio.to_thread(sim.wait_event, "cancel_tcpip_forward")
            assert (cancel["host"], cancel["port"], cancel["ok"]) == ("127.0.0.1", port, True)
            with pytest.raises(ConnectionRefusedError):
                await asyncio.open_connection("127.0.0.1", port)

            # A client may cancel the same forward twice; that is refused, the
            # link lives on, and the freed port can be asked for by number.
            pkttype, _ = await conn._make_global_request(
                b"cancel-tcpip-forward", asyncssh.packet.String("127.0.0.1"),
                asyncssh.packet.UInt32(port))
            assert pkttype == asyncssh.constants.MSG_REQUEST_FAILURE
            again = await conn.forward_remote_port("127.0.0.1", port, "127.0.0.1", echo_port)
            assert again.get_port() == port
            with pytest.raises(asyncssh.ChannelListenError):
                await conn.forward_remote_port("127.0.0.1", port, "127.0.0.1", echo_port)

    run(body())
    assert [ev["ok"] for ev in sim.find_events("cancel_tcpip_forward")] == [True, False]
    assert [ev["ok"] for ev in sim.find_events("tcpip_forward")] == [True, True, False]


def test_open_forwarded_with_chosen_fields(sim):
    async def body():
        received = asyncio.Queue()

        async def sink(reader, writer):
            await received.put(await reader.read())
            writer.close()

        server = await asyncio.start_server(sink, "127.0.0.1", 0)
        async with connect(sim) as conn:
            listener = await conn.forward_remote_port(
                "127.0.0.1", 0, "127.0.0.1", server.sockets[0].getsockname()[1])
            opened = await asyncio.to_thread(sim.call, {
                "cmd": "open_forwarded", "host": "127.0.0.1", "port": listener.get_port(),
                "data": "hello"})
            assert opened["ok"] is True
            assert await asyncio.wait_for(received.get(), 5) == b"hello"
            unknown = await asyncio.to_thread(sim.call, {
                "cmd": "open_forwarded", "host": "10.1.1.1", "port": 9,
                "orig_host": "not-an-ip", "orig_port": 0})
            assert (unknown["ok"], unknown["code"]) == (False, asyncssh.OPEN_CONNECT_FAILED)
        server.close()

    run(body())


def test_request_on_a_forwarded_connection(sim, echo_port):
    async def body():
        async with connect(sim) as conn:
            listener = await conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", echo_port)
            reader, writer = await asyncio.open_connection("127.0.0.1", listener.get_port())
            opened = await asyncio.to_thread(sim.wait_event, "forwarded_tcpip")
            reply = await asyncio.to_thread(sim.call, {
                "cmd": "channel_request", "forward": opened["id"], "type": "probe@test",
                "want_reply": True})
            assert reply["ok"] is False
            writer.write(b"still flowing")
            writer.write_eof()
            assert await reader.read() == b"still flowing"
            writer.close()

    run(body())


def test_refuse_forward(sim_factory, echo_port):
    sim = sim_factory("--refuse-forward")

    async def body():
        async with connect(sim) as conn:
            with pytest.raises(asyncssh.ChannelListenError):
                await conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", echo_port)

    run(body())
    assert sim.wait_event("tcpip_forward")["ok"] is False


def test_many_concurrent_forwarded_connections_keep_their_own_bytes(sim, echo_port):
    count = 200

    async def one(port, i):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        payload = f"{i}:".encode() * (50 + i)
        writer.write(payload)
        writer.write_eof()
        received = await reader.read()
        writer.close()
        return received == payload

    async def body():
        async with connect(sim) as conn:
            listener = await conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", echo_port)
            results = await asyncio.gather(*(one(listener.get_port(), i) for i in range(count)))
            assert all(results)

    run(body())
    assert len(sim.find_events({"event": "forwarded_tcpip", "ok": True})) == count


# Faults -----------------------------------------------------------------------

def test_stall_holds_answers_until_it_ends(sim, echo_port):
    async def body():
        async with connect(sim) as conn:
            await asyncio.to_thread(sim.call, {"cmd": "stall", "seconds": 4})
            request = asyncio.ensure_future(
                conn.forward_remote_port("127.0.0.1", 0, "127.0.0.1", echo_port))
            done, _ = await asyncio.wait({request}, timeout=0.5)
            assert not done
            assert not sim.find_events("global_request")
            await request
            # The answer and the simulator's report of the stall's end travel
            # separately; either may arrive first.
            await asyncio.to_thread(sim.wait_event, "stall_end")

    run(body())


def test_drop_resets_the_connection(sim):
    with socket.create_connection(("127.0.0.1", sim.port), timeout=5) as raw:
        assert raw.recv(256).startswith(b"SSH-2.0-")
        raw.sendall(b"SSH-2.0-raw-peer\r\n")
        sim.wait_event("connection")
        sim.call({"cmd": "drop"})
        with pytest.raises(ConnectionResetError):
            while raw.recv(65536):
                pass
    lost = sim.wait_event("connection_lost")
    assert lost["conn"] == 1
    assert sim.wait_event("client_version")["version"] == "SSH-2.0-raw-peer"


def test_disconnect_closes_cleanly(sim):
    async def body():
        async with connect(sim) as conn:
            await asyncio.to_thread(sim.call, {"cmd": "disconnect"})
            await conn.wait_closed()

    run(body())
    sim.wait_event("connection_lost")


# Host keys, certificates and algorithms ---------------------------------------

def trust(ca=False):
    key = asyncssh.import_public_key(" ".join(CA_KEY_LINE if ca else HOST_KEY_LINE))
    return ([], [key], []) if ca else ([key], [], [])


@pytest.mark.parametrize("cert,client_trusts,accepted", [
    (None, "key", True),
    (None, "ca", False),
    ({}, "ca", True),
    ({}, "key", False),  # the certificate replaces the plain key
    ({"validity": "-3d:-1d"}, "ca", False),
    ({"principals": ("relay.example",)}, "ca", False),
    ({"principals": ()}, "ca", True),
    ({"host": False}, "ca", False),
])
def test_host_key_or_certificate(sim_factory, tmp_path, cert, client_trusts, accepted):
    args = () if cert is None else ("--host-cert", make_host_cert(tmp_path, **cert))
    sim = sim_factory(*args)

    async def body():
        async with connect(sim, known_hosts=trust(ca=client_trusts == "ca")):
            pass

    if accepted:
        run(body())
        assert sim.wait_event("auth")["ok"] is True
    else:
        with pytest.raises((asyncssh.HostKeyNotVerifiable, asyncssh.KeyExchangeFailed)):
            run(body())


def test_openssh_accepts_certificate_from_pinned_authority(sim_factory, tmp_path):
    sim = sim_factory("--host-cert", make_host_cert(tmp_path / "cert"))
    # Only the authority is known: a client that read the plain key instead
    # would accept the certificate's key without looking at its signer.
    ssh = openssh(sim, tmp_path, "-N", known_host=f"@cert-authority * {CA_KEY_LINE[0]} {CA_KEY_LINE[1]}")
    try:
        assert sim.wait_event("auth", timeout=10)["ok"] is True
    finally:
        ssh.kill()
        ssh.wait()


@pytest.mark.parametrize("sim_args,client_args,cipher", [
    (("--cipher", "aes128-ctr", "--mac", "hmac-sha2-256", "--kex", "ecdh-sha2-nistp256"),
     {}, "aes128-ctr"),
    (("--cipher", "aes256-gcm@openssh.com"), {}, "aes256-gcm@openssh.com"),
    (("--cipher", "aes128-ctr"), {"encryption_algs": ["chacha20-poly1305@openssh.com"]}, None),
])
def test_algorithm_restrictions(sim_factory, sim_args, client_args, cipher):
    sim = sim_factory(*sim_args)

    async def body():
        async with connect(sim, **client_args):
            pass

    if cipher is None:
        with pytest.raises(asyncssh.KeyExchangeFailed):
            run(body())
    else:
        run(body())
        assert sim.wait_event("auth")["cipher"] == cipher
