"""WOE transformation of one variable and of a table, in the calling process."""

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording

BINS, RATE = wording["Bins"], wording["Event rate"]


def stat_table(bins, rates, woes, index=None):
    """A bin-statistics table with the columns the transformation reads (and one it passes on)."""
    return pd.DataFrame({BINS: pd.Series(bins, dtype=object, index=index), wording["Quantity"]: 1,
                         RATE: rates, "woe": woes}, index=index)


@pytest.fixture
def numeric_stat():
    # rows deliberately out of bin order, numbered as a statistics table is
    return stat_table(["{-997}", "[4.0,9.0]", "[1.0,4.0)"], [0.9, 0.5, 0.2], [2.0, 0.1, -1.0], index=[3, 2, 1])


def test_values_inside_the_bounds_keep_the_labels(numeric_stat):
    x = pd.Series([1.0, 5.0, -997.0, 3.0], index=[10, 11, 12, 13], name="v")
    woe, table = B._x1trans_woe_value(x, numeric_stat)
    assert woe.tolist() == [-1.0, 0.1, 2.0, -1.0] and list(woe.index) == [10, 11, 12, 13]
    assert table[BINS].tolist() == ["[1.0,4.0)", "[4.0,9.0]", "{-997}"]
    assert list(table.index) == [1, 2, 3] and list(table.columns) == list(numeric_stat.columns)
    assert numeric_stat[BINS].tolist() == ["{-997}", "[4.0,9.0]", "[1.0,4.0)"]


def test_values_beyond_an_outer_bound_widen_a_copy_of_the_combine_bin():
    combine = ["[4.0,9.0]", "{-997}"]
    given = stat_table(["[1.0,4.0)", combine], [0.2, 0.5], [-1.0, 0.7])
    woe, table = B._x1trans_woe_value(pd.Series([0.5, 12.0, -997.0]), given)
    assert woe.tolist() == [-1.0, 0.7, 0.7]
    assert table[BINS].tolist() == ["[0.5,4.0)", ["[4.0,12.0]", "{-997}"]]
    assert combine == ["[4.0,9.0]", "{-997}"] and given[BINS].iloc[1] is combine


def test_missing_values_join_the_first_bin_of_the_largest_event_rate():
    given = stat_table(["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0]"], [0.7, 0.3, 0.7], [0.5, -0.2, 0.4])
    woe, table = B._x1trans_woe_value(pd.Series([np.nan, 2.0, 5.0, 7.0]), given)
    assert table[BINS].tolist() == ["['[1.0,4.0)', '{None}']", "[4.0,6.0)", "[6.0,9.0]"]
    assert woe.tolist() == [0.5, 0.5, -0.2, 0.4]
    assert len(table) == 3 and table["woe"].tolist() == [0.5, -0.2, 0.4]


def test_missing_values_extend_a_chosen_combine_bin_without_touching_the_given_one():
    combine = ["[9.0,10.0]", "{-997}"]
    given = stat_table(["[1.0,9.0)", combine], [0.1, 0.6], [-0.3, 0.8])
    woe, table = B._x1trans_woe_value(pd.Series([np.nan, 9.5, -997.0, 2.0]), given)
    assert table[BINS].iloc[1] == "['[9.0,10.0]', '{-997}', '{None}']"
    assert woe.tolist() == [0.8, 0.8, 0.8, -0.3]
    assert combine == ["[9.0,10.0]", "{-997}"]


def test_missing_values_claimed_by_a_group_are_not_merged():
    given = stat_table(["[1.0,9.0]", "{-1000,None}"], [0.1, 0.6], [-0.3, 0.8])
    woe, table = B._x1trans_woe_value(pd.Series([np.nan, 2.0, -1000.0]), given)
    assert woe.tolist() == [0.8, -0.3, 0.8]
    assert table[BINS].tolist() == ["[1.0,9.0]", "{-1000,None}"]


@pytest.mark.parametrize("bins, expected", [
    (["<A>", ["<B>", "{None}"], "<**>"], 0.2),
    (["<A>", "<B,None>", "<**>"], 0.3),  # the category "None" is a text, not the missing value
    (["<A>", "<B>", "<C,**>"], 0.3),
])
def test_categorical_missing_values_take_a_none_bin_or_the_wildcard(bins, expected):
    given = stat_table(bins, [0.5, 0.4, 0.3], [0.1, 0.2, 0.3])
    woe, table = B._x1trans_woe_value(pd.Series(["A", None, "B"]), given)
    assert woe.tolist()[:2] == [0.1, expected]
    pd.testing.assert_frame_equal(table, given)


@pytest.mark.parametrize("x, bins, missing", [
    (pd.Series(["Z"]), ["<A>", "<B>"], "None"),
    (pd.Series([5.0]), ["[1.0,2.0)", "[6.0,9.0]"], ""),
])
def test_a_value_without_a_bin_fails_with_a_missing_key(x, bins, missing):
    with pytest.raises(KeyError):
        B._x1trans_woe_value(x, stat_table(bins, [0.1, 0.2], [0.0, 1.0]))


def test_a_table_without_woe_fails():
    given = stat_table(["[1.0,2.0]"], [0.1], [0.0]).drop(columns="woe")
    with pytest.raises(KeyError):
        B._x1trans_woe_value(pd.Series([1.0]), given)


@pytest.fixture
def data_and_stats():
    X = pd.DataFrame({"a": [1.0, 5.0, 12.0], "b": ["A", "B", "A"], "extra": [0, 0, 0]}, index=[7, 8, 9])
    stats = {"b": stat_table(["<A>", "<B>"], [0.1, 0.2], [-0.5, 0.5]),
             "a": stat_table(["[1.0,4.0)", "[4.0,9.0]"], [0.2, 0.5], [-1.0, 1.0])}
    return X, stats


def test_table_transformation_follows_the_map(data_and_stats):
    X, stats = data_and_stats
    given = dict(stats)
    woe = B.trans_woe_value(X, stats, False)
    assert list(woe.columns) == ["b", "a"] and list(woe.index) == [7, 8, 9]
    assert woe["a"].tolist() == [-1.0, 1.0, 1.0] and woe["b"].tolist() == [-0.5, 0.5, -0.5]
    assert all(stats[k] is given[k] for k in stats)
    B.trans_woe_value(X, stats)
    assert stats["a"][BINS].tolist() == ["[1.0,4.0)", "[4.0,12.0]"] and stats["b"] is not given["b"]


def test_table_failure_notes_the_variable_after_earlier_write_backs(data_and_stats):
    X, stats = data_and_stats
    stats["zz"] = stats["a"]
    first = stats["b"]
    with pytest.raises(KeyError) as info:
        B.trans_woe_value(X, stats)
    assert info.value.__notes__ == [wording["1045"] % "zz"]
    assert stats["b"] is not first


def test_an_empty_map_has_nothing_to_join():
    with pytest.raises(ValueError):
        B.trans_woe_value(pd.DataFrame({"a": [1.0]}), {})


def test_categorical_combine_bins_are_looked_up_whole():
    given = stat_table([["<A>", "<B>"], "<C,**>"], [0.5, 0.4], [0.1, 0.2])
    woe, table = B._x1trans_woe_value(pd.Series(["B", "C", "A", "Q"]), given)
    assert woe.tolist() == [0.1, 0.2, 0.1, 0.2]
    assert table[BINS].iloc[0] == ["<A>", "<B>"] and table[BINS].iloc[0] is not given[BINS].iloc[0]


@pytest.fixture
def mixed_data_and_stats():
    """Numeric variables that widen, merge missing values and hold a combine bin; a categorical one;
    integer column keys; row labels out of order."""
    rng = np.random.default_rng(5)
    n = 400
    a = rng.uniform(0.0, 10.0, n).round(2)
    a[rng.random(n) < 0.1] = np.nan
    b = rng.uniform(-2.0, 12.0, n).round(1)
    b[rng.random(n) < 0.1] = -997.0
    X = pd.DataFrame({1: a, 2: b, 3: rng.choice(np.array(["A", "B", "C", None], dtype=object), n)},
                     index=rng.permutation(n))
    stats = {2: stat_table(["[0.0,5.0)", ["[5.0,9.0]", "{-997}"]], [0.3, 0.6], [-0.4, 0.9]),
             1: stat_table(["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0]"], [0.2, 0.5, 0.5], [-1.0, 0.2, 0.3]),
             3: stat_table(["<A,None>", "<B>", "<**>"], [0.1, 0.2, 0.3], [0.5, 0.6, 0.7])}
    return X, stats


def test_direct_table_matches_the_path_through_stand_ins(mixed_data_and_stats, monkeypatch):
    X, stats = mixed_data_and_stats
    direct_map = {k: v.copy() for k, v in stats.items()}
    direct = B.trans_woe_value(X, direct_map)
    # Stand-ins that only forward make the table go through the one-variable results and the labels.
    real_one, real_cut = B._x1trans_woe_value, B.cut_by_bins
    monkeypatch.setattr(B, "_x1trans_woe_value", lambda x, s: real_one(x, s))
    monkeypatch.setattr(B, "cut_by_bins", lambda x, bins: real_cut(x, bins))
    forwarded_map = {k: v.copy() for k, v in stats.items()}
    forwarded = B.trans_woe_value(X, forwarded_map)
    pd.testing.assert_frame_equal(direct, forwarded, check_exact=True)
    assert list(direct.columns) == [2, 1, 3] and direct.index.equals(X.index)
    for k in stats:
        pd.testing.assert_frame_equal(direct_map[k], forwarded_map[k], check_exact=True)
    assert direct_map[1][BINS].iloc[1] == "['[4.0,6.0)', '{None}']"
