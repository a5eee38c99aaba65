"""The data source the agent dials in the tests and the soak:
a loopback TCP service that sends `greeting` on connect, then echoes."""
import socket
import threading


class DataSource:
    def __init__(self, greeting=b"", host="127.0.0.1"):
        self.greeting = greeting
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        # Room for a burst of connections made at once (the soak's workers).
        self.server = socket.create_server((host, 0), family=family, backlog=256)
        self.port = self.server.getsockname()[1]
        self.address = f"[{host}]:{self.port}" if ":" in host else f"{host}:{self.port}"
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
