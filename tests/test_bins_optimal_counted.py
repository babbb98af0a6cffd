"""With every weight 1 the optimal-bin constructor counts the rows per value once; the shape models,
the node-reduction tree and the special-value merge of that construction read their groupings off
those counts. What they decide must be what they decide on the rows themselves, which is what the
same methods do when called on the finished object (the counts are gone by then)."""

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from _expected_warnings import rank_deficient_shape_fit
from tavix import Tool


def _outcome(call):
    try:
        return call()
    except Exception as e:  # the libraries refuse values they cannot hold
        return type(e).__name__, str(e)


def _float32_casts():
    """Values past float32's range on purpose: the tree's cast of them to float32 overflows, as it
    must, without a warning."""
    return np.errstate(over="ignore")


class _Probe(B._x1Bin):
    """Records what the node reduction and the merge give during the construction."""

    def get_bins(self):
        with _float32_casts():
            self.seen_trees = {k: _outcome(lambda: self.shrink([], k)) for k in (2, 4, 9)}
        return B._x1Bin.get_bins(self)

    def _spec_combine(self):
        self.unmerged = list(self.bins)
        B._x1Bin._spec_combine(self)
        self.merged = list(self.bins)


class _TablesOnly(B._x1Bin):
    """Stops after the per-value tables: the search (and its node-reduction tree, which refuses
    missing weights once a search runs out of time) is not what is looked at."""

    def get_bins(self):
        self.bins = []


def _values(kind, rng, n):
    if kind == "signed_zeros":
        x = rng.choice([-0.0, 0.0, 1.5, -2.25, 3.0, np.nan, -999.0], n)
        x[0] = -0.0  # the first zero is negative: the groups show -0.0
        return x
    if kind == "int_beyond_doubles":
        # distinct integers that meet in one double and in one float32
        return (2**53 + rng.integers(0, 64, n)).astype(np.int64)
    if kind == "wide_ints":
        return rng.integers(-(2**62), 2**62, n)
    if kind == "float32_overflow":
        return np.where(rng.random(n) < 0.02, 1e39, np.round(rng.normal(0, 1, n), 2))
    if kind == "infinite":
        return np.where(rng.random(n) < 0.02, -np.inf, np.round(rng.normal(0, 1, n), 2))
    if kind == "spread":
        return np.round(rng.lognormal(0, 3, n), 3) * rng.choice([-1.0, 1.0], n)
    return rng.choice([-1e308, 1e308, -5.0, 5.0, 0.5, -999.0], n)  # keys over most of the key space


KINDS = ["signed_zeros", "int_beyond_doubles", "wide_ints", "float32_overflow", "infinite", "spread", "ends"]


def _column_and_target(kind, target, rng, n):
    x = pd.Series(_values(kind, rng, n), name="v")
    y = pd.Series((rng.random(n) < 0.3).astype(int))
    if target == "bool":
        y = y.astype(bool)
    elif target == "three_classes":
        y[rng.random(n) < 0.05] = 2  # not a 0/1 target: the shape models fit the rows
    elif target == "float":
        y = y.astype(float)
    elif target == "float_missing":
        y = y.astype(float)
        y[rng.random(n) < 0.03] = np.nan  # not a 0/1 target either
    elif target == "int32":
        y = y.astype(np.int32)
    return x, y


@rank_deficient_shape_fit
@pytest.mark.parametrize("target", ["int", "bool", "three_classes"])
@pytest.mark.parametrize("kind", KINDS)
def test_groupings_from_the_counts_match_the_rows(kind, target):
    rng = np.random.default_rng(KINDS.index(kind))
    n = 3000
    x, y = _column_and_target(kind, target, rng, n)
    policy = {"{-999}": "A", "{0}": "F"}
    spec = ["{-999}", "{0}"]
    x_ava = Tool._spec_del(B.auto_round_one(x, spec, False), spec + ["{None}"])
    x_ava = x_ava[~np.isinf(x_ava)]  # the shape models of a construction see the finite values only
    for mono, fit in (("L", B._get_gradient), ("U", B._U_style_map)):
        on_rows = _outcome(lambda: fit(x_ava, y, pd.Series(1, index=y.index))[:-1])
        try:
            b = _Probe(x, y, None, None, mono, None, 0.05, None, None, spec, 0.9, None, policy)
        except Exception as e:  # the fit refused the values
            assert on_rows == (type(e).__name__, str(e))
            continue
        assert repr(on_rows) == repr((b.gradient,) if mono == "L" else (b.a_derict, b.opt_point))
        with _float32_casts():
            assert b.seen_trees == {k: _outcome(lambda: b.shrink([], k)) for k in b.seen_trees}
        if hasattr(b, "unmerged"):
            b.bins = b.unmerged
            B._x1Bin._spec_combine(b)  # the probe's own would record this run as the merged one
            assert b.merged == b.bins


@pytest.mark.parametrize("kind", KINDS)
def test_weighted_merge_without_merge_policies_reads_the_bins_off_the_values(kind):
    # with weights the construction keeps only which values occur; where no group merges, the
    # bins kept must be those the cut of the rows keeps
    rng = np.random.default_rng(KINDS.index(kind))
    n = 3000
    x = pd.Series(_values(kind, rng, n), name="v")
    y = pd.Series((rng.random(n) < 0.3).astype(int))
    w = pd.Series(rng.choice([0.0, 1.0, 2.0, 5.0], n))
    spec = ["{-999}", "{0}"]
    # every kind is fitted: none of these values is one the fit refuses, so a refusal is a fault
    b = _Probe(x, y, None, w, "L", None, 0.05, None, None, spec, 0.9, None, {"{-999}": "N", "{0}": "N"})
    b.bins = b.unmerged
    B._x1Bin._spec_combine(b)
    assert b.merged == b.bins


def test_counts_serve_only_the_data_they_were_made_of():
    # a construction step that replaces the target before the shape is fitted: the fit must see
    # the new target, not the counts of the old one
    rng = np.random.default_rng(1)
    x = pd.Series(np.round(rng.normal(0, 1, 2000), 1))
    y = pd.Series((x + rng.normal(0, 1, 2000) > 0).astype(int))
    flipped = 1 - y

    class Swapped(B._x1Bin):
        def _calc_data_info(self):
            B._x1Bin._calc_data_info(self)
            self.y = flipped

    b = Swapped(x, y, None, None, "L", None, 0.05, None, None)
    assert b.gradient == B._get_gradient(b.x_ava, flipped, b.weight)[0]
    assert b.gradient < 0 < B._get_gradient(b.x_ava, y, b.weight)[0]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("distinct", [2048, 2049, 40_000])  # around the small table's limit, and far past it
@pytest.mark.parametrize("spread", ["near", "whole_key_space", "int64"])
def test_per_value_counts_of_many_values_agree_with_the_weighted_value_counts(distinct, spread, weighted):
    rng = np.random.default_rng(distinct)
    n = 60_000
    pool = np.arange(distinct) - distinct // 2  # whole numbers: the precision reduction keeps them apart
    if spread == "int64":
        pool = pool * 2**40
    else:
        pool = pool.astype(float)
        if spread == "whole_key_space":
            pool[:2] = [-1e308, 1e308]
        pool = np.concatenate([pool, np.where(rng.random(n - distinct) < 0.02, np.nan, rng.choice(pool, n - distinct))])
    x = pd.Series(rng.permutation(np.resize(pool, n)), name="v")
    y = pd.Series((rng.random(n) < 0.3).astype(int))
    if weighted:  # each value's weights summed in row order, from each row's value group
        w = pd.Series(rng.uniform(0.1, 3.0, n))
        with _float32_casts():
            b = B._x1Bin(x, y, None, w, "L+", None, 0.05, None, None)
        assert b.cnt_isv.index.notna().sum() == distinct
        for got, rows in [(b.cnt_isv, np.ones(n, bool)), (b.cnt_isvy, y.to_numpy() == 1)]:
            counts, _ = B.value_counts_weight(b.x[rows], b.weight[rows])
            pd.testing.assert_series_equal(got, counts, check_exact=True)
        return
    with _float32_casts():
        b = B._x1Bin(x, y, None, None, "L+", None, 0.05, None, None)
    assert b.cnt_isv.index.notna().sum() == distinct
    for got, rows in [(b.cnt_isv, np.ones(n, bool)), (b.cnt_isvy, y.to_numpy() == 1)]:
        counts, _ = B.value_counts_weight(b.x[rows], pd.Series(np.full(n, 2.0))[rows])
        pd.testing.assert_series_equal(got, counts / 2.0, check_exact=True, check_names=False)


@pytest.mark.parametrize("values", ["signed_zeros", "spread", "wide_ints"])
@pytest.mark.parametrize("weights", ["fractional", "with_missing", "whole"])
def test_weighted_per_value_tables_are_the_weighted_value_counts(values, weights):
    # fractional weights make each sum depend on the order of its terms: per value, the rows are
    # added in row order with the library's compensation, all rows and the event rows alike
    rng = np.random.default_rng(7)
    n = 5000
    x = pd.Series(_values(values, rng, n), name="v")
    if values == "spread":
        x[rng.random(n) < 0.05] = np.nan
    y = pd.Series((rng.random(n) < 0.3).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0, 5.0], n) if weights == "whole" else rng.uniform(0.1, 3.0, n))
    if weights == "with_missing":
        w[rng.random(n) < 0.05] = np.nan
    b = _TablesOnly(x, y, None, w, "L+", None, 0.05, None, None, ["{-999}"])
    events = (y == 1).to_numpy()
    counts, shares = B.value_counts_weight(b.x, b.weight)
    event_counts, _ = B.value_counts_weight(b.x[events], b.weight[events])
    for got, expected in [(b.cnt_isv, counts), (b.distr_isv, shares), (b.cnt_isvy, event_counts)]:
        pd.testing.assert_series_equal(got, expected, check_exact=True)
        assert [np.copysign(1, k) for k in got.index if k == 0] == [np.copysign(1, k) for k in expected.index if k == 0]


@pytest.mark.parametrize("weights", ["whole", "fractional", "one_outside_groups"])
@pytest.mark.parametrize("kind", KINDS + ["float32_ties"])
def test_weighted_rows_read_off_the_rows_groups_match_the_rows(kind, weights, monkeypatch):
    # with weights the construction keeps each row's value group; the shape fit and the node
    # reduction read x_ava's rows and the tree's row order off them, and must decide as on the rows
    rng = np.random.default_rng(len(kind))
    n = 3000
    if kind == "float32_ties":  # distinct doubles that meet in one float32
        x = pd.Series(rng.choice(1.0 + np.arange(6) * 2.0**-30, n), name="v")
        x[rng.random(n) < 0.05] = np.nan
    else:
        x = pd.Series(_values(kind, rng, n), name="v")
    x.index = np.r_[np.arange(n // 2), np.arange(n - n // 2)]  # labels that repeat: rows pair by position
    y = pd.Series((rng.random(n) < 0.3).astype(int), index=x.index)
    spec = ["{-999}", "{0}"]
    if weights == "one_outside_groups":
        w = pd.Series(np.where(x.isin([-999.0, 0.0]) | x.isna(), 3.0, 1.0), index=x.index)
    else:
        w = pd.Series(rng.choice([1.0, 2.0, 5.0] if weights == "whole" else [0.5, 1.0, 2.25], n), index=x.index)
    fitted = []

    class Recorded(B.DecisionTreeClassifier):
        def fit(self, X, y, sample_weight=None):
            fitted.append([np.asarray(a, dtype=float).tolist() for a in (X, y, sample_weight)])
            return super().fit(X, y, sample_weight=sample_weight)

    monkeypatch.setattr(B, "DecisionTreeClassifier", Recorded)
    # every kind and weighting is fitted: none of them is refused, so a refusal is a fault
    b = _Probe(x, y, None, w, "L", None, 0.05, None, None, spec, 0.9, None, {"{-999}": "N", "{0}": "N"})
    # x_ava as Tool's own selection makes it, though read off the rows' groups
    pd.testing.assert_series_equal(b.x_ava, Tool._spec_del(b.x, b.spec_value), check_exact=True)
    during = fitted[:]
    fitted.clear()
    # the rows' groups are gone once the construction ends: the same calls then work on the rows,
    # and must hand the tree the same rows in the same order
    with _float32_casts():
        assert b.seen_trees == {k: _outcome(lambda: b.shrink([], k)) for k in b.seen_trees}
    assert fitted and during[-len(fitted):] == fitted


def test_a_target_relabelled_during_the_construction_pairs_by_label():
    # the rows pair by position only while x, the target and the weights label their rows alike;
    # a target replaced by the same rows in another order must still pair each value with its own
    rng = np.random.default_rng(3)
    n = 2000
    x = pd.Series(np.round(rng.normal(0, 1, n), 1))
    y = pd.Series((x + rng.normal(0, 1, n) > 0).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0], n))
    shuffled = y.sample(frac=1, random_state=0)

    class Relabelled(B._x1Bin):
        def _calc_data_info(self):
            B._x1Bin._calc_data_info(self)
            self.y = shuffled

    b = Relabelled(x, y, None, w, "L", None, 0.05, None, None)
    assert b.gradient == B._x1Bin(x, y, None, w, "L", None, 0.05, None, None).gradient


@rank_deficient_shape_fit
@pytest.mark.parametrize("labels", ["unique", "repeated"])
@pytest.mark.parametrize("target", ["int", "bool", "three_classes", "float", "float_missing", "int32"])
@pytest.mark.parametrize("weights", ["whole", "fractional", "with_zeros", "whole_past_2_53"])
@pytest.mark.parametrize("kind", KINDS)
def test_weighted_shape_fit_read_off_the_rows_groups_matches_the_rows(kind, weights, target, labels):
    # with weights the construction groups x_ava's rows for the shape models from each row's value
    # group; each group's weights must be summed as the rows' own grouping sums them (row order),
    # its value shown as its first row shows it, and a target other than 0/1 must leave the fit to the rows.
    # Whole weights summing past 2**53 are whole, but their sums round: only the rows' order gives them.
    rng = np.random.default_rng(KINDS.index(kind) + 11)
    n = 3000
    x, y = _column_and_target(kind, target, rng, n)
    pool = {"whole": [1.0, 2.0, 5.0], "fractional": [0.1, 0.7, 2.25], "with_zeros": [0.0, 1.0, 3.0],
            "whole_past_2_53": [1.0, 3.0, 2.0**52 + 2.0]}[weights]
    w = pd.Series(rng.choice(pool, n))
    spec = ["{-999}", "{0}"]
    plain = [s.reset_index(drop=True) for s in (x, y, w)]
    if labels == "repeated":  # rows pair by position: the fit must match the same rows labelled afresh
        for s in (x, y, w):
            s.index = np.r_[np.arange(n // 2), np.arange(n - n // 2)]
    for mono in ("L", "U"):
        built = _outcome(lambda: B._x1Bin(x, y, None, w, mono, None, 0.05, None, None, spec))
        rows = B._x1Bin.__new__(B._x1Bin)
        rows.x = B.auto_round_one(plain[0], spec, False)
        x_ava = Tool._spec_del(rows.x, B._spec_None(rows.x, spec))
        x_ava = x_ava[~np.isinf(x_ava)]
        fit = B._get_gradient if mono == "L" else B._U_style_map
        on_rows = _outcome(lambda: fit(x_ava, plain[1], plain[2])[:-1])
        if isinstance(built, tuple):  # the fit refused the values
            assert built == on_rows
            continue
        assert repr(on_rows) == repr((built.gradient,) if mono == "L" else (built.a_derict, built.opt_point))



@pytest.mark.parametrize("weights", ["float", "int", "with_zeros", "strided"])
@pytest.mark.parametrize("target", ["int", "float", "bool", "int32", "strided"])
def test_tree_rows_taken_off_the_rows_groups_are_the_rows_in_value_order(target, weights, monkeypatch):
    # the node reduction's tree gets x_ava's rows ascending by value (equal values in row order),
    # taken off the rows' groups: the target and the weights must be exactly the arrays numpy's take
    # gives of those rows (dtype and every byte), whatever their dtypes
    rng = np.random.default_rng(7)
    n = 20000
    x = np.round(np.exp(rng.normal(9, 0.8, n)))  # whole amounts: the precision search keeps them
    x[rng.random(n) < 0.05] = np.nan
    events = rng.random(n) < 0.3
    y = {"int": events.astype(int), "float": events.astype(float), "bool": events, "int32": events.astype(np.int32),
         "strided": events.astype(int)}[target]
    w = rng.choice([1.0, 2.0, 5.0] if weights != "with_zeros" else [0.0, 1.0, 3.0], n)
    w = w.astype(np.int64) if weights == "int" else w
    # values every other entry of a block (pandas 2 keeps such a view; pandas 3 copies it)
    stride = lambda a: pd.Series(np.stack([a, a[::-1]], axis=1)[:, 0])  # noqa: E731
    y_in = stride(y) if target == "strided" else pd.Series(y)
    w_in = stride(w) if weights == "strided" else pd.Series(w)
    fitted = []

    class Recorded(B.DecisionTreeClassifier):
        def fit(self, X, y, sample_weight=None):
            fitted.append([np.asarray(a) for a in (X, y, sample_weight)])
            return super().fit(X, y, sample_weight=sample_weight)

    monkeypatch.setattr(B, "DecisionTreeClassifier", Recorded)
    B.OptBin(pd.DataFrame({"v": x}), y_in, weight_dats=w_in, default_mono="L")
    kept = np.flatnonzero(~np.isnan(x))
    order = kept[np.argsort(x[kept].astype(np.float32), kind="stable")]
    assert fitted
    X_fit, y_fit, w_fit = fitted[0]
    assert X_fit.tobytes() == x[order].astype(np.float32).tobytes()
    for got, column in [(y_fit, y), (w_fit, w)]:
        assert got.dtype == column.dtype and got.tobytes() == column.take(order).tobytes()
