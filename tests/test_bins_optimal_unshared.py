"""The optimal binning of a variable builds its search object for itself and keeps only the bins.
Where only the module's own code sees that object, rows it never reads (x_ava) are left unselected;
the bins must be those of a search built in the open, and any replaced method or matcher must see
and get called as before."""

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from _expected_warnings import rank_deficient_shape_fit
from tavix import Tool


def _column(kind, rng, n):
    if kind == "infinite":
        return np.where(rng.random(n) < 0.02, -np.inf, np.round(rng.normal(0, 1, n), 2))
    if kind == "float32_overflow":
        return np.where(rng.random(n) < 0.02, 1e39, np.round(rng.normal(0, 1, n), 2))
    if kind == "int_beyond_doubles":
        return (2**53 + rng.integers(0, 64, n)).astype(np.int64)
    if kind == "special_and_missing":
        x = np.round(rng.gamma(2, 3, n), 1)
        x[rng.random(n) < 0.1] = -999.0
        x[rng.random(n) < 0.05] = np.nan
        return x
    if kind == "special_inside":  # the group's value among the others: the kept values are no one run
        x = np.round(rng.normal(0, 2000, n), 0)
        x[rng.random(n) < 0.1] = -999.0
        return x
    if kind == "signed_zeros":  # zeros of both signs: the tables of all rows and of the events may show either first
        x = rng.choice([-0.0, 0.0, 1.5, -2.25, 3.0, 7.0, 11.0], n)
        x[rng.random(n) < 0.1] = -999.0
        return x
    if kind == "zeros_as_float32":  # -0.0 and 0.0 one value, each row converted to float32 as it is
        return np.where(rng.random(n) < 0.3, rng.choice([-0.0, 0.0], n), np.round(rng.normal(0, 1, n), 1))
    if kind == "float32_ties":  # distinct doubles that meet in one float32
        return 1.0 + rng.integers(0, 40, n) * 1e-9 + np.round(rng.normal(0, 1, n), 1)
    return np.round(rng.normal(50, 12, n), 1)  # ties


@rank_deficient_shape_fit
@pytest.mark.parametrize("kind", ["ties", "infinite", "float32_overflow", "int_beyond_doubles", "special_and_missing",
                                  "special_inside", "signed_zeros", "zeros_as_float32", "float32_ties"])
@pytest.mark.parametrize("mono", ["L", "U", "N"])
@pytest.mark.parametrize("distr_min", [0.05, 1])  # an int share leaves the tree to the rows
@pytest.mark.parametrize("weights", [None, "whole", "with_zeros", "fractions", "one_outside_groups"])
def test_bins_equal_those_of_a_search_built_in_the_open(kind, mono, distr_min, weights):
    rng = np.random.default_rng(len(kind) * 3 + "LUN".index(mono))
    n = 3000
    x = pd.Series(_column(kind, rng, n), name="v")
    y = pd.Series((rng.random(n) < 0.25).astype(int))
    w = None if weights is None else pd.Series(rng.choice([0.0 if weights == "with_zeros" else 1.0, 2.0, 5.0], n))
    if weights == "fractions":  # sums that depend on the order of adding
        w = pd.Series(rng.uniform(0.1, 3.0, n).round(3))
    if weights == "one_outside_groups":  # the rows the tree may see weigh 1 each, the others not
        w = pd.Series(np.where(x.to_numpy() == -999.0, 3.0, 1.0))
    # a budget the first attempt runs out of puts the node-reduction tree to work
    settings = dict(mono=mono, distr_min=distr_min, spec_value=["{-999}"], optBin_prcs=3)
    open_search = B._x1Bin(x, y, weight=w, **settings)
    assert B._x1OptBin(x, y, weight_dats=w, **settings) == open_search.bins
    pd.testing.assert_series_equal(open_search.x_ava, Tool._spec_del(open_search.x, open_search.spec_value),
                                   check_exact=True)


@pytest.mark.parametrize("method", ["get_bins", "shrink", "_spec_combine"])
def test_a_replaced_method_sees_the_rows_selected(monkeypatch, method):
    # 1200 candidate nodes are beyond one attempt: the search calls the node reduction
    rng = np.random.default_rng(5)
    x = pd.Series(np.repeat(np.arange(1200.0), 5))
    x[rng.random(x.size) < 0.05] = -999.0
    y = pd.Series((rng.random(x.size) < 0.1 + 0.3 * (x.clip(0) / 1200)).astype(int))
    settings = dict(mono="L", distr_min=0.0005, rate_gain_min=None, bin_cnt_max=60, spec_value=["{-999}"])
    expected = B._x1Bin(x, y, **settings).bins
    original = getattr(B._x1Bin, method)
    seen = []

    def spy(self, *args):
        seen.append(self.x_ava.equals(Tool._spec_del(self.x, self.spec_value)))
        return original(self, *args)

    monkeypatch.setattr(B._x1Bin, method, spy)
    assert B._x1OptBin(x, y, **settings) == expected
    assert seen and all(seen)


def test_a_replaced_matcher_is_still_called(monkeypatch):
    rng = np.random.default_rng(9)
    x = pd.Series(np.where(rng.random(2000) < 0.1, -999.0, np.round(rng.normal(0, 1, 2000), 2)))
    y = pd.Series((rng.random(2000) < 0.3).astype(int))
    expected = B._x1OptBin(x, y, mono="L", spec_value=["{-999}"])
    calls = []
    original = Tool._spec_mask

    def matcher(values, spec_value):
        calls.append(len(values))
        return original(values, spec_value)

    monkeypatch.setattr(Tool, "_spec_mask", matcher)
    assert B._x1OptBin(x, y, mono="L", spec_value=["{-999}"]) == expected
    assert len(x) in calls


@pytest.mark.parametrize("kind", ["ties", "int_beyond_doubles", "signed_zeros"])
@pytest.mark.parametrize("weights", [None, "whole"])
def test_a_replaced_candidate_cut_gets_the_shares_and_its_nodes_are_searched(monkeypatch, kind, weights):
    # the search lists its candidate nodes itself only while trancate_by_distr is the package's own;
    # a stand-in gets the same share table as from a search built in the open, and its nodes count
    rng = np.random.default_rng(21)
    n = 2500
    x = pd.Series(_column(kind, rng, n), name="v")
    y = pd.Series((rng.random(n) < 0.25).astype(int))
    w = None if weights is None else pd.Series(rng.choice([1.0, 2.0, 5.0], n))
    settings = dict(mono="L", distr_min=0.05, spec_value=["{-999}"])
    original = B.trancate_by_distr
    seen = []

    def every_other(distr, distr_min):
        seen.append((distr.copy(), distr_min))
        return original(distr, distr_min)[::2]

    monkeypatch.setattr(B, "trancate_by_distr", every_other)
    open_bins = B._x1Bin(x, y, weight=w, **settings).bins
    assert B._x1OptBin(x, y, weight_dats=w, **settings) == open_bins
    assert len(seen) == 2
    (in_open, min_open), (in_own, min_own) = seen
    pd.testing.assert_series_equal(in_own, in_open, check_exact=True, check_index_type=True)
    assert in_own.index.tolist() == in_open.index.tolist() and min_own == min_open
    monkeypatch.setattr(B, "trancate_by_distr", original)
    assert B._x1OptBin(x, y, weight_dats=w, **settings) == B._x1Bin(x, y, weight=w, **settings).bins


@pytest.mark.parametrize("kind", ["ties", "int_beyond_doubles", "signed_zeros", "infinite", "special_and_missing"])
def test_a_replaced_label_maker_gets_the_share_table_and_ends_of_the_open_search(monkeypatch, kind):
    # a stand-in of gen_bins gets the share table made late, labels named and typed as a search built
    # in the open has them, and the bins end at the same least and greatest values
    rng = np.random.default_rng(33)
    n = 2500
    x = pd.Series(_column(kind, rng, n), name="v")
    y = pd.Series((rng.random(n) < 0.25).astype(int))
    settings = dict(mono="L", distr_min=0.05, spec_value=["{-999}"])
    original = B.gen_bins
    tables = []

    def gen_bins(path, distr, spec_value):
        tables.append(distr.copy())
        return original(path, distr, spec_value)

    monkeypatch.setattr(B, "gen_bins", gen_bins)
    open_search = B._x1Bin(x, y, **settings)
    assert B._x1OptBin(x, y, **settings) == open_search.bins
    assert len(tables) == 2
    in_open, in_own = tables
    pd.testing.assert_series_equal(in_own, in_open, check_exact=True, check_index_type=True)
    assert in_own.index.name == "v"


def _with_missing(values, share=0.05, seed=4):
    rng = np.random.default_rng(seed)
    x = np.array(values, dtype=float)
    x[rng.random(x.size) < share] = np.nan
    return x


@pytest.mark.parametrize("values, spec", [
    (_with_missing(np.arange(400.0) % 37), ["{-999}"]),             # an unclaimed missing value: "{None}" added
    (_with_missing(np.arange(400.0) % 37), ("{-999}",)),            # a tuple of groups: a list comes back
    (_with_missing(np.arange(400.0) % 37), []),
    (_with_missing(np.arange(400.0) % 37), ["{-999,None}"]),        # a group claims the missing values
    (_with_missing(np.arange(400.0) % 37), ["{None}", "{-999}"]),
    (np.arange(400.0) % 37, ["{-999}"]),                            # nothing missing
    (np.where(np.arange(400) % 9 == 0, -999.0, np.arange(400.0) % 37), ["{-999}"]),
    (_with_missing(np.arange(400) % 37, share=0.0), ["{-999}"]),
])
def test_the_group_list_kept_is_that_of_the_missing_value_rule(values, spec):
    # the groups of the list as given, plus "{None}" only where the rounded column holds a missing
    # value that no group claims; the caller's list itself is never changed
    x = pd.Series(values, name="v")
    y = pd.Series((np.arange(x.size) % 3 == 0).astype(int))
    given = list(spec)
    search = B._x1Bin(x, y, mono="N", spec_value=spec)
    expected = list(spec) + (["{None}"] if x.isna().any() and not any("None" in g for g in spec) else [])
    assert type(search.spec_value) is list and search.spec_value == expected
    if expected[-1:] == ["{None}"]:  # one text object in every list that gains it (pickles alike)
        assert search.spec_value[-1] is Tool._spec_None(x, spec)[-1]
    assert list(spec) == given and search.spec_value is not spec
    assert B._x1OptBin(x, y, mono="N", spec_value=spec) == search.bins


@pytest.mark.parametrize("build", ["open", "unshared"])
def test_a_replaced_missing_value_rule_is_still_called(monkeypatch, build):
    x = pd.Series(_with_missing(np.arange(600.0) % 41), name="v")
    y = pd.Series((np.arange(600) % 4 == 0).astype(int))
    calls = []

    def rule(values, spec_value):  # claims the missing values in a group of its own name
        calls.append(len(values))
        return list(spec_value) + ["{None,-1}"]

    monkeypatch.setattr(B, "_spec_None", rule)
    if build == "open":
        bins = B._x1Bin(x, y, mono="N", spec_value=["{-999}"]).bins
    else:
        bins = B._x1OptBin(x, y, mono="N", spec_value=["{-999}"])
    assert calls == [len(x)]
    assert "{None,-1}" in bins and "{None}" not in bins
