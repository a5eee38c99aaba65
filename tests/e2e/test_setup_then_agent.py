"""The setup tool's file is the agent's file: register, then the agent logs in with what was written."""
import base64
import os
import subprocess

from testkit import reg_sim
from testkit.agent_log import Agent
from testkit.fixtures import sim_factory  # noqa: F401
from testkit.programs import program


def test_agent_connects_with_the_configuration_the_setup_tool_wrote(tmp_path, sim_factory):
    relay = sim_factory("--user", "issued-token", "--password", "issued-secret")
    (tmp_path / "pki").mkdir()
    pki = reg_sim.make_pki(tmp_path / "pki")
    service = reg_sim.RegSim()
    try:
        base = service.listen("127.0.0.1", pki)
        service.routes["/register"] = reg_sim.config_answer(
            token="issued-token", secret="issued-secret", servers=[f"127.0.0.1:{relay.port}"])
        config = tmp_path / "bridge.json"
        blob = base64.b64encode(f"acct:pw@{base}/register\n".encode()).decode()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": str(pki.ca)}
        setup = subprocess.run([program("ostrel-bridge-config"), "-init", blob, f"-config-file={config}"],
                               env=env, capture_output=True, text=True, timeout=60)
        assert setup.returncode == 0, setup.stdout + setup.stderr
    finally:
        service.close()

    with Agent(["-test", "-config", str(config)]) as agent:
        assert agent.wait_exit() == 0
        agent.wait_for("test mode complete: success, exiting")
    assert relay.find_events({"event": "auth", "user": "issued-token", "ok": True})
