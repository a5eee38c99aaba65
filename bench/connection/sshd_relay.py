"""OpenSSH's sshd as the benchmark's relay: another SSH implementation than
the relay simulator, run by PID on loopback with its own configuration and
host key in a temporary directory, as an unprivileged user when the bench
runs as root.

sshd checks passwords against the shadow file, which an unprivileged sshd
cannot read; a preloaded library (sshd_password_shim.c) answers that lookup
with the hash of the password the clients send. The relay accepts password
logins for one user, offers only the bench's cipher, and allows remote
forwarding and nothing else.
"""
import getpass
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from testkit.net import free_port

HERE = pathlib.Path(__file__).resolve().parent


class SshdRelay:
    def __init__(self, sshd, tmp, cipher, password="secret"):
        self.sshd, self.cipher, self.password = str(sshd), cipher, password
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="sshd-", dir=tmp))
        self.port = free_port()
        self.user = "nobody" if os.geteuid() == 0 else getpass.getuser()
        self.proc = None

    def __enter__(self):
        shim = self.dir / "shim.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(shim), str(HERE / "sshd_password_shim.c")],
                       check=True)
        key = self.dir / "host_key"
        subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", str(key)], check=True)
        config = self.dir / "sshd_config"
        config.write_text("\n".join([
            f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {key}", "PidFile none",
            "UsePAM no", "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
            "PubkeyAuthentication no", "AuthorizedKeysFile none", "StrictModes no",
            "AllowTcpForwarding remote", "AllowAgentForwarding no", "X11Forwarding no",
            f"AllowUsers {self.user}", f"Ciphers {self.cipher}", "MaxStartups 100",
            "LogLevel ERROR", ""]))
        hash_ = subprocess.run(["openssl", "passwd", "-6", self.password], check=True, capture_output=True,
                               text=True).stdout.strip()
        env = dict(os.environ, BENCH_PASSWORD_HASH=hash_, LD_PRELOAD=str(shim))
        cmd = [self.sshd, "-D", "-e", "-f", str(config)]
        if os.geteuid() == 0:
            # sshd reads its key and configuration as the unprivileged user.
            entry = pwd.getpwnam(self.user)
            os.chmod(self.dir.parent, 0o755)
            os.chmod(self.dir, 0o755)
            for path in (key, config, shim):
                os.chown(path, entry.pw_uid, entry.pw_gid)
            cmd = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups"] + cmd
        # Its log (errors only) goes to sshd.log beside the configuration.
        with open(self.dir / "sshd.log", "w") as log:
            self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"sshd exited with {self.proc.returncode}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("sshd did not start listening")

    def __exit__(self, *exc):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)


def find_sshd(explicit=None):
    """The sshd to run: the one given, the one run.sh unpacked, or one on the system."""
    for candidate in (explicit, os.environ.get("BENCH_SSHD"), shutil.which("sshd"), "/usr/sbin/sshd"):
        if candidate and os.access(candidate, os.X_OK):
            return pathlib.Path(candidate).resolve()
    return None
