"""What the packaging tests check: the newest package in build/deb/ and the
version debian/changelog gives it."""
import re

import pytest

from testkit.paths import ROOT


def changelog_version():
    head = (ROOT / "debian" / "changelog").read_text().splitlines()[0]
    return re.match(r"ostrel-bridge \(([^)]+)\)", head).group(1)


def newest_deb():
    debs = sorted((ROOT / "build" / "deb").glob("ostrel-bridge_*.deb"), key=lambda p: p.stat().st_mtime)
    if not debs:
        pytest.fail("no package in build/deb: run ./run.sh package --dev first")
    return debs[-1]
