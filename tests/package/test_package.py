"""The Debian package as built: lint, contents, version, manual pages and the
unit's sandbox rating, checked on the .deb file itself."""
import re
import subprocess

import pytest

from packagefixtures import deb, unpacked  # noqa: F401
from testkit.artifacts import changelog_version
from testkit.paths import ROOT

MANPAGES = ["usr/share/man/man8/ostrel-bridge.8.gz", "usr/share/man/man8/ostrel-bridge-config.8.gz",
            "usr/share/man/man1/ostrel-bridge-check.1.gz"]


def trusts_development_keys(unpacked):
    """Whether the agent has a development key (private half in the test fixtures) built in."""
    agent = (unpacked / "usr/bin/ostrel-bridge").read_bytes()
    keys = [(ROOT / "tests/fixtures/keys" / name).read_text().split()[1].encode()
            for name in ("dev_host_key.pub", "dev_ca_key.pub")]
    return any(key in agent for key in keys)


def test_lintian_reports_no_error_or_warning(deb):
    run = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-level", ">=warning", str(deb)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert not [line for line in run.stdout.splitlines() if line[:2] in ("E:", "W:")], run.stdout


def test_contents(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    for path in ["/usr/bin/ostrel-bridge", "/usr/bin/ostrel-bridge-config", "/usr/bin/ostrel-bridge-check",
                 "/lib/systemd/system/ostrel-bridge.service", "/lib/systemd/system/ostrel-bridge.path",
                 "/usr/share/doc/ostrel-bridge/user-guide.md", *("/" + m for m in MANPAGES)]:
        assert path in paths, f"{path} missing from:\n{listing}"
    for line in listing.splitlines():
        assert " root/root " in line, line


def test_the_programs_carry_the_package_version(deb, unpacked):
    # A package that trusts a development key says so in its version, file name
    # and the agent's version string; a release carries the changelog's version alone.
    version = changelog_version() + ("~dev" if trusts_development_keys(unpacked) else "")
    fields = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture"],
                            capture_output=True, text=True, check=True).stdout
    assert "Package: ostrel-bridge\n" in fields
    assert f"Version: {version}\n" in fields
    arch = re.search(r"Architecture: (\S+)", fields).group(1)
    assert deb.name == f"ostrel-bridge_{version}_{arch}.deb"
    run = subprocess.run([str(unpacked / "usr/bin/ostrel-bridge"), "-h"], capture_output=True, text=True)
    assert run.returncode == 0
    assert f"Ostrel Bridge version bridge-client-{version}-linux-" in run.stderr, run.stderr


@pytest.mark.parametrize("page", MANPAGES)
def test_manual_pages_render_without_warnings(unpacked, page):
    run = subprocess.run(["man", "--warnings", "-l", str(unpacked / page)], capture_output=True, text=True,
                         env={"MANWIDTH": "80", "LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin", "MANPAGER": "cat"})
    assert run.returncode == 0 and run.stderr == "", run.stderr
    for heading in ("NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
        assert heading in run.stdout, f"{page}: no {heading}"
    if "ostrel-bridge.8" in page:
        for name in ("OSTREL_METRICS_ADDRESS", "OSTREL_ALLOW_LIST", "OSTREL_RELAY_PROXY", "allow.list",
                     "NOTIFY_SOCKET", "FORCE_RESTART_TIMEOUT"):
            assert name in run.stdout, f"{page}: {name} undocumented"


def test_offline_security_rating_is_2_or_lower(unpacked):
    run = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                          str(unpacked / "lib/systemd/system/ostrel-bridge.service")],
                         capture_output=True, text=True, timeout=120)
    score = re.search(r"Overall exposure level for ostrel-bridge\.service: (\d+\.\d+)", run.stdout)
    assert score, run.stdout + run.stderr
    assert float(score.group(1)) <= 2.0, run.stdout
