"""Low-default data: variables whose fitted rows hold one class, data sets with one class, and
variables that separate the classes."""

import math

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording


def _rare(where, weighted, n=2000, events=40, seed=0):
    """A variable whose events all lie in the special-value group -999 or among the missing
    values, an ordinary variable beside it, the target and (case-control) weights."""
    rng = np.random.default_rng(seed)
    y = np.zeros(n, dtype=int)
    y[rng.choice(n, events, replace=False)] = 1
    x = rng.uniform(0, 10, n).round(2)
    x[y == 1] = -999.0 if where == "special" else np.nan
    z = np.where(y == 1, rng.uniform(0, 6, n), rng.uniform(4, 10, n)).round(2)
    X = pd.DataFrame({"sparse": x, "plain": z})
    w = pd.Series(np.where(y == 1, 1.0, 50.0)) if weighted else None
    return X, pd.Series(y, name="bad"), w


RARE_CASES = [("special", False), ("missing", False), ("special", True), ("missing", True)]


@pytest.mark.parametrize("where, weighted", RARE_CASES)
def test_suggestion_of_a_variable_without_events_in_its_values_is_no_fit(where, weighted, capsys):
    X, y, w = _rare(where, weighted)
    X2, y2, w2 = _rare(where, weighted, seed=1)
    got = B.MonoSuggest({"train": X, "test": X2}, {"train": y, "test": y2},
                        None if w is None else {"train": w, "test": w2}, "train", {}, ["{-999}"])
    assert got["sparse"] == (wording["2046"], None)
    assert got["plain"] == ("L-", -1)
    lines = [line for line in capsys.readouterr().out.splitlines() if "sparse" in line]
    assert len(lines) == 1 and "non-events" in lines[0]


@pytest.mark.parametrize("where, weighted", RARE_CASES)
@pytest.mark.parametrize("mono", ["A", "L"])
def test_optimal_bins_of_such_a_variable_are_those_without_a_shape(where, weighted, mono, capsys):
    X, y, w = _rare(where, weighted)
    kw = dict(weight_dats=w, train_name="train", default_spec_value=["{-999}"])
    free = B.OptBin(X[["sparse"]], y, default_mono="N", **kw)["sparse"]
    got = B.OptBin(X[["sparse"]], y, default_mono=mono, **kw)["sparse"]
    assert got == free
    assert "sparse" in capsys.readouterr().out


@pytest.mark.parametrize("cls", [0, 1])
def test_linear_shape_model_of_one_class_is_the_degenerate_result(cls):
    x = pd.Series(np.linspace(0, 1, 50))
    y = pd.Series(np.full(50, cls))
    assert B._get_gradient(x, y, pd.Series(np.ones(50))) == (0, None)


def _reference_table(x, y, w, cuts):
    """WOE and IV per bin from the definitions: shares of events and non-events, 0.001 for a zero count."""
    codes = np.searchsorted(cuts, x, side="right")
    E, U = float((w * y).sum()), float((w * (1 - y)).sum())
    woe, iv = [], 0.0
    for c in np.unique(codes):
        e = float((w * y)[codes == c].sum()) or 0.001
        u = float((w * (1 - y))[codes == c].sum()) or 0.001
        woe.append(math.log((e / E) / (u / U)))
        iv += (e / E - u / U) * woe[-1]
    return np.round(woe, 4), round(iv, 4)


@pytest.mark.parametrize("cls, weighted", [(0, False), (1, False), (0, True), (1, True)])
def test_woe_and_iv_of_a_data_set_of_one_class_are_undefined(cls, weighted):
    x = pd.Series([1.0, 2, 3, 4, 5, 6, 7, 8], name="x")
    y = pd.Series([cls] * 8)
    w = pd.Series([1.0, 2, 1, 2, 1, 2, 1, 2]) if weighted else None
    table = B.get_bins_stats(x.to_frame(), y, {"x": ["[1,4)", "[4,8]"]}, w)["x"]
    assert table["woe"].isna().all() and table["IV"].isna().all()
    counts = [3, 5] if not weighted else [4, 8]
    assert list(table[wording["Quantity"]]) == counts
    assert list(table[wording["Event"]]) == ([0.0, 0.0] if cls == 0 else counts)


def test_a_bin_without_events_in_a_data_set_of_both_classes_keeps_the_floor():
    x = np.array([1.0, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    y = np.array([0, 0, 0, 0, 1, 0, 1, 1, 0, 1])
    w = np.array([1.0, 1, 2, 1, 1, 3, 1, 1, 1, 2])
    table = B.get_bins_stats(pd.DataFrame({"x": x}), pd.Series(y), {"x": ["[1,5)", "[5,10]"]}, pd.Series(w))["x"]
    woe, iv = _reference_table(x, y, w, [5.0])
    assert list(table["woe"]) == list(woe)
    assert table["IV"].iloc[0] == iv and np.isfinite(iv)


@pytest.mark.parametrize("n, places, cut, upper, weighted", [
    (20000, 2, 5.0, 1, False),   # rounding to tenths joins 4.95-4.99 and 5.00-5.04 in one value
    (20000, 2, 5.0, 0, True),
    (20000, 2, 4.97, 1, False),  # a cut between the rounded values
    (3000, 3, 2.5, 1, True),
])
def test_a_variable_that_separates_the_classes_gets_the_separating_cut(n, places, cut, upper, weighted):
    rng = np.random.default_rng(3)
    x = pd.Series(rng.uniform(0, 10, n).round(places), name="x")
    y = pd.Series(np.where(x >= cut, upper, 1 - upper))
    w = pd.Series(np.where(y == 1, 1.0, 20.0)) if weighted else None
    bins = B.OptBin(x.to_frame(), y, weight_dats=w)["x"]
    assert len(bins) == 2
    low = float(bins[1][1:].split(",")[0])
    assert x[x < cut].max() < low <= x[x >= cut].min()
    table = B.get_bins_stats(x.to_frame(), y, {"x": bins}, w)["x"]
    assert list(table[wording["Event rate"]]) == [1.0 - upper, float(upper)]


@pytest.mark.parametrize("driver, extra", [("MonoSuggest", {}), ("MonoSuggest_mp", {"cores": 1})])
def test_suggestion_drivers_refuse_a_table_in_place_of_the_mapping(driver, extra):
    X, y, _ = _rare("special", False, n=200, events=20)
    with pytest.raises(TypeError, match=r"mapping.*DataFrame"):
        getattr(B, driver)(X, {"train": y}, **extra)


@pytest.mark.parametrize("n, events, weight, said", [
    (3000, 60, 50.0, True),   # case-control weights: a weighted event rate of 0.04%
    (3000, 60, 1.0, False),   # the same rows unweighted: 2%, binned as usual
    (40000, 40, 1.0, True),   # 0.1%
])
def test_one_bin_left_by_the_rate_gain_rule_is_said_with_the_event_rate(n, events, weight, said, capsys):
    rng = np.random.default_rng(7)
    y = np.zeros(n, dtype=int)
    y[rng.choice(n, events, replace=False)] = 1
    X = pd.DataFrame({"x1": np.round(rng.normal(0, 1, n) + 2.0 * y, 2)})
    w = pd.Series(np.where(y == 1, 1.0, weight))
    bins = B.OptBin(X, pd.Series(y), weight_dats=w)["x1"]
    lines = [line for line in capsys.readouterr().out.splitlines() if "rate_gain_min" in line]
    rate = "{:.4%}".format(events / (events + (n - events) * weight))
    assert lines == ([wording["3107_one"] % (1, 0.001, rate, "x1")] if said else [])
    assert (len(bins) == 1) == said
    if said:  # the setting the line names gives the variable its bins
        assert len(B.OptBin(X, pd.Series(y), weight_dats=w, default_rate_gain_min=0.00001)["x1"]) > 1


def test_variables_without_information_at_an_ordinary_event_rate_end_in_one_bin_untold(capsys):
    """A step well below the event rate that leaves a noise variable with one bin is the rule doing
    its work: nothing is said, though the variable would take two bins without it."""
    rng = np.random.default_rng(0)
    n = 50000
    X = pd.DataFrame(rng.normal(size=(n, 20)).round(2), columns=["v%d" % i for i in range(20)])
    y = pd.Series((rng.random(n) < 0.1).astype(int))
    bins = B.OptBin(X, y, default_rate_gain_min=0.01, default_distr_min=0.05)
    assert sum(len(b) == 1 for b in bins.values()) > 0
    assert "rate_gain_min" not in capsys.readouterr().out
