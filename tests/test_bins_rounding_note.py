"""The binning drivers name, once per call, each variable whose distinct values the rounding to 4
decimals merges into one (an amount in units of 1e9 becomes 0.0 everywhere), with the fix."""

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording

NOTE = wording["bins_rounding_merges"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    n = 2000
    amount = rng.gamma(2.0, 1e4, n)  # below 2e5: divided by 1e10 every value is below 5e-5
    special = np.where(np.arange(n) % 20 == 0, -999.0, amount / 1e10)
    X = pd.DataFrame({
        "tiny": amount / 1e10,
        "usual": amount,
        "constant": np.full(n, 3e-6),
        "tiny_with_special": special,  # merged once -999 is set aside, not merged while it is a value
        "tiny_category": amount / 1e10,
    })
    y = pd.Series((rng.uniform(size=n) < 0.3).astype(int))
    return X, y


def drivers():
    settings = dict(spec_value={"tiny_with_special": ["{-999}"]}, unorder_cate_vars={"tiny_category": None})
    return {
        "FreqBin": lambda X, y: B.FreqBin(X, y, **settings),
        "FreqBin_mp": lambda X, y: B.FreqBin_mp(X, y, cores=2, **settings),
        "OptBin": lambda X, y: B.OptBin(X, y, **settings),
        "OptBin_mp": lambda X, y: B.OptBin_mp(X, y, cores=2, **settings),
    }


@pytest.mark.parametrize("driver", list(drivers()))
@pytest.mark.parametrize("pool_min_cells", [0, None])
def test_each_merged_variable_is_named_once(data, driver, pool_min_cells, capsys, monkeypatch):
    if pool_min_cells is not None:
        monkeypatch.setattr(B, "_POOL_MIN_CELLS", pool_min_cells)  # the twins use their worker processes
    X, y = data
    bins = drivers()[driver](X, y)
    out = capsys.readouterr().out
    named = [name for name in X.columns if NOTE % name in out]
    assert named == ["tiny", "tiny_with_special"]
    assert out.count(NOTE % "tiny") == 1 and out.count(NOTE % "tiny_with_special") == 1
    # in column order, once the progress has counted every variable
    assert out.index(NOTE % "tiny") < out.index(NOTE % "tiny_with_special")
    if "/5" in out:
        assert out.index(NOTE % "tiny") > out.rindex("5/5")
    # the rounding itself is kept: the merged variable has one interval bin
    assert [b for b in bins["tiny"] if not b.startswith("{")] == [bins["tiny"][0]]


def test_a_special_value_left_among_the_values_keeps_the_variable_apart(data, capsys):
    X, y = data
    B.FreqBin(X[["tiny_with_special"]], y)
    assert NOTE % "tiny_with_special" not in capsys.readouterr().out


def test_rescaled_variable_bins_and_is_not_named(data, capsys):
    X, y = data
    bins = B.FreqBin(pd.DataFrame({"tiny": X["tiny"] * 1e10}), y)
    assert NOTE % "tiny" not in capsys.readouterr().out
    assert len(bins["tiny"]) > 10


@pytest.mark.parametrize("driver", ["FreqBin_mp", "OptBin_mp"])
def test_the_workers_many_results_leave_the_lines_in_column_order(driver, capsys, monkeypatch):
    # The pooled drivers look at the columns while their workers bin them: with many columns the
    # looking and the results interleave, and the lines still come once each, in column order,
    # after the progress.
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)
    rng = np.random.default_rng(5)
    n, k = 1500, 48
    columns = {}
    for i in range(k):
        amount = rng.gamma(2.0, 1e4, n)
        columns["v%02d" % i] = amount / 1e10 if i % 7 in (2, 5) else amount
    X = pd.DataFrame(columns)
    y = pd.Series((rng.uniform(size=n) < 0.3).astype(int))
    drivers()[driver](X, y)
    out = capsys.readouterr().out
    expected = [name for i, name in enumerate(X.columns) if i % 7 in (2, 5)]
    at = [out.find(NOTE % name) for name in X.columns]
    assert [name for name, place in zip(X.columns, at) if place >= 0] == expected
    assert all(out.count(NOTE % name) == 1 for name in expected)
    places = [place for place in at if place >= 0]
    assert places == sorted(places) and places[0] > out.rindex("%d/%d" % (k, k))
