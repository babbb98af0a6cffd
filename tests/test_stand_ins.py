"""A stand-in put on a module attribute that a native fast path answers for (a test double, a
wrapped function) is the one called, and the call through it gives what the fast path gives."""

import numpy as np
import pandas as pd
import pytest

from tavix import Bins as B
from tavix import Cutter as C


@pytest.fixture(scope="module")
def column():
    """One numeric variable with missing and special values, a target following it, and weights."""
    rng = np.random.default_rng(3)
    n = 2000
    x = pd.Series(np.round(rng.normal(0, 3, n), 1), name="v")
    x[rng.random(n) < 0.05] = np.nan
    x[rng.random(n) < 0.04] = -999.0
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-x.clip(-5, 5) / 2))).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0, 5.0], n))
    return x, y, w


SPEC = ["{-999}"]


def _optimal_bins(x, y, w):
    return B._x1OptBin({"train": x}, {"train": y}, weight_dats={"train": w}, train_name="train", mono="A",
                       spec_value=SPEC)


def _suggestion(x, y, w):
    return B._x1MonoSuggest({"train": x, "test": x}, {"train": y, "test": y}, {"train": w, "test": w}, "train", SPEC)


def _woe_table(x, y, w):
    bins = {"v": C.freq_cut(x, 10, 0.05, weight=w, spec_value=SPEC)}
    stats = B.get_bins_stats(x.to_frame(), y, bins, weight=w)
    return B.trans_woe_value(x.to_frame(), stats)


def _freq_bins(x, y, w):
    return C.freq_cut(x, 10, 0.05, weight=w, spec_value=SPEC)


def _rounded(x, y, w):
    return C.auto_round_one(x * 1.0001, spec_value=SPEC)


@pytest.mark.parametrize("module, name, run", [
    (B, "_spec_del", _optimal_bins),
    (B, "to_series", _suggestion),
    (B, "eq_bin", _woe_table),
    (C, "_spec_del", _freq_bins),
    (C, "_spec_del", _rounded),
])
def test_stand_in_is_called_and_agrees_with_the_fast_path(monkeypatch, column, module, name, run):
    fast = run(*column)
    own = getattr(module, name)
    calls = []
    monkeypatch.setattr(module, name, lambda *a, **k: calls.append(1) or own(*a, **k))
    through_stand_in = run(*column)
    assert calls, f"{module.__name__}.{name} was not called"
    if isinstance(fast, pd.DataFrame):
        pd.testing.assert_frame_equal(through_stand_in, fast, check_exact=True)
    elif isinstance(fast, pd.Series):
        pd.testing.assert_series_equal(through_stand_in, fast, check_exact=True)
    else:
        assert through_stand_in == fast
