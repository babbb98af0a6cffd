"""Bin label grammar: sort key, equality, special-bin test, direction, and labels from a path."""

import math

import numpy as np
import pandas as pd
import pytest

from tavix import Cutter

INF = math.inf


@pytest.mark.parametrize(
    "label, key",
    [
        ("[1.0,4.0)", 1.0),
        (" [1.0,4.0) ", 1.0),
        ("[10,9)", 10.0),
        ("(1.0,4.0]", INF),
        ("{-997}", INF),
        ("{None}", INF),
        ("<3,5>", 3.0),
        ("<A,B>", "A"),
        ("<A>", "A"),
        ("<>", ""),
        ("[abc,4.0)", "abc"),
        ("[ 2.5 ,4)", 2.5),
        ("[-inf,0)", -INF),
        ("", INF),
        ("plain text", INF),
        (["[2,4]", "{-1000}"], 2.0),
        (["{-997}", "{-999,-888}"], INF),
        (["[x,2)"], INF),
        (["(1,2]", "[5,6)"], 5.0),
        (["[7,8)", " [3,4)"], 3.0),
        ([], INF),
        (None, INF),
    ],
)
def test_sort_label_keys(label, key):
    got = Cutter.sort_label(label)
    assert type(got) is type(key) and got == key


@pytest.mark.parametrize(
    "label, error",
    [(("[1,2)",), AttributeError), (3.5, AttributeError), (["[1,2)", 7], AttributeError), (["[12)"], ValueError)],
)
def test_sort_label_failures(label, error):
    with pytest.raises(error):
        Cutter.sort_label(label)


def test_sorting_by_key_is_stable_in_both_directions():
    labels = ["{-997}", "[4.0,9.0)", "{None}", "[1.0,4.0)"]
    assert sorted(labels, key=Cutter.sort_label) == ["[1.0,4.0)", "[4.0,9.0)", "{-997}", "{None}"]
    assert sorted(labels, key=Cutter.sort_label, reverse=True) == ["{-997}", "{None}", "[4.0,9.0)", "[1.0,4.0)"]


def test_sorting_mixed_number_and_text_keys_fails():
    with pytest.raises(TypeError):
        sorted(["<A,B>", "[1,2)"], key=Cutter.sort_label)
    with pytest.raises(TypeError):
        sorted(["{-997}", "<A,B>"], key=Cutter.sort_label)


@pytest.mark.parametrize(
    "a, b, equal",
    [
        ("{-997}", "{-997}", True),
        ("[1.0,2.0)", "[1.0, 2.0)", False),
        ("{-997}", ["{-997}"], False),
        (["{-1000}", "{-1000}", "[2,4]"], ["[2,4]", "{-1000}"], True),
        (["[2,4]", "{-1000}"], ["[2,4]"], False),
        (None, None, False),
        (1, 1, False),
        (("a",), ("a",), False),
    ],
)
def test_eq_bin(a, b, equal):
    assert Cutter.eq_bin(a, b) is equal
    assert Cutter.eq_bin(one_bin=a, compare=b) is equal


def test_eq_bin_unhashable_members_fail():
    with pytest.raises(TypeError):
        Cutter.eq_bin([["[1,2)"]], [["[1,2)"]])


@pytest.mark.parametrize(
    "label, special",
    [
        ("<A,B>", True),
        ("{-997}", True),
        ("anything", True),
        (" (1,2]", False),
        ("[1,2)", False),
        ([], True),
        (["{-1000}", "{None}"], True),
        (["{-1000}", "[2,4]"], False),
        (["{-1000}", " (2,4]"], False),
    ],
)
def test_is_spec_bin(label, special):
    assert Cutter._is_spec_bin(label) is special


@pytest.mark.parametrize("label, error", [("  ", IndexError), (["{-1}", ""], IndexError), (5, AttributeError)])
def test_is_spec_bin_failures(label, error):
    with pytest.raises(error):
        Cutter._is_spec_bin(label)


@pytest.mark.parametrize(
    "bins, answer",
    [
        (["[1.0,4.0)", "[4.0,9.0]"], True),
        (["[10,9)", "[9,4)", "[4,1]"], False),
        (["{-997}", ["{-1000}", "[4,1]"], "[1.0,4.0)"], False),
        (["{-997}", "(1,2]"], True),
        (["[9.0,9.0]"], False),
        (["[nan,1)"], False),
        ([], None),
        (["{-997}", "<A,B>"], None),
        (pd.Index(["{-1}", "[1,2)"]), True),
    ],
)
def test_is_ascending(bins, answer):
    assert Cutter._is_ascending(bins) is answer


@pytest.mark.parametrize(
    "bins, error",
    [
        ([" "], IndexError),
        (["[1;2)"], ValueError),
        (["[a,2)"], ValueError),
        ([3], AttributeError),
        # a failure ends the walk even when a later label would answer
        (["{-1}", "[x,1)", "[1,2)"], ValueError),
    ],
)
def test_is_ascending_failures(bins, error):
    with pytest.raises(error):
        Cutter._is_ascending(bins)


def test_bound_reading_follows_the_label_grammar():
    # Python's float() would take "1_0"; the label grammar does not, nor hex or trailing text.
    for bad in ["[1_0,2)", "[0x10,2)", "[1e,2)", "[.,2)", "[1.0x,2)"]:
        with pytest.raises(ValueError):
            Cutter._is_ascending([bad])
    assert Cutter._is_ascending(["[+1.5E+2,Infinity)"]) is True
    assert Cutter._is_ascending(["[5.,.5)"]) is False


# ------------------------------------------------------------------------------ gen_bins

ASC = pd.Series(0.1, index=np.arange(1.0, 11.0))
DESC = pd.Series(0.1, index=np.arange(10.0, 0.0, -1.0))


@pytest.mark.parametrize(
    "path, distr, spec, expected",
    [
        ([1.0, 4.0, 6.0, 9.0, 10.0001], ASC, ["{-997}", "{-1000,None}"],
         ["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0)", "[9.0,10.0]", "{-997}", "{-1000,None}"]),
        ([10, 9, 4, 0.9999], pd.Series(0.1, index=np.arange(10, 0, -1)), [], ["[10,9)", "[9,4)", "[4,1]"]),
        ([1.0, 4.0, 12.0], ASC, [], ["[1.0,4.0)", "[4.0,10.0]"]),
        ([1.0, 10.0001], ASC, [], ["[1.0,10.0]"]),
        ([1.0], ASC, ["{-1}"], ["[1.0,10.0]", "{-1}"]),
        ([], ASC, [], ["[1.0,10.0]"]),
        ([], DESC, ["{-1}"], ["[10.0,1.0]", "{-1}"]),
        # out-of-order nodes are ordered by their first bounds
        ([4.0, 1.0, 6.0, 10.0001], ASC, [], ["[1.0,6.0)", "[4.0,1.0)", "[6.0,10.0]"]),
        # unordered keys count as descending
        ([], pd.Series(0.1, index=[3.0, 1.0, 2.0]), [], ["[3.0,1.0]"]),
        ([1e-05, 1.0], pd.Series(0.5, index=[1e-05, 0.0001]), [], ["[1e-05,0.0001]"]),
        ([0.0001, 0.5, 1.0], pd.Series(0.5, index=[0.0001, 0.7]), ["{-1}", "{-1}"],
         ["[0.0001,0.5)", "[0.5,0.7]", "{-1}", "{-1}"]),
    ],
)
def test_gen_bins(path, distr, spec, expected):
    assert Cutter.gen_bins(path, distr, spec) == expected


def test_gen_bins_returns_new_lists_and_changes_nothing():
    spec = ["{-997}"]
    empty = pd.Series([], dtype=float)
    for path in ([], [1.0], [1.0, 2.0, 3.0]):
        out = Cutter.gen_bins(path, empty if len(path) <= 1 else ASC, spec)
        assert out is not spec and spec == ["{-997}"]
    assert Cutter.gen_bins([], empty, spec) == ["{-997}"]
    # the shared default is never handed out either
    out = Cutter.gen_bins([], empty)
    out.append("x")
    assert Cutter.gen_bins([], empty) == []


def test_gen_bins_skips_missing_keys_for_the_extremes():
    distr = pd.Series(0.1, index=[np.nan, 2.0, 5.0])
    assert Cutter.gen_bins([], distr) == ["[5.0,2.0]"]  # NaN first: not increasing, so descending
    assert Cutter.gen_bins([], pd.Series(0.1, index=[np.nan])) == []
