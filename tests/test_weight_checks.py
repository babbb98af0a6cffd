"""Weights that no count can use (negative, missing, infinite) are refused where they enter, naming
the weights and the rows; a weight of 0 is valid and leaves its row out."""

import warnings

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as Bins
import tavix.Pathfit as Pathfit
import tavix.PathfitPool as PathfitPool


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    n = 300
    X = pd.DataFrame({"x": np.round(rng.normal(0, 1, n), 2), "z": np.round(rng.uniform(0, 10, n), 1)})
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-X["x"]))).astype(int), name="bad")
    return X, y


def weights(n, value, rows=3):
    w = pd.Series(1.0, index=range(n), name="wt")
    w.iloc[:rows] = value
    return w


# entry point -> (how the message names the weights, call with the weights w)
def _freq(X, y, w):
    return Bins.FreqBin(X, y, weight=w)


def _freq_mp(X, y, w):
    return Bins.FreqBin_mp(X, y, weight=w, cores=1)


def _stats(X, y, w):
    return Bins.get_bins_stats(X, y, bins={"x": ["[-inf,0.0)", "[0.0,inf]"]}, weight=w)


def _opt(X, y, w):
    return Bins.OptBin({"train": X}, {"train": y}, weight_dats={"train": w}, train_name="train")


def _opt_mp(X, y, w):
    return Bins.OptBin_mp({"train": X}, {"train": y}, weight_dats={"train": w}, train_name="train", cores=1)


def _mono(X, y, w):
    return Bins.MonoSuggest({"train": X, "test": X}, {"train": y, "test": y}, w_dats={"train": None, "test": w},
                            train_name="train")


def _mono_mp(X, y, w):
    return Bins.MonoSuggest_mp({"train": X}, {"train": y}, w_dats={"train": w}, train_name="train", cores=1)


def _logistic(X, y, w):
    return Pathfit.LogisticReg(fea_cnt=1).fit(X, y, sample_weight=w)


def _logistic_val(X, y, w):
    return Pathfit.LogisticReg(fea_cnt=1).fit(X, y, X_val=X, y_val=y, sample_weight_val=w)


def _linear(X, y, w):
    return Pathfit.LinearReg(fea_cnt=1).fit(X, y.astype(float), sample_weight=w)


def _pool_fit(X, y, w):
    return PathfitPool.LogisticReg(X, y, fit_weight=w, n_core=1)


def _pool_measure(X, y, w):
    return PathfitPool.LinearReg(X, y.astype(float), measure_weight=w, n_core=1)


ENTRIES = [
    (_freq, "weight"), (_freq_mp, "weight"), (_stats, "weight"), (_opt, "weight_dats['train']"),
    (_opt_mp, "weight_dats['train']"), (_mono, "w_dats['test']"), (_mono_mp, "w_dats['train']"),
    (_logistic, "sample_weight"), (_logistic_val, "sample_weight_val"), (_linear, "sample_weight"),
    (_pool_fit, "fit_weight"), (_pool_measure, "measure_weight"),
]
BAD = [(-2.5, "3 rows with a negative weight (such as -2.5)"), (np.nan, "3 rows with a missing weight"),
       (np.inf, "3 rows with an infinite weight"), (-np.inf, "3 rows with an infinite weight")]


@pytest.mark.parametrize("call, given", ENTRIES, ids=[e[0].__name__[1:] for e in ENTRIES])
@pytest.mark.parametrize("value, rows", BAD, ids=["negative", "nan", "inf", "-inf"])
def test_bad_weights_are_refused_naming_the_weights_and_the_rows(data, capsys, call, given, value, rows):
    X, y = data
    with pytest.raises(ValueError) as caught:
        call(X, y, weights(len(X), value))
    assert str(caught.value).startswith("The weights %s (column 'wt') hold %s: " % (given, rows))
    assert capsys.readouterr().out == ""  # refused before any work or progress text


def _kept(result):
    """What a result says about the rows: bins, statistics, shapes, or a fitted model's variables
    and coefficients."""
    if isinstance(result, dict):
        return {k: _kept(v) for k, v in result.items()}
    if isinstance(result, pd.DataFrame):
        return result.reset_index(drop=True).to_dict("list")
    if isinstance(result, Pathfit.LogisticReg):
        return result.in_vars, np.round(result.coef["Coef."].to_numpy(), 8).tolist()
    return result


# entries whose result is fixed by the rows they count or fit (equal-frequency cut points may fall
# on any value between two rows, the constructors of the pool regressions fit nothing yet, and the
# other entries weight one data set of several made of the same rows)
LEAVES_OUT = {_stats, _opt, _opt_mp, _mono_mp, _logistic}


@pytest.mark.parametrize("call, given", ENTRIES, ids=[e[0].__name__[1:] for e in ENTRIES])
def test_zero_weights_are_accepted(data, capsys, call, given):
    X, y = data
    w = weights(len(X), 0.0, rows=30)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the library's own arithmetic on a weight of 0
        result = call(X, y, w)
        if call not in LEAVES_OUT:
            return
        # a weight of 0 leaves its row out: the same result as without those rows
        kept = w > 0
        assert _kept(result) == _kept(call(X[kept], y[kept], w[kept]))


def test_every_fault_is_counted(data):
    w = weights(len(data[0]), -1.0, rows=2)
    w.iloc[10:15] = np.nan
    w.iloc[20] = np.inf
    with pytest.raises(ValueError, match=r"2 rows with a negative weight \(such as -1.0\), 5 rows with a missing "
                                         r"weight, 1 row with an infinite weight"):
        _stats(*data, w)


def test_nullable_and_integer_weights(data):
    X, y = data
    stats = _stats(X, y, pd.Series(np.arange(len(X)) % 3, name="wt"))  # integer weights, zeros included
    assert stats["x"]["Quantity"].sum() == (np.arange(len(X)) % 3).sum()
    nullable = pd.Series(pd.array([1] * len(X), dtype="Int64"), name="wt")
    nullable.iloc[4] = pd.NA
    with pytest.raises(ValueError, match="1 row with a missing weight"):
        _stats(X, y, nullable)
    with pytest.raises(ValueError, match="must be numbers"):
        _stats(X, y, pd.Series(["a"] * len(X), name="wt"))

