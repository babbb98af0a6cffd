"""Category bins: code intervals back to category bins, and the bin of a raw category value."""

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Bins, Category


def note_of(excinfo):
    notes = getattr(excinfo.value, "__notes__", [])
    assert len(notes) == 1, notes
    return notes[0]


# ---------------------------------------------------------------- numInterval_to_cateBin


@pytest.fixture
def encoder():
    """A, B, C coded 1..3 and the wildcard sharing B's code, last (as a letter leaves it)."""
    return pd.Series([1, 2, 3, 2], index=["A", "B", "C", "**"])


@pytest.mark.parametrize(
    "label, expected",
    [
        ("[1.0,3.0)", "<A,B,**>"),
        ("(1.0,3.0]", "<B,C,**>"),
        ("[2.0,3.0]", "<B,C,**>"),
        ("[3.0,1.0]", "<A,B,C,**>"),  # descending: encoder order all the same
        ("(3,1]", "<A,B,**>"),
        ("[1.5,2.5)", "<>"),
        ("[3.0,3.0]", "<C>"),
        ("[3.0,3.0)", "<>"),
        (" [1,2) ", "<A>"),
        ("[1e0,2.5E0]", "<A,B,C,**>"),  # codes 1, 2, 3 (the stop moves to 3.5)
        ("[ 1 , 2 )", "<A>"),
        (" {-999} ", "{-999}"),
        ("{None}", "{None}"),
    ],
)
def test_interval_to_category_bin(encoder, label, expected):
    assert Category.numInterval_to_cateBin(encoder, label) == expected


def test_combine_bin_gives_a_new_list(encoder):
    given = ["[1.0,2.0)", "{-999}"]
    out = Category.numInterval_to_cateBin(encoder, given)
    assert out == ["<A>", "{-999}"] and out is not given
    assert given == ["[1.0,2.0)", "{-999}"]


def test_keys_are_written_as_text_in_encoder_order():
    enc = pd.Series([2, 1, 3], index=[10.0, 7, "x"])
    assert Category.numInterval_to_cateBin(enc, "[1,3]") == "<10.0,7,x>"


def test_a_category_holding_a_comma_is_written_unchanged_but_no_longer_read_by_name():
    enc = pd.Series([1, 2], index=["A,B", "C"])
    written = Category.numInterval_to_cateBin(enc, "[1,2)")
    assert written == "<A,B>"
    assert Category.cate_to_cateBin("A,B", [written]) is None
    assert Category.cate_to_cateBin("B", [written]) == written


def test_round_trip_with_coding():
    col = pd.Series(["b", "a", "c", "a", "d"])
    coded, enc = Category.cate_to_num(col, True, no_wild_treat="H")
    bins = [Category.numInterval_to_cateBin(enc, lab) for lab in ["[1,3)", "[3,4]"]]
    assert bins == ["<a,b>", "<c,d,**>"]
    assert [Category.cate_to_cateBin(v, bins) for v in ["a", "d", "zz"]] == ["<a,b>", "<c,d,**>", "<c,d,**>"]


@pytest.mark.parametrize(
    "label, error",
    [
        (("[1.0,2.0)",), AttributeError),  # a tuple is no combine bin
        ("[1.0;2.0)", ValueError),
        ("[a,2.0)", ValueError),
        ("[1_0,20)", ValueError),
        ("[nan,2)", ValueError),
        ("[1,inf)", ValueError),  # numpy cannot build an endless range either
        ("[-inf,inf)", ValueError),
        ("", ValueError),
        (["[1,2)", 5], AttributeError),
        (None, AttributeError),
    ],
)
def test_bad_labels_fail_with_note(encoder, label, error):
    with pytest.raises(error) as excinfo:
        Category.numInterval_to_cateBin(encoder, label)
    assert note_of(excinfo) == tavix.wording["1180"] % (str(label), str(encoder))


# ---------------------------------------------------------------- cate_to_cateBin


@pytest.fixture
def cate_bins():
    return ["<A>", ["<B>", "{-999}"], "<C,**>", "{None}"]


@pytest.mark.parametrize(
    "x, place",
    [
        ("A", 0), ("B", 1), (" B ", 1), ("Z", 2), ("C", 2), ("**", 2),
        (None, 3), (np.nan, 3), ("None", 2), (pd.NA, 3), (pd.NaT, 3), (np.datetime64("NaT"), 3),
        (np.float32("nan"), 3),
        (-999, 1), (-999.0, 1), (np.int64(-999), 1), (np.float64(-999.0), 1), ("-999", 1),
        ("-999.0", 1),  # the one text spelling the group's number
        ("C.0", 2), ("+3", 2), ("-999.5", 2),
    ],
)
def test_value_finds_its_bin(cate_bins, x, place):
    assert Category.cate_to_cateBin(x, cate_bins) is cate_bins[place]


@pytest.mark.parametrize(
    "x, bins, expected",
    [
        (3, ["<1,2>", "<3.0,4.0>"], "<3.0,4.0>"),
        (3.0, ["<1,2>", "<3,4>"], "<3,4>"),
        (3.5, ["<3>", "<3.50>"], "<3.50>"),
        ("3", ["<3.0>", "<3>"], "<3>"),
        (True, ["<1>", "<True>"], "<True>"),  # a bool is a category of its own, not the number 1
        (0.0, ["<-0.0>"], "<-0.0>"),
        (2**63, ["<9.223372036854775808e18>"], None),  # beyond exact integers only the text counts
        (2**53 + 1, ["<9007199254740992>"], None),
        (float("inf"), ["<inf>"], "<inf>"),
        (None, ["<A,**>", "<Nonesuch>"], "<A,**>"),  # a category's letters "None" hold no missing value
        ("D", ["<C,**>", "<D>"], "<D>"),  # named categories win over an earlier wildcard
        ("D", ["<A>", "<B>"], None),
        ("D", ["< **>", "<A, **>"], None),  # a member with a blank is no wildcard
        ("A,B", ["<A,B>"], None),  # a comma splits the members
        ("A", ["<A,B>"], "<A,B>"),
        (" ", ["<>"], "<>"),
        ("\ud800x", ["<\ud800x>"], "<\ud800x>"),  # any text compares, lone surrogates too
        ("A", ["{'A','B'}", "<**>"], "{'A','B'}"),  # quoted texts of a special-value group
        ("'A'", ["{'A','B'}", "<**>"], "{'A','B'}"),
        ("x", ["{oops}", "<**>"], "<**>"),
        (np.nan, ["<nan>", "<**>"], "<**>"),  # a missing value is no category, whatever its text
    ],
)
def test_matching_table(x, bins, expected):
    assert Category.cate_to_cateBin(x, bins) == expected


def test_custom_wildcard_and_combine_bin_holding_it():
    bins = ["<A>", ["<B,?>", "{-1}"]]
    assert Category.cate_to_cateBin("Q", bins, wild="?") is bins[1]
    assert Category.cate_to_cateBin("Q", bins) is None


@pytest.mark.parametrize("bins", [[None], ["<A>", 7], [("<A>",)]])
def test_unreadable_bins_fail_with_note(bins):
    with pytest.raises((TypeError, AttributeError)) as excinfo:
        Category.cate_to_cateBin("A", bins)
    assert note_of(excinfo) == tavix.wording["1153"] % ("A", str(bins), "**")


def test_value_that_cannot_be_read_fails_with_note():
    class Unequal:
        def __ne__(self, other):
            raise RuntimeError("cannot compare")

    x = Unequal()
    with pytest.raises(RuntimeError) as excinfo:
        Category.cate_to_cateBin(x, ["<A>"])
    assert note_of(excinfo) == tavix.wording["1153"] % (x, str(["<A>"]), "**")


def test_a_note_that_cannot_be_built_lets_its_own_failure_through():
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        Category.cate_to_cateBin(Unprintable(), ["<A>"])


# ---------------------------------------------------------------- whole columns


MIXED = ["A", " B ", "Z", None, np.nan, "None", -999, -999.0, 3, "3", True, pd.NA, pd.NaT]
BINS = ["<A>", ["<B>", "{-999}"], "<3.0>", "<C,**>", "{None}"]


@pytest.mark.parametrize(
    "values",
    [
        MIXED,
        tuple(MIXED),
        pd.Series(MIXED, index=range(100, 100 + len(MIXED)), name="v", dtype=object),
        np.array(MIXED, dtype=object),
        pd.Series([1.0, np.nan, -999.0, 3.0, 2.5, 1.0]),
        pd.Series([1, -999, 3, 3]),
        pd.Series(["A", None, "B"], dtype="string"),
        pd.Series([3, None, -999], dtype="Int64"),
        pd.Series(["A", "Z", None], dtype="category"),
        pd.Series([True, False]),
        np.array([3, 4], dtype=np.uint8),
    ],
)
def test_column_form_agrees_with_one_value_at_a_time(values):
    out = Category._cate_to_cateBin_array(values, BINS)
    expected = [Category.cate_to_cateBin(v, BINS) for v in pd.Series(values, dtype=object)]
    assert len(out) == len(expected)
    for got, want in zip(list(out), expected):
        assert got is want
    pos = Category._cate_to_cateBin_index(values, BINS)
    assert pos.dtype == np.int64
    assert [None if p < 0 else BINS[p] for p in pos] == expected
    if isinstance(values, list):
        assert isinstance(out, list)
    elif isinstance(values, tuple):
        assert isinstance(out, tuple)
    else:
        assert isinstance(out, pd.Series)
        if isinstance(values, pd.Series):
            assert out.index.equals(values.index) and out.name == values.name


def test_column_form_without_a_bin_gives_none():
    out = Category._cate_to_cateBin_array(pd.Series(["A", "Q"]), ["<A>"])
    assert out.tolist() == ["<A>", None]
    assert Category._cate_to_cateBin_index(["A", "Q"], ["<A>"]).tolist() == [0, -1]


def test_column_form_failure_names_the_value():
    class Unequal:
        def __ne__(self, other):
            raise RuntimeError("cannot compare")

    bad = Unequal()
    with pytest.raises(RuntimeError) as excinfo:
        Category._cate_to_cateBin_array(["A", bad], ["<A>"])
    assert note_of(excinfo) == tavix.wording["1153"] % (bad, str(["<A>"]), "**")


def test_column_form_of_empty_column():
    assert Category._cate_to_cateBin_array(pd.Series([], dtype=object), ["<A>"]).tolist() == []


@pytest.mark.parametrize(
    "bound, reads",
    [
        ("5", True), ("5.", True), (".5", True), ("+5", True), ("-5.25", True), ("5e0", True), ("5E+0", True),
        (" 5 ", True), ("50e-1", True),
        ("", False), (".", False), ("e5", False), ("5e", False), ("0x5", False), ("5_0", False), ("five", False),
        ("5,0", False), ("--5", False),
    ],
)
def test_interval_bounds_follow_the_label_number_grammar(bound, reads):
    enc = pd.Series([5.0, 6.0, 0.5, 1.5], index=["five", "six", "half", "one and a half"])
    label = "[%s,6]" % bound
    if reads:
        picked = enc[enc.isin(np.arange(float(bound), 7.0, 1.0))].index
        assert Category.numInterval_to_cateBin(enc, label) == "<%s>" % ",".join(picked)
    else:
        with pytest.raises(ValueError):
            Category.numInterval_to_cateBin(enc, label)


def test_bounds_beyond_the_double_range(encoder):
    # too large reads as inf, and numpy builds no endless range; too small reads as 0.0
    with pytest.raises(ValueError):
        Category.numInterval_to_cateBin(encoder, "[1%s,2]" % ("0" * 400))
    for tiny in ("1e-400", "0.%s1" % ("0" * 400)):
        assert Category.numInterval_to_cateBin(encoder, "[%s,2]" % tiny) == "<A,B,**>"  # codes 0, 1, 2


# ---------------------------------------------------------------- missing values and texts of "None"


@pytest.mark.parametrize(
    "x, bins, expected",
    [
        # only a group holding the member None takes missing values
        (None, ["<NoneGiven>", "<A,**>", "{None}"], "{None}"),
        (np.nan, ["<Nonesuch>", "{-999,None}", "<A,**>"], "{-999,None}"),
        (None, [["<B>", "{'x',None}"], "<None>", "<A,**>"], ["<B>", "{'x',None}"]),
        (None, ["{'None'}", "<A,**>"], "<A,**>"),
        (None, ["<None>", "<A>"], None),
        # texts holding the letters are categories like any other
        ("NoneGiven", ["<NoneGiven>", "<A,**>", "{None}"], "<NoneGiven>"),
        ("None", ["{None}", "<None>", "<A,**>"], "<None>"),
        ("None", ["{None}", "<A,**>"], "<A,**>"),
        ("None", ["{'None'}", "<A,**>"], "{'None'}"),
        ("nan", ["{None}", "<nan,NA>", "<A,**>"], "<nan,NA>"),
        # a text spelling a number finds the category written from that number
        ("1.0", ["<01>", "<2,**>"], "<01>"),
        ("1.0", ["<1.0>", "<1>"], "<1.0>"),
        ("1e0", ["<2>", "<1,3>"], "<1,3>"),
        ("-999.0", ["{-999}", "<-999>", "<A,**>"], "{-999}"),
    ],
)
def test_missing_values_belong_to_a_group_holding_none_only(x, bins, expected):
    assert Category.cate_to_cateBin(x, bins) == expected
    assert Category._cate_to_cateBin_array(pd.Series([x], dtype=object), bins).tolist() == [expected]


def test_texts_spelling_one_number_stay_apart_in_a_column():
    # beside "1", the text "1.0" names another category; alone it names the code 1
    bins = ["<1>", "<2>", "<**>"]
    both = pd.Series(["1.0", "1", "2.0", None], dtype=object)
    assert Category._cate_to_cateBin_array(both, bins).tolist() == ["<**>", "<1>", "<2>", "<**>"]


def test_a_category_holding_the_letters_none_keeps_its_rows_in_the_statistics():
    # a text file's categorical with the level "NoneGiven" and empty cells
    rng = np.random.default_rng(3)
    n = 2000
    levels = np.array(["NoneGiven", "A", "B", "C", "D"], dtype=object)
    x = pd.Series(levels[rng.integers(0, 5, n)], dtype=object)
    x[rng.random(n) < 0.1] = np.nan
    y = pd.Series((rng.random(n) < np.where(x.isna(), 0.6, 0.2)).astype(int))
    bins = Bins.OptBin(pd.DataFrame({"v": x}), y, unorder_cate_vars={"v": None}, default_distr_min=0.01,
                       default_rate_gain_min=0.0)
    table = Bins.get_bins_stats(pd.DataFrame({"v": x}), y, bins)["v"]
    counts = dict(zip(map(str, table[tavix.wording["Bins"]]), table[tavix.wording["Quantity"]]))
    assert counts["{None}"] == x.isna().sum()
    none_given = next(label for label in counts if "NoneGiven" in label)
    assert counts[none_given] == sum((x == level).sum() for level in none_given[1:-1].split(","))
    woe = Bins.trans_woe_value(pd.DataFrame({"v": x}), {"v": table})["v"]
    missing_woe = table.loc[table[tavix.wording["Bins"]] == "{None}", "woe"].iloc[0]
    assert (woe[x.isna()] == missing_woe).all()
