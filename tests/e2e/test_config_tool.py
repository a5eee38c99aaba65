"""End-to-end tests of ostrel-bridge-config against the registration simulator."""
import base64
import os
import pathlib
import re
import socket
import stat
import subprocess

import pytest

from testkit import reg_sim
from testkit.programs import program

COMPLETE = "Configuration Complete! Bridge should become available in Ostrel in the next few minutes."
INVALID_BLOB = "Initialization Blob appears to be invalid.\n"
ALREADY = "Bridge is already configured. Run with -replace to overwrite.\n"
WOOPS = "Woops! Something went wrong: "
USER, PASSWORD = "acct-7", "pa:ss word"
AGENT = "ostrel-bridge/setup/201507-1 (linux/amd64)"
FILE_JSON = (b'{"AccessToken":"tok-1","TokenSecret":"sec-1",'
             b'"Servers":["relay1.example:22","relay2.example:22"]}')


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return reg_sim.make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def sim(pki):
    s = reg_sim.RegSim()
    s.base = s.listen("127.0.0.1", pki)
    s.routes["/register"] = reg_sim.config_answer()
    yield s
    s.close()


def blob(url, user=USER, password=PASSWORD):
    return base64.b64encode(f"{user}:{password}@{url}\r\n".encode()).decode()


def basic(user=USER, password=PASSWORD):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Tool:
    def __init__(self, pki, tmp_path):
        self.pki = pki
        self.config = tmp_path / "bridge.json"

    def run(self, *args, ca=None, env=None, config=True):
        clean = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SSL_CERT_FILE": str(ca or self.pki.ca)}
        clean.update(env or {})
        argv = [program("ostrel-bridge-config")]
        if config:
            argv.append(f"-config-file={self.config}")
        return subprocess.run(argv + list(args), env=clean, capture_output=True, text=True, timeout=60)

    def register(self, sim, *args, path="/register", **kw):
        return self.run("-name", "bridge-a", "-init", blob(sim.base + path), *args, **kw)


@pytest.fixture
def tool(pki, tmp_path):
    return Tool(pki, tmp_path)


def written(path):
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    return path.read_bytes()


def leftovers(path):
    return sorted(p.name for p in path.parent.iterdir() if p.name != path.name)


# ---------------------------------------------------------------- the request

def test_request_reaches_the_service_as_specified(sim, tool):
    r = tool.run("-name", "db <1>&", "-init", blob(sim.base + "/register"))
    assert (r.returncode, r.stdout, r.stderr) == (0, COMPLETE, "")
    assert len(sim.requests) == 1
    req = sim.requests[0]
    assert req.request_line == "POST /register HTTP/1.1"
    body = b'{"name":"db \\u003c1\\u003e\\u0026"}'
    assert req.body == body
    assert req.header("Content-Length") == str(len(body))
    assert req.header("Content-Type") == "application/json"
    assert req.header("User-Agent") == AGENT
    assert req.header("Authorization") == basic()
    assert req.header("Accept-Encoding") == "gzip"
    assert written(tool.config) == FILE_JSON
    assert leftovers(tool.config) == []


def test_default_name_is_sent_when_none_given(sim, tool):
    r = tool.run("-init", blob(sim.base + "/register"))
    assert r.returncode == 0, r.stdout
    label = socket.gethostname().split(".")[0]
    assert re.fullmatch(r'\{"name":"on ' + re.escape(label) + r'-[0-9a-f]{8}"\}', sim.requests[0].body.decode())


def test_usage_lists_the_options_with_this_starts_default_name(tool):
    label = socket.gethostname().split(".")[0]
    expected = (
        f"Usage of {program('ostrel-bridge-config')}:\n"
        "  -config-file string\n    \tpath/to/write/bridge.json (default \"/opt/ostrel/bridge/conf/bridge.json\")\n"
        "  -init string\n    \tinitialization blob\n"
        f"  -name string\n    \tname for this bridge (default \"on {label}-NONCE\")\n"
        "  -replace\n    \toverwrite configuration file if it already exists\n"
        "  -save-config\n    \twrite configuration to file (default true)\n"
        "  -show-config\n    \tshow configuration on screen\n")
    pattern = re.escape(expected).replace("NONCE", "([0-9a-f]{8})")
    nonces = []
    for _ in range(2):
        r = tool.run("-h", config=False)
        assert (r.returncode, r.stdout) == (0, "")
        m = re.fullmatch(pattern, r.stderr)
        assert m, r.stderr
        nonces.append(m.group(1))
    assert nonces[0] != nonces[1]


def test_bad_option_gives_status_2_and_usage(tool):
    r = tool.run("-no-such-option")
    assert (r.returncode, r.stdout) == (2, "")
    assert "Usage of " in r.stderr and "-show-config" in r.stderr


# ---------------------------------------------------------------- answers

NOT_PARSED = "server responded with Success but unable to parse response body"


@pytest.mark.parametrize("answer, message", [
    (reg_sim.config_answer(status=200), None),
    (reg_sim.config_answer(status=201), None),
    (reg_sim.Answer(200, b""), NOT_PARSED),
    (reg_sim.Answer(200, b"<html>welcome</html>", "text/html"), NOT_PARSED),
    # An empty server list leaves the agent nothing to dial.
    (reg_sim.Answer(200, b"{}", "application/json"), "the service returned no relay servers"),
    (reg_sim.Answer(400, b'{"id":"E1","message":"name already taken"}', "application/json"), "name already taken"),
    (reg_sim.Answer(400, b'{"message":"name already taken"}', "application/json; charset=utf-8"),
     "Unexpected http Status Code=400"),
    (reg_sim.Answer(500, b"<h1>Internal error</h1>", "text/html"), "Unexpected http Status Code=500"),
], ids=["200", "201", "200-empty", "200-html", "200-no-config", "400-json", "400-json-charset", "500-html"])
def test_answers(sim, tool, answer, message):
    sim.routes["/register"] = answer
    r = tool.register(sim)
    if message is None:
        assert (r.returncode, r.stdout) == (0, COMPLETE)
        assert written(tool.config) == FILE_JSON
    else:
        assert (r.returncode, r.stdout) == (1, WOOPS + message + "\n")
        assert not tool.config.exists()
    assert r.stderr == ""


def test_json_error_body_that_does_not_parse_reports_the_decoder(sim, tool):
    sim.routes["/register"] = reg_sim.Answer(400, b"{oops", "application/json")
    r = tool.register(sim)
    assert r.returncode == 1
    assert r.stdout.startswith(WOOPS) and r.stdout.endswith("\n")
    assert len(r.stdout) > len(WOOPS) + 1 and "Unexpected http Status Code" not in r.stdout


def test_gzip_answer_is_decompressed(sim, tool):
    answer = reg_sim.config_answer()
    answer.gzip = True
    sim.routes["/register"] = answer
    r = tool.register(sim)
    assert (r.returncode, r.stdout) == (0, COMPLETE)
    assert written(tool.config) == FILE_JSON


def test_body_cut_short_is_used_as_far_as_it_came(sim, tool):
    answer = reg_sim.config_answer()
    answer.missing = 100
    sim.routes["/register"] = answer
    r = tool.register(sim)
    assert (r.returncode, r.stdout) == (0, COMPLETE)
    assert written(tool.config) == FILE_JSON


def test_untrusted_certificate_fails_before_any_request(sim, tool, pki):
    r = tool.register(sim, ca=pki.other_ca)
    assert r.returncode == 1
    assert r.stdout.startswith(f"{WOOPS}POST {sim.base}/register: ")
    assert "certificate" in r.stdout
    assert sim.requests == [] and not tool.config.exists()


def test_unparsable_url_fails_before_sending(tool):
    r = tool.run("-init", blob("https://[::1/register"))
    assert r.returncode == 1
    assert r.stdout.startswith(WOOPS + 'parse "https://[::1/register": ')


# ---------------------------------------------------------------- redirects

@pytest.mark.parametrize("status, method", [(301, "GET"), (302, "GET"), (303, "GET"), (307, "POST"), (308, "POST")])
def test_redirect_kinds(sim, tool, status, method):
    sim.routes["/register"] = reg_sim.Answer(status, location="/moved/register")
    sim.routes["/moved/register"] = reg_sim.config_answer()
    r = tool.register(sim)
    assert (r.returncode, r.stdout) == (0, COMPLETE)
    first, second = sim.requests
    assert second.request_line == f"{method} /moved/register HTTP/1.1"
    assert second.header("Authorization") == basic(), "same host keeps the credentials"
    if method == "POST":
        assert second.body == first.body and second.header("Content-Type") == "application/json"
    else:
        assert second.body == b"" and second.header("Content-Length") is None
        assert second.header("Content-Type") is None


@pytest.mark.parametrize("hops, ok", [(10, True), (11, False)])
def test_at_most_ten_redirects(sim, tool, hops, ok):
    for i in range(hops):
        sim.routes[f"/r{i}"] = reg_sim.Answer(307, location=f"/r{i + 1}")
    sim.routes[f"/r{hops}"] = reg_sim.config_answer()
    r = tool.register(sim, path="/r0")
    if ok:
        assert (r.returncode, r.stdout) == (0, COMPLETE)
        assert len(sim.requests) == 11
    else:
        assert r.returncode == 1
        assert r.stdout == f"{WOOPS}POST {sim.base}/r10: stopped after 10 redirects\n"
        assert len(sim.requests) == 11 and not tool.config.exists()


def test_credentials_do_not_follow_to_another_host(sim, tool, pki):
    other = sim.listen("127.0.0.2", pki)
    port = sim.base.rsplit(":", 1)[1]
    sim.routes["/register"] = reg_sim.Answer(307, location=f"{other}/elsewhere")
    sim.routes["/elsewhere"] = reg_sim.config_answer()
    r = tool.run("-name", "b", "-init", blob(f"https://localhost:{port}/register"))
    assert (r.returncode, r.stdout) == (0, COMPLETE)
    first, second = sim.requests
    assert first.header("Authorization") == basic()
    assert second.server.startswith("127.0.0.2:")
    assert second.header("Authorization") is None
    assert second.body == first.body


# ---------------------------------------------------------------- proxies

def test_https_proxy_from_the_environment(sim, tool):
    proxy = reg_sim.TunnelProxy()
    try:
        port = sim.base.rsplit(":", 1)[1]
        r = tool.register(sim, env={"HTTPS_PROXY": proxy.url})
        assert (r.returncode, r.stdout) == (0, COMPLETE)
        assert proxy.targets == [f"CONNECT 127.0.0.1:{port} HTTP/1.1"]
        r = tool.register(sim, "-replace", env={"https_proxy": proxy.url, "NO_PROXY": "127.0.0.1"})
        assert (r.returncode, r.stdout) == (0, COMPLETE)
        assert len(proxy.targets) == 1, "NO_PROXY goes direct"
    finally:
        proxy.close()


def test_upper_case_http_proxy_is_used_for_http_urls(pki, tool):
    # The "proxy" is a plain HTTP simulator answering the absolute-form request
    # itself; the registration host does not resolve, so only the proxy works.
    proxy = reg_sim.RegSim()
    proxy_url = proxy.listen("127.0.0.1")
    proxy.routes["/register"] = reg_sim.config_answer()
    try:
        r = tool.run("-name", "b", "-init", blob("http://registry.invalid/register"), env={"HTTP_PROXY": proxy_url})
        assert (r.returncode, r.stdout) == (0, COMPLETE)
        assert proxy.requests[0].request_line == "POST http://registry.invalid/register HTTP/1.1"
        assert proxy.requests[0].header("Authorization") == basic()
    finally:
        proxy.close()


# ---------------------------------------------------------------- flow

def test_no_save_prints_only_completion_and_touches_nothing(sim, tool, tmp_path):
    tool.config = tmp_path / "absent-dir" / "bridge.json"
    r = tool.register(sim, "-save-config=false")
    assert (r.returncode, r.stdout, r.stderr) == (0, COMPLETE, "")
    assert len(sim.requests) == 1
    assert list(tmp_path.iterdir()) == []


SETTINGS = ("Set these environment variables before starting Bridge\n-----\n"
            "OSTREL_ACCESS_TOKEN=tok-1\nOSTREL_TOKEN_SECRET=sec-1\nOSTREL_SERVER=relay1.example:22\n-----\n")


def test_show_config_without_saving(sim, tool):
    tool.config.write_text("old")
    r = tool.register(sim, "-save-config=false", "-show-config")
    assert (r.returncode, r.stdout) == (0, SETTINGS + COMPLETE)
    assert tool.config.read_text() == "old"
    assert leftovers(tool.config) == []


def test_show_config_and_save(sim, tool):
    r = tool.register(sim, "-show-config")
    assert (r.returncode, r.stdout) == (0, SETTINGS + COMPLETE)
    assert written(tool.config) == FILE_JSON


def test_secrets_stay_off_screen_unless_asked(sim, tool):
    for answer in (reg_sim.config_answer(), reg_sim.Answer(500, b"x", "text/html")):
        sim.routes["/register"] = answer
        r = tool.register(sim, "-replace")
        for secret in (PASSWORD, "sec-1", basic()):
            assert secret not in r.stdout + r.stderr


@pytest.mark.parametrize("args", [(), ("-init", "not base64!")], ids=["no-init", "bad-init"])
def test_existing_file_stops_before_the_blob_and_the_service(sim, tool, args):
    tool.config.write_text("old")
    r = tool.run(*args)
    assert (r.returncode, r.stdout) == (1, ALREADY)
    assert tool.config.read_text() == "old" and sim.requests == []


def test_existing_file_is_replaced_with_replace(sim, tool):
    tool.config.write_text("x" * 5000)
    os.chmod(tool.config, 0o644)
    r = tool.register(sim, "-replace")
    assert (r.returncode, r.stdout) == (0, COMPLETE)
    assert written(tool.config) == FILE_JSON
    assert leftovers(tool.config) == []


def test_directory_at_the_path(sim, tool):
    tool.config.mkdir()
    r = tool.register(sim)
    assert (r.returncode, r.stdout) == (1, ALREADY)
    assert sim.requests == []

    r = tool.register(sim, "-replace")
    assert r.returncode == 0
    assert r.stdout == f"Oh no, error writing configuration: replace {tool.config}: Is a directory\n" + COMPLETE
    assert tool.config.is_dir() and leftovers(tool.config) == []


def test_a_link_another_user_can_change_is_refused_before_the_service(sim, tool, tmp_path):
    # The chain the setup tool once followed as root: its own link leads into
    # a directory anyone can write, where someone's link points at root's file.
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    victim = tmp_path / "victim.txt"
    victim.write_text("victim")
    (shared / "bridge.json").symlink_to("../victim.txt")
    tool.config.symlink_to(shared / "bridge.json")
    r = tool.register(sim, "-replace")
    assert (r.returncode, r.stdout) == (
        1, f"Unable to write to {tool.config}: not following the link {shared}/bridge.json: a link and its directory "
           "must be owned by root or by this user, and the directory not writable by group or others\n")
    assert sim.requests == [] and victim.read_text() == "victim"
    assert sorted(p.name for p in shared.iterdir()) == ["bridge.json"]


def test_missing_directory_fails_the_probe(sim, tool, tmp_path):
    tool.config = tmp_path / "no" / "such" / "bridge.json"
    r = tool.register(sim)
    assert (r.returncode, r.stdout) == (1, f"Unable to write to {tool.config}\n")
    assert sim.requests == []


def test_leftover_probe_file_is_removed(sim, tool):
    probe = pathlib.Path(f"{tool.config}.test")
    probe.write_text("left from a crash")
    r = tool.register(sim)
    assert (r.returncode, r.stdout) == (0, COMPLETE)
    assert not probe.exists()


@pytest.mark.parametrize("init", [
    None, "", "not base64!", base64.b64encode(b"no-colon@https://x/").decode(),
    base64.b64encode(b"user:no-at-sign").decode(), base64.b64encode(b"u:p@https://x/").decode().rstrip("="),
], ids=["absent", "empty", "not-base64", "no-colon", "no-at", "no-padding"])
def test_invalid_blob_never_contacts_the_service(sim, tool, init):
    args = () if init is None else ("-init", init)
    r = tool.run(*args)
    assert (r.returncode, r.stdout) == (1, INVALID_BLOB)
    assert sim.requests == [] and not tool.config.exists()
