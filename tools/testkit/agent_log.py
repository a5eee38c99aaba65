"""Running the agent and reading its plain-form log records."""
import os
import re
import subprocess
import threading
import time

from testkit.programs import program

TIME_RE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$")
BARE_RE = re.compile(r"^[A-Za-z0-9\-._/@^+]*$")


def parse_record(line):
    """One plain-form record as an ordered list of (key, value); raises on any deviation."""
    pairs = []
    i = 0
    while i < len(line):
        eq = line.index("=", i)
        key = line[i:eq]
        assert re.fullmatch(r"[a-z_]+", key), f"bad key {key!r} in {line!r}"
        i = eq + 1
        if i < len(line) and line[i] == '"':
            i += 1
            value = []
            while line[i] != '"':
                if line[i] == "\\":
                    nxt = line[i + 1]
                    if nxt in '"\\':
                        value.append(nxt)
                        i += 2
                    elif nxt in "ntr":
                        value.append({"n": "\n", "t": "\t", "r": "\r"}[nxt])
                        i += 2
                    elif nxt == "x":
                        value.append(chr(int(line[i + 2:i + 4], 16)))
                        i += 4
                    elif nxt == "u":
                        value.append(chr(int(line[i + 2:i + 6], 16)))
                        i += 6
                    else:
                        raise AssertionError(f"bad escape in {line!r}")
                else:
                    value.append(line[i])
                    i += 1
            i += 1
            value = "".join(value)
            assert not BARE_RE.fullmatch(value) or value == "", f"needless quotes in {line!r}"
        else:
            end = line.find(" ", i)
            end = len(line) if end < 0 else end
            value = line[i:end]
            assert BARE_RE.fullmatch(value), f"value {value!r} should be quoted in {line!r}"
            i = end
        pairs.append((key, value))
        if i < len(line):
            assert line[i] == " ", f"expected one space in {line!r}"
            i += 1
    keys = [k for k, _ in pairs]
    assert keys[0] == "time" and keys[1] == "level", line
    assert TIME_RE.match(pairs[0][1]), line
    rest = keys[2:]
    if rest and rest[0] == "msg":
        rest = rest[1:]
    assert rest == sorted(rest), f"fields not sorted in {line!r}"
    return pairs


def agent_environment(env=None):
    """This process's environment without the agent's own settings, plus `env`."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_", "FORCE_RESTART", "TEST_AUTO"))}
    full_env.update(env or {})
    return full_env


class Record(dict):
    @property
    def msg(self):
        return self.get("msg", "")


class Agent:
    """The agent as a subprocess; every stderr line is parsed as it arrives."""

    def __init__(self, args, env=None, binary="ostrel-bridge", preexec_fn=None):
        self.proc = subprocess.Popen([program(binary)] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=agent_environment(env),
                                     preexec_fn=preexec_fn)
        self.lines = []
        self.records = []
        self._cond = threading.Condition()
        self._reading = threading.Event()
        self._reading.set()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self._reading.wait()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                if line.startswith("time="):
                    self.records.append(Record(parse_record(line)))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def pause_reading(self):
        """Stop taking the agent's standard error, as a stalled log reader:
        once the pipe (and what this side has buffered) is full, the agent's
        writes to it block."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def wait_for(self, msg, timeout=15, start=0, **fields):
        """The first record at index >= start whose message (and given fields)
        match; `msg` is the message, None for any, or a predicate over the
        record."""
        deadline = time.monotonic() + timeout
        matches = msg if callable(msg) else lambda r: msg is None or r.msg == msg
        with self._cond:
            while True:
                for idx in range(start, len(self.records)):
                    r = self.records[idx]
                    if matches(r) and all(r.get(k) == v for k, v in fields.items()):
                        return idx, r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no record {msg!r} {fields} in:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def wait_exit(self, timeout=30):
        code = self.proc.wait(timeout)
        self._reader.join(5)
        return code

    def stop(self):
        self.resume_reading()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._reader.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
