"""pytest fixtures shared by the test suites. A test module names the ones it
uses in an import (`from testkit.fixtures import sim_factory`), which is what
makes pytest find them there."""
import pytest

from testkit.data_source import DataSource
from testkit.relay_sim_driver import RelaySim


@pytest.fixture
def data_source():
    ds = DataSource()
    yield ds
    ds.close()


@pytest.fixture
def sim_factory():
    """Starts relay simulators with the given options; stops them all at the end."""
    sims = []

    def start(*args):
        sim = RelaySim(args=args).start()
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()
