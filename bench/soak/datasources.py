"""The loopback data sources the agent dials: echo services, some of which
first greet with a line naming their own port, so that a client can tell that
its connection reached the data source it was plumbed to."""
import socket
import threading


class DataSource:
    def __init__(self, greet):
        self.server = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self.server.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.greeting = f"hello from {self.port}\n".encode() if greet else b""
        self._lock = threading.Lock()
        self._open = 0
        self.accepted = 0
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def open_connections(self):
        with self._lock:
            return self._open

    def close(self):
        self.server.close()

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self._lock:
                self._open += 1
                self.accepted += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with conn:
                if self.greeting:
                    conn.sendall(self.greeting)
                while data := conn.recv(65536):
                    conn.sendall(data)
        except OSError:
            pass
        finally:
            with self._lock:
                self._open -= 1


def start_sources(count, greet_every):
    """`count` sources; every `greet_every`-th one greets (0: none do)."""
    return [DataSource(greet=greet_every > 0 and i % greet_every == greet_every - 1)
            for i in range(count)]
