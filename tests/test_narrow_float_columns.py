"""Columns stored in single or half precision (float32 Parquet columns, downcast tables), in
pandas' nullable types or as decimals (Decimal objects as read_sql gives a NUMERIC column, Arrow
decimal columns as Parquet stores them) bin, count, transform and score exactly as the same decimal
values stored as float64: float32 0.7 is 0.69999998, and read bit for bit it would fall below the
bound 0.7 that the binning takes from the very same values; a Decimal is no float at all."""

import decimal

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import Cutter, wording
from tavix.ScoreCard import get_X_score, get_row_score

import _reference as ref

BINS, QTY = wording["Bins"], wording["Quantity"]


@pytest.fixture(scope="module")
def decimals():
    """5000 values with one decimal (many on the bounds a cut picks), a special value and
    missing values, and a target that depends on them."""
    rng = np.random.default_rng(7)
    x = np.round(rng.uniform(0, 10, 5000), 1)
    x[::97] = -999.0
    x[::89] = np.nan
    y = (rng.uniform(size=5000) < np.where(x > 5, 0.4, 0.15)).astype(int)
    return pd.Series(x, name="x"), pd.Series(y)


# float16 keeps about 3 significant digits, enough for values of one decimal below 10
KINDS = ["float32", "Float32", "float16", "Float64", "Decimal", "decimal128", "decimal256"]


def stored(x, kind):
    if kind not in ("Decimal", "decimal128", "decimal256"):
        return x.astype(kind)
    # each value as the Decimal of its shortest text, missing values None
    objects = x.map(lambda v: None if np.isnan(v) else decimal.Decimal(repr(v))).astype(object)
    if kind == "Decimal":
        return objects
    import pyarrow as pa

    arrow_type = pa.decimal128(8, 1) if kind == "decimal128" else pa.decimal256(40, 3)
    return objects.astype(pd.ArrowDtype(arrow_type))


def card_of(stats):
    table = stats["x"]
    index = range(1, len(table) + 1)
    points = pd.Series(np.round(-20 * table["woe"].to_numpy()), index=index, dtype=float)
    return {"x": pd.DataFrame({BINS: pd.Series(list(table[BINS]), index=index, dtype=object),
                               wording["Points"]: points})}


@pytest.mark.parametrize("kind", KINDS)
def test_bins_counts_woe_and_scores_match_float64(decimals, kind):
    x, y = decimals
    spec = ["{-999}"]
    narrow = stored(x, kind)
    X, Xn = pd.DataFrame({"x": x}), pd.DataFrame({"x": narrow})

    bins = Cutter.freq_cut(x, 5, 0.05, None, spec)
    assert Cutter.freq_cut(narrow, 5, 0.05, None, spec) == bins
    labels, _, _ = Cutter.cut_by_bins(x, bins)
    assert Cutter.cut_by_bins(narrow, bins)[0].tolist() == labels.tolist()

    assert B.FreqBin(Xn, y, default_spec_value=spec) == B.FreqBin(X, y, default_spec_value=spec)
    assert B.FreqBin_mp(Xn, y, default_spec_value=spec, cores=2) == B.FreqBin(X, y, default_spec_value=spec)
    opt = B.OptBin(X, y, default_spec_value=spec, default_bin_cnt_max=5)
    assert B.OptBin(Xn, y, default_spec_value=spec, default_bin_cnt_max=5) == opt
    assert (B.MonoSuggest({"train": Xn}, {"train": y}, default_spec_value=spec)
            == B.MonoSuggest({"train": X}, {"train": y}, default_spec_value=spec))

    stats = B.get_bins_stats(X, y, opt)
    got = B.get_bins_stats(Xn, y, opt)
    pd.testing.assert_frame_equal(got["x"], stats["x"])
    pd.testing.assert_frame_equal(B.trans_woe_value(Xn, stats), B.trans_woe_value(X, stats))

    card = card_of(stats)
    for got_part, want_part in zip(get_X_score(card, Xn), get_X_score(card, X)):
        pd.testing.assert_frame_equal(pd.DataFrame(got_part), pd.DataFrame(want_part))
    for row in (0, 1, 2, 97):
        assert get_row_score(card, Xn.iloc[row]) == get_row_score(card, X.iloc[row])


@pytest.mark.parametrize("kind", ["float32", "Float32", "float16"])
def test_equal_frequency_bins_count_the_decimals_they_were_cut_at(decimals, kind):
    x, _ = decimals
    narrow = stored(x, kind)
    bins = Cutter.freq_cut(narrow, 3, 0.05, None, ["{-999}"])
    got = Cutter.cut_by_bins(narrow, bins)[0]
    # the reference reads every stored value as the shortest decimal that prints as it
    stored_as = "float16" if kind == "float16" else "float32"
    shown = [float(str(v)) for v in narrow.to_numpy(dtype=stored_as, na_value=np.nan)]
    want, _ = ref.cut(shown, bins)
    assert got.tolist() == want
    assert got.value_counts().to_dict() == Cutter.cut_by_bins(x, bins)[0].value_counts().to_dict()


def test_whole_numbers_in_nullable_integers_bin_as_int64():
    rng = np.random.default_rng(3)
    x = pd.Series(rng.integers(0, 60, 3000), name="x")
    x[::50] = -999
    y = pd.Series((rng.uniform(size=3000) < 0.3).astype(int))
    X, Xn = pd.DataFrame({"x": x}), pd.DataFrame({"x": x.astype("Int64")})
    fb = B.FreqBin(X, y, default_spec_value=["{-999}"])
    assert B.FreqBin(Xn, y, default_spec_value=["{-999}"]) == fb
    pd.testing.assert_frame_equal(B.get_bins_stats(Xn, y, fb)["x"], B.get_bins_stats(X, y, fb)["x"])


@pytest.mark.parametrize("values", [
    [0.7, 0.1, 1e-7, 3.4e38, -2.5, 123456.7, float("inf"), float("nan")],
])
def test_a_float32_value_is_the_decimal_it_prints_as(values):
    column = pd.Series(values, dtype="float32")
    labels, _, out = Cutter.cut_by_bins(column, ["[0.7,0.7]", "(0.7,inf]", "[-inf,0.7)"])
    want, want_list = ref.cut([float(str(v)) for v in column.to_numpy()], ["[0.7,0.7]", "(0.7,inf]", "[-inf,0.7)"])
    assert labels.tolist() == want and out == want_list
    assert labels[0] == "[0.7,0.7]"


@pytest.mark.parametrize("kind", ["float32", "float16", "Decimal", "decimal128"])
def test_widening_reads_the_stored_decimals(kind):
    bins = pd.Series(["[0.7,1)", "[1,2]"], index=["[0.7,1)", "[1,2]"])
    out, changed = Cutter._ext_bins(stored(pd.Series([0.7, 1.5]), kind), bins)
    assert changed is False and list(out.index) == ["[0.7,1)", "[1,2]"]
    _, changed, new = Cutter.cut_by_bins(stored(pd.Series([0.7, 1.5, 2.3]), kind), ["[0.7,1)", "[1,2]"])
    assert changed is True and new == ["[0.7,1)", "[1,2.3]"]


@pytest.mark.parametrize("kind", ["Decimal", "decimal128"])
def test_a_categorical_variable_keeps_its_decimal_codes(kind):
    # the codes of a NUMERIC column declared categorical are named by their own text ("1.00"),
    # exactly as the same codes written as text
    rng = np.random.default_rng(5)
    codes = pd.Series(rng.choice([1.0, 2.0, 3.5, np.nan], 2000), name="g")
    y = pd.Series((rng.uniform(size=2000) < np.where(codes > 1, 0.4, 0.15)).astype(int))
    text = pd.DataFrame({"g": codes.map(lambda v: None if np.isnan(v) else "%.2f" % v).astype(object)})
    as_codes = stored(codes, kind)
    if kind == "Decimal":
        as_codes = as_codes.map(lambda v: v if v is None else v.quantize(decimal.Decimal("0.01")))
    else:
        import pyarrow as pa

        as_codes = as_codes.astype(pd.ArrowDtype(pa.decimal128(6, 2)))
    X = pd.DataFrame({"g": as_codes})
    cate = {"unorder_cate_vars": {"g": None}}
    fb = B.FreqBin(X, y, **cate)
    assert fb == B.FreqBin(text, y, **cate) and "<1.00>" in fb["g"]
    opt = B.OptBin(X, y, **cate)
    assert opt == B.OptBin(text, y, **cate)
    stats = B.get_bins_stats(X, y, opt)
    pd.testing.assert_frame_equal(stats["g"], B.get_bins_stats(text, y, opt)["g"])
    pd.testing.assert_frame_equal(B.trans_woe_value(X, stats), B.trans_woe_value(text, stats))
    card = {"g": card_of({"x": stats["g"]})["x"]}
    pd.testing.assert_series_equal(get_X_score(card, X)[1], get_X_score(card, text)[1])


def test_decimals_among_other_cells():
    # Decimal('NaN') and None are missing values, a Decimal beside a whole number is a number, and
    # a text among Decimals is named by the cut as the text it is
    D = decimal.Decimal
    column = pd.Series([D("0.7"), D("NaN"), None, 3, D("-999"), np.nan], dtype=object)
    labels, _, new = Cutter.cut_by_bins(column, ["[0.7,1)", "[1,2]", "{-999}"])
    assert labels.tolist() == ["[0.7,1)", "{None}", "{None}", "[1,3.0]", "{-999}", "{None}"]
    assert new == ["[0.7,1)", "[1,3.0]", "{-999}", "{None}"]
    with pytest.raises(TypeError, match="'n/a'"):
        Cutter.cut_by_bins(pd.Series([D("0.7"), "n/a"], dtype=object), ["[0.7,1)", "[1,2]"])
