"""The agent's whole job on one machine: a relay simulator, a small data source
and the agent, all on loopback. The simulator plumbs the data source to a relay
address, a request goes through it, and everything keeps running until Ctrl-C."""
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))  # the shared test harness, tools/testkit
from testkit.relay_setup import write_config  # noqa: E402
from testkit.relay_sim_driver import RelaySim  # noqa: E402


def serve_data_source(server):
    """Answers every line with a line of its own, like a tiny query service."""
    def serve(conn):
        with conn:
            conn.sendall(b"demo-db ready\n")
            buf = b""
            while data := conn.recv(4096):
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    conn.sendall(b"result for " + line.strip() + b": 42\n")

    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def talk_through(port):
    """Sends each line typed on this terminal through the relay address and
    shows what comes back, until end of input (Ctrl-D)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.settimeout(None)

        def show_answers():
            while data := conn.recv(4096):
                for line in data.decode("utf-8", "replace").splitlines():
                    print("   < " + line, flush=True)

        threading.Thread(target=show_answers, daemon=True).start()
        for line in sys.stdin:
            conn.sendall(line.encode())


def pump_log(stream, prefix):
    for line in stream:
        sys.stdout.write(prefix + line.decode("utf-8", "replace"))
        sys.stdout.flush()


def main():
    bin_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release" / "bin")
    data_source = socket.create_server(("127.0.0.1", 0))
    ds_port = data_source.getsockname()[1]
    threading.Thread(target=serve_data_source, args=(data_source,), daemon=True).start()
    print(f"== data source listening on 127.0.0.1:{ds_port}")

    with tempfile.TemporaryDirectory() as tmp, RelaySim() as sim:
        print(f"== relay simulator listening on 127.0.0.1:{sim.port}")
        config = write_config(pathlib.Path(tmp), sim)
        agent = subprocess.Popen([str(bin_dir / "ostrel-bridge"), "-config", str(config)],
                                 stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=pump_log, args=(agent.stderr, "   agent | "), daemon=True).start()
        try:
            sim.wait_event("session_open", timeout=30)
            print("== the agent is connected; the relay sends: "
                  f"PLUMB 127.0.0.1:{ds_port} TO 127.0.0.1:0")
            mark = sim.mark()
            sim.call({"cmd": "write", "data": f"PLUMB 127.0.0.1:{ds_port} TO 127.0.0.1:0\n"})
            relay_port = sim.wait_event({"event": "tcpip_forward", "ok": True}, since=mark, timeout=10)["bound_port"]
            time.sleep(0.3)
            print(f"== relay address 127.0.0.1:{relay_port}; sending a request through it")
            with socket.create_connection(("127.0.0.1", relay_port), timeout=10) as conn:
                conn.sendall(b"SELECT answer\n")
                answer = b""
                while answer.count(b"\n") < 2:
                    data = conn.recv(4096)
                    if not data:
                        break
                    answer += data
            print("== answer through the relay:")
            for line in answer.decode().splitlines():
                print("   " + line)
            time.sleep(0.5)
            # No extra tool needed: this terminal is the client (any TCP client
            # from another terminal works too).
            if sys.stdin.isatty():
                print(f"\n== still running: type a line and press Enter to send it through the relay address "
                      f"127.0.0.1:{relay_port}\n   (or connect to it with any TCP client); Ctrl-C to stop\n")
                talk_through(relay_port)
            else:
                print(f"\n== still running: connect to the relay address 127.0.0.1:{relay_port} with any TCP "
                      "client and send a line; Ctrl-C to stop\n")
            while agent.poll() is None:
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass
        finally:
            print("\n== stopping")
            if agent.poll() is None:
                agent.terminate()
                agent.wait(10)
            data_source.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    main()
