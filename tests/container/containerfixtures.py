"""Fixtures and helpers of the container tests. The image under test: build/image/'s newest archive (./run.sh image --dev
makes it), loaded into a podman store of the tests' own, which goes with
everything in it when the session ends."""
import json
import pathlib
import socket
import time
import urllib.error
import urllib.request

import pytest

from testkit.net import recv_exactly
from testkit.paths import ROOT
from testkit.podman import Podman, unusable_reason
from testkit.relay_setup import USER, plumb

UID = 10001  # the image's account (deploy/container/Containerfile)


@pytest.fixture(scope="session")
def podman():
    reason = unusable_reason()
    if reason:
        pytest.skip(reason)
    pm = Podman()
    try:
        yield pm
    finally:
        pm.remove_everything()


@pytest.fixture(scope="session")
def archive():
    archives = sorted((ROOT / "build" / "image").glob("ostrel-bridge_*-dev_*.tar"), key=lambda p: p.stat().st_mtime)
    if not archives:
        pytest.fail("no image archive with the development keys in build/image: run ./run.sh image --dev first")
    return archives[-1]


@pytest.fixture(scope="session")
def image(podman, archive):
    """The loaded image's name (localhost/ostrel-bridge:VERSION-dev)."""
    loaded = podman.out("load", "--quiet", "--input", archive)
    name = loaded.split("Loaded image:")[-1].strip().split(",")[0].strip()
    assert name.startswith("localhost/ostrel-bridge:"), loaded
    return name


def http_get(url, timeout=5):
    """(status, body) of a GET; (None, reason) when nothing answers."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()
    except OSError as err:
        return None, str(err)


def wait_for_http(url, status, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        got = http_get(url)
        if got[0] == status or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def proc_status(pid):
    """/proc/PID/status as a dict of its fields."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def assert_confined(pid):
    """The process runs as the image's user, with no capability at all, no
    way to gain privileges and a seccomp filter."""
    status = proc_status(pid)
    assert status["Uid"].split() == [str(UID)] * 4, status["Uid"]
    assert status["Gid"].split() == [str(UID)] * 4, status["Gid"]
    for caps in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[caps], 16) == 0, f"{caps}={status[caps]}"
    assert status["NoNewPrivs"] == "1"
    assert status["Seccomp"] == "2", "no seccomp filter"


def assert_serves_confined(podman, name, pid, relay, source, metrics_port):
    """The agent in container `name` logged in, answers its probes, carries
    a forwarded connection both ways, and runs confined, read-only, as its
    container's process 1 (the one SIGTERM goes to)."""
    relay.wait_event("session_open", timeout=30)
    assert relay.find_events({"event": "auth", "user": USER, "ok": True})
    assert wait_for_http(f"http://127.0.0.1:{metrics_port}/readyz", 200) == (200, "ok\n")
    assert http_get(f"http://127.0.0.1:{metrics_port}/livez") == (200, "ok\n")

    port = plumb(relay, source.address)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
        assert recv_exactly(conn, 5) == b"hello"
        conn.sendall(b"ping")
        assert recv_exactly(conn, 4) == b"ping"

    assert_confined(pid)
    assert podman.inspect(name, "{{.HostConfig.ReadonlyRootfs}}") == "true"
    assert proc_status(pid)["NSpid"].split()[-1] == "1", proc_status(pid)["NSpid"]


def memory_kib(pid):
    status = proc_status(pid)
    return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])


def container_labels(podman, image):
    return json.loads(podman.inspect(image, "{{json .Labels}}"))
