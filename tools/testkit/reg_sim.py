"""Registration service simulator for the setup tool's tests.

An HTTP(S) server on a loopback address that answers each path from a table of
scripted answers and records every request it receives, byte for byte. TLS
certificates come from a throw-away certificate authority made with openssl(1)
when the tests start. A CONNECT tunnel stands in for an HTTPS proxy.

Run alone, it serves a successful registration on https://localhost:PORT/register:
    python3 tools/testkit/reg_sim.py --port 8443 --pki /tmp/reg-sim-pki
"""
import argparse
import dataclasses
import gzip
import http.server
import json
import pathlib
import select
import socket
import socketserver
import ssl
import subprocess
import threading
import urllib.parse


# ---------------------------------------------------------------- certificates

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory, name):
    """A self-signed CA; returns (cert path, key path)."""
    directory = pathlib.Path(directory)
    key, cert = directory / f"{name}.key", directory / f"{name}.pem"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return cert, key


def make_server_cert(directory, ca_cert, ca_key, hosts=("localhost", "127.0.0.1", "127.0.0.2")):
    """A server certificate for the given names and addresses, signed by the CA."""
    directory = pathlib.Path(directory)
    key, csr, cert, ext = (directory / n for n in ("server.key", "server.csr", "server.pem", "server.ext"))
    san = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hosts)
    ext.write_text(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", str(key), "-out", str(csr), "-subj", "/CN=reg-sim", cwd=directory)
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
             "-out", str(cert), "-days", "2", "-extfile", str(ext), cwd=directory)
    return cert, key


@dataclasses.dataclass
class Pki:
    ca: pathlib.Path          # trusted by the tool under test
    other_ca: pathlib.Path    # a CA that signed nothing the simulator serves
    cert: pathlib.Path
    key: pathlib.Path


def make_pki(directory):
    ca, ca_key = make_ca(directory, "test-ca")
    other_ca, _ = make_ca(directory, "other-ca")
    cert, key = make_server_cert(directory, ca, ca_key)
    return Pki(ca, other_ca, cert, key)


# ---------------------------------------------------------------- the service

@dataclasses.dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str = ""            # no header when empty
    location: str = ""                # no header when empty
    gzip: bool = False
    missing: int = 0                  # announce this many bytes more than sent, then hang up


def config_answer(token="tok-1", secret="sec-1", servers=("relay1.example:22", "relay2.example:22"), status=201):
    body = json.dumps({"config": {"access_token": token, "token_secret": secret, "servers": list(servers)}})
    return Answer(status=status, body=body.encode(), content_type="application/json")


@dataclasses.dataclass
class Request:
    server: str                       # host:port the request reached
    request_line: str
    method: str
    path: str                         # the path part, also for absolute-form targets
    headers: list                     # (name, value) in the order received
    body: bytes

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        sim = self.server.sim
        path = urllib.parse.urlsplit(self.path).path
        sim.record(Request(f"{self.server.server_address[0]}:{self.server.server_address[1]}",
                           self.requestline, self.command, path, list(self.headers.items()), body))
        answer = sim.routes.get(path, Answer(status=404, body=b"no route"))
        payload = gzip.compress(answer.body) if answer.gzip else answer.body
        self.send_response(answer.status)
        if answer.content_type:
            self.send_header("Content-Type", answer.content_type)
        if answer.location:
            self.send_header("Location", answer.location)
        if answer.gzip:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(payload) + answer.missing))
        self.end_headers()
        self.wfile.write(payload)
        if answer.missing:
            self.close_connection = True

    do_GET = do_POST = _serve


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class RegSim:
    """One or more listeners (HTTPS or plain HTTP) sharing one answer table and
    one request log."""

    def __init__(self):
        self.routes = {}
        self.requests = []
        self._lock = threading.Lock()
        self._servers = []

    def listen(self, host="127.0.0.1", pki=None):
        """Starts a listener; returns its base URL (https when pki is given)."""
        server = _Server((host, 0), _Handler)
        server.sim = self
        if pki is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(pki.cert, pki.key)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self._servers.append(server)
        scheme = "https" if pki is not None else "http"
        return f"{scheme}://{host}:{server.server_address[1]}"

    def record(self, request):
        with self._lock:
            self.requests.append(request)

    def close(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()


# ---------------------------------------------------------------- proxy

class _TunnelHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode()
        self.server.targets.append(line)
        method, target, _ = line.split(" ", 2)
        if method != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, port = target.rsplit(":", 1)
        with socket.create_connection((host, int(port))) as upstream:
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            ends = [self.request, upstream]
            while True:
                readable, _, _ = select.select(ends, [], [])
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.request else self.request).sendall(data)


class TunnelProxy(socketserver.ThreadingTCPServer):
    """A CONNECT-only proxy on 127.0.0.1; `targets` holds each request line."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _TunnelHandler)
        self.targets = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def close(self):
        self.shutdown()
        self.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--pki", required=True, help="directory for the throw-away CA and server certificate")
    args = parser.parse_args()
    pathlib.Path(args.pki).mkdir(parents=True, exist_ok=True)
    pki = make_pki(args.pki)
    sim = RegSim()
    sim.routes["/register"] = config_answer()
    server = _Server(("127.0.0.1", args.port), _Handler)
    server.sim = sim
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki.cert, pki.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"serving https://localhost:{args.port}/register; trust {pki.ca} (SSL_CERT_FILE)", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
