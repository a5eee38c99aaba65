"""The agent's log output: a reader that stops reading costs records, never
the session; what is queued at exit waits for the reader only so long; under
the journal each line carries its syslog priority."""
import fcntl
import os
import socket
import subprocess
import time

from testkit.agent_log import agent_environment, parse_record
from testkit.fixtures import sim_factory  # noqa: F401
from testkit.programs import program
from testkit.relay_setup import is_keepalive, start_agent

STALL_SECONDS = 30
DROP_REPORT = "log records dropped while the log output was blocked"
EXIT_BAD_CONFIG = 11


def numbered(i):
    return f"NOPE {i:05d} {'x' * 200}\n"


def accounted_for(records):
    """How many numbered lines the records account for, written or reported
    dropped, and the number of reports. The records written must be whole and
    in their order, each gap in them filled by one report of exactly its size."""
    expected = 0
    reports = 0
    for record in records:
        if record.msg == DROP_REPORT:
            assert list(record) == ["time", "level", "msg", "dropped"] and record["level"] == "warning"
            assert expected > 0, "the first record always has room"
            expected += int(record["dropped"])
            reports += 1
            continue
        assert list(record) == ["time", "level", "msg", "command", "context"], record
        assert (record["level"], record.msg, record["context"]) == ("info", "unexpected command",
                                                                   "session-command-reader")
        # The command field carries the line as read, its end included.
        assert record["command"] == numbered(expected), record
        expected += 1
    return expected, reports


def test_stalled_log_reader_costs_records_not_the_session(tmp_path, sim_factory):
    sim = sim_factory()
    count = 3000
    with start_agent(tmp_path, sim) as agent:
        sim.wait_event("session_open", timeout=15)
        start, _ = agent.wait_for("connected")
        agent.pause_reading()
        stalled = time.monotonic()
        mark = sim.mark()
        # One "unexpected command" record per line: far more than the pipe
        # and the agent's queue hold together.
        sim.call({"cmd": "write", "data": "".join(numbered(i) for i in range(count))}, timeout=30)
        time.sleep(max(0.0, STALL_SECONDS - (time.monotonic() - stalled)))

        # Long after the records filled the pipe, the event loop still sends
        # its keepalives (one each 5 s), and the link never dropped.
        late = [ev for ev in sim.find_events(is_keepalive, since=mark)
                if sim.arrival_time(ev) > stalled + 12]
        assert len(late) >= 2, sim.describe()
        assert not sim.find_events("connection_lost", since=mark)

        # Once the output has caught up, every line is accounted for (one
        # report, unless the agent's writer caught a breath during the burst)
        # and the next record goes out as ever.
        agent.resume_reading()
        first, _ = agent.wait_for("unexpected command", start=start, command=numbered(0))
        deadline = time.monotonic() + 60
        while accounted_for(agent.records[first:])[0] < count:
            assert time.monotonic() < deadline, "\n".join(agent.lines[-5:])
            time.sleep(0.2)
        sim.call({"cmd": "write", "data": "NOPE after\n"})
        end, _ = agent.wait_for("unexpected command", start=first, command="NOPE after\n")
        assert len(sim.find_events("connection")) == 1

    assert all(line.startswith("time=") for line in agent.lines), agent.lines
    written, reports = accounted_for(agent.records[first:end])
    assert written == count and reports >= 1


def full_pipe():
    """A pipe whose buffer the test filled: the agent's first write to it would block."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(write_end, b"f" * 4096)
    except BlockingIOError:
        pass
    # The agent must get the descriptor as a service manager hands it over.
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


def broken_config(tmp_path):
    config = tmp_path / "bridge.json"
    config.write_text("{")
    return ["-config", str(config)]


def test_exit_waits_for_a_reader_that_never_reads_only_so_long(tmp_path):
    read_end, write_end = full_pipe()
    try:
        proc = subprocess.Popen([program("ostrel-bridge"), *broken_config(tmp_path)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=write_end,
                                env=agent_environment())
        try:
            assert proc.wait(timeout=30) == EXIT_BAD_CONFIG
        finally:
            proc.kill()
            proc.wait()
    finally:
        os.close(read_end)
        os.close(write_end)


def run_with_stderr_on_socket(tmp_path, journal_stream_of):
    """The agent's records with its standard error on a stream socket and
    JOURNAL_STREAM naming `journal_stream_of` (its end, or another socket)."""
    ours, theirs = socket.socketpair()
    other, _keep = socket.socketpair()
    named = {"theirs": theirs, "other": other}[journal_stream_of]
    st = os.fstat(named.fileno())
    env = agent_environment({"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
    proc = subprocess.Popen([program("ostrel-bridge"), *broken_config(tmp_path)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=theirs, env=env)
    theirs.close()
    with ours, other, _keep:
        ours.settimeout(30)
        data = b""
        while chunk := ours.recv(65536):
            data += chunk
    assert proc.wait(timeout=30) == EXIT_BAD_CONFIG
    return data.decode().splitlines()


def test_under_the_journal_each_line_starts_with_its_priority(tmp_path):
    prefixed = run_with_stderr_on_socket(tmp_path, "theirs")
    plain = run_with_stderr_on_socket(tmp_path, "other")
    # The programs under test pin the development keys, which the agent warns of.
    messages = ["Ostrel Bridge version", "Detecting OS", "pinned relay host keys include a development key",
                "I'm unable to parse the config file.", "Exiting Now..."]
    assert len(plain) == len(prefixed) == len(messages), (plain, prefixed)
    for message, plain_line, prefixed_line in zip(messages, plain, prefixed):
        record = dict(parse_record(plain_line))
        assert record["msg"].startswith(message)
        priority = {"error": "<3>", "warning": "<4>", "info": "<6>"}[record["level"]]
        # Only the time may differ between the two runs.
        assert prefixed_line.startswith(priority + "time=")
        assert dict(parse_record(prefixed_line[len(priority):]), time="") == dict(record, time="")
