"""The package under test: the newest build/deb/ostrel-bridge_*.deb."""
import subprocess

import pytest

from testkit.artifacts import newest_deb


@pytest.fixture(scope="session")
def deb():
    return newest_deb()


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory):
    """The package's files, unpacked without installing it."""
    root = tmp_path_factory.mktemp("unpacked")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root
