import os
import sys

import pytest

# The kit's package, from the tree these tests belong to.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz"))
sys.dont_write_bytecode = True


@pytest.fixture
def sup():
    """A supervisor of the test's own, whose children all end with the test."""
    from fuzzkit import processes

    s = processes.Supervisor(grace=0.5)
    yield s
    s.stop_all(grace=0)
