"""Loopback sockets as the tests use them."""
import socket


def free_port():
    """A loopback port nothing listens on now (it may be taken again before use)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def recv_exactly(sock, n):
    chunks = []
    while n:
        data = sock.recv(n)
        if not data:
            raise AssertionError("connection closed early")
        chunks.append(data)
        n -= len(data)
    return b"".join(chunks)
