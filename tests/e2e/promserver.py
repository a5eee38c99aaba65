"""A real Prometheus server for the end-to-end tests: run by PID on loopback
with its own configuration and storage in a temporary directory, queried
through its HTTP API."""
import json
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from testkit.net import free_port

PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
PROMTOOL = shutil.which("promtool") or "/usr/bin/promtool"


def http_get(url, timeout=10):
    """(status, body text); an HTTP error status is an answer, not an exception."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


class Prometheus:
    def __init__(self, workdir, target, scrape_interval="1s"):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        workdir.mkdir(parents=True, exist_ok=True)
        config = workdir / "prometheus.yml"
        config.write_text(
            "global:\n"
            f"  scrape_interval: {scrape_interval}\n"
            f"  scrape_timeout: {scrape_interval}\n"
            "scrape_configs:\n"
            "  - job_name: ostrel-bridge\n"
            "    static_configs:\n"
            f"      - targets: ['{target}']\n")
        self.log = open(workdir / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={workdir / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            assert self.proc.poll() is None, "prometheus exited: " + (workdir / "prometheus.log").read_text()
            try:
                if http_get(self.url + "/-/ready", timeout=2)[0] == 200:
                    break
            except OSError:
                pass
            assert time.monotonic() < deadline, "prometheus did not become ready"
            time.sleep(0.2)

    def query(self, expr):
        """The instant vector of `expr` as {frozenset(labels): value}."""
        status, body = http_get(self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        assert status == 200, body
        data = json.loads(body)["data"]
        assert data["resultType"] == "vector", data
        return {frozenset((k, v) for k, v in r["metric"].items() if k not in ("job", "instance")): float(r["value"][1])
                for r in data["result"]}

    def wait_value(self, expr, want, timeout=60):
        """Waits until `expr` gives exactly one series whose value is `want`."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.query(expr)
            if len(got) == 1 and list(got.values())[0] == want:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{expr}: wanted {want}, Prometheus has {got}")
            time.sleep(0.25)

    def wait_any(self, expr, timeout=60):
        """Waits until `expr` (a filter such as `x > 0`) selects at least one series."""
        deadline = time.monotonic() + timeout
        while not (got := self.query(expr)):
            if time.monotonic() > deadline:
                raise AssertionError(f"{expr}: still nothing")
            time.sleep(0.25)
        return got

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()


@pytest.fixture
def prometheus_factory(tmp_path):
    servers = []

    def start(target, **kwargs):
        server = Prometheus(tmp_path / f"prometheus{len(servers)}", target, **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
