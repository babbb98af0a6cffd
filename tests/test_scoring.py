"""Scoring by a scorecard: get_row_score, _get_col_score and get_X_score."""

import contextlib
import copy
import decimal
import io

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import ScoreCard as SC
from tavix.ScoreCard import _get_col_score, get_row_score, get_X_score

W = tavix.wording
BINS, POINTS = W["Bins"], W["Points"]


def _is_cate_bins_double(bins):
    """Stands in for Bins.is_cate_bins: true at the first label starting with '<'."""
    for b in bins:
        for label in b if isinstance(b, list) else [b]:
            if label.strip().startswith("<"):
                return True
    return None


@pytest.fixture(autouse=True)
def cate_bins_test(monkeypatch):
    if not hasattr(SC, "is_cate_bins"):
        monkeypatch.setattr(SC, "is_cate_bins", _is_cate_bins_double, raising=False)


def points_table(bins, points):
    return pd.DataFrame({BINS: bins, POINTS: points}, index=range(1, len(bins) + 1))


NUM_BINS = ["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0)", "[9.0,10.0]"]


@pytest.fixture
def card():
    """One numeric variable with a special-value group and a combine bin, one categorical variable."""
    return {
        "x": points_table(NUM_BINS, [10.0, 20.0, 30.0, 40.0]),
        "n": points_table(["{None}", ["[0,5)", "{-999}"], "[5,10]"], [3.0, 6.0, 9.0]),
        "c": points_table(["<a,b>", ["<c>", "<d>"], "<None>", "<e,**>"], [15.0, 25.0, 5.0, 35.0]),
        "k": points_table(["<p>", "<q>"], [11.0, 12.0]),
    }


def printed(f, *args, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = f(*args, **kw)
    return result, out.getvalue()


# ---------------------------------------------------------------- a plain row-by-row reference


def _in_interval(label, v):
    lo, hi = label[1:-1].split(",")
    above = v >= float(lo) if label[0] == "[" else v > float(lo)
    below = v <= float(hi) if label[-1] == "]" else v < float(hi)
    return above and below


def reference_label(labels, v):
    """The label that holds v: special-value groups, intervals, or category names ('**' last)."""
    flat = [(m, b) for b in labels for m in (b if isinstance(b, list) else [b])]
    if any(m.startswith("<") for m, _ in flat):
        # missing values belong to a group holding None only; "<None>" names the text "None"
        missing = v is None or (isinstance(v, float) and np.isnan(v))
        for m, b in flat:
            if missing and m.startswith("{") and "None" in m[1:-1].split(","):
                return b
            if not missing and str(v).strip() in m[1:-1].split(","):
                return b
        for m, b in flat:
            if "**" in m[1:-1].split(","):
                return b
        return None
    for m, b in flat:
        if m.startswith("{"):
            members = m[1:-1].split(",")
            if (pd.isna(v) and "None" in members) or (not pd.isna(v) and str(float(v)) in
                                                        [str(float(x)) for x in members if x != "None"]):
                return b
    intervals = [(m, b) for m, b in flat if not m.startswith("{")]
    if pd.isna(v) or not intervals:
        return None
    for m, b in intervals:
        if _in_interval(m, float(v)):
            return b
    # past a closed outer bound (ascending lists here): the outer bin widens to hold the value
    (first, first_bin), (last, last_bin) = intervals[0], intervals[-1]
    if first[0] == "[" and float(v) < float(first[1:-1].split(",")[0]):
        return first_bin
    if last[-1] == "]" and float(v) > float(last[1:-1].split(",")[1]):
        return last_bin
    return None


def reference_points(table, v, err_handle=np.min):
    texts = [str(b) for b in table[BINS]]
    text = str(reference_label(list(table[BINS]), v))
    if text in texts:
        return float(table[POINTS].iloc[texts.index(text)])
    pts = table[POINTS].astype(float)
    return float(np.around(err_handle(pts), decimals=tavix.Tool.get_decimals(pts.min())))


def test_table_scores_match_a_row_by_row_reference(card):
    rng = np.random.default_rng(7)
    n = 400
    card["g"] = points_table(["[0,10)", "[20,30)", "{-1}"], [7.0, 3.0, 1.0])  # a gap, an open end
    X = pd.DataFrame({
        "g": rng.choice([-1.0, 0.0, 5.0, 15.0, 20.0, 29.5, 30.0, 44.0], n),
        "other": rng.normal(size=n),
        "c": rng.choice(["a", "b", "c", "d", "e", "zz", None, " a ", "None"], n).astype(object),
        "x": rng.choice([-3.0, 1.0, 2.5, 4.0, 5.99, 6.0, 8.5, 9.0, 10.0, 12.5], n),
        "n": rng.choice([0.0, 4.5, 5.0, 7.0, 10.0, -999.0, np.nan], n),
        "k": rng.choice(["p", "q", "r"], n).astype(object),
    }, index=rng.permutation(n) + 100)
    scores, totals = get_X_score(card, X)
    assert list(scores.columns) == ["g", "c", "x", "n", "k"]
    want = pd.DataFrame({col: [reference_points(card[col], v) for v in X[col]] for col in scores.columns},
                        index=X.index)
    pd.testing.assert_frame_equal(scores, want)
    pd.testing.assert_series_equal(totals, want.sum(axis=1))
    assert totals.dtype == np.float64
    # one application at a time, as a service scores them, and a few at a time
    for rows in [X.iloc[[i]] for i in range(0, n, 7)] + [X.iloc[i:i + 5] for i in range(0, n, 50)]:
        one_scores, one_totals = get_X_score(card, rows)
        pd.testing.assert_frame_equal(one_scores, want.loc[rows.index])
        pd.testing.assert_series_equal(one_totals, want.loc[rows.index].sum(axis=1))


@pytest.mark.parametrize(
    "bins, points",
    [
        (["[-inf,4.0)", "[4.0,6.0)", "[6.0,inf]", "{-999}"], [10.0, 20.0, 30.0, 5.0]),  # bins found on ±inf
        (["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0]", "{-999}"], [10.0, 20.0, 30.0, 5.0]),  # ±inf met only here
    ],
)
def test_infinite_values_score_in_the_outer_bins(bins, points):
    card = {"x": points_table(bins, points)}
    X = pd.DataFrame({"x": [np.inf, -np.inf, 5.0, -999.0, 2.0, 7.0]})
    scores, totals = get_X_score(card, X)
    assert scores["x"].tolist() == [30.0, 10.0, 20.0, 5.0, 10.0, 30.0]


# ---------------------------------------------------------------- column and table scorers


def test_worked_example_and_widened_bound(card):
    X = pd.DataFrame({"x": [2, 5, 9.5]})
    scores, totals = get_X_score(card, X)
    assert scores["x"].tolist() == [10.0, 20.0, 40.0] and totals.tolist() == [10.0, 20.0, 40.0]
    # 12 lies past the closed upper bound: the bin widens for this column, the card keeps its label
    col = _get_col_score(card, pd.Series([2, 5, 9.5, 12], name="x", index=list("abcd")))
    assert col.tolist() == [10.0, 20.0, 40.0, 40.0]
    assert col.name == "x" and list(col.index) == list("abcd") and col.dtype == np.float64
    assert card["x"][BINS].tolist() == NUM_BINS


def test_column_scorer_leaves_combine_bins_of_the_card_alone():
    shared = ["[5,10]", "{-999}"]
    card = {"v": points_table(["[0,5)", shared], [1.0, 2.0])}
    col = _get_col_score(card, pd.Series([1.0, 30.0, -999.0], name="v"))
    assert col.tolist() == [1.0, 2.0, 2.0]
    assert card["v"][BINS].iloc[1] is shared and shared == ["[5,10]", "{-999}"]


@pytest.mark.parametrize("err_handle, fallback", [(np.min, 10.0), (np.max, 40.0)])
def test_missing_value_without_a_group_falls_back_on_its_own_rows(card, err_handle, fallback):
    # The cut appends "{None}" for the missing value: only that row lacks a points table row; the
    # ordinary values of the column keep their points.
    before = card["x"].copy()
    col = _get_col_score(card, pd.Series([2.0, np.nan, 5.0, 12.0], name="x"), err_handle=err_handle)
    assert col.tolist() == [10.0, fallback, 20.0, 40.0]
    pd.testing.assert_frame_equal(card["x"], before)


@pytest.mark.parametrize("values, key, count", [
    ([2.0, np.nan, 5.0, np.nan, 12.0], "1727", 2),
    ([np.nan, 5.0], "1727_one", 1),
    ([2.0, 5.0, 12.0], None, 0),  # no missing value: no line
])
def test_missing_values_without_a_bin_are_named_in_a_line(card, values, key, count):
    # A card whose training data held no missing value has no bin for them: a line says how many
    # rows took the fallback points, beside any value that lies in no bin.
    X = pd.DataFrame({"x": values, "n": [np.nan] * len(values)})
    (scores, _), out = printed(get_X_score, {v: card[v] for v in ("x", "n")}, X)
    missing = np.isnan(values)
    assert (scores["x"][missing] == 10.0).all() and (scores["n"] == 3.0).all()  # "n" has a None group
    assert out == ("" if key is None else W[key] % ("x", count, 10.0) + "\n")


@pytest.mark.parametrize("missing", [np.nan, None])
def test_a_missing_value_without_a_group_scores_in_a_row_as_in_a_table(card, missing):
    # The table scorer gives the row of the missing value the rounded fallback and leaves the card's
    # labels as they were; the row scorer gives the same record the same points.
    one = {"x": card["x"].copy()}
    labels = one["x"][W["Bins"]].tolist()
    row = pd.Series({"x": missing}, dtype=object)
    table = get_X_score(one, pd.DataFrame([row]))[1]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert get_row_score(one, row) == table.iloc[0]
    assert one["x"][W["Bins"]].tolist() == labels and "{None}" in out.getvalue()


@pytest.mark.parametrize("values", [
    [2.0, {"not": "hashable"}, 5.0],
])
def test_a_column_that_cannot_be_labelled_gets_the_unrounded_fallback(values):
    card = {"v": points_table(["[0,3)", "[3,6)", "[6,9]"], [10.0, 20.0, 25.0])}
    col, out = printed(_get_col_score, card, pd.Series(values, name="v", dtype=object), err_handle=np.mean)
    assert col.tolist() == [np.mean([10.0, 20.0, 25.0])] * 3  # 18.33..., not rounded
    # never in silence: one line names the column and the points every row got
    assert out.count("\n") == 1 and out.startswith("Scoring v:") and str(np.mean([10.0, 20.0, 25.0])) in out


@pytest.mark.parametrize("column", [
    pd.Series(["36", "2", "7.5"], name="v"),                      # numbers stored as text
    pd.Series(["abc", 2.0, 5.0], name="v", dtype=object),         # a text among numbers
    pd.Series([2, "n/a", None], name="v", dtype=object),
    pd.Series(["36", "2", None], name="v", dtype="string"),
    pd.Series([decimal.Decimal("2.5"), "n/a", decimal.Decimal("7")], name="v", dtype=object),  # a Decimal is a number
])
def test_text_in_a_numeric_variable_is_refused_naming_the_column(column):
    card = {"v": points_table(["[0,3)", "[3,6)", "[6,9]"], [10.0, 20.0, 25.0])}
    for score in (lambda: _get_col_score(card, column), lambda: get_X_score(card, column.to_frame())):
        with pytest.raises(TypeError) as caught:
            printed(score)
        first_text = next(v for v in column if isinstance(v, str))
        assert str(caught.value) == W["1711"] % ("v", repr(first_text), "'v'", "'v'")


def test_text_that_a_group_claims_is_scored_as_its_group():
    # A quoted text member makes the text a special value of a numeric variable: no refusal.
    card = {"v": points_table(["[0,3)", "[3,6)", "{'unknown'}"], [10.0, 20.0, 5.0])}
    col, out = printed(_get_col_score, card, pd.Series([1, "unknown", 4], name="v", dtype=object))
    assert col.tolist() == [10.0, 5.0, 20.0] and out == ""
    assert printed(get_row_score, card, {"v": "unknown"}) == (5.0, "")


GAP_BINS = {"open end": ["[0,25)", "[25,50)", "[50,75)"], "gap": ["[0,25)", "[40,50)", "[50,75]"]}


@pytest.mark.parametrize("bins", GAP_BINS.values(), ids=GAP_BINS.keys())
@pytest.mark.parametrize("err_handle, fallback", [(np.min, 5.0), (np.max, 25.0)])
def test_values_in_no_bin_fall_back_on_their_own_rows(bins, err_handle, fallback):
    # A hand-made card may leave values outside its bins: only their rows take the fallback, and
    # one line says how many there are and shows one.
    card = {"age": points_table(bins, [5.0, 15.0, 25.0]), "inc": points_table(["[0,9]"], [100.0])}
    odd = 80.0 if bins[-1].endswith(")") else 30.0
    X = pd.DataFrame({"age": [10.0, odd, 45.0, odd + 1, 60.0], "inc": [1.0] * 5}, index=list("abcde"))
    (scores, totals), out = printed(get_X_score, card, X, err_handle=err_handle)
    want = [5.0, fallback, 15.0, fallback, 25.0]
    assert scores["age"].tolist() == want and totals.tolist() == [w + 100.0 for w in want]
    assert out == W["1721"] % ("age", 2, odd, fallback) + "\n"
    col, out = printed(_get_col_score, card, X["age"].iloc[:2], err_handle=err_handle)
    assert col.tolist() == want[:2] and out == W["1721_one"] % ("age", 1, odd, fallback) + "\n"
    # the row scorer gives such a record the same points, with its own line
    score, out = printed(get_row_score, card, X.loc["b"], err_handle)
    assert score == fallback + 100.0 and out == W["1156"] % ("age", "None", card["age"], odd) + "\n"
    assert card["age"][BINS].tolist() == bins


def test_a_value_in_no_bin_with_a_stand_in_cut_is_explained(monkeypatch):
    # A replaced cut fails the whole column; the printed reason and the record's error say where.
    card = {"age": points_table(GAP_BINS["open end"], [5.0, 15.0, 25.0])}
    real_cut = SC.cut_by_bins
    monkeypatch.setattr(SC, "cut_by_bins", lambda x, bins: real_cut(x, bins))
    col, out = printed(_get_col_score, card, pd.Series([10.0, 80.0], name="age"))
    assert col.tolist() == [5.0, 5.0] and out.startswith("Scoring age:") and "The value 80.0 lies in no bin" in out
    with pytest.raises(KeyError) as caught:
        get_row_score(card, {"age": 80.0})
    assert caught.value.__notes__[-1] == W["1726"] % ("age",)


@pytest.mark.parametrize("value", ["1714.03", "abc", np.str_("5")])
@pytest.mark.parametrize("record", [dict, lambda d: pd.Series(d, dtype=object)])
def test_text_in_a_record_of_a_numeric_variable_is_refused_naming_it(value, record):
    # as JSON delivers numbers: refused as a text column is, naming the variable
    card = {"age": points_table(["[0,50)", "[50,99]"], [1.0, 2.0]),
            "inc": points_table(["[0,1000)", "[1000,inf]"], [10.0, 20.0])}
    with pytest.raises(TypeError) as caught:
        printed(get_row_score, card, record({"age": 30, "inc": value}))
    assert str(caught.value) == W["1722"] % ("inc", repr(str(value)), "'inc'", "'inc'")
    with pytest.raises(TypeError) as caught:
        printed(get_X_score, card, pd.DataFrame({"age": [30], "inc": [value]}))
    assert str(caught.value) == W["1711"] % ("inc", repr(str(value)), "'inc'", "'inc'")


@pytest.mark.parametrize("X", [pd.Series({"x": 2.0}), {"x": [2.0]}, [[2.0]], np.array([[2.0]]), None])
def test_table_scorer_asks_for_a_table(card, X):
    with pytest.raises(TypeError) as caught:
        get_X_score(card, X)
    assert str(caught.value) == W["1724"] % (type(X).__name__,)


@pytest.mark.parametrize("titles, key, named", [
    (["x", "k", "x"], "1725_one", "'x'"),
    (["k", "x", "k", "x", "zzz"], "1725", "'k', 'x'"),
])
def test_a_card_variable_repeated_in_X_is_refused_naming_it(card, titles, key, named):
    X = pd.DataFrame([[2.0] * len(titles)], columns=titles)
    with pytest.raises(ValueError) as caught:
        get_X_score(card, X)
    assert str(caught.value) == W[key] % (named,)


def test_a_repeated_column_the_card_lacks_is_ignored(card):
    X = pd.DataFrame([[1, 2.0, 3]], columns=["zzz", "x", "zzz"])
    scores, totals = get_X_score(card, X)
    assert list(scores.columns) == ["x"] and totals.tolist() == [10.0]


@pytest.mark.parametrize("lacking", [["inc"], ["inc", "debt"]])
def test_a_card_variable_missing_from_X_is_named_and_left_out_of_the_totals(lacking):
    card = {"age": points_table(["[0,5)", "[5,10]"], [100.0, 200.0]),
            "inc": points_table(["[0,5)", "[5,10]"], [1.0, 2.0]),
            "debt": points_table(["[0,5)", "[5,10]"], [30.0, 40.0])}
    X = pd.DataFrame({"age": [1, 7], "inc": [1, 7], "debt": [6, 2]}).drop(columns=lacking)
    (scores, totals), out = printed(get_X_score, card, X)
    kept = [v for v in card if v not in lacking]
    assert list(scores.columns) == kept
    # the totals add the points of the variables X holds and nothing else
    reference = {"age": [100.0, 200.0], "inc": [1.0, 2.0], "debt": [40.0, 30.0]}
    assert totals.tolist() == [sum(reference[v][i] for v in kept) for i in range(2)]
    key = "1712_one" if len(lacking) == 1 else "1712"
    assert out == W[key] % (", ".join(lacking),) + "\n"
    # X holding every variable: nothing is said
    assert printed(get_X_score, card, pd.DataFrame({"age": [1], "inc": [1], "debt": [1]}))[1] == ""


def test_unmatched_value_gets_the_rounded_fallback():
    # Points with two decimals: err_handle's value is rounded (half to even) to two decimals.
    card = {"c": points_table(["<a>", "<b>"], [10.25, 20.5])}
    col = _get_col_score(card, pd.Series(["a", "zz", "b"], name="c"), err_handle=np.mean)
    assert col.tolist() == [10.25, 15.38, 20.5]
    row, out = printed(get_row_score, card, {"c": "zz"}, np.mean)
    assert row == 15.38


@pytest.mark.parametrize("error", [ValueError("broken"), TypeError("odd label"), KeyError("k")])
def test_failing_bin_kind_test_falls_back_for_the_column(card, monkeypatch, error):
    def failing(bins):
        raise error
    monkeypatch.setattr(SC, "is_cate_bins", failing, raising=False)
    col = _get_col_score(card, pd.Series([2.0, 5.0], name="x"), err_handle=np.max)
    assert col.tolist() == [40.0, 40.0]


def test_interrupt_is_never_turned_into_points(card, monkeypatch):
    def interrupted(bins):
        raise KeyboardInterrupt
    monkeypatch.setattr(SC, "is_cate_bins", interrupted, raising=False)
    with pytest.raises(KeyboardInterrupt):
        _get_col_score(card, pd.Series([2.0], name="x"))


@pytest.mark.parametrize("make, error", [
    (lambda card: (card, pd.Series([1.0], name="nope")), KeyError),     # name not in the card
    (lambda card: (card, pd.Series([1.0])), KeyError),                  # no name at all
    (lambda card: ({"x": card["x"].drop(columns=POINTS)}, pd.Series([1.0], name="x")), KeyError),
    (lambda card: ({"x": card["x"].drop(columns=BINS)}, pd.Series([1.0], name="x")), KeyError),
    (lambda card: ({"x": points_table(["[0,1]"], ["ten"])}, pd.Series([1.0], name="x")), ValueError),
])
def test_failures_before_labelling_travel(card, make, error):
    the_card, col = make(card)
    with pytest.raises(error):
        _get_col_score(the_card, col)


@pytest.mark.parametrize("col", [pd.Series([{"not": "a number"}], name="x", dtype=object),
                                 pd.Series([2.0, 50.0], name="k")])
def test_failing_err_handle_travels(card, col):
    def err_handle(points):
        raise ZeroDivisionError("no fallback")
    with pytest.raises(ZeroDivisionError):
        _get_col_score(card, col, err_handle=err_handle)


def test_err_handle_runs_once_per_column(card):
    calls = []

    def err_handle(points):
        calls.append(points.copy())
        return points.max()
    col = _get_col_score(card, pd.Series(["zz", "p", "yy", "zz"] * 50, name="k"), err_handle=err_handle)
    assert col.tolist() == [12.0, 11.0, 12.0, 12.0] * 50
    assert len(calls) == 1
    # the points series it receives is indexed by label text
    assert calls[0].index.tolist() == ["<p>", "<q>"] and calls[0].tolist() == [11.0, 12.0]


def test_name_selects_the_card_entry(card):
    col = _get_col_score(card, pd.Series(["p", "q"], name="whatever"), "k")
    assert col.name == "k" and col.tolist() == [11.0, 12.0]


def test_repeated_label_text_takes_the_first_row():
    card = {"v": points_table(["[0,5)", "[0,5)", "[5,9]"], [1.0, 2.0, 3.0])}
    assert _get_col_score(card, pd.Series([1.0, 6.0], name="v")).tolist() == [1.0, 3.0]
    assert printed(get_row_score, card, {"v": 1.0})[0] == 1.0


def test_table_scorer_selects_card_columns_in_table_order(card):
    X = pd.DataFrame({"k": ["q", "p"], "zzz": [1, 2], "x": [2.0, 9.0]}, index=[5, 3])
    scores, totals = get_X_score(card, X)
    assert list(scores.columns) == ["k", "x"] and list(scores.index) == [5, 3]
    assert totals.tolist() == [22.0, 51.0] and list(totals.index) == [5, 3]
    for cores in (None, 1, 4, -1, "anything"):
        again, again_totals = get_X_score(card, X, cores)
        pd.testing.assert_frame_equal(again, scores)
        pd.testing.assert_series_equal(again_totals, totals)


def test_table_without_card_columns_totals_zero(card):
    X = pd.DataFrame({"zzz": [1, 2, 3]}, index=[7, 8, 9])
    scores, totals = get_X_score(card, X)
    assert list(scores.columns) == [] and list(scores.index) == [7, 8, 9]
    assert totals.tolist() == [0.0, 0.0, 0.0] and list(totals.index) == [7, 8, 9]


def test_table_scorer_goes_through_the_column_scorer(card, monkeypatch):
    seen = []

    def column(card, col_data, name=None, err_handle=np.min):
        seen.append((col_data.name, name, err_handle))
        return pd.Series(1.5, index=col_data.index, name=col_data.name)
    monkeypatch.setattr(SC, "_get_col_score", column)
    scores, totals = get_X_score(card, pd.DataFrame({"x": [1.0, 2.0], "k": ["p", "q"]}), err_handle=np.max)
    assert seen == [("x", None, np.max), ("k", None, np.max)]
    assert totals.tolist() == [3.0, 3.0]


def test_direct_table_scorer_matches_the_path_through_stand_ins(card, monkeypatch):
    rng = np.random.default_rng(11)
    n = 300
    X = pd.DataFrame({"n": rng.choice([0.0, 4.5, 5.0, 12.0, -999.0], n), 0: rng.normal(size=n),
                      "x": rng.choice([-3.0, 2.5, 6.0, 10.0, 12.5, np.nan], n),
                      "c": rng.choice(["a", "c", "zz", None], n).astype(object)}, index=rng.permutation(n))
    card = {**card, 0: points_table(["[-9,0)", "[0,9]"], [1.0, 2.0])}
    direct = get_X_score(card, X)
    real_col, real_cut = SC._get_col_score, SC.cut_by_bins
    monkeypatch.setattr(SC, "_get_col_score", lambda *a: real_col(*a))
    monkeypatch.setattr(SC, "cut_by_bins", lambda x, bins: real_cut(x, bins))
    forwarded = get_X_score(card, X)
    pd.testing.assert_frame_equal(direct[0], forwarded[0], check_exact=True)
    pd.testing.assert_series_equal(direct[1], forwarded[1], check_exact=True)
    assert list(direct[0].columns) == ["n", 0, "x", "c"]


def test_missing_points_are_left_out_of_the_totals():
    card = {"a": points_table(["[0,9]"], [np.nan]), "b": points_table(["[0,9]"], [7.0])}
    scores, totals = get_X_score(card, pd.DataFrame({"a": [1.0], "b": [1.0]}))
    assert np.isnan(scores["a"].iloc[0]) and totals.tolist() == [7.0]


# ---------------------------------------------------------------- row scorer


def test_row_scores_match_the_table_scorer(card):
    X = pd.DataFrame({"x": [2.0, 9.5, 6.0], "n": [-999.0, np.nan, 7.0], "c": ["d", None, "zz"],
                      "k": ["q", "p", "p"]})
    _, totals = get_X_score(card, X)
    for i in X.index:
        assert printed(get_row_score, card, X.loc[i])[0] == totals[i]
        assert printed(get_row_score, card, X.loc[i].to_dict())[0] == totals[i]


def test_row_scorer_widens_the_card_itself(card):
    score, out = printed(get_row_score, {"x": card["x"]}, {"x": 12})
    assert score == 40.0 and out == ""
    assert card["x"][BINS].tolist() == NUM_BINS[:3] + ["[9.0,12]"]


@pytest.mark.parametrize("row", [pd.DataFrame({"x": [2.0]}), [2.0], (2.0,), np.array([2.0]), "x"])
def test_row_scorer_asks_for_a_record(card, row):
    with pytest.raises(TypeError) as caught:
        get_row_score(card, row)
    assert str(caught.value) == W["1723"] % (type(row).__name__,)


def test_empty_card_scores_integer_zero():
    score, out = printed(get_row_score, {}, {"x": 1.0})
    assert score == 0 and type(score) is int and out == ""


def test_unmatched_values_print_once_per_variable(card):
    record = {"x": 5.0, "c": "zz", "k": "r"}
    score, out = printed(get_row_score, {v: card[v] for v in ("x", "c", "k")}, record)
    # "zz" falls into the wildcard bin of c; "r" has no bin in k, so it gets k's smallest points
    assert score == 20.0 + 35.0 + 11.0
    assert out == W["1156"] % ("k", "None", card["k"], "r") + "\n"


def test_row_scorer_fallback_with_max():
    card = {"k": points_table(["<p>", "<q>"], [11.0, 12.0])}
    score, out = printed(get_row_score, card, {"k": "r"}, np.max)
    assert score == 12.0 and out == W["1156"] % ("k", "None", card["k"], "r") + "\n"


@pytest.mark.parametrize("record, want", [
    ({"n": -999}, 6.0),          # a special value inside a combine bin
    ({"n": 3}, 6.0),             # an interval inside the same combine bin
    ({"n": None}, 3.0),          # the None group
    ({"c": "c"}, 25.0),          # a category of a combine category bin
    ({"c": "None"}, 5.0),        # the text "None" is a missing value
    ({"c": " b "}, 15.0),        # surrounding blanks do not count
])
def test_row_scorer_matches_combine_bins_and_groups(card, record, want):
    (var,) = record
    assert printed(get_row_score, {var: card[var]}, record)[0] == want


def test_widened_bins_keep_their_points_whatever_the_card_order(card, monkeypatch):
    # the card lists "{None}" first; the cut returns its list sorted, the last bound widened to 12
    X = pd.DataFrame({"n": [12.0, 0.0, -999.0, np.nan, 5.0]})
    want = [9.0, 6.0, 6.0, 3.0, 9.0]
    assert get_X_score(card, X)[0]["n"].tolist() == want
    real_cut = SC.cut_by_bins
    monkeypatch.setattr(SC, "cut_by_bins", lambda x, bins: real_cut(x, bins))
    assert get_X_score(card, X)[0]["n"].tolist() == want
    score, _ = printed(get_row_score, {"n": card["n"]}, {"n": 12.0})
    assert score == 9.0
    assert card["n"][BINS].tolist() == ["{None}", ["[0,5)", "{-999}"], "[5,12.0]"]
    assert card["n"][POINTS].tolist() == [3.0, 6.0, 9.0]


def _object_table(bins, points):
    cells = np.empty(len(bins), dtype=object)  # object cells, as the flow's cards hold them
    cells[:] = bins
    index = range(1, len(bins) + 1)
    return pd.DataFrame({BINS: pd.Series(cells, index=index, dtype=object), POINTS: points}, index=index)


def _set_cell(column, row):
    def edit(table, value):
        table.loc[row, column] = value
    return edit


IN_PLACE_EDITS = {
    # (variable, value, edit of its table, points before, points after)
    "points cell": ("x", 5.0, lambda t: _set_cell(POINTS, 2)(t, 25.0), 20.0, 25.0),
    "label cell": ("x", 6.5, lambda t: (_set_cell(BINS, 2)(t, "[4.0,7.0)"), _set_cell(BINS, 3)(t, "[7.0,9.0)")),
                   30.0, 20.0),
    "member of a combine bin": ("n", 6.0, lambda t: (t[BINS].iloc[1].__setitem__(0, "[0,7)"),
                                                     _set_cell(BINS, 3)(t, "[7,10]")), 9.0, 6.0),
    "whole column": ("x", 2.0, lambda t: t.__setitem__(BINS, _object_table(["[0.0,1.0)", "[1.0,10.0]"] * 2,
                                                                           [0.0] * 4)[BINS].to_numpy()), 10.0, 20.0),
    "points as integers": ("x", 9.5, lambda t: t.__setitem__(POINTS, [1, 2, 3, 4]), 40.0, 4),
    "category moved": ("c", "c", lambda t: (_set_cell(BINS, 1)(t, "<a,b,c>"), _set_cell(BINS, 2)(t, "<d>")),
                       25.0, 15.0),
}


@pytest.mark.parametrize("var, value, edit, before, after", IN_PLACE_EDITS.values(), ids=IN_PLACE_EDITS.keys())
def test_a_card_changed_in_place_is_scored_as_it_stands(var, value, edit, before, after):
    # A card scored once, then changed by its owner in place: the next calls read the card as it is.
    card = {"x": _object_table(NUM_BINS, [10.0, 20.0, 30.0, 40.0]),
            "n": _object_table(["{None}", ["[0,5)", "{-999}"], "[5,10]"], [3.0, 6.0, 9.0]),
            "c": _object_table(["<a,b>", ["<c>", "<d>"], "<None>", "<e,**>"], [15.0, 25.0, 5.0, 35.0])}
    one = {var: card[var]}
    for _ in range(2):
        assert printed(get_row_score, one, {var: value}) == (before, "")
        assert get_X_score(one, pd.DataFrame({var: [value]}))[1].tolist() == [before]
    edit(card[var])
    assert printed(get_row_score, one, {var: value}) == (after, "")
    assert get_X_score(one, pd.DataFrame({var: [value]}))[1].tolist() == [after]
