#!/usr/bin/python3
"""Soak of the agent: mixed traffic through many relay addresses for a long
time, with the link dropped every few minutes; then a verdict on descriptors,
threads, memory and every echoed byte. Exit status 0 when all checks pass.

    /usr/bin/python3 bench/soak/soak.py [--minutes 30] [--addresses 50] [--drop-every 240]
"""
import argparse
import json
import pathlib
import random
import sys
import tempfile
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools"))  # the shared test harness, tools/testkit
from testkit.relay_setup import write_config  # noqa: E402
from testkit.relay_sim_driver import RelaySim  # noqa: E402

from agentproc import AgentProcess  # noqa: E402
from control import Controller  # noqa: E402
from datasources import start_sources  # noqa: E402
from outcomes import DropWindows, Outcomes  # noqa: E402
from relayaddrs import AddressBook  # noqa: E402
import report  # noqa: E402
from traffic import Traffic  # noqa: E402


def options():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--addresses", type=int, default=50)
    p.add_argument("--drop-every", type=float, default=240, help="seconds between link drops")
    p.add_argument("--churn-every", type=float, default=5, help="seconds between UNPLUMB/PLUMB of one address")
    p.add_argument("--sample-every", type=float, default=60, help="seconds between /proc samples under load")
    p.add_argument("--agent", default=str(ROOT / "build-soak" / "bin" / "ostrel-bridge"))
    p.add_argument("--short-workers", type=int, default=4)
    p.add_argument("--bulk-workers", type=int, default=2)
    p.add_argument("--abort-workers", type=int, default=1)
    p.add_argument("--bulk-rate", type=int, default=256 * 1024, help="bytes per second per bulk stream")
    p.add_argument("--bulk-seconds", type=float, default=60, help="longest bulk stream")
    p.add_argument("--greet-every", type=int, default=5, help="every Nth data source greets first")
    p.add_argument("--seed", default="soak")
    p.add_argument("--relay-arg", action="append", default=[],
                   help="passed on to the relay simulator (repeatable), e.g. --relay-arg=-v")
    p.add_argument("--work-dir", help="agent log, relay events, config and summary (default: a new /tmp directory)")
    return p.parse_args()


class Soak:
    def __init__(self, args):
        self.args = args
        self.work = pathlib.Path(args.work_dir or tempfile.mkdtemp(prefix="ostrel-soak-"))
        self.work.mkdir(parents=True, exist_ok=True)
        self.t0 = time.monotonic()
        self.samples = []
        self.failure = None

    def log(self, text):
        print(f"[{time.monotonic() - self.t0:7.1f}s] {text}", flush=True)

    def sample(self, phase, figures=None):
        figures = figures or self.agent.sample()
        totals = self.outcomes.totals()
        row = dict(figures, elapsed_s=round(time.monotonic() - self.t0), phase=phase, ok=totals["ok"],
                   in_drop=totals["in_drop"], errors=totals["errors"], open=self.outcomes.active)
        row.setdefault("ds_open", self.control.source_connections())
        self.samples.append(row)
        self.log(f"sample {phase}: fds={row['fds']} threads={row['threads']} rss={row['rss_kib']} KiB "
                 f"hwm={row['hwm_kib']} KiB ok={row['ok']} in_drop={row['in_drop']} errors={row['errors']}")

    def run(self):
        a = self.args
        self.sources = start_sources(a.addresses, a.greet_every)
        self.book = AddressBook(self.sources)
        self.sim = RelaySim(args=a.relay_arg).start()
        config = write_config(self.work, self.sim)
        self.agent = AgentProcess(a.agent, config, self.work / "agent.log")
        windows = DropWindows()
        self.outcomes = Outcomes(windows)
        self.traffic = Traffic(self.book, self.outcomes, a.bulk_rate, a.bulk_seconds)
        self.control = Controller(self.sim, self.agent, self.book, self.traffic, self.outcomes, windows)
        self.log(f"agent pid {self.agent.pid}, relay port {self.sim.port}, work dir {self.work}")
        try:
            self.sim.wait_event("session_open", timeout=30)
            self.control.plumb(self.book.addresses)
            self.sample("start", self.control.settle())
            self.load()
        except Exception as exc:  # the run stops; the report says why
            self.failure = f"{type(exc).__name__}: {exc}"
            traceback.print_exc()
        finally:
            self.finish()
        return self.verdict()

    def load(self):
        a = self.args
        for kind, count in (("short", a.short_workers), ("bulk", a.bulk_workers), ("abort", a.abort_workers)):
            self.traffic.start(kind, count, a.seed)
        rng = random.Random(a.seed)
        end = self.t0 + a.minutes * 60
        next_drop = time.monotonic() + a.drop_every
        next_churn = time.monotonic() + a.churn_every
        next_sample = time.monotonic() + a.sample_every
        self.traffic.gate.set()
        while time.monotonic() < end:
            if self.agent.exit_status() is not None:
                raise RuntimeError(f"agent exited with status {self.agent.exit_status()}")
            now = time.monotonic()
            if now >= next_drop:
                self.log(f"drop {self.control.drops + 1}")
                self.control.drop_and_replumb()
                self.sample(f"drop{self.control.drops}", self.control.settle())
                self.traffic.gate.set()
                next_drop = time.monotonic() + a.drop_every
            elif now >= next_churn:
                self.control.churn(self.book.pick_for_churn(rng))
                next_churn = now + a.churn_every
            if now >= next_sample:
                self.sample("run")
                next_sample = now + a.sample_every
            time.sleep(0.2)
        self.traffic.gate.clear()
        self.sample("end", self.control.settle(timeout=a.bulk_seconds + 60))

    def finish(self):
        stuck = self.traffic.join(timeout=60)
        if stuck:
            self.control.anomalies.append(f"workers still running at the end: {stuck}")
        self.agent_status = self.agent.exit_status()
        sim_summary = self.relay_summary()
        self.agent.stop()
        self.sim.stop()
        with open(self.work / "relay-events.jsonl", "w") as out:
            out.writelines(json.dumps(ev) + "\n" for ev in self.sim.events)
        (self.work / "relay-stderr.txt").write_text(self.sim.stderr_text())
        for src in self.sources:
            src.close()
        self.sim_summary = sim_summary

    def relay_summary(self):
        events = self.sim.events
        count = lambda pred: sum(1 for e in events if pred(e))  # noqa: E731
        return {
            "connections": count(lambda e: e.get("event") == "connection"),
            "forwarded_ok": count(lambda e: e.get("event") == "forwarded_tcpip" and e.get("ok")),
            "forwarded_refused": count(lambda e: e.get("event") == "forwarded_tcpip" and not e.get("ok")),
            "forward_closed": count(lambda e: e.get("event") == "forward_closed"),
            "tcpip_forward_ok": count(lambda e: e.get("event") == "tcpip_forward" and e.get("ok")),
            "cancel_ok": count(lambda e: e.get("event") == "cancel_tcpip_forward" and e.get("ok")),
            "cancel_unknown": count(lambda e: e.get("event") == "cancel_tcpip_forward" and not e.get("ok")),
        }

    def verdict(self):
        print("\n/proc figures of the agent (KiB; ok/in_drop/errors: client connections so far; "
              "open: client connections open; ds_open: data source connections open)")
        print(report.table(self.samples))
        print("\nconnections by kind:", json.dumps(self.outcomes.snapshot()))
        print("relay:", json.dumps(self.sim_summary))
        print(f"control: {self.control.drops} link drops, {self.control.churns} UNPLUMB/PLUMB rounds")
        print("agent records of level warning/error (count, level, message, error; numbers as N):")
        for (level, msg, err), n in sorted(self.agent.problems.items(), key=lambda kv: -kv[1]):
            print(f"  {n:6d}  {level}  {msg!r}  {err!r}")
        for text in self.outcomes.errors:
            print("  traffic error:", text)
        for text in self.control.anomalies:
            print("  anomaly:", text)
        for text in self.agent.malformed[:10]:
            print("  malformed:", text)
        if self.failure:
            print("  run stopped early:", self.failure)
            print("  agent's last lines:\n    " + "\n    ".join(self.agent.tail))
        checks = []
        if self.samples:
            checks = report.verdict(self.samples, self.outcomes, self.control.anomalies,
                                    self.agent_status, self.agent.malformed)
        else:
            checks.append((False, "no sample taken"))
        if self.failure:
            checks.append((False, f"run stopped early: {self.failure}"))
        print("\nverdict:")
        for passed, text in checks:
            print(f"  {'PASS' if passed else 'FAIL'}  {text}")
        ok = all(passed for passed, _ in checks)
        print(f"\nsoak {'PASSED' if ok else 'FAILED'}; agent log: {self.work / 'agent.log'}")
        (self.work / "summary.json").write_text(json.dumps({
            "samples": self.samples, "by_kind": self.outcomes.snapshot(), "relay": self.sim_summary,
            "checks": checks, "errors": self.outcomes.errors, "anomalies": self.control.anomalies}, indent=1))
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(Soak(options()).run())
