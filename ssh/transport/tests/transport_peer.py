"""An asyncssh server for the transport's interop and hostile-server tests.

Prints one JSON line {"port": N, "host_key": BASE64} once listening, then one
JSON line per event ({"event": "client_version"|"auth"|"newkeys"|"misbehaving",
...}). Stops when its standard input closes.

--after-login MODE makes it misbehave once a client is in:
  flood          stops reading and sends messages of an unknown number as fast
                 as its socket takes them (events "flooding", then
                 "flood_ended" with the count once the client has gone)
  kexinit_flood  the same, after starting a key exchange
  stall_kex      starts a key exchange, then keeps reading but never answers
"""

import argparse
import asyncio
import json
import os
import struct
import subprocess
import sys
import tempfile

import asyncssh
import asyncssh.connection

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
CA_KEY = os.path.join(REPO, "tests", "fixtures", "keys", "dev_ca_key")


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def make_host_key(workdir, key_type, cert):
    """A fresh host key (and certificate made by ssh-keygen) of the given type."""
    path = os.path.join(workdir, "host_" + key_type.replace("-", "_"))
    ktype, _, bits = key_type.partition("-")
    cmd = ["ssh-keygen", "-q", "-N", "", "-t", ktype, "-f", path]
    if bits:
        cmd += ["-b", bits]
    subprocess.run(cmd, check=True)
    certificate = None
    if cert:
        ca = os.path.join(workdir, "ca")
        if not os.path.exists(ca):
            # ssh-keygen refuses a group-readable key; copy it private.
            with open(CA_KEY, "rb") as src, open(ca, "wb") as dst:
                dst.write(src.read())
            os.chmod(ca, 0o600)
        subprocess.run(["ssh-keygen", "-q", "-s", ca, "-I", "transport-test", "-h", "-n", "127.0.0.1",
                        path + ".pub"], check=True)
        certificate = path + "-cert.pub"
    with open(certificate or path + ".pub") as f:
        blob = f.read().split()[1]
    return path, certificate, blob


def patch_events():
    handlers = asyncssh.connection.SSHConnection._packet_handlers
    original = handlers[asyncssh.connection.MSG_NEWKEYS]

    def process_newkeys(self, *args, **kwargs):
        result = original(self, *args, **kwargs)
        emit({"event": "newkeys"})
        return result

    handlers[asyncssh.connection.MSG_NEWKEYS] = process_newkeys


def unknown_messages(conn, count):
    """`count` messages of an unknown number, protected as asyncssh's
    send_packet would, in one piece: a flood must outpace the client, and
    send_packet is slow in Python."""
    payload = bytes([15])
    padlen = -(conn._send_enchdrlen + len(payload)) % conn._send_blocksize
    if padlen < 4:
        padlen += conn._send_blocksize
    packet = bytes([padlen]) + payload + bytes(padlen)
    header = struct.pack(">I", len(packet))
    out = []
    for _ in range(count):
        seq = conn._send_seq
        encrypted, mac = conn._send_encryption.encrypt_packet(seq, header, packet)
        out.append(encrypted + mac)
        conn._send_seq = (seq + 1) & 0xffffffff
    return b"".join(out)


class Server(asyncssh.SSHServer):
    def __init__(self, args):
        self.args = args
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn

    def begin_auth(self, username):
        emit({"event": "client_version", "version": self.conn.get_extra_info("client_version")})
        if self.args.banner:
            self.conn.send_auth_banner(self.args.banner)
        return True

    def password_auth_supported(self):
        return True

    def auth_completed(self):
        if self.args.stop_reading:
            # A server that stops reading from the moment the client is in.
            self.conn._transport.pause_reading()
        if self.args.after_login:
            asyncio.get_running_loop().create_task(self.misbehave(self.args.after_login))

    def session_requested(self):
        return asyncssh.SSHServerSession()

    async def misbehave(self, mode):
        # Let the login's success leave first.
        await asyncio.sleep(0.1)
        conn, transport = self.conn, self.conn._transport
        emit({"event": "misbehaving", "mode": mode})
        if mode == "stall_kex":
            conn._send_kexinit()
            # Still reading, so the client's bytes never back up; nothing is answered.
            conn.data_received = lambda data, datatype=None: None
            return
        transport.pause_reading()
        if mode == "kexinit_flood":
            conn._send_kexinit()
        emit({"event": "flooding"})
        messages = 0
        try:
            while not transport.is_closing():
                if transport.get_write_buffer_size() > 256 * 1024:
                    await asyncio.sleep(0.002)
                    continue
                transport.write(unknown_messages(conn, 256))
                messages += 256
        except (OSError, asyncssh.Error):
            pass
        emit({"event": "flood_ended", "messages": messages})

    def validate_password(self, username, password):
        ok = username == self.args.user and password == self.args.password
        emit({"event": "auth", "user": username, "ok": ok})
        return ok


async def flip_relay(inner_port, flip_at):
    """Forwards one client to the server, flipping one server-to-client byte."""

    async def pipe(reader, writer, flip):
        seen = 0
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if flip is not None and seen <= flip < seen + len(data):
                    data = bytearray(data)
                    data[flip - seen] ^= 0x40
                    data = bytes(data)
                seen += len(data)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def handle(creader, cwriter):
        sreader, swriter = await asyncio.open_connection("127.0.0.1", inner_port)
        await asyncio.gather(pipe(creader, swriter, None), pipe(sreader, cwriter, flip_at))

    return await asyncio.start_server(handle, "127.0.0.1", 0)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--key-type", default="ecdsa-384")
    p.add_argument("--cert", action="store_true")
    p.add_argument("--kex")
    p.add_argument("--cipher")
    p.add_argument("--mac")
    p.add_argument("--user", default="token")
    p.add_argument("--password", default="secret")
    p.add_argument("--banner")
    p.add_argument("--rekey-bytes", type=int)
    p.add_argument("--flip-at", type=int)
    p.add_argument("--stop-reading", action="store_true")
    p.add_argument("--after-login", choices=["flood", "kexinit_flood", "stall_kex"])
    p.add_argument("--host-key", help="this private host key instead of a fresh one")
    args = p.parse_args()

    patch_events()
    with tempfile.TemporaryDirectory(prefix="transport-peer-") as workdir:
        await serve(args, workdir)


async def serve(args, workdir):
    if args.host_key:
        key, cert = args.host_key, None
        with open(args.host_key + ".pub") as f:
            blob = f.read().split()[1]
    else:
        key, cert, blob = make_host_key(workdir, args.key_type, args.cert)
    options = {}
    if args.kex:
        options["kex_algs"] = args.kex.split(",")
    if args.cipher:
        options["encryption_algs"] = args.cipher.split(",")
    if args.mac:
        options["mac_algs"] = args.mac.split(",")
    if args.rekey_bytes:
        options["rekey_bytes"] = args.rekey_bytes
    host_key = (key, cert) if cert else key
    server = await asyncssh.create_server(lambda: Server(args), "127.0.0.1", 0, server_host_keys=[host_key],
                                          **options)
    port = server.sockets[0].getsockname()[1]
    if args.flip_at is not None:
        relay = await flip_relay(port, args.flip_at)
        port = relay.sockets[0].getsockname()[1]
    emit({"port": port, "host_key": blob})

    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
