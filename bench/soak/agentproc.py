"""The agent under soak: its process, an index of its log records, and its
/proc figures.

A soak produces hundreds of thousands of records, so only the rare ones are
kept for waiting and reporting; the per-connection ones are only counted.
Every line also goes, as it came, to a log file for reading afterwards."""
import collections
import os
import re
import subprocess
import threading
import time

from testkit.agent_log import Record, agent_environment, parse_record

# Written for every forwarded connection: counted, not kept.
PER_CONNECTION = frozenset({
    "waiting for query connection", "accepted query connection",
    "attempting to connect to data source", "connected to data source",
    "u <-> d proxy active", "u <-> d proxy complete",
})


def _is_per_connection(rec):
    msg = rec.msg
    if msg in PER_CONNECTION:
        return True
    return rec["level"] == "info" and msg.startswith(("u --> d copied ", "u <-- d copied "))


class AgentProcess:
    def __init__(self, binary, config_path, log_path):
        self._log = open(log_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen([str(binary), "-config", str(config_path)],
                                     stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.PIPE, env=agent_environment())
        self.pid = self.proc.pid
        self.kept = []                       # rare records, in order
        self.counts = collections.Counter()  # every record by message
        self.problems = collections.Counter()  # (level, msg, error) of warning and error records, numbers as N
        self.malformed = []                  # lines that are not well-formed records
        self.tail = collections.deque(maxlen=60)
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._log.write(line + "\n")
            rec = None
            if line.startswith("time="):
                try:
                    rec = Record(parse_record(line))
                except (AssertionError, ValueError, IndexError) as exc:
                    self.malformed.append(f"{line!r}: {exc}")
            with self._cond:
                self.tail.append(line)
                if rec is not None:
                    self.counts[rec.msg] += 1
                    if rec["level"] not in ("info", "debug"):
                        self.problems[(rec["level"], _without_numbers(rec.msg),
                                       _without_numbers(rec.get("error", "")))] += 1
                    if not _is_per_connection(rec):
                        self.kept.append(rec)
                self._cond.notify_all()
        self._log.flush()
        with self._cond:
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self.kept)

    def wait_for(self, msg, start=0, timeout=15, **fields):
        """Index and record of the first kept record from `start` on with this
        message and these fields."""
        deadline = time.monotonic() + timeout
        index = start
        with self._cond:
            while True:
                while index < len(self.kept):
                    rec = self.kept[index]
                    if rec.msg == msg and all(rec.get(k) == v for k, v in fields.items()):
                        return index, rec
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or not self._reader.is_alive():
                    raise TimeoutError(f"agent wrote no record {msg!r} {fields} within {timeout}s; "
                                       f"last lines:\n" + "\n".join(self.tail))
                self._cond.wait(min(left, 0.5))

    def exit_status(self):
        return self.proc.poll()

    def sample(self):
        """VmRSS, VmHWM (KiB), thread count and open descriptors, from /proc."""
        fields = {}
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "Threads"):
                    fields[key] = int(value.split()[0])
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        return {"rss_kib": fields["VmRSS"], "hwm_kib": fields["VmHWM"],
                "threads": fields["Threads"], "fds": fds}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._reader.join(10)
        self._log.close()


def _without_numbers(text):
    """A message or error text without the counts and addresses that differ
    from one record to the next, so that alike records group together."""
    return re.sub(r"\d+", "N", text)[:120]
