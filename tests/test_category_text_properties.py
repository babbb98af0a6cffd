"""Categorical variables as exports write them, against the plain reference of tests/_reference.py:
texts that look like missing values ("None", "nan", "NA", "null", "N/A", whole or inside a text),
integer codes written as floats against integer order lists, and object columns mixing numbers
with their own text."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import tavix.Bins as B
from tavix import Category, wording
from tavix.ScoreCard import get_X_score
from tavix.Tool import load_all_files

import _reference as ref

BINS, QTY, DISTR, RATE, POINTS = (wording[k] for k in ("Bins", "Quantity", "Distribution", "Event rate", "Points"))
HALF_STEP = 5e-5

# texts that a reader or a matcher may take for a missing value, whole and inside other texts
LOOKALIKES = ["None", "nan", "NA", "null", "N/A", "NaN", "NULL", "<NA>", "none"]
HOLDING = ["NoneGiven", "Nonesuch", "xnanx", "NA2", "null_set", "N/A-1", "bNone"]
PLAIN = ["A", "B", "1", "01", "1.0", "2.0"]
MISSING = [None, float("nan")]


def close_rounded(rounded, exact):
    if math.isnan(exact):  # the WOE of a data set of one class is undefined
        return math.isnan(rounded)
    return abs(rounded - exact) <= HALF_STEP * (1 + 1e-9) + 1e-12 * abs(exact)


@st.composite
def texts_and_bins(draw):
    """Rows of texts and missing values, and a category bin list over some of the texts: named
    categories in bins of one or more, the wildcard in one of them or none, and maybe a group
    holding None (alone, beside a number, or quoted as a text)."""
    pool = draw(st.lists(st.sampled_from(LOOKALIKES + HOLDING + PLAIN), min_size=1, max_size=7, unique=True))
    values = draw(st.lists(st.sampled_from(pool + MISSING + ["unseen"]), min_size=1, max_size=40))
    group = draw(st.sampled_from([None, "{None}", "{-999,None}", "{'None'}", "{'NA',None}"]))
    # a text named by two bins goes to the first in list order, and the WOE reads the list in the
    # statistics' row order: each text is named once, as every binning names it
    quoted = {"{'None'}": "None", "{'NA',None}": "NA"}.get(group)
    named = [t for t in draw(st.permutations(pool))[:draw(st.integers(1, len(pool)))] if t != quoted] or ["A"]
    cuts = sorted(draw(st.sets(st.integers(1, max(1, len(named) - 1)), max_size=3)) | {0, len(named)})
    groups = [named[a:b] for a, b in zip(cuts, cuts[1:]) if named[a:b]]
    wild_at = draw(st.sampled_from([None] + list(range(len(groups)))))
    if wild_at is not None:
        groups[wild_at] = groups[wild_at] + ["**"]
    bins = ["<%s>" % ",".join(g) for g in groups]
    if group is not None:
        bins.insert(draw(st.integers(0, len(bins))), group)
    return values, bins


@given(texts_and_bins(), st.randoms(use_true_random=False))
def test_statistics_woe_and_points_of_texts_that_look_missing(case, rnd):
    values, bins = case
    y = np.array([rnd.choice([0.0, 1.0]) for _ in values])
    w = np.array([rnd.choice([0.5, 1.0, 2.25]) for _ in values])
    X = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    labels = ref.category_bins(values, bins)
    assert [Category.cate_to_cateBin(v, bins) for v in values] == [
        ref.category_bins([v], bins)[0] for v in values]
    table = B.get_bins_stats(X, pd.Series(y), {"c": list(bins)}, pd.Series(w))["c"]
    want, want_iv = ref.bins_stats([str(b) for b in labels], y, w)
    assert sorted(str(b) for b in table[BINS]) == sorted(want)
    for _, row in table.iterrows():
        q, distr, u, e, rate, woe = want[str(row[BINS])]
        assert row[QTY] == q
        assert close_rounded(row[DISTR], distr) and close_rounded(row["woe"], woe)
    # a table with the row of values no bin holds (bin None, no wildcard) is no input of the WOE
    # transformation: it fails on that row's bin (left as it is; a flow's bins always hold the wildcard)
    if all(b is not None for b in table[BINS]):
        woes = B.trans_woe_value(X, {"c": table})["c"]
        by_label = {str(b): v for b, v in zip(table[BINS], table["woe"])}
        for got, label in zip(woes, labels):
            if label is not None:
                assert got == by_label[label] or (math.isnan(got) and math.isnan(by_label[label]))
    points = {b: float(k) for k, b in enumerate(bins, 1)}
    card = {"c": pd.DataFrame({BINS: list(points), POINTS: list(points.values())}, index=range(1, len(bins) + 1))}
    got, _ = get_X_score(card, X)
    want_points, _ = ref.scores({"c": points}, X)
    np.testing.assert_array_equal(got["c"].to_numpy(float), want_points["c"].to_numpy(float))


@given(st.lists(st.sampled_from(LOOKALIKES + HOLDING + PLAIN + [None]), min_size=1, max_size=30))
def test_a_csv_file_gives_every_text_of_a_categorical_as_written(values):
    import tempfile

    frame = pd.DataFrame({"c": pd.Series(values, dtype=object), "x": np.arange(len(values), dtype=float)})
    with tempfile.TemporaryDirectory() as root:
        frame.to_csv(root + "/t.csv", index=False)
        got = load_all_files(root, text_columns=["c"])["t"]
    assert [None if pd.isna(v) else v for v in got["c"]] == values
    np.testing.assert_array_equal(got["x"].to_numpy(), frame["x"].to_numpy())


@st.composite
def integer_codes(draw):
    """Integer codes 1..k with or without missing cells, and an integer order list over them (in any
    order, maybe naming a code the data lack)."""
    k = draw(st.integers(2, 6))
    n = draw(st.integers(20, 80))
    seed = draw(st.integers(0, 2 ** 32 - 1))
    missing = draw(st.sampled_from([0.0, 0.1]))
    order = list(draw(st.permutations(range(1, k + 1))))
    if draw(st.booleans()):
        order.append(k + 1)
    return seed, n, k, missing, order


@given(integer_codes())
def test_integer_codes_written_as_floats_bin_as_the_frame(case):
    seed, n, k, missing, order = case
    rng = np.random.default_rng(seed)
    codes = rng.integers(1, k + 1, n).astype(float)
    codes[rng.random(n) < missing] = np.nan
    y = pd.Series(rng.integers(0, 2, n))
    frame = pd.DataFrame({"c": codes})  # the frame pandas holds: floats where a cell is missing
    # its CSV copy, read as the flow reads a declared categorical: "1.0", "2.0", ... as written
    written = pd.Series([None if np.isnan(v) else str(float(v)) for v in codes], dtype=object)
    copies = {"frame": frame, "csv": pd.DataFrame({"c": written})}
    if missing == 0.0:
        copies["integers"] = pd.DataFrame({"c": codes.astype(int)})
    settings = dict(order_cate_vars={"c": order})
    freq = {name: B.FreqBin(X, y, **settings) for name, X in copies.items()}
    opt = {name: B.OptBin(X, y, default_distr_min=0.05, **settings) for name, X in copies.items()}
    for bins in (freq, opt):
        first = bins["frame"]
        assert all(b == first for b in bins.values()), bins
        stats = {name: B.get_bins_stats(X, y, {"c": list(first["c"])})["c"] for name, X in copies.items()}
        for table in stats.values():
            pd.testing.assert_frame_equal(table, stats["frame"])
    present = sorted(set(codes[~np.isnan(codes)].astype(int)))
    named = {m for label in freq["csv"]["c"] for m in str(label)[1:-1].split(",")}
    assert {str(c) for c in present} <= named  # every code keeps a bin of its own name


PAIRS = [(5, "5"), (1.0, "1.0"), (True, "True"), (-3, "-3"), (2.5, "2.5")]


@given(st.sampled_from(PAIRS), st.lists(st.sampled_from([0, 1, 2, 3]), min_size=2, max_size=30))
def test_a_number_beside_its_own_text_is_refused_naming_both(pair, picks):
    number, text = pair
    values = [[number, text, "A", "B"][p] for p in picks]
    X = pd.DataFrame({"v": pd.Series(values, dtype=object)})
    if 0 in picks and 1 in picks:
        with pytest.raises(ValueError, match=r"variable v holds the values .*%s" % repr(text).replace(".", r"\.")):
            B.FreqBin(X, pd.Series([k % 2 for k in range(len(values))]), unorder_cate_vars={"v": None})
        return
    y = pd.Series([k % 2 for k in range(len(values))])
    bins = B.FreqBin(X, y, unorder_cate_vars={"v": None})["v"]
    labels = [m for label in bins for m in str(label)[1:-1].split(",")]
    assert sorted(set(map(str, values))) == sorted(m for m in labels if m != "**")
