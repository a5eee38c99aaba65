"""The package under a real systemd: a Debian 12 root file system booted with
systemd as process 1 in a container, the package installed there the way the
user guide says (apt install ./PACKAGE.deb), and what only the service
manager itself can show: the path unit starting the agent once the setup tool
writes its file, the credential copy, the sandbox in force, readiness and
status, the watchdog, restarts, the status that is not restarted, and a purge
that leaves nothing.

The root file system (mmdebstrap, about 200 MB) is made once and kept in
/var/cache/ostrel-test/ (OSTREL_SYSTEMD_ROOTFS names another file); making it
takes minutes. The tests run in order on one booted machine."""
import base64
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from testkit import reg_sim
from testkit.artifacts import newest_deb
from testkit.data_source import DataSource
from testkit.net import recv_exactly
from testkit.podman import Podman, unusable_reason
from testkit.relay_setup import plumb
from testkit.relay_sim_driver import RelaySim

ROOTFS = pathlib.Path(os.environ.get("OSTREL_SYSTEMD_ROOTFS", "/var/cache/ostrel-test/bookworm-systemd.tar"))
SERVICE = "ostrel-bridge.service"
CONF = "/opt/ostrel/bridge/conf/bridge.json"
TOKEN, SECRET = "issued-token", "issued-secret"


def root_file_system():
    if ROOTFS.exists():
        return ROOTFS
    if not shutil.which("mmdebstrap"):
        pytest.fail("mmdebstrap is missing (./run.sh test-systemd installs it)")
    ROOTFS.parent.mkdir(parents=True, exist_ok=True)
    part = ROOTFS.with_name(ROOTFS.name + ".part.tar")
    subprocess.run(["mmdebstrap", "--variant=minbase", "--include=systemd,systemd-sysv,dbus", "bookworm", str(part)],
                   check=True, timeout=3600)
    part.rename(ROOTFS)
    return ROOTFS


class Machine:
    """The booted container; `sh` runs a command in it."""

    def __init__(self, podman, name):
        self.podman, self.name = podman, name

    def sh(self, script, check=True, timeout=120):
        run = self.podman.run("exec", self.name, "sh", "-c", script, check=False, timeout=timeout)
        if check and run.returncode != 0:
            raise AssertionError(f"{script!r} failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
        return run

    def out(self, script, **kwargs):
        return self.sh(script, **kwargs).stdout.strip()

    def show(self, *properties, unit=SERVICE):
        text = self.out(f"systemctl show {unit} " + " ".join(f"-p {p}" for p in properties))
        return dict(line.split("=", 1) for line in text.splitlines())

    def wait_for(self, what, predicate, timeout):
        deadline = time.monotonic() + timeout
        while True:
            state = self.show("ActiveState", "SubState", "MainPID", "NRestarts", "ExecMainStatus", "StatusText")
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"not {what} within {timeout}s: {state}\n"
                                     + self.out(f"systemctl status --no-pager {SERVICE}", check=False)
                                     + self.out("journalctl --no-pager -n 40", check=False))
            time.sleep(0.5)

    def proc(self, pid, name):
        return self.out(f"cat /proc/{pid}/{name}")


@pytest.fixture(scope="module")
def machine():
    reason = unusable_reason()
    if reason:
        pytest.skip(reason)
    rootfs, deb = root_file_system(), newest_deb()
    podman = Podman(driver="overlay")
    name = "ostrel-systemd"
    try:
        image = podman.out("import", "--quiet", rootfs, "localhost/ostrel-systemd-test:bookworm", timeout=600)
        podman.run("run", "--detach", "--name", name, "--systemd=always", "--network", "host",
                   "--volume", f"{deb}:/srv/package.deb:ro", image, "/sbin/init")
        m = Machine(podman, name)
        # Until systemd has its bus up, systemctl cannot even ask.
        deadline = time.monotonic() + 300
        while (state := m.out("systemctl is-system-running --wait", check=False, timeout=300)) not in (
                "running", "degraded") and time.monotonic() < deadline:
            time.sleep(0.5)
        assert state in ("running", "degraded"), state + m.out("systemctl --failed --no-pager", check=False)
        # As the user guide installs it: apt resolves the package's dependencies.
        m.sh("apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive "
             "apt-get install -y -q --no-install-recommends /srv/package.deb >/dev/null", timeout=900)
        yield m
    finally:
        podman.remove_everything()


@pytest.fixture(scope="module")
def relay():
    sim = RelaySim(args=["--user", TOKEN, "--password", SECRET]).start()
    yield sim
    sim.stop()


def test_1_nothing_runs_before_the_setup_tool(machine):
    assert machine.out("systemctl is-enabled ostrel-bridge.path") == "enabled"
    assert machine.out("systemctl is-active ostrel-bridge.path") == "active"
    # Skipped by its start condition, not failed.
    state = machine.show("ActiveState", "ConditionResult")
    assert state["ActiveState"] == "inactive", state


def test_2_the_setup_tool_starts_the_agent_through_the_path_unit(machine, relay, tmp_path):
    (tmp_path / "pki").mkdir()
    pki = reg_sim.make_pki(tmp_path / "pki")
    ca = pki.ca.read_text()
    service = reg_sim.RegSim()
    try:
        base = service.listen("127.0.0.1", pki)
        service.routes["/register"] = reg_sim.config_answer(token=TOKEN, secret=SECRET,
                                                            servers=[f"127.0.0.1:{relay.port}"])
        blob = base64.b64encode(f"acct:pw@{base}/register\n".encode()).decode()
        machine.sh(f"cat > /root/ca.pem <<'EOF'\n{ca}EOF")
        setup = machine.sh(f"SSL_CERT_FILE=/root/ca.pem ostrel-bridge-config -init {blob} -name systemd-test",
                           check=False, timeout=120)
        assert setup.returncode == 0, setup.stdout + setup.stderr
    finally:
        service.close()
    # Type=notify: "active" only once the agent sent READY=1.
    state = machine.wait_for("active with a session",
                             lambda s: s["ActiveState"] == "active"
                             and s["StatusText"] == f"connected to 127.0.0.1:{relay.port}", timeout=60)
    relay.wait_event({"event": "auth", "user": TOKEN, "ok": True}, timeout=30)
    status = machine.out(f"systemctl status --no-pager {SERVICE}", check=False)
    assert "active (running)" in status and f'Status: "connected to 127.0.0.1:{relay.port}"' in status, status
    # The agent reads the credential copy, not the root-only file.
    pid = state["MainPID"]
    argv = machine.proc(pid, "cmdline").split("\0")
    assert argv[:2] == ["/usr/bin/ostrel-bridge", "-config"], argv
    assert argv[2].endswith("/ostrel-bridge.service/bridge.json") and argv[2] != CONF, argv
    assert machine.out(f"stat -c '%U %a' {CONF}") == "root 600"


def test_3_the_sandbox_is_in_force(machine, relay):
    pid = machine.show("MainPID")["MainPID"]
    status = dict(line.split(":", 1) for line in machine.proc(pid, "status").splitlines())
    assert status["NoNewPrivs"].strip() == "1"
    assert status["Seccomp"].strip() == "2", "no seccomp filter"
    assert int(status["CapEff"], 16) == 0 and int(status["CapBnd"], 16) == 0
    assert machine.out(f"stat -c %U /proc/{pid}") == "ostrel-bridge"
    mounts = {}
    for line in machine.proc(pid, "mountinfo").splitlines():
        fields = line.split()
        mounts[fields[4]] = (fields[3], fields[5].split(","))
    def covering(path):  # the mount a path lies on
        return max((m for m in mounts if path == m or path.startswith(m.rstrip("/") + "/")), key=len)
    for path in ("/usr", "/usr/bin", "/etc"):
        assert "ro" in mounts[covering(path)][1], (path, covering(path), mounts[covering(path)])
    assert "/tmp" in mounts, "no /tmp of its own"
    # And from inside: the agent's view of /tmp is not the machine's.
    machine.sh("touch /tmp/outside-marker")
    assert machine.sh(f"test -e /proc/{pid}/root/tmp/outside-marker", check=False).returncode != 0


def test_4_the_agent_forwards(machine, relay):
    source = DataSource(greeting=b"hello")
    try:
        port = plumb(relay, source.address)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            assert recv_exactly(conn, 5) == b"hello"
            conn.sendall(b"ping")
            assert recv_exactly(conn, 4) == b"ping"
    finally:
        source.close()


def restarted_after(machine, relay, signal, timeout):
    """Sends `signal` to the running agent and waits until the service
    manager has started a new one that logged in again; returns the journal."""
    before = machine.show("MainPID", "NRestarts")
    mark = relay.mark()
    machine.sh(f"kill -{signal} {before['MainPID']}")
    machine.wait_for("restarted", lambda s: s["ActiveState"] == "active" and s["MainPID"] not in ("0", before["MainPID"]),
                     timeout=timeout)
    relay.wait_event({"event": "auth", "user": TOKEN, "ok": True}, since=mark, timeout=30)
    assert int(machine.show("NRestarts")["NRestarts"]) == int(before["NRestarts"]) + 1
    return machine.out(f"journalctl --no-pager -u {SERVICE}")


def test_5_a_stopped_agent_is_ended_by_the_watchdog_and_started_again(machine, relay):
    # WatchdogSec=30s, then RestartSec=2s.
    journal = restarted_after(machine, relay, "STOP", timeout=90)
    assert "Watchdog timeout" in journal, journal[-3000:]


def test_6_a_killed_agent_is_started_again(machine, relay):
    restarted_after(machine, relay, "KILL", timeout=60)


def test_7_an_unreadable_configuration_is_not_restarted(machine):
    # The path unit starts a stopped agent only; a running one is restarted by hand.
    machine.sh(f"printf '{{not json' > {CONF} && systemctl restart {SERVICE}", check=False)
    failed = machine.wait_for("failed with status 11",
                              lambda s: s["ActiveState"] == "failed" and s["ExecMainStatus"] == "11", timeout=60)
    time.sleep(6)  # three times RestartSec
    state = machine.show("ActiveState", "ExecMainStatus", "NRestarts")
    assert state["ActiveState"] == "failed" and state["NRestarts"] == failed["NRestarts"], state


def test_8_purge_leaves_nothing(machine):
    machine.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ostrel-bridge >/dev/null", timeout=300)
    assert machine.out("dpkg-query -W -f='${Status}' ostrel-bridge", check=False) in ("", "unknown ok not-installed")
    left = machine.out("find / -xdev -path /proc -prune -o -path /srv -prune -o -name '*ostrel*' -print", check=False)
    assert left == "", left
    assert machine.sh("getent passwd ostrel-bridge", check=False).returncode != 0
    assert machine.sh("getent group ostrel-bridge", check=False).returncode != 0
    assert "ostrel" not in machine.out("systemctl list-unit-files --no-pager")
    # systemd itself remembers a unit that had failed (test 7) as failed even
    # once its file is gone, until reset: no file of the package, only its
    # memory. Debian's packaging rules keep systemctl out of maintainer
    # scripts (lintian warns), so the package does not reset it.
    units = [line for line in machine.out("systemctl list-units --all --no-pager --plain").splitlines()
             if "ostrel" in line]
    assert all(line.split()[1:3] == ["not-found", "failed"] for line in units), units
    machine.sh("systemctl reset-failed")
    assert "ostrel" not in machine.out("systemctl list-units --all --no-pager")
    running = machine.out("for p in /proc/[0-9]*; do readlink $p/exe; done 2>/dev/null", check=False)
    assert "ostrel" not in running, running
