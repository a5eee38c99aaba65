"""The connectivity checker against small local TCP servers: exact output bytes and exit statuses."""
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

from testkit.programs import program

LISTING = (
    "  -host string\n"
    "    \tdata source host name or ip address\n"
    "  -port int\n"
    "    \tdata source port number\n"
)
GOOD_END = "\u2713 Connectivity between Bridge and your Data Source looks good."


def run(*args, timeout=30):
    return subprocess.run([program("ostrel-bridge-check"), *args], capture_output=True, timeout=timeout)


class Server:
    """Accepts one connection on a loopback address and treats it as told:
    send bytes, stay silent, close at once, or reset."""

    def __init__(self, behaviour, payload=b"", family=socket.AF_INET):
        self.behaviour = behaviour
        self.payload = payload
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            if self.behaviour == "send":
                conn.sendall(self.payload)
            elif self.behaviour == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            elif self.behaviour == "close":
                return
            self.done.wait(30)  # keep the connection open until the check ends

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.sock.close()


def connected_then(address, rest):
    return (f"> attempting to connect to {address} ...\n"
            "\u2713 Connected!\n\n"
            "> attempting to read ...\n").encode() + rest


@pytest.mark.parametrize("payload, shown", [
    (b"hello", b"hello"),
    (b"\x00\x1b[31m\xff\xfe\r\n\x07", b"\x00\x1b[31m\xff\xfe\r\n\x07"),
    (bytes(range(256)) * 2, bytes(range(100))),
], ids=["greeting", "non-printable", "more-than-100"])
def test_shows_the_first_bytes_raw(payload, shown):
    with Server("send", payload) as srv:
        res = run("-host", "127.0.0.1", "-port", str(srv.port))
    assert res.returncode == 0
    assert res.stderr == b""
    assert res.stdout == connected_then(
        f"127.0.0.1:{srv.port}",
        f"\u2713 Read size={len(shown)}, bytes:\n--\n".encode() + shown + b"--\n\n" + GOOD_END.encode())


@pytest.mark.parametrize("host, family, args", [
    ("localhost", socket.AF_INET, lambda host, port: ["-host", host, "-port", str(port)]),
    ("[::1]", socket.AF_INET6, lambda host, port: ["-host", host, "-port", str(port)]),
    ("127.0.0.1", socket.AF_INET, lambda host, port: [f"--host={host}", f"-port=0x{port:x}", "ignored", "-x"]),
], ids=["name", "bracketed-ipv6", "option-forms"])
def test_host_and_option_forms_reach_the_server(host, family, args):
    with Server("send", b"+OK\r\n", family) as srv:
        res = run(*args(host, srv.port))
    assert res.returncode == 0, res
    assert res.stdout.startswith(f"> attempting to connect to {host}:{srv.port} ...\n".encode())
    assert res.stdout.endswith(b"--\n+OK\r\n--\n\n" + GOOD_END.encode())


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_refused_connection():
    port = closed_port()
    res = run("-host", "127.0.0.1", "-port", str(port))
    assert (res.returncode, res.stderr) == (1, b"")
    assert res.stdout == (f"> attempting to connect to 127.0.0.1:{port} ...\n"
                          f"\u2717 dial tcp 127.0.0.1:{port}: connect: connection refused\n").encode()


def test_connection_not_opened_within_the_dial_limit():
    # A full accept queue leaves further connection attempts hanging.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    filler = socket.create_connection(("127.0.0.1", port))
    try:
        started = time.monotonic()
        res = run("-host", "127.0.0.1", "-port", str(port))
        waited = time.monotonic() - started
    finally:
        filler.close()
        listener.close()
    assert (res.returncode, res.stderr) == (1, b"")
    assert res.stdout == (f"> attempting to connect to 127.0.0.1:{port} ...\n"
                          f"\u2717 dial tcp 127.0.0.1:{port}: i/o timeout\n").encode()
    assert waited >= 9.5


def test_unbracketed_ipv6_host_is_not_an_address():
    with Server("send", b"x", socket.AF_INET6) as srv:
        res = run("-host", "::1", "-port", str(srv.port))
    address = f"::1:{srv.port}"
    assert (res.returncode, res.stderr) == (1, b"")
    assert res.stdout == (f"> attempting to connect to {address} ...\n"
                          f"\u2717 dial tcp {address}: address {address}: too many colons in address\n").encode()


def read_failure(port, why):
    """Pattern of the line for a failed read; the local port is not known in advance."""
    return (re.escape("\u2717 read tcp 127.0.0.1:".encode()) + rb"\d+"
            + re.escape(f"->127.0.0.1:{port}: {why}\n".encode()))


def test_peer_closing_before_sending_is_eof():
    with Server("close") as srv:
        res = run("-host", "127.0.0.1", "-port", str(srv.port))
    assert (res.returncode, res.stderr) == (1, b"")
    assert res.stdout == connected_then(f"127.0.0.1:{srv.port}", "\u2717 EOF\n".encode())


def test_peer_resetting_before_sending():
    with Server("reset") as srv:
        res = run("-host", "127.0.0.1", "-port", str(srv.port))
    assert (res.returncode, res.stderr) == (1, b"")
    # The reset may reach the socket before the connect has been seen to complete;
    # then the dial itself reports it.
    address = f"127.0.0.1:{srv.port}"
    failed_dial = (f"> attempting to connect to {address} ...\n"
                   f"\u2717 dial tcp {address}: connect: connection reset by peer\n").encode()
    read_reset = re.escape(connected_then(address, b"")) + read_failure(srv.port, "connection reset by peer")
    assert res.stdout == failed_dial or re.fullmatch(read_reset, res.stdout), res.stdout


def test_silent_data_source_times_out_after_the_read_deadline():
    with Server("silent") as srv:
        started = time.monotonic()
        res = run("-host", "127.0.0.1", "-port", str(srv.port))
        waited = time.monotonic() - started
    assert (res.returncode, res.stderr) == (1, b"")
    prefix = connected_then(f"127.0.0.1:{srv.port}", b"")
    assert res.stdout.startswith(prefix)
    assert re.fullmatch(read_failure(srv.port, "i/o timeout"), res.stdout[len(prefix):]), res.stdout
    assert waited >= 9.5


@pytest.mark.parametrize("args, message", [
    ([], "\u2717 `` doesn't look like a valid hostname\n"),
    (["-port", "5432"], "\u2717 `` doesn't look like a valid hostname\n"),
    (["-port", "99999", "-host", ""], "\u2717 `` doesn't look like a valid hostname\n"),
    (["-host", "db"], "\u2717 `0` does not look like a valid port number\n"),
    (["-host", "db", "-port", "0"], "\u2717 `0` does not look like a valid port number\n"),
    (["-host", "db", "-port", "65536"], "\u2717 `65536` does not look like a valid port number\n"),
    (["-host", "db", "-port", "-1"], "\u2717 `-1` does not look like a valid port number\n"),
    (["-host", "db", "rest", "-port", "5432"], "\u2717 `0` does not look like a valid port number\n"),
])
def test_host_then_port_checks(args, message):
    res = run(*args)
    assert (res.returncode, res.stdout, res.stderr) == (1, message.encode(), LISTING.encode())


@pytest.mark.parametrize("port", ["1", "65535"])
def test_edge_ports_pass_the_check(port):
    res = run("-host", "127.0.0.1", "-port", port)
    assert res.stderr == b""
    assert res.stdout.startswith(f"> attempting to connect to 127.0.0.1:{port} ...\n".encode())


@pytest.mark.parametrize("option", ["-h", "-help", "--help"])
def test_help_writes_usage_and_succeeds(option):
    res = run(option)
    usage = f"Usage of {program('ostrel-bridge-check')}:\n" + LISTING
    assert (res.returncode, res.stdout, res.stderr) == (0, b"", usage.encode())


@pytest.mark.parametrize("args", [["-bogus"], ["-port", "fifty"], ["-port", "5e3"], ["-host"], ["-port=99999999999999999999"]])
def test_bad_command_line_exits_2_with_usage(args):
    res = run(*args)
    usage = f"Usage of {program('ostrel-bridge-check')}:\n" + LISTING
    assert (res.returncode, res.stdout) == (2, b"")
    complaint, _, rest = res.stderr.decode().partition("\n")
    assert complaint
    assert rest == usage
