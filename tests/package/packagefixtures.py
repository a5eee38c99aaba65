"""The package under test: the newest build/deb/ostrel-bridge_*.deb. Also puts
the end-to-end tests' helpers and the simulators on the import path."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools" / "relay-sim"))
sys.path.insert(0, str(ROOT / "tools" / "reg-sim"))


@pytest.fixture(scope="session")
def deb():
    debs = sorted((ROOT / "build" / "deb").glob("ostrel-bridge_*.deb"), key=lambda p: p.stat().st_mtime)
    if not debs:
        pytest.fail("no package in build/deb: run ./run.sh package --dev first")
    return debs[-1]


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory):
    """The package's files, unpacked without installing it."""
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root
