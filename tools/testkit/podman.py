"""podman as the container tests run it: as root, with runc and cgroupfs (the
machines' hybrid cgroups refuse crun and systemd's cgroup manager), and an
image store of the test's own under a temporary directory, so that whatever
a test loads, builds or starts is removed with that directory and nothing of
the machine's own store is touched."""
import os
import pathlib
import shutil
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Raising resource limits is not allowed on these machines: containers get
# the limits podman itself runs with.
CONTAINERS_CONF = """\
[containers]
default_ulimits = []

[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "runc"
"""


def unusable_reason():
    """Why podman cannot run containers here, or None."""
    if os.geteuid() != 0:
        return "containers are run as root on these machines (not root)"
    for tool in ("podman", "runc"):
        if not shutil.which(tool):
            return f"{tool} is not installed (./run.sh installs it)"
    return None


class Podman:
    def __init__(self, directory=None, driver="vfs"):
        self.dir = pathlib.Path(directory or tempfile.mkdtemp(prefix="podman-"))
        for sub in ("storage", "run", "tmp"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        conf = self.dir / "containers.conf"
        conf.write_text(CONTAINERS_CONF)
        self.env = dict(os.environ, CONTAINERS_CONF=str(conf), TMPDIR=str(self.dir / "tmp"))
        self.global_args = ["--root", str(self.dir / "storage"), "--runroot", str(self.dir / "run"),
                            "--storage-driver", driver, "--tmpdir", str(self.dir / "tmp")]

    def run(self, *args, check=True, timeout=300, env=None, **kwargs):
        """`podman ARGS` with the test store and `env` added to the
        environment; returns the CompletedProcess."""
        proc = subprocess.run(["podman", *self.global_args, *map(str, args)], env={**self.env, **(env or {})},
                              capture_output=True, text=True, timeout=timeout, **kwargs)
        if check and proc.returncode != 0:
            raise AssertionError(f"podman {' '.join(map(str, args))} failed ({proc.returncode}):\n"
                                 f"{proc.stdout}\n{proc.stderr}")
        return proc

    def out(self, *args, **kwargs):
        return self.run(*args, **kwargs).stdout.strip()

    def inspect(self, name, template):
        return self.out("inspect", "--format", template, name)

    def remove_everything(self):
        """Every pod, container and image of the test store, then the store."""
        self.run("pod", "rm", "--all", "--force", "--time", "0", check=False)
        self.run("rm", "--all", "--force", "--time", "0", check=False)
        self.run("rmi", "--all", "--force", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
