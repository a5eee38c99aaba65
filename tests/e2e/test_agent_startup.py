"""The agent's start-up: command line, settings sources, configuration file, exits."""
import json
import subprocess
import time

import pytest

from testkit.agent_log import Agent
from testkit.programs import program

VERSION = "bridge-client-1.5.2-linux-3ca9505-2026-07-20T06:36:11Z"
DEV_KEYS_WARNING = "pinned relay host keys include a development key: this build is for testing only"
UNREACHABLE = "127.0.0.1:1"  # nothing listens on port 1 of loopback
USAGE = (
    "Usage of {prog}:\n"
    "  -config string\n"
    "    \tpath to bridge.json (default \"/opt/ostrel/bridge/conf/bridge.json\")\n"
    "  -debug\n"
    "    \tmore logging\n"
    "  -test\n"
    "    \ttest configuration\n"
)


def write_config(path, servers=(UNREACHABLE,), token="tok", secret="s3cret-value"):
    path.write_text(json.dumps({"AccessToken": token, "TokenSecret": secret, "Servers": list(servers)}))
    return path


@pytest.mark.parametrize("args,status,complaint", [
    (["-help"], 0, None),
    (["-h"], 0, None),
    (["--help"], 0, None),
    (["-nope"], 2, "flag provided but not defined: -nope"),
    (["-config"], 2, "flag needs an argument: -config"),
    (["-test=maybe"], 2, "invalid boolean value \"maybe\" for -test: parse error"),
])
def test_command_line_help_and_errors(args, status, complaint):
    binary = program("ostrel-bridge")
    out = subprocess.run([binary] + args, capture_output=True, timeout=10)
    assert out.returncode == status
    err = out.stderr.decode()
    lines = err.splitlines(keepends=True)
    assert lines[0].startswith("time=") and f'msg="Ostrel Bridge version {VERSION}"' in lines[0]
    rest = "".join(lines[1:])
    expected = USAGE.format(prog=binary)
    if complaint:
        expected = complaint + "\n" + expected
    assert rest == expected
    assert out.stdout == b""


def test_banner_and_os_records_come_first(tmp_path):
    with Agent(["-config", str(write_config(tmp_path / "bridge.json"))]) as agent:
        agent.wait_for("attempting to connect to server.")
        first, second, third = agent.records[0], agent.records[1], agent.records[2]
        assert first.msg == f"Ostrel Bridge version {VERSION}" and first["level"] == "info"
        assert list(first) == ["time", "level", "msg"]
        assert second.msg == "Detecting OS" and second["os"] == "linux" and second["level"] == "info"
        # The programs under test are built with the development keys.
        assert third.msg == DEV_KEYS_WARNING and third["level"] == "warning" and list(third) == ["time", "level", "msg"]
        assert sum(r.msg == DEV_KEYS_WARNING for r in agent.records) == 1


def test_environment_replaces_the_file_only_when_all_three_are_set(tmp_path):
    missing = tmp_path / "absent.json"
    env = {"OSTREL_ACCESS_TOKEN": "tok", "OSTREL_TOKEN_SECRET": "sec", "OSTREL_SERVER": "127.0.0.1:1,127.0.0.1:2"}
    with Agent(["-config", str(missing)], env=env) as agent:
        _, rec = agent.wait_for("attempting to connect to server.")
        assert rec["host"] == "127.0.0.1:1,127.0.0.1:2" and rec["context"] == "connect-loop"
        assert not any(r.msg.startswith("Bridge is not yet configured") for r in agent.records)

    del env["OSTREL_SERVER"]
    with Agent(["-config", str(missing)], env=env) as agent:
        _, rec = agent.wait_for("Bridge is not yet configured. Checking back in 5 seconds.")
        assert rec["level"] == "warning" and rec["file"] == str(missing)


def test_waits_for_a_configuration_file_that_appears_later(tmp_path):
    path = tmp_path / "bridge.json"
    with Agent(["-config", str(path)]) as agent:
        agent.wait_for("Bridge is not yet configured. Checking back in 5 seconds.", file=str(path))
        write_config(path, servers=["127.0.0.1:1"])
        created = time.monotonic()
        agent.wait_for("attempting to connect to server.", timeout=10, host="127.0.0.1:1")
        assert time.monotonic() - created < 7


@pytest.mark.parametrize("content,makes_dir", [
    ("{not json", False),
    ("", False),
    ("\ufeff{}", False),
    ('{"Servers": "127.0.0.1:1"}', False),
    ('{} {}', False),
    (None, True),  # exists but cannot be read as a file
])
def test_unreadable_or_malformed_file_exits_11(tmp_path, content, makes_dir):
    path = tmp_path / "bridge.json"
    if makes_dir:
        path.mkdir()
    else:
        path.write_text(content)
    with Agent(["-config", str(path)]) as agent:
        assert agent.wait_exit() == 11
        _, parse = agent.wait_for("I'm unable to parse the config file.")
        assert parse["level"] == "error" and parse["file"] == str(path) and parse["error"]
        _, exiting = agent.wait_for("Exiting Now...")
        assert exiting["level"] == "error" and exiting["code"] == "11"
        assert not any(r.msg.startswith("Bridge is not yet configured") for r in agent.records)


@pytest.mark.parametrize("content", ['{"AccessToken": "t", "TokenSecret": "s"}', '{"Servers": []}', "null"])
def test_no_server_configured_exits_11(tmp_path, content):
    path = tmp_path / "bridge.json"
    path.write_text(content)
    with Agent(["-config", str(path)]) as agent:
        assert agent.wait_exit() == 11
        agent.wait_for("no relay server is configured")
        agent.wait_for("Exiting Now...", code="11")


def test_unreachable_server_is_retried_with_backoff(tmp_path):
    with Agent(["-config", str(write_config(tmp_path / "bridge.json"))]) as agent:
        i, fail = agent.wait_for("connection to server failed")
        assert fail["level"] == "error" and fail["host"] == UNREACHABLE and fail["context"] == "connect-loop"
        assert "connection refused" in fail["error"]
        i, retry = agent.wait_for("retrying in 2.00s", start=i)
        assert retry["host"] == UNREACHABLE and retry["context"] == "connect-loop" and retry["level"] == "info"
        i, _ = agent.wait_for("attempting to connect to server.", start=i, timeout=5)
        agent.wait_for("retrying in 4.00s", start=i, timeout=5)


def test_test_mode_against_unreachable_server_exits_1(tmp_path):
    with Agent(["-test", "-config", str(write_config(tmp_path / "bridge.json"))]) as agent:
        assert agent.wait_exit() == 1
        i, _ = agent.wait_for("connection to server failed")
        _, done = agent.wait_for("test mode complete: failed, exiting", start=i)
        assert list(done) == ["time", "level", "msg"]
        assert not any(r.msg.startswith("retrying") for r in agent.records)


def test_automatic_restart_exits_1_after_the_timeout(tmp_path):
    env = {"TEST_AUTO_RESTART": "true", "FORCE_RESTART_TIMEOUT": "2"}
    with Agent(["-config", str(write_config(tmp_path / "bridge.json"))], env=env) as agent:
        started = time.monotonic()
        assert agent.wait_exit(timeout=20) == 1
        assert 1.5 < time.monotonic() - started < 15
        _, enabled = agent.wait_for("TEST_AUTO_RESTART enabled: will exit with code 1 after timeout")
        assert enabled["timeout_seconds"] == "2"
        _, last = agent.wait_for("TEST_AUTO_RESTART: timeout elapsed, force exiting(1) to restart")
        assert last["level"] == "warning" and list(last) == ["time", "level", "msg"]


@pytest.mark.parametrize("value,warning,seconds", [
    ("5000", "FORCE_RESTART_TIMEOUT exceeds maximum of 3600 seconds, capping at 3600", "3600"),
    ("abc", "invalid FORCE_RESTART_TIMEOUT value, using default 60 seconds", "60"),
    ("-5", "FORCE_RESTART_TIMEOUT must be positive, using default 60 seconds", "60"),
])
def test_force_restart_setting_warnings(tmp_path, value, warning, seconds):
    env = {"TEST_AUTO_RESTART": "true", "FORCE_RESTART_TIMEOUT": value}
    with Agent(["-config", str(write_config(tmp_path / "bridge.json"))], env=env) as agent:
        i, warn = agent.wait_for(warning)
        assert warn["level"] == "warning" and warn["value"] == value.lstrip("+")
        agent.wait_for("TEST_AUTO_RESTART enabled: will exit with code 1 after timeout", start=i,
                       timeout_seconds=seconds)


@pytest.mark.parametrize("value", ["TRUE", "1", "yes"])
def test_automatic_restart_needs_exactly_true(tmp_path, value):
    env = {"TEST_AUTO_RESTART": value, "FORCE_RESTART_TIMEOUT": "1"}
    with Agent(["-config", str(write_config(tmp_path / "bridge.json"))], env=env) as agent:
        i, _ = agent.wait_for("retrying in 2.00s")
        # The next attempt starts 2 s after the first failed: past the 1 s a
        # restart timer taking the value would have run.
        agent.wait_for("attempting to connect to server.", start=i + 1, timeout=10)
        assert agent.proc.poll() is None
        assert not any("TEST_AUTO_RESTART" in r.msg for r in agent.records)


def test_token_secret_never_logged_even_at_debug(tmp_path):
    secret = "very-secret-token-value"
    with Agent(["-debug", "-config", str(write_config(tmp_path / "bridge.json", secret=secret))]) as agent:
        agent.wait_for("retrying in 2.00s")
    assert all(secret not in line for line in agent.lines)
