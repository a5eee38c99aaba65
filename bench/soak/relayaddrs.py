"""The relay addresses the soak plumbs, and who may connect to them when.

Each address gets its own loopback host (127.0.1.1, 127.0.1.2, ...) with port
0, so that every relay address is a distinct text for the agent's table of
listeners and each UNPLUMB names exactly one of them.

A client counts as connecting from the moment it picks an address until its
first bytes come back through the agent (proof that the agent took the
forwarded connection). An address is withdrawn before it is unplumbed, and the
withdrawal waits for those clients, so that no connection races the listener's
close; connections already established keep running across the UNPLUMB."""
import threading


class RelayAddress:
    def __init__(self, index, source):
        self.host = f"127.0.{1 + index // 250}.{1 + index % 250}"
        self.upstream = f"{self.host}:0"
        self.source = source
        self.port = None          # where the relay listens while plumbed
        self._connecting = 0
        self.open = 0             # client connections entered and not yet ended
        self._cond = threading.Condition()

    def plumb_line(self):
        return f"PLUMB {self.source.address} TO {self.upstream}\n"

    def unplumb_line(self):
        return f"UNPLUMB FROM {self.upstream}\n"

    def try_enter(self):
        """The relay port to connect to, or None while the address is withdrawn."""
        with self._cond:
            if self.port is None:
                return None
            self._connecting += 1
            self.open += 1
            return self.port

    def leave(self):
        """The client's first bytes came back, or it gave up: it no longer
        holds up a withdrawal."""
        with self._cond:
            self._connecting -= 1
            self._cond.notify_all()

    def ended(self):
        with self._cond:
            self.open -= 1

    def publish(self, port):
        with self._cond:
            self.port = port

    def withdraw(self, wait=True, timeout=60):
        """Stops new clients; with `wait`, returns once no client is still
        connecting (False if that took longer than `timeout`)."""
        with self._cond:
            self.port = None
            if not wait:
                return True
            return self._cond.wait_for(lambda: self._connecting == 0, timeout)


class AddressBook:
    def __init__(self, sources):
        self.addresses = [RelayAddress(i, src) for i, src in enumerate(sources)]
        self._echo_only = [a for a in self.addresses if not a.source.greeting]

    def pick(self, rng, echo_only=False, tries=5):
        """A random published address and its port, entered; None if the few
        tried were all withdrawn."""
        pool = self._echo_only if echo_only else self.addresses
        for _ in range(tries):
            addr = rng.choice(pool)
            port = addr.try_enter()
            if port is not None:
                return addr, port
        return None

    def pick_for_churn(self, rng):
        """Half the time an address with connections open, which must outlive
        its UNPLUMB; otherwise any."""
        busy = [a for a in self.addresses if a.open > 0]
        return rng.choice(busy if busy and rng.random() < 0.5 else self.addresses)

    def withdraw_all(self):
        for addr in self.addresses:
            addr.withdraw(wait=False)
