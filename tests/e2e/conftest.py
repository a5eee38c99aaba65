"""Shared fixtures of the end-to-end tests: where the programs under test live."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN_DIR = pathlib.Path(os.environ.get("OSTREL_BIN_DIR", ROOT / "build" / "release" / "bin"))


@pytest.fixture(scope="session")
def bin_dir():
    return BIN_DIR


def program(name):
    """Path of one of the three programs in the build under test."""
    path = BIN_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (./run.sh build)")
    return str(path)
