"""The small data set shared by the PathfitPool test modules."""

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def data():
    """300 rows: x0 and x1 drive the event, x2 is noise, x3 nearly copies x0."""
    rng = np.random.default_rng(11)
    n = 300
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x0", "x1", "x2"], index=np.arange(500, 500 + n))
    X["x3"] = X["x0"] + rng.normal(scale=0.05, size=n)
    lin = 1.3 * X["x0"] - 1.0 * X["x1"]
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-lin))).astype(int), index=X.index, name="y")
    return X, y
