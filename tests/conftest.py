import numpy as np
import pytest


@pytest.fixture(autouse=True)
def _seeded():
    """Random shuffles and samples use numpy's global generator: seed it for every test."""
    np.random.seed(12345)
    yield
