"""The benchmark's relay built on Go's SSH library (go_relay/main.go): a
second server beside OpenSSH's sshd, as a user writing their own relay would
have it. Built with Debian's Go and golang-golang-x-crypto-dev into the
bench's temporary directory (nothing is downloaded), run by PID on loopback
with the host key the agent's development builds pin.
"""
import json
import os
import pathlib
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
HOST_KEY = HERE.parents[1] / "tests" / "fixtures" / "keys" / "dev_host_key"
GOPATH_SYSTEM = "/usr/share/gocode"  # where golang-golang-x-crypto-dev puts golang.org/x/crypto


class GoRelay:
    def __init__(self, tmp, cipher, user="token", password="secret"):
        self.cipher, self.user, self.password = cipher, user, password
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="go-relay-", dir=tmp))
        self.proc = None
        self.port = None

    def __enter__(self):
        binary = self.dir / "go_relay"
        env = dict(os.environ, GO111MODULE="off", GOPATH=f"{self.dir / 'gopath'}:{GOPATH_SYSTEM}",
                   GOCACHE=str(self.dir / "cache"), GOTMPDIR=str(self.dir), GOFLAGS="")
        subprocess.run(["go", "build", "-o", str(binary), "main.go"], cwd=HERE / "go_relay", env=env, check=True)
        # Its log (fatal errors only) goes to go_relay.log beside the binary.
        with open(self.dir / "go_relay.log", "w") as log:
            self.proc = subprocess.Popen(
                [str(binary), "-host-key", str(HOST_KEY), "-cipher", self.cipher, "-user", self.user,
                 "-password", self.password],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"go_relay exited with {self.proc.wait()}")
        self.port = json.loads(line)["port"]
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
