"""Real proxies from Debian's packages (tinyproxy, Dante's sockd) for the
relay link, each started on loopback with its own configuration. Both take
one account, USER with PASSWORD, where a case asks for authentication."""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from testkit.net import free_port

USER, PASSWORD = "alice", "s3cret-Pw"


def wait_listening(port, proc, what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{what} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError(f"{what} is not listening on {port}")


class Daemon:
    """A proxy run in the foreground in a process group of its own, ended by
    that group's id (it forks helpers)."""

    def __init__(self, argv, port, log, what):
        program = "danted" if "danted" in " ".join(argv) else argv[0]
        if not shutil.which(program):
            pytest.fail(f"{program} is missing: ./run.sh installs it")
        self.port, self.log, self.what = port, log, what
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_listening(port, self.proc, what)

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        # Helpers the main process forked leave with it; make sure of it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def tinyproxy(tmp, auth=False, connect_ports=()):
    port = free_port()
    log = tmp / "tinyproxy.log"
    lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 600", "LogLevel Info", f"LogFile \"{log}\"",
             "MaxClients 50", "Allow 127.0.0.1"]
    lines += [f"ConnectPort {p}" for p in connect_ports]
    if auth:
        lines.append(f"BasicAuth {USER} {PASSWORD}")
    conf = tmp / "tinyproxy.conf"
    conf.write_text("\n".join(lines) + "\n")
    return Daemon(["tinyproxy", "-d", "-c", str(conf)], port, log, "tinyproxy")


def sockd(tmp, password=False, block_port=None):
    """Dante's server. Its user/password method checks the system's accounts,
    so for that case it runs in a private mount namespace where copies of
    passwd and shadow with one extra account are mounted over the real ones;
    nothing outside that namespace changes."""
    port = free_port()
    log = tmp / "sockd.log"
    rules = []
    if block_port:
        rules.append(f"socks block {{ from: 127.0.0.0/8 to: 0.0.0.0/0 port = {block_port} log: connect }}")
    rules.append("socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }")
    conf = tmp / "sockd.conf"
    conf.write_text("\n".join([
        f"logoutput: {log}",
        f"internal: 127.0.0.1 port = {port}",
        "external: 127.0.0.1",
        f"socksmethod: {'username' if password else 'none'}",
        "clientmethod: none",
        "user.privileged: root",
        "user.unprivileged: nobody",
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
        *rules,
    ]) + "\n")
    argv = ["danted", "-f", str(conf), "-p", str(tmp / "sockd.pid"), "-N", "1"]
    if password:
        passwd, shadow = tmp / "passwd", tmp / "shadow"
        passwd.write_text(open("/etc/passwd").read() + f"{USER}:x:65534:65534::/nonexistent:/usr/sbin/nologin\n")
        hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], capture_output=True, text=True,
                                check=True).stdout.strip()
        shadow.write_text(open("/etc/shadow").read() + f"{USER}:{hashed}:19000:0:99999:7:::\n")
        os.chmod(shadow, 0o600)
        argv = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                f"mount --bind {passwd} /etc/passwd && mount --bind {shadow} /etc/shadow && exec " + " ".join(argv)]
    return Daemon(argv, port, log, "sockd")
