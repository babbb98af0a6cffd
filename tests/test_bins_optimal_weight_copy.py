"""OptBin bins many variables with one weight series. Each variable's search works on a copy of the
weights named "__weight"; a copy made for one variable serves the next only while it and the
weights still hold the same values: weights changed between two variables, or a copy changed by
code that received it, must not reach the following variables' bins. Row labels found alike for
one variable are taken as alike for the next only while they are the same labels."""

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B


def _table(n=2000, variables=4, seed=3):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame({"v%d" % j: np.round(rng.normal(50, 12, n), 0) for j in range(variables)})
    X.iloc[rng.random(n) < 0.05, 1] = -999.0
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-(X["v0"] - 50) / 8))).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0, 5.0], n))
    return X, y, w


def _one_at_a_time(X, y, w, **settings):
    return {c: B.OptBin(X[[c]], y, weight_dats=w.copy(), **settings)[c] for c in X.columns}


@pytest.mark.parametrize("change", [
    "values",         # the weights' values set anew in place
    "one_value",      # a single weight changed
    "labels",         # the weights relabelled (the same values, labels in reverse)
    "dtype",          # the same numbers held as integers
    "target_labels",  # the target relabelled (labels in reverse)
])
def test_weights_changed_between_two_variables_reach_the_next_one(monkeypatch, change):
    X, y, w = _table()
    original = B._x1OptBin
    changed = {}

    def changing(**kwargs):
        # from the third variable on, the weights are the changed ones
        if kwargs["x_dats"].name == "v2" and not changed:
            weights = kwargs["weight_dats"]
            if change == "target_labels":
                kwargs["y_dats"].index = kwargs["y_dats"].index[::-1]
            elif change == "values":
                weights.iloc[:] = np.where(np.arange(len(weights)) % 3 == 0, 7.0, 1.0)
            elif change == "one_value":
                weights.iloc[10] = 100.0
            elif change == "labels":
                weights.index = weights.index[::-1]
            else:
                kwargs["weight_dats"] = weights.astype(np.int64)
            changed["weights"] = kwargs["weight_dats"].copy()
            changed["target"] = kwargs["y_dats"].copy()
        return original(**kwargs)

    monkeypatch.setattr(B, "_x1OptBin", changing)
    got = B.OptBin(X, y, weight_dats=w, default_mono="L", spec_value=["{-999}"])
    monkeypatch.setattr(B, "_x1OptBin", original)
    _, y0, w0 = _table()
    first = _one_at_a_time(X[["v0", "v1"]], y0, w0, default_mono="L", spec_value=["{-999}"])
    after = _one_at_a_time(X[["v2", "v3"]], changed["target"], changed["weights"], default_mono="L",
                           spec_value=["{-999}"])
    assert got == {**first, **after}


@pytest.mark.parametrize("change", ["values", "name"])
def test_a_copy_changed_by_a_shape_model_serves_no_later_variable(monkeypatch, change):
    X, y, w = _table()
    original = B._get_gradient
    received = []

    def changing(x_ava, y_, w_):
        out = original(x_ava, y_, w_)
        received.append(w_.copy())
        if change == "values":
            w_.iloc[:] = 3.0 * w_.to_numpy()
        else:
            w_.name = "renamed"
        return out

    monkeypatch.setattr(B, "_get_gradient", changing)
    got = B.OptBin(X, y, weight_dats=w, default_mono="L")
    seen_together = list(received)
    received.clear()
    assert got == _one_at_a_time(X, y, w, default_mono="L")
    # every variable's model received the weights as given, named as a fresh copy names them
    assert len(seen_together) == len(received) == X.shape[1]
    for a, b in zip(seen_together, received):
        pd.testing.assert_series_equal(a, b, check_exact=True)
        assert a.name == "__weight"
        pd.testing.assert_series_equal(a, w.rename("__weight"), check_exact=True)


def test_the_callers_weights_are_left_as_they_were():
    X, y, w = _table()
    kept = w.copy()
    B.OptBin(X, y, weight_dats=w, default_mono="L")
    pd.testing.assert_series_equal(w, kept, check_exact=True)
    assert w.name is None
