"""A target and weights handed straight to the binning, statistics and suggestion functions as
Decimal objects (read_sql on a NUMERIC column) or as an Arrow decimal column (read_parquet) count
exactly as the same numbers stored as float64; their missing values are missing weights and
targets as NaN is."""

import decimal

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import Category, Cutter

pa = pytest.importorskip("pyarrow")

D = decimal.Decimal
SPEC = ["{-999}"]


@pytest.fixture(scope="module")
def data():
    """Two variables, a 0/1 target and weights of 13 significant digits: Arrow's own cast of such
    decimals to float64 misses the nearest double for many of them."""
    rng = np.random.default_rng(11)
    n = 1500
    x = np.round(rng.uniform(0, 10, n), 1)
    x[::97] = -999.0
    X = pd.DataFrame({"x": x, "z": np.round(rng.normal(size=n), 2)})
    y = pd.Series((rng.uniform(size=n) < np.where(x > 5, 0.4, 0.15)).astype(int), name="bad")
    w = pd.Series(np.round(rng.uniform(1, 3000, n), 9), name="w")
    g = pd.Series(rng.choice(list("ABCDE"), n), name="g")
    return X, y, w, g


def as_decimals(s, kind):
    """Each value as the Decimal of its shortest text (missing values None), as objects or in an
    Arrow decimal128 column."""
    objects = s.map(lambda v: None if pd.isna(v) else D(repr(float(v)))).astype(object)
    return objects if kind == "Decimal" else objects.astype(pd.ArrowDtype(pa.decimal128(20, 9)))


def opt_bins(X, y, w):
    return B.OptBin(X, y, weight_dats=w, default_spec_value=SPEC, default_bin_cnt_max=5)


# each function as a user calls it with a target y and weights w
CALLS = {
    "FreqBin": lambda X, y, w, g: B.FreqBin(X, y, weight=w, default_spec_value=SPEC),
    "FreqBin_mp": lambda X, y, w, g: B.FreqBin_mp(X, y, weight=w, default_spec_value=SPEC, cores=2),
    "_x1FreqBin": lambda X, y, w, g: B._x1FreqBin(X["x"], weight=w, spec_value=SPEC, y=y),
    "OptBin": lambda X, y, w, g: opt_bins(X, y, w),
    "OptBin_mp": lambda X, y, w, g: B.OptBin_mp(X, y, weight_dats=w, default_spec_value=SPEC,
                                                default_bin_cnt_max=5, cores=2),
    "_x1OptBin": lambda X, y, w, g: B._x1OptBin(X["x"], y, weight_dats=w, spec_value=SPEC, bin_cnt_max=5),
    "OptBin automatic shape": lambda X, y, w, g: B.OptBin(
        {"train": X}, {"train": y}, weight_dats={"train": w}, train_name="train", default_mono="A",
        default_spec_value=SPEC),
    "MonoSuggest": lambda X, y, w, g: B.MonoSuggest({"train": X}, {"train": y}, w_dats={"train": w},
                                                    default_spec_value=SPEC),
    "MonoSuggest_mp": lambda X, y, w, g: B.MonoSuggest_mp({"train": X}, {"train": y}, w_dats={"train": w},
                                                          default_spec_value=SPEC, cores=2),
    "_x1MonoSuggest": lambda X, y, w, g: B._x1MonoSuggest({"train": X["x"]}, {"train": y}, w_dats={"train": w},
                                                          spec_value=SPEC),
    "get_bins_stats": lambda X, y, w, g: B.get_bins_stats(X, y, opt_bins(X, y, None), weight=w),
    "freq_cut": lambda X, y, w, g: Cutter.freq_cut(X["x"], 5, 0.05, w, SPEC),
    "freq_cut_data": lambda X, y, w, g: Cutter.freq_cut_data(X["x"], 5, 0.05, w, SPEC),
    "cut_array": lambda X, y, w, g: Cutter.cut_array([X["x"], X["x"][::2]], 5, 0.05, weight=w, spec_value=SPEC),
    "cate_to_num": lambda X, y, w, g: Category.cate_to_num(g, y=y, weight=w),
}


def same(got, want):
    """Equal to the bit, data types and labels included."""
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, check_exact=True)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_exact=True)
    elif isinstance(want, dict):
        assert type(got) is dict and list(got) == list(want)
        for k in want:
            same(got[k], want[k])
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want)
        for a, b in zip(got, want):
            same(a, b)
    else:
        assert got == want


@pytest.mark.parametrize("kind", ["Decimal", "decimal128"])
@pytest.mark.parametrize("call", list(CALLS))
def test_decimal_target_and_weights_give_the_float64_results(data, call, kind):
    X, y, w, g = data
    f = CALLS[call]
    same(f(X, as_decimals(y, kind), as_decimals(w, kind), g), f(X, y, w, g))


@pytest.mark.parametrize("missing", ["Decimal NaN", "None", "Arrow null"])
@pytest.mark.parametrize("call", ["FreqBin", "OptBin", "MonoSuggest", "get_bins_stats", "freq_cut", "cate_to_num"])
def test_a_missing_decimal_weight_is_a_missing_weight(data, call, missing):
    X, y, w, g = data
    f = CALLS[call]
    with_nan = w.copy()
    with_nan.iloc[5] = np.nan
    kind = "decimal128" if missing == "Arrow null" else "Decimal"
    decimals = as_decimals(w, kind)
    decimals.iloc[5] = D("NaN") if missing == "Decimal NaN" else None
    try:
        want = f(X, y, with_nan, g)
    except ValueError as e:  # the functions that check their weights refuse the row
        with pytest.raises(ValueError, match="1 row with a missing weight") as got:
            f(X, y, decimals, g)
        assert str(got.value) == str(e)
    else:
        same(f(X, y, decimals, g), want)


@pytest.mark.parametrize("call", ["FreqBin", "OptBin", "get_bins_stats"])
def test_a_text_among_decimal_weights_is_refused_as_before(data, call):
    X, y, w, g = data
    texts = as_decimals(w, "Decimal")
    texts.iloc[3] = "n/a"
    with pytest.raises(ValueError, match="n/a"):
        CALLS[call](X, y, texts, g)
