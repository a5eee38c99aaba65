"""How systemd would start a service unit, emulated without a service manager
for the few directives our unit uses: its start condition, LoadCredential=,
Environment=, EnvironmentFile=, User=/Group= and ExecStart=. Anything else in
[Service] that changes how the command runs (the sandbox) is left to the real
manager."""
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import tempfile


def parse_unit(path):
    """{section: [(key, value), ...]} keeping repeated keys in order."""
    sections, current = {}, None
    for raw in pathlib.Path(path).read_text().splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


def values(sections, section, key):
    return [v for k, v in sections.get(section, []) if k == key]


def read_environment_file(path):
    """The assignments of an EnvironmentFile=, read as systemd reads them (as
    root): NAME=value lines; blank lines, lines starting with # or ; and lines
    without = are ignored; a value in matching quotes loses them."""
    assignments = {}
    for raw in pathlib.Path(path).read_text().splitlines():
        line = raw.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        name, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        assignments[name.strip()] = value
    return assignments


class Skipped(Exception):
    """The start condition is false: systemd skips the unit without failing it."""


class EmulatedStart:
    """The unit's main process, started as systemd would; use as a context manager."""

    def __init__(self, unit_path, extra_env=None, trace=None):
        self.unit = parse_unit(unit_path)
        for path in values(self.unit, "Unit", "ConditionPathExists"):
            negate = path.startswith("!")
            if os.path.exists(path.lstrip("!")) == negate:
                raise Skipped(path)
        user = values(self.unit, "Service", "User")[-1]
        self.account = pwd.getpwnam(user)
        self.group = values(self.unit, "Service", "Group")[-1]

        # LoadCredential=: root copies each file into a directory only the unit's user may read.
        self.credentials = pathlib.Path(tempfile.mkdtemp(prefix="credentials-"))
        for spec in values(self.unit, "Service", "LoadCredential"):
            name, _, source = spec.partition(":")
            target = self.credentials / name
            shutil.copyfile(source, target)
            os.chown(target, self.account.pw_uid, self.account.pw_gid)
            os.chmod(target, 0o400)
        os.chown(self.credentials, self.account.pw_uid, self.account.pw_gid)
        os.chmod(self.credentials, 0o500)

        self.env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    "LANG": "C.UTF-8", "HOME": self.account.pw_dir, "USER": user, "LOGNAME": user,
                    "CREDENTIALS_DIRECTORY": str(self.credentials)}
        for assignment in values(self.unit, "Service", "Environment"):
            name, _, value = assignment.partition("=")
            self.env[name] = value
        # Read after Environment=, whose settings they override; "-" marks a
        # file that may be missing, any other missing file fails the start.
        for spec in values(self.unit, "Service", "EnvironmentFile"):
            path = spec.lstrip("-")
            if spec.startswith("-") and not os.path.exists(path):
                continue
            self.env.update(read_environment_file(path))
        self.env.update(extra_env or {})

        exec_start = values(self.unit, "Service", "ExecStart")[-1]
        self.argv = [word.replace("${CREDENTIALS_DIRECTORY}", str(self.credentials))
                     .replace("%d", str(self.credentials)) for word in exec_start.split()]
        # strace(1) under the unit's user sees exactly the system calls the service's would.
        tracer = ["strace", "-f", "-qq", "-o", str(trace)] if trace else []
        self.proc = subprocess.Popen(
            ["setpriv", f"--reuid={user}", f"--regid={self.group}", "--init-groups", "--", *tracer, *self.argv],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)

    def stop(self):
        # The whole group, as systemd stops a unit's control group: a killed
        # tracer would leave the traced agent running.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        output = self.proc.communicate(timeout=30)[0].decode("utf-8", "replace")
        shutil.rmtree(self.credentials, ignore_errors=True)
        return output

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def as_unit_user(unit_path, *argv):
    """Runs a command under the unit's user and group."""
    unit = parse_unit(unit_path)
    user, group = values(unit, "Service", "User")[-1], values(unit, "Service", "Group")[-1]
    return subprocess.run(["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups", "--", *argv],
                          capture_output=True, text=True, timeout=30)


def syscall_group(name):
    """Every system call of a systemd filter group, nested groups expanded."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                             capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= syscall_group(word) if word.startswith("@") else {word}
    return calls


def allowed_syscalls(unit_path):
    """What the unit's SystemCallFilter= lines let through (allow lists, then ~deny lists)."""
    allowed = set()
    for line in values(parse_unit(unit_path), "Service", "SystemCallFilter"):
        deny = line.startswith("~")
        names = set()
        for word in line.lstrip("~").split():
            names |= syscall_group(word) if word.startswith("@") else {word}
        allowed = allowed - names if deny else allowed | names
    return allowed


def traced_calls(trace_path):
    """(system call names, socket address families) in an strace -f log."""
    import re
    names, families = set(), set()
    for line in pathlib.Path(trace_path).read_text().splitlines():
        m = re.match(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)", line)
        if m:
            names.add(m.group(1))
        m = re.match(r"^\d+\s+socket\((AF_[A-Z0-9]+)", line)
        if m:
            families.add(m.group(1))
    return names, families
