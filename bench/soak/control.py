"""The relay's side of the soak: plumbing addresses, UNPLUMB/PLUMB churn,
link drops, and the quiet moments at which the agent's figures are taken.

Every step waits for its proof on both sides: the relay's event and the
agent's own record, so that a step that the agent silently skipped or hung in
shows up as a timeout here."""
import time

PLUMB_TIMEOUT = 20
RECONNECT_TIMEOUT = 90


class Controller:
    def __init__(self, sim, agent, book, traffic, outcomes, windows):
        self.sim, self.agent, self.book = sim, agent, book
        self.traffic, self.outcomes, self.windows = traffic, outcomes, windows
        self.anomalies = []
        self.churns = 0
        self.drops = 0

    def plumb(self, addresses):
        """Writes the PLUMB lines in one go, then waits for each relay listener
        and each "created query connection handler" record, and publishes the
        relay ports."""
        mark_sim, mark_agent = self.sim.mark(), self.agent.mark()
        self.sim.call({"cmd": "write", "data": "".join(a.plumb_line() for a in addresses)})
        for addr in addresses:
            ev = self.sim.wait_event(lambda e, h=addr.host: e.get("event") == "tcpip_forward"
                                     and e.get("host") == h, timeout=PLUMB_TIMEOUT, since=mark_sim)
            if not ev.get("ok"):
                raise RuntimeError(f"relay refused the forward for {addr.upstream}: {ev}")
            self.agent.wait_for("created query connection handler", start=mark_agent, timeout=PLUMB_TIMEOUT,
                                upstream=addr.upstream, downstream=addr.source.address)
            addr.publish(ev["bound_port"])

    def churn(self, addr):
        """UNPLUMB one address while its established connections keep running,
        then PLUMB it again."""
        if not addr.withdraw(wait=True, timeout=60):
            self.anomalies.append(f"clients still connecting to {addr.upstream} after 60 s")
            return
        mark_sim, mark_agent = self.sim.mark(), self.agent.mark()
        self.sim.call({"cmd": "write", "data": addr.unplumb_line()})
        ev = self.sim.wait_event(lambda e: e.get("event") == "cancel_tcpip_forward"
                                 and e.get("host") == addr.host, timeout=PLUMB_TIMEOUT, since=mark_sim)
        if not ev.get("ok"):
            self.anomalies.append(f"cancel for {addr.upstream} named no open forward: {ev}")
        self.agent.wait_for("removed query connection handler", start=mark_agent, timeout=PLUMB_TIMEOUT)
        self.agent.wait_for("done waiting for query connections", start=mark_agent, timeout=PLUMB_TIMEOUT,
                            upstream=addr.upstream)
        self.plumb([addr])
        self.churns += 1

    def drop_and_replumb(self):
        """Resets the link under traffic, waits for the agent's cleanup and
        its new session, plumbs every address again. New connections wait
        until the caller reopens the gate."""
        self.windows.open()
        self.book.withdraw_all()
        mark_sim, mark_agent = self.sim.mark(), self.agent.mark()
        self.sim.call({"cmd": "drop"})
        self.traffic.gate.clear()
        self.agent.wait_for("cleanup complete", start=mark_agent, timeout=RECONNECT_TIMEOUT)
        self.sim.wait_event("session_open", since=mark_sim, timeout=RECONNECT_TIMEOUT)
        self.plumb(self.book.addresses)
        self.windows.close()
        self.drops += 1

    def settle(self, timeout=120):
        """Waits for a quiet moment: no client connection open, no data source
        connection left open by the agent, and the agent's descriptor count
        unchanged over a second. Returns the agent's figures then."""
        deadline = time.monotonic() + timeout
        if not self.outcomes.wait_idle(timeout):
            self.anomalies.append(f"client connections still open after {timeout} s")
        while time.monotonic() < deadline and self.source_connections():
            time.sleep(0.2)
        now = self.agent.sample()
        while time.monotonic() < deadline:
            time.sleep(1)
            before, now = now, self.agent.sample()
            if now["fds"] == before["fds"]:
                break
        now["ds_open"] = self.source_connections()
        return now

    def source_connections(self):
        return sum(a.source.open_connections for a in self.book.addresses)
