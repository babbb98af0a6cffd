"""Bin-statistics tables (get_bins_stats) and the WOE / IV of one bin."""

import math

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording

BINS, QTY, DISTR = wording["Bins"], wording["Quantity"], wording["Distribution"]
UNEVENT, EVENT, RATE = wording["Unevent"], wording["Event"], wording["Event rate"]
TARGET_COLUMNS = [BINS, QTY, DISTR, UNEVENT, EVENT, RATE, "woe", "IV"]


def _woe(be, ae, bu, au):
    be, ae, bu, au = (0.001 if v == 0 else v for v in (be, ae, bu, au))
    ratio = (be / ae) / (bu / au)
    return math.log(ratio) if ratio > 0 else math.nan


def reference_table(labels, y, w):
    """The table computed the slow, obvious way: one pandas grouping by (label text, weight) for the
    displayed whole-number quantity; every share, rate, WOE and IV from the unrounded weighted sums."""
    df = pd.DataFrame({"label": labels, "y": y, "w": w})
    T = df["w"].sum()
    known = df[df["y"].notna()].assign(e=lambda d: d["w"] * d["y"], u=lambda d: d["w"] * (1 - d["y"]))
    g = known.groupby(["label", "w"])["y"].agg(["count"]).reset_index()
    g["q"] = np.around(g["count"] * g["w"])
    per = g.groupby("label")[["q"]].sum().join(known.groupby("label")[["w", "e", "u"]].sum())
    E = known["e"].sum()
    U = T - E
    rows = []
    iv = 0.0
    for label, (q, qw, e, u) in per.iterrows():
        part = (max(e, 0.001) / E - max(u, 0.001) / U) * _woe(e, E, u, U) if e >= 0 else math.nan
        iv += part if math.isfinite(part) else 0.0
        rows.append((label, q, np.around(qw / T, 4), u, e, np.around(e / (qw or 0.0001), 4),
                     np.around(_woe(e, E, u, U), 4)))
    return rows, np.around(iv, 4)


@pytest.fixture
def numeric_data():
    x = pd.Series([1, 2, 3, 4, 5, 6, 7, 8, -997, np.nan], name="a", index=list("abcdefghij"))
    y = pd.Series([0, 1, 0, 1, 1, 0, 0, 1, 1, 0], index=x.index)
    return pd.DataFrame({"a": x}), y


# ---------------------------------------------------------------- WOE and IV of one bin


@pytest.mark.parametrize("args, woe", [
    ((10, 100, 40, 200), math.log(0.5)),
    ((0, 100, 40, 200), math.log((0.001 / 100) / (40 / 200))),
    ((10, 0, 40, 200), math.log((10 / 0.001) / (40 / 200))),
    ((10, 100, 0, 0), math.log(0.1)),
])
def test_calc_woe_and_iv_replace_zero_counts(args, woe):
    assert B._calc_woe(*args) == pytest.approx(woe)
    be, ae, bu, au = (0.001 if v == 0 else v for v in args)
    assert B._calc_iv(*args) == pytest.approx((be / ae - bu / au) * woe)


def test_calc_woe_of_a_negative_count_is_not_a_number():
    assert math.isnan(B._calc_woe(-0.4, 10, 2, 20))
    assert math.isnan(B._calc_iv(-0.4, 10, 2, 20))


# ---------------------------------------------------------------- tables


def test_numeric_table_matches_reference_and_writes_back(numeric_data):
    X, y = numeric_data
    bins = {"a": ["[2,4)", "[4,6)", "[6,7]", "{-997}"]}
    stats = B.get_bins_stats(X, y, bins)
    table = stats["a"]
    assert list(table.columns) == TARGET_COLUMNS
    assert list(table.index) == [1, 2, 3, 4, 5]
    # the outer bounds follow the data, missing values form "{None}", and the map is written back
    assert bins["a"] == ["[1.0,4)", "[4,6)", "[6,8.0]", "{-997}", "{None}"]
    assert list(table[BINS]) == bins["a"]
    labels = ["[1.0,4)"] * 3 + ["[4,6)"] * 2 + ["[6,8.0]"] * 3 + ["{-997}", "{None}"]
    rows, iv = reference_table(labels, y.to_numpy(), np.ones(10))
    by_label = {r[0]: r for r in rows}
    for _, row in table.iterrows():
        ref = by_label[row[BINS]]
        assert row[QTY] == ref[1] and row[DISTR] == ref[2]
        assert row[UNEVENT] == pytest.approx(ref[3]) and row[EVENT] == pytest.approx(ref[4])
        assert row[RATE] == ref[5] and row["woe"] == ref[6]
    assert set(table["IV"]) == {iv}
    assert table[QTY].dtype.kind == "i"


def test_sync_bins_false_leaves_the_map_but_shows_the_cut_labels(numeric_data):
    X, y = numeric_data
    given = ["[2,4)", "[4,6)", "[6,7]", "{-997}"]
    bins = {"a": list(given)}
    table = B.get_bins_stats(X, y, bins, None, False)["a"]
    assert bins["a"] == given
    assert list(table[BINS]) == ["[1.0,4)", "[4,6)", "[6,8.0]", "{-997}", "{None}"]


def test_map_entries_select_the_variables():
    X = pd.DataFrame({"a": [1.0, 2.0], "b": [1.0, 2.0], "c": [3.0, 4.0]})
    stats = B.get_bins_stats(X, pd.Series([0, 1]), {"c": ["[3,4]"], "a": None, "zz": ["[0,1]"]})
    assert list(stats) == ["c"]
    assert B.get_bins_stats(X, pd.Series([0, 1])) == {}


def test_weights_round_per_distinct_weight_value():
    # one bin: an event of weight 1 and a non-event of weight 1.5 -> 1 + round(1.5) = 3, not round(2.5) = 2;
    # the non-events and the rate come from the weights themselves (1.5 and 1 / 2.5)
    X = pd.DataFrame({"a": [1.0, 1.0, 5.0]})
    y = pd.Series([1, 0, 0])
    w = pd.Series([1.0, 1.5, 1.0], name="wt")
    table = B.get_bins_stats(X, y, {"a": ["[1,2)", "[2,5]"]}, w)["a"]
    first = table.loc[1]
    assert (first[QTY], first[EVENT], first[UNEVENT]) == (3, 1.0, 1.5)
    assert first[RATE] == round(1 / 2.5, 4)
    assert first[DISTR] == round(2.5 / 3.5, 4)
    assert w.name == "__weight"


def test_a_light_event_bin_keeps_its_rate_woe_and_iv_part():
    # the bin's weight 0.4 shows as a quantity of 0, yet it is a bin of events only
    X = pd.DataFrame({"a": [1.0, 5.0, 6.0, 7.0]})
    y = pd.Series([1, 0, 1, 0])
    w = pd.Series([0.4, 1.0, 1.0, 1.0])
    table = B.get_bins_stats(X, y, {"a": ["[1,2)", "[2,7]"]}, w)["a"]
    light = table.loc[1]
    assert light[QTY] == 0 and light[EVENT] == pytest.approx(0.4)
    assert light[RATE] == 1.0 and light[UNEVENT] == 0.0
    E, U = 1.4, 2.0
    assert light["woe"] == round(math.log((0.4 / E) / (0.001 / U)), 4)
    other = table.loc[2]
    assert other["woe"] == round(math.log((1 / E) / (2 / U)), 4)
    parts = [(0.4 / E - 0.001 / U) * math.log((0.4 / E) / (0.001 / U)), (1 / E - 2 / U) * math.log((1 / E) / (2 / U))]
    assert table["IV"].tolist() == [round(sum(parts), 4)] * 2


def test_missing_targets_count_in_the_total_weight_only():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    y = pd.Series([1, 0, np.nan, 0])
    table = B.get_bins_stats(X, y, {"a": ["[1,3)", "[3,4]"]})["a"]
    assert table[QTY].tolist() == [2, 1]
    assert table[DISTR].tolist() == [0.5, 0.25]
    # U = T - E = 4 - 1 includes the row without target
    assert table["woe"].tolist() == [round(math.log((1 / 1) / (1 / 3)), 4), round(math.log(0.001 / 1 / (1 / 3)), 4)]


def test_total_weight_rounds_half_to_even():
    X = pd.DataFrame({"a": [1.0, 2.0]})
    table = B.get_bins_stats(X, pd.Series([0, 1]), {"a": ["[1,2]"]}, pd.Series([5.25, 5.25]))["a"]
    # T = round(10.5) = 10; Quantity = round(2 * 5.25) = 10 (half to even)
    assert table[QTY].tolist() == [10] and table[DISTR].tolist() == [1.0]


def test_no_events_leave_woe_and_iv_undefined():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    table = B.get_bins_stats(X, pd.Series([0, 0, 0]), {"a": ["[1,2)", "[2,3]"]})["a"]
    assert table[["woe", "IV"]].isna().all().all()
    assert not table.drop(columns=["woe", "IV"]).isna().any().any()


@pytest.mark.parametrize("y_label, y", [
    ({"unevent": 0, "event": 1}, [0, 1, 1, 0]),
    ({"unevent": "good", "event": "bad"}, ["good", "bad", "bad", "good"]),
    ({"unevent": 1, "event": 0}, [1, 0, 0, 1]),
])
def test_target_labels_recode_through_trans_y(y_label, y):
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    table = B.get_bins_stats(X, pd.Series(y), {"a": ["[1,3)", "[3,4]"]}, y_label=y_label)["a"]
    assert table[EVENT].tolist() == [1.0, 1.0]


def test_missing_targets_are_not_recoded():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    y = pd.Series(["bad", None, "good"])
    table = B.get_bins_stats(X, y, {"a": ["[1,3]"]}, y_label={"unevent": "good", "event": "bad"})["a"]
    assert (table[QTY].tolist(), table[EVENT].tolist()) == ([2], [1.0])


def test_special_rows_follow_intervals_in_label_text_order():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, -1.0, -2.0, -3.0, -4.0]})
    y = pd.Series([0, 1, 0, 1, 0, 1, 0])
    bins = {"a": ["{-1}", ["{-3}", "{-4}"], "[2,3]", "{-2}", "[1,2)"]}
    table = B.get_bins_stats(X, y, bins)["a"]
    assert table[BINS].tolist() == ["[1,2)", "[2,3]", ["{-3}", "{-4}"], "{-1}", "{-2}"]


def test_categorical_rows_by_event_rate_and_unnamed_values():
    X = pd.DataFrame({"c": ["A", "A", "B", "B", "C", "Z"]})
    y = pd.Series([1, 1, 0, 1, 0, 1])
    bins = {"c": ["<A>", "<B>", "<C>"]}
    table = B.get_bins_stats(X, y, bins)["c"]
    assert table[BINS].tolist() == ["<C>", "<B>", "<A>", None]
    assert table[RATE].tolist() == [0.0, 0.5, 1.0, 1.0]
    # categorical lists are never written back
    assert bins["c"] == ["<A>", "<B>", "<C>"]
    wild = B.get_bins_stats(X, y, {"c": ["<A>", "<B,**>", "<C>"]})["c"]
    assert wild[BINS].tolist() == ["<C>", "<B,**>", "<A>"] and wild[QTY].tolist() == [1, 3, 2]


def test_without_target_three_columns_in_value_count_order():
    X = pd.DataFrame({"c": ["B", "A", "B", "C"], "a": [4.0, 1.0, 2.0, np.nan]})
    stats = B.get_bins_stats(X, None, {"c": ["<A>", "<B>", "<C>"], "a": ["[1,2)", "[2,4]"]},
                             pd.Series([1.0, 2.0, 1.5, 0.5]))
    cate = stats["c"]
    assert list(cate.columns) == [BINS, QTY, DISTR]
    counts, shares = B.value_counts_weight(pd.Series(["<B>", "<A>", "<B>", "<C>"]), pd.Series([1.0, 2.0, 1.5, 0.5]))
    assert cate[BINS].tolist() == list(counts.index) == ["<A>", "<B>", "<C>"]
    assert cate[QTY].tolist() == [int(v) for v in counts]
    assert cate[DISTR].tolist() == [round(v, 4) for v in shares]
    num = stats["a"]
    assert num[BINS].tolist() == ["[1,2)", "[2,4]", "{None}"]
    assert num[QTY].tolist() == [2, 2, 0]


def test_row_order_same_with_and_without_target():
    # every event rate equal, so the categorical rows keep the counting order in both tables
    X = pd.DataFrame({"c": ["B", "A", None, "B"], "a": [np.nan, -997.0, 1.0, 3.0]})
    bins = {"c": ["<A>", "<B>"], "a": ["[1,2)", "[2,4]", "{-997}"]}
    plain = B.get_bins_stats(X, None, dict(bins))
    targeted = B.get_bins_stats(X, pd.Series([1, 1, 1, 1]), dict(bins))
    assert plain["c"][BINS].tolist() == targeted["c"][BINS].tolist() == ["<A>", "<B>", None]
    assert plain["a"][BINS].tolist() == targeted["a"][BINS].tolist() == ["[1,2)", "[2,4]", "{-997}", "{None}"]


@pytest.mark.parametrize("weight_values", [
    [0.5, 1.0, 1.5, 2.25],             # a few distinct weights
    list(np.arange(1, 41) * 0.25),     # more distinct weights than are counted per value
    None,                              # every weight its own value
])
def test_random_weighted_data_match_reference(weight_values):
    rng = np.random.default_rng(7)
    n = 3000
    x = rng.normal(size=n).round(2)
    x[rng.random(n) < 0.05] = np.nan
    y = (rng.random(n) < 0.3).astype(float)
    y[rng.random(n) < 0.02] = np.nan
    w = rng.choice(weight_values, size=n) if weight_values else rng.random(n) * 3
    X = pd.DataFrame({"x": x})
    table = B.get_bins_stats(X, pd.Series(y), {"x": ["[-5,-1)", "[-1,0)", "[0,1)", "[1,5]"]}, pd.Series(w))["x"]
    labels = B.cut_by_bins(X["x"], table[BINS].tolist())[0]
    rows, iv = reference_table(labels.to_numpy(), y, w)
    # reference rows come in label-text order; the table puts the intervals by lower bound
    rows = sorted(rows, key=lambda r: B.sort_label(r[0]))
    assert table[BINS].tolist() == [r[0] for r in rows]
    assert table[QTY].tolist() == [r[1] for r in rows]
    assert table[DISTR].tolist() == [r[2] for r in rows]
    np.testing.assert_allclose(table[EVENT], [r[4] for r in rows])
    assert table[RATE].tolist() == [r[5] for r in rows]
    assert table["woe"].tolist() == [r[6] for r in rows]
    assert table["IV"].iloc[0] == iv


def test_failures_travel_up_after_earlier_effects():
    X = pd.DataFrame({"a": [1.0, 9.0, 2.0], "b": [1.0, 6.5, 8.0]})
    bins = {"a": ["[1,5]"], "b": ["[1,6)", "[7,8]"]}
    w = pd.Series([1.0, 1.0, 1.0], name="w")
    with pytest.raises(KeyError):
        B.get_bins_stats(X, pd.Series([0, 1, 0]), bins, w)
    assert bins["a"] == ["[1,9.0]"] and w.name == "__weight"


def test_target_and_weights_are_matched_by_row_label():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0]}, index=[10, 20, 30])
    y = pd.Series([1, 0, 0], index=[30, 20, 10])
    w = pd.Series([3.0, 1.0, 1.0], index=[30, 20, 10])
    table = B.get_bins_stats(X, y, {"a": ["[1,3)", "[3,3]"]}, w)["a"]
    # row 30 (value 3) is the weight-3 event
    assert table[QTY].tolist() == [2, 3] and table[EVENT].tolist() == [0.0, 3.0]


@pytest.mark.parametrize("with_target", [True, False])
def test_own_cut_and_a_stand_in_cut_give_the_same_tables(monkeypatch, with_target):
    rng = np.random.default_rng(3)
    n = 2000
    a = rng.normal(5.0, 3.0, n).round(1)
    a[rng.random(n) < 0.1] = -997.0
    a[rng.random(n) < 0.05] = np.nan
    X = pd.DataFrame({"a": a, "b": rng.integers(0, 30, n), "c": rng.choice(list("ABC"), n)})
    y = pd.Series((rng.random(n) < 0.3).astype(float)) if with_target else None
    w = pd.Series(rng.choice([0.5, 1.0, 2.0], n))
    bins = {"a": ["[2,4)", ["[4,6)", "{-997}"], "[6,8]"], "b": ["[5,20)", "[20,25]"], "c": ["<A>", "<B,C>"]}

    def run():
        given = {k: [list(b) if isinstance(b, list) else b for b in v] for k, v in bins.items()}
        return B.get_bins_stats(X, y, given, w.copy()), given

    own_stats, own_bins = run()
    real_cut, seen = B.cut_by_bins, []

    def stand_in(x, b):
        seen.append(x.name)
        return real_cut(x, b)

    monkeypatch.setattr(B, "cut_by_bins", stand_in)
    forwarded_stats, forwarded_bins = run()
    assert seen == ["a", "b"]  # the stand-in labels every numeric variable
    assert own_bins == forwarded_bins and own_bins["a"][-1] == "{None}"
    for k in own_stats:
        pd.testing.assert_frame_equal(own_stats[k], forwarded_stats[k], check_exact=True)
        assert [type(b) for b in own_stats[k][BINS]] == [type(b) for b in forwarded_stats[k][BINS]]
