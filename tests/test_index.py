"""Model measures: AUC, KS, R², the scorer table and variance inflation factors."""

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from sklearn.metrics import r2_score, roc_auc_score
from statsmodels.stats.outliers_influence import variance_inflation_factor

from tavix import Index


@pytest.fixture
def scored():
    rng = np.random.default_rng(5)
    y = pd.Series(rng.integers(0, 2, 300), index=rng.permutation(300) + 50)
    p = pd.Series(np.round(rng.random(300) * 0.5 + 0.4 * y, 2), index=y.index)  # rounded: many ties
    w = pd.Series(rng.random(300) * 3, index=y.index)
    return y, p, w


def test_auc_matches_sklearn_with_ties_and_weights(scored):
    y, p, w = scored
    assert Index.AUC(y, p) == pytest.approx(roc_auc_score(y, p), abs=1e-12)
    assert Index.AUC(y, p, w) == pytest.approx(roc_auc_score(y, p, sample_weight=w), abs=1e-12)
    assert Index.SCORERS["roc_auc"](y, p, sample_weight=w, unused=1) == Index.AUC(y, p, w)


def test_ks_is_the_largest_gap(scored):
    y, p, _ = scored
    thresholds = np.unique(p)
    gaps = [abs((p[y == 1] <= t).mean() - (p[y == 0] <= t).mean()) for t in thresholds]
    assert Index.KS(y, p) == pytest.approx(max(gaps))
    assert Index.SCORERS["ks"](y, p) == Index.KS(y, p)


def _class_weights_reference(y, p, w):
    """The per-score weights by numpy's unique and bincount."""
    yt, yp = np.asarray(y, dtype=float), np.asarray(p, dtype=float)
    w = np.ones_like(yt) if w is None else np.asarray(w, dtype=float)
    scores, inverse = np.unique(yp, return_inverse=True)
    pos = np.bincount(inverse, weights=np.where(yt == 1, w, 0.0), minlength=scores.size)
    neg = np.bincount(inverse, weights=np.where(yt == 1, 0.0, w), minlength=scores.size)
    return pos, neg


@pytest.mark.parametrize("kind", ["ties", "continuous", "odd values", "negative"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("n", [20000, 150000])  # the longer also past the choice between two sorts
def test_class_weights_by_score_are_unique_and_bincount_to_the_bit(kind, weighted, n):
    rng = np.random.default_rng(11)
    y = rng.integers(0, 2, n).astype(float)
    if kind == "ties":
        p = np.round(rng.random(n), 3)
    elif kind == "continuous":
        p = 1.0 / (1.0 + np.exp(-rng.normal(size=n)))
    elif kind == "negative":  # scores of both signs, no NaN: still one item per row
        p = rng.normal(size=n) * 1e3
    else:  # both zeros, infinities, NaN scores; truths other than 0/1 count as non-events
        p = rng.choice([-0.0, 0.0, 1.5, -np.inf, np.inf, np.nan, -2.25], n)
        y[rng.random(n) < 0.1] = 2.0
        y[rng.random(n) < 0.05] = np.nan
    w = rng.random(n) * 3 if weighted else None
    if weighted and kind == "odd values":
        w[rng.random(n) < 0.01] = np.nan
    got = Index._class_weights_by_score(y, p, w)
    want = _class_weights_reference(y, p, w)
    for a, b in zip(got, want):
        assert a.tobytes() == b.tobytes()
    assert repr(Index.AUC(y, p, w)) == repr(Index.AUC(pd.Series(y), pd.Series(p), w))


@pytest.mark.parametrize("y", [[1, 1, 1], [0, 0], []])
def test_one_class_or_empty_input(y):
    p = np.linspace(0, 1, len(y))
    assert Index.KS(y, p) == 0.0
    assert Index.AUC(y, p) == 0.5


def test_series_weights_are_matched_by_row_label(scored):
    y, p, w = scored
    top = p.sort_values(ascending=False).iloc[:200]
    truths = y.loc[top.index]
    assert Index.AUC(truths, top, w) == pytest.approx(roc_auc_score(truths, top, sample_weight=w.loc[top.index]))
    with pytest.raises(ValueError):
        Index.AUC(truths.to_numpy(), top.to_numpy(), w.to_numpy())  # arrays must have the same length


def test_r2(scored):
    y, p, w = scored
    assert Index.SCORERS["r2"](y, p) == pytest.approx(r2_score(y, p))
    assert Index.R2(y, p, w) == pytest.approx(r2_score(y, p, sample_weight=w))


def test_vif_matches_the_auxiliary_regressions():
    rng = np.random.default_rng(9)
    X = pd.DataFrame(rng.normal(size=(200, 3)), columns=["a", "b", "c"])
    X["c"] += 0.8 * X["a"]
    got = Index.VIF(X)
    exog = sm.add_constant(X).to_numpy()
    expected = {name: variance_inflation_factor(exog, i) for i, name in enumerate(X.columns, 1)}
    # rows from the largest factor down
    assert list(got.columns) == ["VIF Factor"] and list(got.index) == sorted(expected, key=expected.get, reverse=True)
    np.testing.assert_allclose(got["VIF Factor"], [expected[n] for n in got.index])
    assert got["VIF Factor"].is_monotonic_decreasing and list(got.index)[-1] == "b"


def test_vif_rows_largest_first_ties_in_column_order():
    rng = np.random.default_rng(4)
    a, b = rng.normal(size=(2, 100))
    X = pd.DataFrame({"x2": rng.normal(size=100), "c1": a, "k": 1.0, "c2": a + 0.1 * b, "d": 2 * a})
    assert list(Index.VIF(X).index) == ["c1", "k", "d", "c2", "x2"]  # three infinite factors, then c2, x2
    same = pd.DataFrame({"p": [1.0, 2.0, 3.0, 4.0], "q": [4.0, 1.0, 3.0, 2.0]})
    assert list(Index.VIF(same).index) == ["p", "q"]


def test_vif_one_column_and_perfect_collinearity():
    X = pd.DataFrame({"a": [1.0, 2.0, 4.0, 3.0], "b": [2.0, 4.0, 8.0, 6.0], "k": 5.0})
    assert Index.VIF(X[["a"]])["VIF Factor"].tolist() == [1.0]
    assert np.isinf(Index.VIF(X)["VIF Factor"]).all()


@pytest.mark.parametrize("rows", [1, 7, 4000])
def test_vif_of_the_searchs_own_centred_copy_is_the_tables_to_the_bit(rows):
    """The stepwise search hands _vif_of_centred its own copy of the design's rows (variables as
    rows, taken in the candidate's order and centred in place); the factors are VIF's on the table
    to the last bit, float32 and integer columns and a table of several blocks included."""
    rng = np.random.default_rng(rows)
    X = pd.DataFrame(rng.normal(size=(rows, 6)) * [1, 3, 0.01, 50, 1, 2], columns=list("abcdef"))
    X["b"] = X["a"] * 0.9 + X["b"] * 0.1
    X["c"] = X["c"].astype(np.float32)
    X["e"] = rng.integers(-5, 5, rows)
    X["f"] = X["f"].round(1)
    design = np.empty((7, rows))
    design[0] = 1.0
    design[1:] = X.to_numpy(dtype="float64").T
    for cols in ([0, 1], [3, 0, 4, 2], [5, 4, 3, 2, 1, 0]):
        values = np.take(design, np.asarray(cols) + 1, axis=0).T
        np.subtract(values, values.mean(axis=0), out=values)
        got = Index._vif_of_centred(values, X.columns[cols])
        want = Index.VIF(X.iloc[:, cols])
        assert list(got.index) == list(want.index)
        assert got["VIF Factor"].to_numpy().tobytes() == want["VIF Factor"].to_numpy().tobytes()


def _woe_like(rows, seed=3):
    """A table as the flow keeps its WOE columns: one float64 block, few distinct values a column,
    two columns close to collinear and one constant."""
    rng = np.random.default_rng(seed)
    levels = rng.normal(size=(6, 5)) * [1, 0.3, 2, 0.05, 1]
    codes = rng.integers(0, 5, size=(rows, 6))
    values = np.take_along_axis(levels.T, codes, axis=0) if rows else np.empty((0, 6))
    table = pd.DataFrame(values, columns=["v%d" % i for i in range(6)], index=np.arange(rows) * 3 + 7)
    table["v4"] = table["v1"] * 0.98 + table["v4"] * 0.02
    table["v5"] = 0.25
    return table.copy()  # consolidated: one row-ordered block


def _several_blocks(rows):
    table = _woe_like(rows)
    table["v2"] = np.arange(rows) % 5  # an integer column
    return table


def _column_ordered(rows):
    table = _woe_like(rows)
    return pd.DataFrame(np.ascontiguousarray(table.to_numpy()), index=table.index, columns=table.columns, copy=False)


def _with_missing(rows):
    table = _woe_like(rows)
    if rows:
        table.iloc[rows // 2, 3] = np.nan
    return table


@pytest.mark.parametrize("make", [_woe_like, _several_blocks, _column_ordered, _with_missing])
@pytest.mark.parametrize("rows", [0, 1, 2, 9, 5000])
@pytest.mark.parametrize("cols", [["v3", "v0", "v4", "v1"], ["v2"], ["v5", "v0", "v0"], []])
def test_corr_and_vif_are_the_calls_they_stand_for_to_the_bit(make, rows, cols):
    """The report's correlation and VIF from one centred copy equal table[cols].corr() and
    VIF(table[cols]) bit for bit, whatever the table's blocks, rows or missing values."""
    table = make(rows)
    before = table.copy()
    corr, vif = Index._corr_and_vif(table, cols)
    want_corr, want_vif = table[cols].corr(), Index.VIF(table[cols])
    pd.testing.assert_frame_equal(corr, want_corr, check_exact=True)
    pd.testing.assert_frame_equal(vif, want_vif, check_exact=True)
    assert corr.to_numpy().tobytes() == want_corr.to_numpy().tobytes()
    assert vif.to_numpy().tobytes() == want_vif.to_numpy().tobytes()
    pd.testing.assert_frame_equal(table, before, check_exact=True)  # the table itself is never centred


def test_corr_and_vif_take_one_copy_of_the_columns():
    """At most one float copy of the selected columns is alive at a time (with the correlation's
    one-byte mask), where the two calls hold two to three."""
    import tracemalloc

    table = _woe_like(200_000)
    cols = ["v3", "v0", "v4", "v1", "v2"]
    copy_bytes = 8 * len(table) * len(cols)
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        start = tracemalloc.get_traced_memory()[0]
        Index._corr_and_vif(table, cols)
        peak = tracemalloc.get_traced_memory()[1] - start
    finally:
        tracemalloc.stop()
    assert copy_bytes <= peak < 1.3 * copy_bytes


def test_corr_and_vif_call_a_vif_set_in_its_place_and_raise_as_the_selection(monkeypatch):
    table = _woe_like(50)
    seen = []
    monkeypatch.setattr(Index, "VIF", lambda X: seen.append(X) or pd.DataFrame({"VIF Factor": 2.0}, index=X.columns))
    corr, vif = Index._corr_and_vif(table, ["v1", "v0"])
    assert len(seen) == 1 and seen[0].equals(table[["v1", "v0"]]) and vif["VIF Factor"].tolist() == [2.0, 2.0]
    assert corr.equals(table[["v1", "v0"]].corr())
    monkeypatch.undo()
    with pytest.raises(KeyError, match="nope"):
        Index._corr_and_vif(table, ["v1", "nope"])


def test_corr_and_vif_of_what_is_no_table_are_the_calls_themselves():
    class Columns(dict):
        """A mapping of columns that answers a list of names with a table, as a table would."""

        def __getitem__(self, key):
            return pd.DataFrame({k: dict.__getitem__(self, k) for k in key})

    rng = np.random.default_rng(2)
    source = Columns(a=rng.normal(size=40), b=rng.normal(size=40))
    corr, vif = Index._corr_and_vif(source, ["b", "a"])
    assert corr.equals(source[["b", "a"]].corr()) and vif.equals(Index.VIF(source[["b", "a"]]))
