"""A private PostgreSQL cluster as a data source for tests and benchmarks:
Debian's server binaries, a data directory in a temporary directory, started
by PID on a loopback TCP port with trust authentication, stopped and removed
on exit. The system's clusters and service are never touched.

PostgreSQL refuses to run as root, so as root the server runs as `nobody`
(setpriv) on a directory given to that user; otherwise as the caller.

    with PgCluster(port) as pg:
        pg.sql("SELECT 1")                       # psql, directly on pg.port
        pg.sql("SELECT 1", port=relay_port)      # the same, through another address
"""
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

USER = "postgres"  # the cluster's superuser (initdb -U), not a system account
DATABASE = "postgres"


def find_bin_dir():
    """Debian's newest PostgreSQL server binaries, or None when not installed."""
    versions = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin/postgres"),
                      key=lambda p: int(p.parent.parent.name) if p.parent.parent.name.isdigit() else 0)
    return versions[-1].parent if versions else None


class PgCluster:
    """`settings`: extra server settings (name -> value) for the command line."""

    def __init__(self, port, settings=None, bin_dir=None):
        self.port = port
        self.settings = dict(settings or {})
        self.bin_dir = pathlib.Path(bin_dir or find_bin_dir() or "/usr/lib/postgresql/missing/bin")
        self.dir = None
        self.proc = None
        self.as_nobody = os.geteuid() == 0

    def tool(self, name):
        return str(self.bin_dir / name)

    def _server_cmd(self, cmd):
        if not self.as_nobody:
            return cmd
        entry = pwd.getpwnam("nobody")
        return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups"] + cmd

    def __enter__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="pgcluster-"))
        data = self.dir / "data"
        if self.as_nobody:
            entry = pwd.getpwnam("nobody")
            os.chown(self.dir, entry.pw_uid, entry.pw_gid)
        env = dict(os.environ, LC_ALL="C", TZ="UTC")
        try:
            subprocess.run(self._server_cmd([self.tool("initdb"), "-D", str(data), "-U", USER, "--auth=trust",
                                             "-E", "UTF8", "--locale=C", "--no-instructions"]),
                           cwd=self.dir, env=env, check=True, capture_output=True, timeout=120)
            options = {"listen_addresses": "127.0.0.1", "port": str(self.port),
                       "unix_socket_directories": str(self.dir), "max_connections": "120",
                       "logging_collector": "off",
                       # A table's rows come out in the same order from one scan to
                       # the next, so that two dumps compare byte for byte.
                       "synchronize_seqscans": "off", **self.settings}
            cmd = [self.tool("postgres"), "-D", str(data)]
            for name, value in options.items():
                cmd += ["-c", f"{name}={value}"]
            with open(self.dir / "server.log", "w") as log:
                self.proc = subprocess.Popen(self._server_cmd(cmd), cwd=self.dir, env=env,
                                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            self._wait_ready()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"postgres exited with {self.proc.returncode}: {self.log()[-2000:]}")
            ready = subprocess.run([self.tool("pg_isready"), "-q", "-h", "127.0.0.1", "-p", str(self.port),
                                    "-U", USER, "-t", "2"], timeout=10)
            if ready.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError(f"postgres did not accept connections in {timeout} s: {self.log()[-2000:]}")

    def log(self):
        try:
            return (self.dir / "server.log").read_text(errors="replace")
        except OSError:
            return ""

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            # Immediate shutdown: the directory goes next, so no checkpoint is worth waiting for.
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def client_env(self):
        return dict(os.environ, PGUSER=USER, PGDATABASE=DATABASE, PGCONNECT_TIMEOUT="20", LC_ALL="C",
                    PGOPTIONS="", PSQLRC="/dev/null")

    def client_args(self, port=None):
        """Connection options of psql and pgbench: this cluster, or it through `port` on loopback."""
        return ["-h", "127.0.0.1", "-p", str(port or self.port)]

    def sql(self, query, port=None, stdin=None, stdout=subprocess.PIPE, timeout=120):
        """Runs `query` with psql (tuples only, unaligned, stopping at the
        first error) and returns its standard output as bytes, or None when
        `stdout` is a file. `stdin` is bytes or a file for COPY FROM STDIN."""
        cmd = [self.tool("psql"), *self.client_args(port), "-X", "-q", "-A", "-t",
               "-v", "ON_ERROR_STOP=1", "-c", query]
        kwargs = {"input": stdin} if isinstance(stdin, (bytes, type(None))) else {"stdin": stdin}
        done = subprocess.run(cmd, env=self.client_env(), stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
                              **kwargs)
        if done.returncode:
            raise RuntimeError(f"psql {query!r} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        return done.stdout
