"""The test's side of the relay simulator: starts its server
(tools/relay-sim/relay_sim_server.py) as a subprocess, sends it commands and
waits for its events. Standard library only.

    with RelaySim(args=["--script", path]) as sim:
        ... point the agent at 127.0.0.1:sim.port ...
        fwd = sim.wait_event({"event": "tcpip_forward", "ok": True})
        sim.send({"cmd": "write", "data": "UNPLUMB FROM 127.0.0.1:0\\n"})
        sim.wait_event("cancel_tcpip_forward", since=mark)

Events are kept in arrival order in `events`; `wait_event` searches them from
index `since` (default 0, that is every event so far) and waits for more."""
import itertools
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time

from testkit.paths import DEV_CA_KEY, DEV_HOST_KEY, PYTHON, ROOT

SERVER = ROOT / "tools" / "relay-sim" / "relay_sim_server.py"


class RelaySimError(AssertionError):
    """The simulator did not do what the test waited for; the message carries
    the recent events and the simulator's standard error."""


def _matcher(match):
    if callable(match):
        return match
    if isinstance(match, str):
        return lambda ev: ev.get("event") == match
    if isinstance(match, dict):
        return lambda ev: all(ev.get(k) == v for k, v in match.items())
    raise TypeError(f"cannot match events with {match!r}")


class RelaySim:
    def __init__(self, args=(), start_timeout=10.0):
        self.args = [str(a) for a in args]
        self.start_timeout = start_timeout
        self.events = []
        self._arrivals = []  # monotonic time each event was read, by index
        self.port = None
        self._proc = None
        self._cond = threading.Condition()
        self._stderr = tempfile.TemporaryFile()
        self._ids = itertools.count(1)
        self._reader = None

    # Lifecycle

    def start(self):
        self._proc = subprocess.Popen(
            [PYTHON, str(SERVER), *self.args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr)
        self._reader = threading.Thread(target=self._read_events, daemon=True)
        self._reader.start()
        self.port = self.wait_event("listening", timeout=self.start_timeout)["port"]
        return self

    def stop(self, timeout=5.0):
        """Ask the simulator to quit; kill it if it does not. Returns its exit
        status."""
        if self._proc is None:
            return None
        try:
            self.send({"cmd": "quit"})
            self._proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self._proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._reader.join(timeout)
        return self._proc.returncode

    def kill(self):
        """End the simulator at once, as a crashed relay: the kernel closes its
        sockets, with a reset where bytes were left unread."""
        self._proc.kill()
        self._proc.wait()
        self._reader.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Talking to it

    def send(self, cmd):
        """Write one command; returns at once."""
        self._proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self._proc.stdin.flush()

    def call(self, cmd, timeout=5.0):
        """Send a command and wait for it to complete; returns its
        "command_done" event and raises RelaySimError on "command_failed"."""
        cmd = dict(cmd, id=next(self._ids))
        since = self.mark()
        self.send(cmd)
        ev = self.wait_event(lambda e: e.get("event") in ("command_done", "command_failed")
                             and e.get("id") == cmd["id"], timeout, since)
        if ev["event"] == "command_failed":
            raise RelaySimError(f"{cmd} failed: {ev.get('error')}")
        return ev

    def sync(self, conn=None, timeout=5.0):
        """Returns once every event the client caused before now has been
        read: the "sync" command completes after the client's answer to a
        request, and events arrive in order. What has not been reported by
        then was not sent before the answer."""
        cmd = {"cmd": "sync"} if conn is None else {"cmd": "sync", "conn": conn}
        return self.call(cmd, timeout)

    def mark(self):
        """Index of the next event, for wait_event(since=...)."""
        with self._cond:
            return len(self.events)

    def wait_event(self, match, timeout=5.0, since=0):
        """First event from index `since` on that matches: an event name, a
        dict of fields that must all be equal, or a predicate."""
        pred = _matcher(match)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = since
            while True:
                while index < len(self.events):
                    if pred(self.events[index]):
                        return self.events[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self._proc.poll() is not None and not self._reader.is_alive()):
                    break
                self._cond.wait(min(left, 0.2))
        raise RelaySimError(f"no event matching {match!r} within {timeout}s\n"
                            f"{self.describe()}")

    def find_events(self, match, since=0):
        pred = _matcher(match)
        with self._cond:
            return [ev for ev in self.events[since:] if pred(ev)]

    def arrival_time(self, event):
        """time.monotonic() when `event` (an object from `events`) was read."""
        with self._cond:
            for index, ev in enumerate(self.events):
                if ev is event:
                    return self._arrivals[index]
        raise ValueError("not an event of this simulator")

    def stderr_text(self):
        self._stderr.seek(0)
        return self._stderr.read().decode("utf-8", "replace")

    def describe(self):
        with self._cond:
            recent = self.events[-20:]
        lines = [json.dumps(ev) for ev in recent]
        status = self._proc.poll() if self._proc else None
        return ("last events:\n  " + "\n  ".join(lines) +
                f"\nexit status: {status}\nstderr:\n{self.stderr_text()}")

    def _read_events(self):
        for raw in self._proc.stdout:
            try:
                ev = json.loads(raw)
            except ValueError:
                ev = {"event": "unparsed_output", "line": raw.decode("utf-8", "replace")}
            with self._cond:
                self.events.append(ev)
                self._arrivals.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()


def make_host_cert(dest_dir, principals=("127.0.0.1",), validity=None,
                   host=True, ca_key=DEV_CA_KEY, host_key=DEV_HOST_KEY,
                   extra_args=()):
    """Sign the host key's public half with ssh-keygen and return the path of
    the certificate, for --host-cert. `validity` is ssh-keygen's -V text
    ("-3d:-1d", "+1h", ...; None for no limit); host=False issues a user
    certificate;
    an empty `principals` makes a certificate valid for any host."""
    dest_dir = pathlib.Path(dest_dir)
    dest_dir.mkdir(parents=True, exist_ok=True)
    # ssh-keygen refuses a private key that others may read, and a checkout
    # does not keep modes, so the CA key is signed from a private copy.
    ca_copy = dest_dir / "ca_key"
    shutil.copyfile(ca_key, ca_copy)
    os.chmod(ca_copy, 0o600)
    pub = dest_dir / "host_key.pub"
    shutil.copyfile(f"{host_key}.pub", pub)
    cmd = ["ssh-keygen", "-q", "-s", str(ca_copy), "-I", "relay-sim-test"]
    if validity:
        cmd += ["-V", validity]
    if host:
        cmd.append("-h")
    if principals:
        cmd += ["-n", ",".join(principals)]
    cmd += [*extra_args, str(pub)]
    subprocess.run(cmd, check=True, capture_output=True)
    return dest_dir / "host_key-cert.pub"
