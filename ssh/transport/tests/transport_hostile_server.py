"""A misbehaving SSH server for one connection, on plain sockets.

Prints {"port": N}, accepts one client, plays the case named by --case, then
keeps the socket open until the client leaves (at most a few seconds). The
flood case prints events of its own and lasts as long as the client stays.
"""

import argparse
import json
import os
import socket
import struct
import sys
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
IDENT = b"SSH-2.0-hostile\r\n"


def string(b):
    return struct.pack(">I", len(b)) + b


def name_list(names):
    return string(",".join(names).encode())


def packet(payload, padding=None, length=None):
    """A plaintext binary packet, padded to 8 bytes unless told otherwise."""
    if padding is None:
        padding = 8 - (5 + len(payload)) % 8
        if padding < 4:
            padding += 8
    body = bytes([padding]) + payload + b"\0" * padding
    return struct.pack(">I", len(body) if length is None else length) + body


def kexinit(kex=("curve25519-sha256",), strict=True, follows=False):
    kex = list(kex) + (["kex-strict-s-v00@openssh.com"] if strict else [])
    cipher = name_list(["aes128-ctr"])
    mac = name_list(["hmac-sha2-256"])
    comp = name_list(["none"])
    return (bytes([20]) + os.urandom(16) + name_list(kex) + name_list(["ecdsa-sha2-nistp384"]) + cipher + cipher +
            mac + mac + comp + comp + name_list([]) + name_list([]) + bytes([1 if follows else 0]) + b"\0\0\0\0")


def host_key_blob():
    import base64
    with open(os.path.join(REPO, "tests", "fixtures", "keys", "dev_host_key.pub")) as f:
        return base64.b64decode(f.read().split()[1])


def ecdh_reply(server_public, signature=None):
    if signature is None:
        signature = string(b"ecdsa-sha2-nistp384") + string(string(b"\x01") + string(b"\x01"))
    return bytes([31]) + string(host_key_blob()) + string(server_public) + string(signature)


X25519_BASE = bytes([9]) + bytes(31)

CASES = {
    "long_identification": [b"SSH-2.0-" + b"A" * 300 + b"\r\n"],
    "too_many_lines": [b"hello\r\n" * 1100 + IDENT],
    "too_much_preamble": [(b"x" * 250 + b"\r\n") * 300 + IDENT],
    "nul_in_identification": [b"SSH-2.0-bad\0name\r\n"],
    "ssh1_only": [b"SSH-1.5-old\r\n"],
    "oversized_packet": [IDENT, struct.pack(">I", 1 << 20) + b"\0" * 64],
    "misaligned_length": [IDENT, packet(kexinit(), length=1001)],
    "short_padding": [IDENT, packet(bytes([2]) + string(b"abcd"), padding=2)],
    "ignore_before_strict_kexinit": [IDENT, packet(bytes([2]) + string(b"")), packet(kexinit())],
    "debug_during_strict_kex": [IDENT, packet(kexinit()), packet(bytes([4, 0]) + string(b"hi") + string(b""))],
    "newkeys_before_reply": [IDENT, packet(kexinit(strict=False)), packet(bytes([21]))],
    "no_common_kex": [IDENT, packet(kexinit(kex=("diffie-hellman-group1-sha1",)))],
    "zero_x25519_point": [IDENT, packet(kexinit()), packet(ecdh_reply(bytes(32)))],
    "point_off_curve": [IDENT, packet(kexinit(kex=("ecdh-sha2-nistp256",))),
                        packet(ecdh_reply(b"\x04" + b"\x01" * 64))],
    "bad_signature": [IDENT, packet(kexinit()), packet(ecdh_reply(X25519_BASE))],
    "malformed_reply": [IDENT, packet(kexinit()), packet(bytes([31]) + b"\0\0\xff\xff")],
    "eof_during_kex": [IDENT, packet(kexinit()), None],
    "disconnect": [IDENT, packet(bytes([1]) + struct.pack(">I", 2) + string(b"go away") + string(b""))],
    # A wrong guess is dropped; the junk would otherwise fail as a reply.
    "wrong_guess_dropped": [IDENT, packet(kexinit(kex=("ecdh-sha2-nistp256", "curve25519-sha256"), follows=True)),
                            packet(bytes([31]) + b"junk"), None],
    "silent": [],
}
# Identification, then messages of an unknown number as fast as the client
# takes them; never reads.
FLOOD = "flood_unknown"


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def flood(conn):
    """Sends until the client leaves; blocks for as long as it does not read.
    Events: "flooding", then "flood_ended" with the count of messages sent."""
    count = 4096
    burst = packet(bytes([15])) * count
    messages = 0
    conn.settimeout(None)
    try:
        conn.sendall(IDENT)
        emit({"event": "flooding"})
        while True:
            conn.sendall(burst)
            messages += count
    except OSError:
        pass
    conn.close()
    emit({"event": "flood_ended", "messages": messages})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--case", required=True, choices=sorted(CASES) + [FLOOD])
    args = p.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    emit({"port": listener.getsockname()[1]})
    listener.settimeout(20)
    conn, _ = listener.accept()
    if args.case == FLOOD:
        flood(conn)
        return
    conn.settimeout(5)
    for chunk in CASES[args.case]:
        if chunk is None:
            conn.shutdown(socket.SHUT_WR)
            break
        try:
            conn.sendall(chunk)
        except OSError:
            break
        time.sleep(0.05)
    # Drain until the client leaves so it sees our bytes, not a reset.
    deadline = time.time() + 5
    try:
        while time.time() < deadline and conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()


if __name__ == "__main__":
    main()
