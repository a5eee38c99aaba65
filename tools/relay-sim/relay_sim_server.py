#!/usr/bin/python3
"""Relay server simulator for interop and end-to-end tests of the bridge
agent: an SSH server on a loopback address, driven by JSON command lines on
standard input and reporting JSON event lines on standard output.
See README.md next to this file for the events and commands."""
import argparse
import asyncio
import ipaddress
import logging
import os
import pathlib
import sys
import threading
import warnings

with warnings.catch_warnings():
    # The crypto library warns about legacy ciphers on import; the events
    # protocol wants a silent standard error.
    warnings.simplefilter("ignore")
    import asyncssh

from sim_control import Relay
from sim_link import Link

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_HOST_KEY = ROOT / "tests" / "fixtures" / "keys" / "dev_host_key"
_CERT_SUFFIX = b"-cert-v01@openssh.com"
DEFAULT_WINDOW = 2 * 1024 * 1024


def parse_listen(text):
    """HOST:PORT (IPv6 hosts in brackets), loopback only."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not HOST:PORT")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if host == "localhost":
        host = "127.0.0.1"  # one socket, so one port even for port 0
    try:
        loopback = ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        raise argparse.ArgumentTypeError(f"{host!r} is not a loopback address")
    return host, int(port)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="relay_sim_server.py",
        description="Loopback SSH relay server for tests. Reads JSON commands "
                    "on stdin, writes JSON events on stdout (see README.md).")
    parser.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 0),
                        metavar="HOST:PORT",
                        help="loopback address to listen on (default 127.0.0.1:0)")
    parser.add_argument("--host-key", default=str(DEFAULT_HOST_KEY), metavar="FILE",
                        help="private host key (default: the test fixtures' key)")
    parser.add_argument("--host-cert", metavar="FILE",
                        help="present this OpenSSH host certificate for the key "
                             "instead of the plain key")
    parser.add_argument("--user", default="token", help="accepted user (default token)")
    parser.add_argument("--password", default="secret",
                        help="accepted password (default secret)")
    parser.add_argument("--kex", metavar="LIST", help="comma-separated key exchange algorithms")
    parser.add_argument("--cipher", metavar="LIST", help="comma-separated ciphers")
    parser.add_argument("--mac", metavar="LIST", help="comma-separated MAC algorithms")
    parser.add_argument("--rekey-bytes", type=int, metavar="N",
                        help="start a new key exchange after sending N bytes")
    parser.add_argument("--rekey-seconds", type=float, metavar="S",
                        help="start a new key exchange every S seconds")
    parser.add_argument("--hold-forward", action="store_true",
                        help="never answer tcpip-forward requests")
    parser.add_argument("--share-forward", action="store_true",
                        help="answer success to a second tcpip-forward for an "
                             "address already forwarded, keeping the one listener")
    parser.add_argument("--refuse-forward", action="store_true",
                        help="refuse every tcpip-forward request")
    parser.add_argument("--hold-session", action="store_true",
                        help="never answer a session channel open")
    parser.add_argument("--refuse-session", action="store_true",
                        help="refuse every session channel")
    parser.add_argument("--script", type=pathlib.Path, metavar="FILE",
                        help="bytes written on every session right after it opens")
    parser.add_argument("--accept-request", action="append", default=[], metavar="TYPE",
                        help="answer success to want-reply requests (channel or "
                             "global) of this type; all others get failure "
                             "(repeatable)")
    parser.add_argument("--window", type=int, default=DEFAULT_WINDOW, metavar="BYTES",
                        help="receive window of forwarded-tcpip channels "
                             f"(default {DEFAULT_WINDOW})")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="SSH debug log on stderr")
    options = parser.parse_args(argv)
    options.accept_requests = frozenset(options.accept_request)
    try:
        options.script = options.script.read_bytes() if options.script else b""
    except OSError as exc:
        parser.error(f"--script: {exc}")
    return options


def load_host_keys(key_path, cert_path):
    """The host key alone, or only its certificate form when a certificate is
    given, so that a client cannot fall back to the plain key."""
    key = asyncssh.read_private_key(key_path)
    if cert_path is None:
        return [key]
    cert = asyncssh.read_certificate(cert_path)
    pairs = asyncssh.load_keypairs([(key, cert)])
    return [pair for pair in pairs
            if all(alg.endswith(_CERT_SUFFIX) for alg in pair.host_key_algorithms)]


def read_commands(loop, relay):
    """Standard input is read on a thread of its own, whatever it is (pipe,
    file, terminal); its end stops the simulator. The thread reads the bare
    descriptor: a thread parked inside sys.stdin's buffered reader holds its
    lock and makes the interpreter abort at exit."""
    def deliver(line):
        loop.call_soon_threadsafe(relay.take_line, line)

    def run():
        pending = b""
        try:
            while chunk := os.read(0, 65536):
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    deliver(line.decode("utf-8", "replace"))
        except OSError:
            pass  # an unreadable stdin ends the simulator like its end does
        except RuntimeError:
            return  # the loop has already closed
        try:
            if pending:
                deliver(pending.decode("utf-8", "replace"))
            deliver(None)
        except RuntimeError:
            pass
    threading.Thread(target=run, name="stdin", daemon=True).start()


def transport_options(options):
    """The asyncssh options for algorithms and rekeying that were asked for."""
    chosen = {"kex_algs": options.kex, "encryption_algs": options.cipher,
              "mac_algs": options.mac}
    result = {name: value.split(",") for name, value in chosen.items() if value}
    if options.rekey_bytes:
        result["rekey_bytes"] = options.rekey_bytes
    if options.rekey_seconds:
        result["rekey_seconds"] = options.rekey_seconds
    return result


async def serve(options):
    loop = asyncio.get_running_loop()
    relay = Relay(options, loop)
    host, port = options.listen
    # A relay restarted on its address must not wait out the old one's
    # connections in TIME-WAIT, as any server restarted in place does not.
    server = await asyncssh.listen(
        host, port, reuse_address=True, server_factory=lambda: Link(relay),
        server_host_keys=load_host_keys(options.host_key, options.host_cert),
        kbdint_auth=False, gss_host=None, allow_pty=False,
        agent_forwarding=False, x11_forwarding=False,
        **transport_options(options))
    relay.emit("listening", host=host, port=server.sockets[0].getsockname()[1])
    read_commands(loop, relay)
    await relay.stopped
    server.close()
    for link in list(relay.links):
        link.conn.abort()


def main(argv=None):
    options = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, format="%(asctime)s %(name)s %(message)s")
    asyncssh.set_log_level(logging.DEBUG if options.verbose else logging.CRITICAL)
    if options.verbose:
        asyncssh.set_debug_level(2)
    try:
        asyncio.run(serve(options))
    except (OSError, ValueError, asyncssh.Error) as exc:
        print(f"relay_sim: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
