"""The image as a container runtime runs it: its contents and labels, the
agent's whole job on loopback (a session, a PLUMB, a forwarded connection)
as a non-root user with a read-only root and no capabilities, configured by
environment or by a mounted file, its probes, a prompt stop and the exit
statuses a restart policy sees; the other two programs in it."""
import base64
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest
import yaml

# First: it puts the end-to-end helpers and the simulators on the import path.
from containerfixtures import (UID, archive, assert_serves_confined, container_labels, image,  # noqa: F401
                               memory_kib, podman)
from testkit import reg_sim
from testkit.artifacts import changelog_version
from testkit.data_source import DataSource
from testkit.net import free_port, recv_exactly
from testkit.paths import ROOT
from testkit.relay_setup import PASSWORD, USER, plumb
from testkit.relay_sim_driver import RelaySim

CONF = "/opt/ostrel/bridge/conf/bridge.json"
# How the user guide runs the agent.
CONFINED = ["--network", "host", "--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges"]


@pytest.fixture
def relay():
    sim = RelaySim().start()
    yield sim
    sim.stop()


@pytest.fixture
def source():
    ds = DataSource(greeting=b"hello")
    yield ds
    ds.close()


def test_labels_size_and_user(podman, image):
    labels = container_labels(podman, image)
    # The development package's version, and a tag without Debian's "~".
    assert labels["org.opencontainers.image.version"] == f"{changelog_version()}~dev"
    source = re.search(r"^Source: *(\S+)", (ROOT / "debian" / "copyright").read_text(), re.M).group(1)
    assert labels["org.opencontainers.image.source"] == source
    # The tree the image was built from (with "-modified" for uncommitted changes).
    commit = os.environ.get("OSTREL_COMMIT_HASH") or subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    assert labels["org.opencontainers.image.revision"].removesuffix("-modified") == commit, labels
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", labels["org.opencontainers.image.created"]), labels
    assert labels["io.ostrel.bridge.pinned-keys"] == "development"
    assert image.endswith(f":{changelog_version()}-dev")
    assert podman.inspect(image, "{{.Config.User}}") == f"{UID}:{UID}"
    assert podman.inspect(image, "{{.Config.StopSignal}}") in ("SIGTERM", "15", "TERM")
    size = int(podman.inspect(image, "{{.Size}}"))
    assert size < 40_000_000, f"{size} bytes"


def test_only_the_programs_and_what_they_load(podman, image, tmp_path):
    name = "ostrel-contents"
    podman.run("create", "--name", name, image)
    try:
        tar = tmp_path / "root.tar"
        podman.run("export", "--output", tar, name)
        listing = subprocess.run(["tar", "-tvf", tar], capture_output=True, text=True, check=True).stdout
    finally:
        podman.run("rm", name)
    files = [line.split()[-1] for line in listing.splitlines() if line.startswith("-")]
    allowed = re.compile(r"^(usr/bin/ostrel-bridge(-config|-check)?"
                         r"|usr/lib(64)?/(x86_64-linux-gnu/)?(ld-linux|lib)[^/]*\.so[.0-9]*"
                         r"|usr/share/doc/[^/]+/copyright"
                         r"|etc/(passwd|group|nsswitch\.conf|ssl/certs/ca-certificates\.crt)"
                         # placeholders the runtime mounts over
                         r"|etc/(hosts|resolv\.conf|hostname)|run/\.containerenv)$")
    assert [f for f in files if not allowed.match(f.lstrip("./"))] == []
    assert not [f for f in files if re.search(r"(^|/)(sh|bash|busybox|dpkg|apt)$", f)], "a shell or package tool"
    for program in ("ostrel-bridge", "ostrel-bridge-config", "ostrel-bridge-check"):
        assert f"usr/bin/{program}" in [f.lstrip("./") for f in files]


def agent_container(podman, image, name, relay, metrics_port, how, tmp_path):
    """Starts the agent in a detached container configured `how`; returns its pid."""
    env = {"OSTREL_METRICS_ADDRESS": f"127.0.0.1:{metrics_port}"}
    args = ["run", "--detach", "--name", name, *CONFINED, "--env", "OSTREL_METRICS_ADDRESS"]
    if how == "environment":
        # Passed by name: the values stay out of podman's command line.
        env.update(OSTREL_ACCESS_TOKEN=USER, OSTREL_TOKEN_SECRET=PASSWORD, OSTREL_SERVER=f"127.0.0.1:{relay.port}")
        args += ["--env", "OSTREL_ACCESS_TOKEN", "--env", "OSTREL_TOKEN_SECRET", "--env", "OSTREL_SERVER"]
    else:
        config = tmp_path / "bridge.json"
        config.write_text(json.dumps({"AccessToken": USER, "TokenSecret": PASSWORD,
                                      "Servers": [f"127.0.0.1:{relay.port}"]}))
        os.chown(config, UID, UID)
        os.chmod(config, 0o400)
        args += ["--volume", f"{config}:{CONF}:ro"]
    podman.run(*args, image, env=env)
    return int(podman.inspect(name, "{{.State.Pid}}"))


def echo_through(port, size, chunk=256 * 1024):
    """Sends `size` bytes through the forwarded connection to the echoing
    data source and reads them back, both ways at once."""
    payload = os.urandom(chunk)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
        assert recv_exactly(conn, 5) == b"hello"

        def send():
            for _ in range(size // chunk):
                conn.sendall(payload)
        sender = threading.Thread(target=send)
        sender.start()
        received = 0
        while received < size:
            data = conn.recv(1 << 20)
            assert data, "connection closed early"
            received += len(data)
        sender.join()
    return received


@pytest.mark.parametrize("how", ["environment", "mounted file"])
def test_agent_does_its_job_confined_and_stops_promptly(podman, image, relay, source, tmp_path, how):
    name = "ostrel-agent-" + how.replace(" ", "-")
    metrics_port = free_port()
    pid = agent_container(podman, image, name, relay, metrics_port, how, tmp_path)
    try:
        assert_serves_confined(podman, name, pid, relay, source, metrics_port)

        started = time.monotonic()
        podman.run("stop", "--time", "30", name, timeout=60)
        took = time.monotonic() - started
        # A SIGKILL after the grace period would give 137 and take 30 s.
        assert podman.inspect(name, "{{.State.ExitCode}}") == "143"
        assert took < 10, f"podman stop took {took:.1f}s"
        logs = podman.run("logs", name).stderr + podman.run("logs", name).stdout
        assert PASSWORD not in logs
        assert "Bridge is not yet configured" not in logs
    finally:
        podman.run("rm", "--force", "--time", "0", name, check=False)


def deployment_memory_limit_kib():
    deployment = yaml.safe_load((ROOT / "deploy" / "kubernetes" / "deployment.yaml").read_text())
    limit = deployment["spec"]["template"]["spec"]["containers"][0]["resources"]["limits"]["memory"]
    number, unit = re.fullmatch(r"(\d+)(Mi|Gi)", limit).groups()
    return int(number) * {"Mi": 1024, "Gi": 1024 * 1024}[unit]


def test_memory_idle_and_under_a_transfer_fits_the_deployment(podman, image, relay, source, tmp_path):
    """The agent's resident memory in its container, idle with a session and
    after pushing data through a forwarded connection; the Deployment's limit
    leaves room above the peak."""
    name = "ostrel-agent-memory"
    pid = agent_container(podman, image, name, relay, free_port(), "environment", tmp_path)
    try:
        relay.wait_event("session_open", timeout=30)
        port = plumb(relay, source.address)
        time.sleep(1)
        idle, _ = memory_kib(pid)
        size = 256 << 20
        started = time.monotonic()
        assert echo_through(port, size) == size
        seconds = time.monotonic() - started
        _, peak = memory_kib(pid)
        cpu = sum(int(v) for v in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
        figures = {"idle_rss_kib": idle, "peak_rss_kib": peak, "transfer_mib_each_way": size >> 20,
                   "transfer_seconds": round(seconds, 1), "cpu_ticks": cpu,
                   "ticks_per_second": os.sysconf("SC_CLK_TCK")}
        (ROOT / "build" / "image" / "measured.json").write_text(json.dumps(figures, indent=1) + "\n")
        print(figures)
        limit = deployment_memory_limit_kib()
        assert peak * 2 <= limit, f"peak {peak} KiB leaves too little room under the limit {limit} KiB"
    finally:
        podman.run("rm", "--force", "--time", "0", name, check=False)


@pytest.mark.parametrize("case, config, args, status", [
    # A configuration that cannot be read: no restart can mend it.
    ("unreadable configuration", "{not json", [], 11),
    ("bad command line", None, ["ostrel-bridge", "-no-such-flag"], 2),
])
def test_exit_statuses_a_restart_policy_sees(podman, image, tmp_path, case, config, args, status):
    name = "ostrel-exit-" + case.replace(" ", "-")
    volume = []
    if config is not None:
        path = tmp_path / "bridge.json"
        path.write_text(config)
        os.chmod(path, 0o444)
        volume = ["--volume", f"{path}:{CONF}:ro"]
    run = podman.run("run", "--name", name, *CONFINED, *volume, image, *args, check=False, timeout=60)
    try:
        assert run.returncode == status, run.stdout + run.stderr
        assert podman.inspect(name, "{{.State.ExitCode}}") == str(status)
    finally:
        podman.run("rm", "--force", name, check=False)


def test_checker_reaches_a_data_source(podman, image, source):
    run = podman.run("run", "--rm", *CONFINED, image, "ostrel-bridge-check", "-host", "127.0.0.1",
                     "-port", source.port, check=False, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Connected!" in run.stdout + run.stderr


@pytest.fixture
def registration(tmp_path):
    """The registration simulator over TLS with a CA made here; yields (blob, CA file)."""
    (tmp_path / "pki").mkdir()
    pki = reg_sim.make_pki(tmp_path / "pki")
    os.chmod(tmp_path / "pki", 0o755)
    os.chmod(pki.ca, 0o444)
    service = reg_sim.RegSim()
    base = service.listen("127.0.0.1", pki)
    service.routes["/register"] = reg_sim.config_answer(token="issued-token", secret="issued-secret",
                                                        servers=["relay.example:22"])
    yield base64.b64encode(f"acct:pw@{base}/register\n".encode()).decode(), pki.ca
    service.close()


@pytest.mark.parametrize("trust, env, expected", [
    ("the service's CA", ["--env", "SSL_CERT_FILE=/ca.pem"], "OSTREL_ACCESS_TOKEN=issued-token"),
    # The image's own bundle is loaded, and does not hold the test's CA.
    ("the image's CAs", [], "SSL certificate problem: unable to get local issuer certificate"),
    # What a missing bundle would look like instead.
    ("no CA file", ["--env", "SSL_CERT_FILE=/nonexistent.pem"], "error setting certificate file"),
])
def test_setup_tool_in_the_image(podman, image, registration, trust, env, expected):
    """Registration from the container prints the agent's variables, checking
    the service's certificate."""
    blob, ca = registration
    run = podman.run("run", "--rm", *CONFINED, "--volume", f"{ca}:/ca.pem:ro", *env, image, "ostrel-bridge-config",
                     "-init", blob, "-name", "container-test", "-save-config=false", "-show-config",
                     check=False, timeout=120)
    output = run.stdout + run.stderr
    assert expected in output, output
    if trust == "the service's CA":
        assert run.returncode == 0, output
        for line in ("OSTREL_ACCESS_TOKEN=issued-token", "OSTREL_TOKEN_SECRET=issued-secret",
                     "OSTREL_SERVER=relay.example:22"):
            assert line in output.splitlines(), output
    else:
        assert run.returncode != 0 and "issued-token" not in output, output
