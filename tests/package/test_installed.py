"""The package on this machine: install, the units as systemd reads them, an
emulated start of the service before and after the setup tool writes its file,
then purge leaving nothing. Needs root, and no running service manager (one
would start the units for real)."""
import base64
import grp
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile

import pytest

from packagefixtures import deb  # noqa: F401
from testkit import reg_sim
from testkit.data_source import DataSource
from testkit.notify_socket import NotifySocket
from testkit.proxy_daemons import PASSWORD, USER as PROXY_USER, tinyproxy
from testkit.relay_sim_driver import RelaySim
from unit_start import EmulatedStart, Skipped, allowed_syscalls, as_unit_user, parse_unit, traced_calls, values

UNITS = pathlib.Path("/lib/systemd/system")
SERVICE, PATH_UNIT = UNITS / "ostrel-bridge.service", UNITS / "ostrel-bridge.path"
CONF = pathlib.Path("/opt/ostrel/bridge/conf")
ENVIRONMENT = CONF / "environment"
USER = "ostrel-bridge"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root"),
    pytest.mark.skipif(os.path.exists("/run/systemd/system"),
                       reason="a running systemd would start the units on installation"),
]


def dpkg(*args):
    return subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def installed():
    return "install ok installed" in dpkg("-s", "ostrel-bridge").stdout


@pytest.fixture(scope="module")
def package(deb):
    if installed() or os.path.exists("/opt/ostrel"):
        pytest.skip("ostrel-bridge or /opt/ostrel is already on this machine; not touching it")
    run = dpkg("-i", str(deb))
    assert run.returncode == 0, run.stdout + run.stderr
    files = dpkg("-L", "ostrel-bridge").stdout.split()
    yield files
    if installed():  # the purge test failed or did not run
        dpkg("--purge", "ostrel-bridge")


def test_installation(package):
    account = pwd.getpwnam(USER)
    assert account.pw_uid < 1000 and account.pw_shell in ("/usr/sbin/nologin", "/bin/false")
    assert grp.getgrgid(account.pw_gid).gr_name == USER
    st = CONF.stat()
    assert (st.st_uid, grp.getgrgid(st.st_gid).gr_name, oct(st.st_mode & 0o7777)) == (0, USER, "0o750")
    # Enabled the Debian way (deb-systemd-helper), without a service manager running.
    for wants, unit in (("multi-user.target.wants", SERVICE), ("paths.target.wants", PATH_UNIT)):
        link = pathlib.Path("/etc/systemd/system") / wants / unit.name
        assert link.is_symlink() and os.readlink(link) == str(unit)


def test_systemd_accepts_the_units(package):
    run = subprocess.run(["systemd-analyze", "verify", str(SERVICE), str(PATH_UNIT)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stderr.strip() == "", run.stderr


def test_path_unit_watches_the_file_the_service_loads():
    config = str(CONF / "bridge.json")
    service, path = parse_unit(SERVICE), parse_unit(PATH_UNIT)
    assert values(path, "Path", "PathChanged") == [config]
    assert values(path, "Path", "Unit") == ["ostrel-bridge.service"]
    assert values(service, "Unit", "ConditionPathExists") == [config]
    assert values(service, "Service", "LoadCredential") == [f"bridge.json:{config}"]


@pytest.fixture
def relay():
    sim = RelaySim(args=["--user", "issued-token", "--password", "issued-secret"]).start()
    yield sim
    sim.stop()


@pytest.fixture
def notify():
    # Reachable by the unit's user, like systemd's own notify socket.
    directory = tempfile.mkdtemp(prefix="notify-")
    os.chmod(directory, 0o755)
    sock = NotifySocket(pathlib.Path(directory) / "notify")
    os.chmod(sock.path, 0o666)
    yield sock
    sock.close()
    shutil.rmtree(directory)


def register(relay, tmp_path):
    """The installed setup tool, against the registration simulator, with its defaults."""
    (tmp_path / "pki").mkdir()
    pki = reg_sim.make_pki(tmp_path / "pki")
    service = reg_sim.RegSim()
    try:
        base = service.listen("127.0.0.1", pki)
        service.routes["/register"] = reg_sim.config_answer(
            token="issued-token", secret="issued-secret", servers=[f"127.0.0.1:{relay.port}"])
        blob = base64.b64encode(f"acct:pw@{base}/register\n".encode()).decode()
        return subprocess.run(["/usr/bin/ostrel-bridge-config", "-init", blob, "-name", "package-test"],
                              env={"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": str(pki.ca)},
                              capture_output=True, text=True, timeout=60)
    finally:
        service.close()


def test_emulated_start_before_and_after_the_setup_tool(package, relay, notify, tmp_path):
    # Before: systemd skips the start (neither a failure nor a restart loop).
    with pytest.raises(Skipped):
        EmulatedStart(SERVICE)

    setup = register(relay, tmp_path)
    assert setup.returncode == 0, setup.stdout + setup.stderr
    config = CONF / "bridge.json"
    st = config.stat()
    assert (st.st_uid, oct(st.st_mode & 0o777)) == (0, "0o600")
    assert as_unit_user(SERVICE, "cat", str(config)).returncode != 0, "the agent's user reads the secret directly"

    # After: the command line as the unit runs it, as its user, with its environment,
    # doing its whole job once: a session, a PLUMB, one forwarded connection.
    watchdog = values(parse_unit(SERVICE), "Service", "WatchdogSec")[-1]
    assert watchdog.endswith("s")
    trace = pathlib.Path(tempfile.mkdtemp(prefix="trace-"))
    os.chmod(trace, 0o777)
    source = DataSource(greeting=b"hello")
    try:
        with EmulatedStart(SERVICE, {"NOTIFY_SOCKET": notify.path,
                                     "WATCHDOG_USEC": str(int(watchdog[:-1]) * 1_000_000)},
                           trace=trace / "agent.strace") as start:
            ready = notify.wait_for("READY=1", timeout=30)
            notify.wait_for(f"STATUS=connected to 127.0.0.1:{relay.port}", start=ready, timeout=30)
            relay.wait_event("session_open", timeout=30)
            relay.call({"cmd": "write", "data": f"PLUMB {source.address} TO 127.0.0.1:0\n"}, timeout=30)
            forward = relay.wait_event({"event": "tcpip_forward", "ok": True}, timeout=30)
            with socket.create_connection(("127.0.0.1", forward["bound_port"]), timeout=30) as conn:
                assert conn.recv(5) == b"hello"
                conn.sendall(b"ping")
                assert conn.recv(4) == b"ping"
            assert start.proc.poll() is None
            log = start.stop()
        names, families = traced_calls(trace / "agent.strace")
    finally:
        source.close()
        shutil.rmtree(trace)
    assert relay.find_events({"event": "auth", "user": "issued-token", "ok": True})
    assert "issued-secret" not in log
    assert "Bridge is not yet configured" not in log
    # The sandbox as far as it can be checked without systemd: every system call
    # made passes the unit's filter, and every socket is of an allowed family.
    assert "connect" in names and names - allowed_syscalls(SERVICE) == set(), sorted(names)
    allowed_families = set(" ".join(values(parse_unit(SERVICE), "Service", "RestrictAddressFamilies")).split())
    assert families and families <= allowed_families, families


def environment_file_state():
    st = ENVIRONMENT.stat()
    return st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)


def test_environment_file_reaches_the_agent_and_no_other_user(package, deb, relay, notify, tmp_path):
    # The package makes it root's alone; the unit reads it (optional: "-").
    assert environment_file_state() == (0, 0, "0o600")
    assert values(parse_unit(SERVICE), "Service", "EnvironmentFile") == [f"-{ENVIRONMENT}"]
    assert as_unit_user(SERVICE, "cat", str(ENVIRONMENT)).returncode != 0, "the agent's user reads the file"

    # What the guide tells the administrator to do: the relay proxy, password
    # and all, appended to the file, which keeps its mode.
    proxy = tinyproxy(tmp_path, auth=True)
    try:
        with ENVIRONMENT.open("a") as f:
            f.write(f"OSTREL_RELAY_PROXY=http://{PROXY_USER}:{PASSWORD}@127.0.0.1:{proxy.port}\n")
        assert environment_file_state() == (0, 0, "0o600")
        config = CONF / "bridge.json"
        config.write_text('{"AccessToken": "issued-token", "TokenSecret": "issued-secret", '
                          f'"Servers": ["127.0.0.1:{relay.port}"]}}')
        os.chmod(config, 0o600)

        with EmulatedStart(SERVICE, {"NOTIFY_SOCKET": notify.path}) as start:
            notify.wait_for(f"STATUS=connected to 127.0.0.1:{relay.port}", timeout=30)
            relay.wait_event("session_open", timeout=30)
            log = start.stop()
    finally:
        proxy.stop()
    # Through the proxy (it logs the tunnel it made), with the password from the file.
    assert str(relay.port) in proxy.log_text(), proxy.log_text()[-2000:]
    assert "connecting to the relay through a proxy" in log and PASSWORD not in log, log

    # An upgrade (here: the same package again) keeps the administrator's file as it is.
    before = ENVIRONMENT.read_text()
    run = dpkg("-i", str(deb))
    assert run.returncode == 0, run.stdout + run.stderr
    assert ENVIRONMENT.read_text() == before and environment_file_state() == (0, 0, "0o600")


def test_purge_leaves_nothing(package):
    CONF.joinpath("allow.list").write_text("db.internal:5432\n")
    assert ENVIRONMENT.exists()
    run = dpkg("--purge", "ostrel-bridge")
    assert run.returncode == 0, run.stdout + run.stderr
    assert not installed()
    own = [f for f in package if "ostrel" in f]
    assert own and not [f for f in own if os.path.lexists(f)]
    assert not os.path.exists("/opt/ostrel")
    for lookup in (pwd.getpwnam, grp.getgrnam):
        with pytest.raises(KeyError):
            lookup(USER)
    leftovers = []
    for top in ("/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
                "/var/lib/systemd/deb-systemd-helper-masked"):
        for dirpath, dirnames, filenames in os.walk(top):
            leftovers += [os.path.join(dirpath, n) for n in dirnames + filenames if "ostrel" in n]
    assert leftovers == []
