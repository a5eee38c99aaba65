"""How the agent ends on a stop signal. As process 1 of a PID namespace (a
container's entry) the kernel drops signals left at their default action, so
the agent must handle them itself; as an ordinary process (under systemd) it
keeps dying by the signal, which systemd counts as a clean stop."""
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from testkit.programs import program


def children(pid):
    path = pathlib.Path(f"/proc/{pid}/task/{pid}/children")
    return [int(p) for p in path.read_text().split()] if path.exists() else []


@pytest.mark.parametrize("as_process_one, sig, status", [
    (True, signal.SIGTERM, 143),
    (True, signal.SIGINT, 130),
    (False, signal.SIGTERM, -signal.SIGTERM),
])
def test_stop_signal_ends_the_agent_at_once(tmp_path, as_process_one, sig, status):
    if as_process_one and os.geteuid() != 0:
        pytest.skip("a PID namespace needs root")
    config = tmp_path / "bridge.json"
    # Nothing listens on port 1: the agent keeps retrying, never ending by itself.
    config.write_text(json.dumps({"AccessToken": "tok", "TokenSecret": "s3cret", "Servers": ["127.0.0.1:1"]}))
    argv = [program("ostrel-bridge"), "-config", str(config)]
    if as_process_one:
        argv = ["unshare", "--pid", "--fork", "--kill-child", *argv]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # The first record comes after the handlers are in place.
        assert b"Ostrel Bridge version" in proc.stderr.readline()
        agent = proc.pid
        if as_process_one:
            [agent] = children(proc.pid)
            assert pathlib.Path(f"/proc/{agent}/status").read_text().count("NSpid:\t%d\t1\n" % agent) == 1
        started = time.monotonic()
        os.kill(agent, sig)
        assert proc.wait(timeout=10) == status
        assert time.monotonic() - started < 5
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
