"""The Kubernetes manifests: valid for the API, with the settings the agent
relies on, and run as written by podman's Kubernetes player (only the host
network, the image and the relay simulator's address put in)."""
import base64
import copy
import json
import re
import subprocess
import time

import pytest
import yaml

# First: it puts the end-to-end helpers and the simulators on the import path.
from containerfixtures import UID, archive, assert_serves_confined, image, podman  # noqa: F401
from testkit.data_source import DataSource
from testkit.net import free_port
from testkit.paths import ROOT
from testkit.relay_setup import PASSWORD, USER
from testkit.relay_sim_driver import RelaySim

MANIFESTS = ROOT / "deploy" / "kubernetes"
NODE_MODULES = ROOT / "build" / "npm" / "node_modules"


def documents(*names):
    return [doc for name in names for doc in yaml.safe_load_all((MANIFESTS / name).read_text()) if doc]


def of_kind(docs, kind):
    [doc] = [d for d in docs if d["kind"] == kind]
    return doc


def schema_problems(objects):
    if not (NODE_MODULES / "kubernetes-models").is_dir():
        pytest.fail(f"{NODE_MODULES} has no kubernetes-models: run ./run.sh test (install_npm_tools)")
    run = subprocess.run(["node", str(ROOT / "tests" / "container" / "validate_manifests.mjs"), str(NODE_MODULES)],
                         input=json.dumps(objects), capture_output=True, text=True, timeout=120)
    assert run.returncode in (0, 1), run.stderr
    return run.stdout.splitlines()


def test_every_manifest_matches_the_api_schema():
    docs = documents(*sorted(p.name for p in MANIFESTS.glob("*.yaml")))
    assert {d["kind"] for d in docs} == {"Deployment", "Secret", "NetworkPolicy"}
    assert schema_problems(docs) == []


def container_of(deployment):
    return deployment["spec"]["template"]["spec"]["containers"][0]


def misspell_security_field(d):
    container_of(d)["securityContext"]["readOnlyRootFilesytem"] = True


def replicas_as_text(d):
    d["spec"]["replicas"] = "one"


def container_without_name(d):
    del container_of(d)["name"]


def bad_capability_list(d):
    container_of(d)["securityContext"]["capabilities"]["drop"] = "ALL"


# The check itself: each fault is one the schema must catch.
@pytest.mark.parametrize("fault, expected", [
    (misspell_security_field, "readOnlyRootFilesytem: no such field"),
    (replicas_as_text, "replicas must be integer"),
    (container_without_name, "containers/0 must have required property name"),
    (bad_capability_list, "drop must be array"),
])
def test_the_schema_check_catches_faults(fault, expected):
    deployment = copy.deepcopy(of_kind(documents("deployment.yaml"), "Deployment"))
    fault(deployment)
    problems = schema_problems([deployment])
    assert problems and expected in " ".join(problems), problems


def test_the_settings_the_agent_relies_on():
    deployment = of_kind(documents("deployment.yaml"), "Deployment")
    secret = of_kind(documents("secret.yaml"), "Secret")
    spec = deployment["spec"]
    # One agent per token, also during an upgrade.
    assert spec["replicas"] == 1 and spec["strategy"] == {"type": "Recreate"}
    pod = spec["template"]["spec"]
    assert pod["securityContext"]["runAsNonRoot"] is True
    assert pod["securityContext"]["runAsUser"] == UID
    assert pod["securityContext"]["seccompProfile"] == {"type": "RuntimeDefault"}
    container = container_of(deployment)
    assert container["securityContext"] == {"readOnlyRootFilesystem": True, "allowPrivilegeEscalation": False,
                                            "capabilities": {"drop": ["ALL"]}}
    # The variables the agent reads instead of a configuration file, all three from the Secret.
    agent_source = (ROOT / "bridge-client" / "cmd" / "ostrel-bridge" / "main_unix.cpp").read_text()
    read = set(re.findall(r'getenv\("(OSTREL_[A-Z_]+)"\)', agent_source))
    assert read == set(secret["stringData"]) == {"OSTREL_ACCESS_TOKEN", "OSTREL_TOKEN_SECRET", "OSTREL_SERVER"}
    assert container["envFrom"] == [{"secretRef": {"name": secret["metadata"]["name"]}}]
    # The probes ask the metrics endpoint, on the port it is told to listen on.
    env = {e["name"]: e["value"] for e in container["env"]}
    port = int(env["OSTREL_METRICS_ADDRESS"].rsplit(":", 1)[1])
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    for probe, path in (("livenessProbe", "/livez"), ("readinessProbe", "/readyz")):
        get = container[probe]["httpGet"]
        assert get["path"] == path and ports.get(get["port"], get["port"]) == port
    for amount in ("cpu", "memory"):
        assert container["resources"]["requests"][amount] and container["resources"]["limits"][amount]


@pytest.fixture
def relay():
    sim = RelaySim().start()
    yield sim
    sim.stop()


def test_kube_play_runs_the_agent_as_written(podman, image, relay, tmp_path):
    """The Deployment and the Secret as written, with the host's network (the
    relay simulator and the data source are on loopback), the test's image and
    the simulator's address and credentials put in."""
    docs = documents("secret.yaml", "deployment.yaml")
    secret, deployment = of_kind(docs, "Secret"), of_kind(docs, "Deployment")
    secret["stringData"] = {"OSTREL_ACCESS_TOKEN": USER, "OSTREL_TOKEN_SECRET": PASSWORD,
                            "OSTREL_SERVER": f"127.0.0.1:{relay.port}"}
    pod = deployment["spec"]["template"]["spec"]
    pod["hostNetwork"] = True
    container = container_of(deployment)
    container["image"] = image
    port = free_port()
    for e in container["env"]:
        if e["name"] == "OSTREL_METRICS_ADDRESS":
            e["value"] = f"127.0.0.1:{port}"
    # podman turns declared ports into port mappings, which the host network
    # refuses; there the agent's port is the host's anyway. The probes name
    # the port by number instead.
    named = {p["name"]: p for p in container.pop("ports")}
    for probe in ("livenessProbe", "readinessProbe"):
        assert container[probe]["httpGet"]["port"] in named
        container[probe]["httpGet"]["port"] = port
    # podman 4.3's player keeps a played Secret's YAML text but reads a secret
    # back as a JSON object of base64 values (a bug of that version), so the
    # Secret's data goes into podman's store in that form.
    secret_file = tmp_path / "secret.json"
    secret_file.write_text(json.dumps({k: base64.b64encode(v.encode()).decode()
                                       for k, v in secret["stringData"].items()}))
    podman.run("secret", "create", secret["metadata"]["name"], secret_file)
    played = tmp_path / "deployment.yaml"
    played.write_text(yaml.safe_dump(deployment))

    source = DataSource(greeting=b"hello")
    podman.run("kube", "play", played, timeout=300)
    try:
        [name] = [n for n in podman.out("ps", "--all", "--format", "{{.Names}}").split()
                  if n.endswith("-" + container["name"])]
        pid = int(podman.inspect(name, "{{.State.Pid}}"))
        assert_serves_confined(podman, name, pid, relay, source, port)

        started = time.monotonic()
        podman.run("pod", "stop", "--time", "30", podman.inspect(name, "{{.Pod}}"), timeout=60)
        took = time.monotonic() - started
        assert podman.inspect(name, "{{.State.ExitCode}}") == "143"
        assert took < 10, f"stopping the pod took {took:.1f}s"
    finally:
        podman.run("kube", "down", played, check=False, timeout=120)
        podman.run("secret", "rm", secret["metadata"]["name"], check=False)
        source.close()
