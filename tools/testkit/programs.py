"""The programs under test: OSTREL_BIN_DIR, else the normal build."""
import os
import pathlib

import pytest

from testkit.paths import ROOT

BIN_DIR = pathlib.Path(os.environ.get("OSTREL_BIN_DIR", ROOT / "build" / "release" / "bin"))


def program(name):
    """Path of one of the three programs in the build under test."""
    path = BIN_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (./run.sh build)")
    return str(path)
