"""The package against the plain reference of tests/_reference.py, on generated data, and the
invariances that need no reference: a constant weight factor, the row order and the row labels
change no rate, share, WOE, IV, PSI or score. Columns come as data exports store them too: float32,
pandas' nullable types, Decimal objects (read_sql on a NUMERIC column, read_parquet on a decimal
column) and Arrow decimal128 columns, which the reference reads as their nearest doubles."""

import decimal
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import tavix.Bins as B
from tavix import wording
from tavix.Cutter import cut_by_bins
from tavix.Filter import _psi
from tavix.ScoreCard import get_X_score

import _reference as ref

BINS, QTY, DISTR = wording["Bins"], wording["Quantity"], wording["Distribution"]
UNEVENT, EVENT, RATE = wording["Unevent"], wording["Event"], wording["Event rate"]
HALF_STEP = 5e-5  # a value rounded to 4 decimals lies this close to the exact one

NAN, INF = float("nan"), float("inf")
SPECIALS = [-997.0, -999.0]


# ---------------------------------------------------------------- generated inputs


@st.composite
def bin_lists(draw):
    """An ascending bin label list: contiguous intervals (one interval bin, possibly a single
    point, included), then some special-value groups."""
    edges = sorted(draw(st.lists(st.integers(-40, 40), min_size=1, max_size=5, unique=True)))
    if len(edges) == 1:
        labels = ["[%s,%s]" % (float(edges[0]), float(edges[0]))]
    else:
        labels = ["[%s,%s)" % (float(a), float(b)) for a, b in zip(edges[:-1], edges[1:])]
        labels[-1] = labels[-1][:-1] + "]"
    groups = draw(st.sampled_from([[], ["{-997}"], ["{-997}", "{-999,None}"], ["{-999,None}"]]))
    return labels + groups


values_strategy = st.one_of(
    st.integers(-60, 60).map(float),
    st.sampled_from(SPECIALS + [NAN]),
    st.sampled_from([INF, -INF]),
)

weight_kinds = st.sampled_from(["none", "whole", "fractional", "tiny", "huge", "zeros"])


def weights_of(kind, n, draw):
    if kind == "none":
        return np.ones(n)
    if kind == "whole":
        return np.array(draw(st.lists(st.integers(1, 5), min_size=n, max_size=n)), dtype=float)
    if kind == "fractional":
        return np.array(draw(st.lists(st.sampled_from([0.1, 0.25, 0.3, 1.5, 2.7]), min_size=n, max_size=n)))
    if kind == "tiny":
        return np.array(draw(st.lists(st.sampled_from([1e-6, 3e-7, 1e-5]), min_size=n, max_size=n)))
    if kind == "huge":
        return np.array(draw(st.lists(st.sampled_from([1e6, 3.5e8, 2e9]), min_size=n, max_size=n)))
    w = np.array(draw(st.lists(st.sampled_from([0.0, 1.0, 2.0]), min_size=n, max_size=n)))
    w[0] = 1.0  # some weight somewhere
    return w


@st.composite
def weighted_tables(draw, min_size=1):
    labels = draw(bin_lists())
    values = draw(st.lists(values_strategy, min_size=min_size, max_size=40))
    n = len(values)
    y = np.array(draw(st.lists(st.sampled_from([0.0, 1.0, 1.0, 0.0, NAN]), min_size=n, max_size=n)))
    kind = draw(weight_kinds)
    w = weights_of(kind, n, draw)
    return labels, values, y, w, kind


DECIMAL_KINDS = ["Decimal", "decimal128"]


def stored_decimals(decimals, kind):
    """Decimal numbers (None missing) as an export stores them: Decimal objects, or an Arrow
    decimal128 column of the scale of the finest of them."""
    column = pd.Series(decimals, dtype=object)
    if kind == "Decimal":
        return column
    places = max([-d.as_tuple().exponent for d in decimals if d is not None] + [0])
    return column.astype(pd.ArrowDtype(pa.decimal128(38, places)))


def decimals_of(values):
    """Each float as the Decimal of its shortest text (an infinity as Decimal's), NaN as None."""
    return [None if math.isnan(v) else decimal.Decimal(repr(v)) for v in values]


def frame(values, index=None, kind="float64"):
    column = pd.Series(values, dtype=float) if kind == "float64" else stored_decimals(decimals_of(values), kind)
    return pd.DataFrame({"x": column}).set_axis(range(len(values)) if index is None else index, axis=0)


def finite_or_missing(values):
    return all(math.isfinite(v) or math.isnan(v) for v in values)


def stats_of(labels, values, y, w, index=None, kind="float64"):
    X = frame(values, index, kind)
    weight = None if w is None else pd.Series(w, index=X.index)
    target = None if y is None else pd.Series(y, index=X.index)
    return B.get_bins_stats(X, target, {"x": list(labels)}, weight)["x"]


def close_rounded(rounded, exact):
    """A 4-decimal column value against the exact one (NaN and infinity must agree)."""
    if not math.isfinite(exact):
        return (math.isnan(exact) and math.isnan(rounded)) or rounded == exact
    return abs(rounded - exact) <= HALF_STEP * (1 + 1e-9) + 1e-12 * abs(exact)


# ---------------------------------------------------------------- the cut


@given(bin_lists(), st.lists(values_strategy, min_size=1, max_size=40))
def test_cut_gives_every_value_the_bin_of_the_reference(labels, values):
    got_labels, _, got_list = cut_by_bins(list(values), list(labels))
    want_labels, want_list = ref.cut(values, labels)
    assert got_list == want_list
    assert got_labels == want_labels
    # widening keeps every interval's bounds in order
    for label in got_list:
        if ref.is_interval(label):
            _, a, b, _ = ref.interval(label)
            assert a <= b, label


SCALES = [1e-300, 1e-7, 1.0, 1e7, 1e300]
COLUMN_KINDS = ["float64", "float32", "Int64", "boolean"] + DECIMAL_KINDS


@st.composite
def any_bin_lists(draw, scale=1.0):
    """A bin label list of any bracket form on either side, ascending or descending (larger bound
    first), in any order, with -inf/inf ends, special-value groups and possibly a combine bin of
    an interval and a group."""
    edges = sorted(draw(st.lists(st.integers(-40, 40), min_size=1, max_size=5, unique=True)))
    bounds = [e * scale for e in edges]
    if draw(st.booleans()):
        bounds.insert(0, -INF)
    if draw(st.booleans()):
        bounds.append(INF)
    descending = draw(st.booleans())
    if len(bounds) == 1:
        labels = ["[%r,%r]" % (bounds[0], bounds[0])]
    else:
        pairs = list(zip(bounds[:-1], bounds[1:]))
        if descending:
            pairs = [(b, a) for a, b in reversed(pairs)]
        labels = [draw(st.sampled_from("[(")) + "%r,%r" % pair + draw(st.sampled_from(")]")) for pair in pairs]
    labels = draw(st.permutations(labels))
    groups = draw(st.sampled_from([[], ["{-997}"], ["{-997}", "{-999,None}"], ["{-999,None}"]]))
    labels = list(labels) + groups
    if groups and draw(st.booleans()):
        at = draw(st.integers(0, len(labels) - len(groups) - 1))
        labels[at] = [labels[at], labels.pop(len(labels) - len(groups))]
    return labels


@st.composite
def columns_and_lists(draw):
    """(column, the values as the reference reads them, bin label list) for a column kind."""
    kind = draw(st.sampled_from(COLUMN_KINDS))
    if kind in DECIMAL_KINDS:
        return draw(decimal_columns_and_lists(kind))
    scale = 1.0 if kind in ("Int64", "boolean") else draw(st.sampled_from(SCALES))
    if kind == "float32" and scale in (1e-300, 1e300):
        scale = 1e-7  # beyond single precision's range
    labels = draw(any_bin_lists(scale))
    n = draw(st.integers(1, 30))
    if kind == "boolean":
        raw = draw(st.lists(st.sampled_from([True, False, None]), min_size=n, max_size=n))
        return pd.Series(raw, dtype="boolean"), raw, labels
    points = st.integers(-50, 50).map(lambda k: k * scale)
    if kind == "Int64":
        raw = draw(st.lists(st.one_of(st.integers(-50, 50), st.sampled_from([-997, -999, None])),
                            min_size=n, max_size=n))
        return pd.Series(raw, dtype="Int64"), raw, labels
    raw = draw(st.lists(st.one_of(points, st.sampled_from(SPECIALS + [NAN, INF, -INF])), min_size=n, max_size=n))
    if kind == "float32":
        column = pd.Series(raw, dtype="float32")
        # a float32 value stands for the shortest decimal that prints as it
        return column, [float(str(v)) for v in column.to_numpy()], labels
    return pd.Series(raw, dtype="float64"), raw, labels


@st.composite
def decimal_columns_and_lists(draw, kind):
    """A NUMERIC(p, places) column as an export gives it: amounts of a fixed number of decimals,
    bounds among them, the special values, missing values (and, in Decimal objects, Decimal's NaN
    and infinities, which Arrow decimals cannot hold)."""
    places = draw(st.sampled_from([0, 1, 2, 4, 8]))
    step = decimal.Decimal(1).scaleb(-places)
    amounts = st.one_of(st.integers(-50 * 10**places, 50 * 10**places).map(lambda m: decimal.Decimal("%de-%d" % (m, places))),
                        st.integers(-50, 50).map(lambda k: decimal.Decimal(k).quantize(step)))
    odd = [None, decimal.Decimal(-997), decimal.Decimal("-999").quantize(step)]
    if kind == "Decimal":
        odd += [decimal.Decimal("NaN"), decimal.Decimal("Infinity"), decimal.Decimal("-Infinity")]
    n = draw(st.integers(1, 30))
    raw = draw(st.lists(st.one_of(amounts, st.sampled_from(odd)), min_size=n, max_size=n))
    values = [NAN if d is None or d.is_nan() else float(d) for d in raw]
    return stored_decimals(raw, kind), values, draw(any_bin_lists())


@given(columns_and_lists())
def test_any_bracket_form_direction_and_column_kind_cut_as_the_reference(case):
    column, values, labels = case
    given_list = [list(b) if isinstance(b, list) else b for b in labels]
    want_labels, want_list = ref.cut(values, labels)
    if None in want_labels:
        with pytest.raises(KeyError):
            cut_by_bins(column, given_list)
        return
    got_labels, _, got_list = cut_by_bins(column, given_list)
    assert got_list == want_list
    assert got_labels.tolist() == want_labels
    # the statistics count the same rows per bin and list the intervals by their bounds
    y = pd.Series([float(k % 2) for k in range(len(column))])
    table = B.get_bins_stats(pd.DataFrame({"x": column}), y, {"x": given_list})["x"]
    want, _ = ref.bins_stats(list(map(str, want_labels)), y, np.ones(len(column)))
    assert {str(b): q for b, q in zip(table[BINS], table[QTY])} == {b: row[0] for b, row in want.items()}
    firsts = [min((ref.interval(m)[1] for m in (b if isinstance(b, list) else [b]) if ref.is_interval(m)),
                  default=INF) for b in table[BINS]]
    assert firsts == sorted(firsts)


@given(st.integers(0, 30), st.lists(st.integers(1, 10**38 - 1), min_size=2, max_size=10), st.sampled_from(DECIMAL_KINDS))
def test_a_decimal_is_read_as_its_nearest_double(places, magnitudes, kind):
    # up to the 38 digits of a decimal128; the bounds that the data widen show the numbers read,
    # each the double nearest to its Decimal, as float() gives it (Arrow's own cast misses many)
    decimals = [decimal.Decimal("%de-%d" % (-magnitudes[0], places))]
    decimals += [decimal.Decimal("%de-%d" % (m, places)) for m in magnitudes[1:]]
    _, _, new = cut_by_bins(stored_decimals(decimals, kind), ["[0,0]"])
    read = [float(d) for d in decimals]
    assert new == ["[%r,%r]" % (min(read), max(read))]


@pytest.mark.parametrize("values, labels, want_labels, want_list", [
    ([1.0, 5, 10], ["[5,5]"], ["[1.0,10.0]"] * 3, ["[1.0,10.0]"]),
    ([5.0, 7], ["[5,5]"], ["[5,7.0]"] * 2, ["[5,7.0]"]),
    ([5.0, 7, 1, NAN], ["[5,5]", "{None}"], ["[1.0,7.0]"] * 3 + ["{None}"], ["[1.0,7.0]", "{None}"]),
    ([5.0, NAN], ["[5,5]"], ["[5,5]", "{None}"], ["[5,5]", "{None}"]),
    # a list that holds a direction keeps it: a point bin first does not decide it
    ([1.0, 4, 12], ["[2,2]", "[3,8)", "[8,10]"], ["[1.0,2]", "[3,8)", "[8,12.0]"],
     ["[1.0,2]", "[3,8)", "[8,12.0]"]),
    ([0.0, 5, 11], ["[10,9)", "[9,4)", "[4,1]"], ["[4,0.0]", "[9,4)", "[11.0,9)"], ["[11.0,9)", "[9,4)", "[4,0.0]"]),
])
def test_one_interval_bin_widens_in_order(values, labels, want_labels, want_list):
    got_labels, _, got_list = cut_by_bins(values, labels)
    assert got_labels == want_labels
    assert got_list == want_list


# ---------------------------------------------------------------- bin statistics


@given(weighted_tables(), st.sampled_from(["float64"] + DECIMAL_KINDS))
def test_bins_stats_match_the_reference(case, column_kind):
    labels, values, y, w, kind = case
    assume(w.sum() > 0)
    assume(column_kind != "decimal128" or finite_or_missing(values))  # Arrow decimals hold no infinity
    table = stats_of(labels, values, y, None if kind == "none" else w, kind=column_kind)
    row_labels, _ = ref.cut(values, labels)
    want, want_iv = ref.bins_stats(row_labels, y, w)
    assert sorted(map(str, table[BINS])) == sorted(want)
    for _, row in table.iterrows():
        q, distr, u, e, rate, woe = want[str(row[BINS])]
        assert row[QTY] == q
        assert math.isclose(row[EVENT], e, rel_tol=1e-9, abs_tol=1e-9 * w.max())
        assert math.isclose(row[UNEVENT], u, rel_tol=1e-9, abs_tol=1e-9 * w.max())
        assert close_rounded(row[DISTR], distr)
        assert close_rounded(row[RATE], rate)
        assert close_rounded(row["woe"], woe)
        assert close_rounded(row["IV"], want_iv)


@given(weighted_tables(), st.sampled_from([0.3, 0.01, 7.0, 1e-4, "1/n"]))
def test_a_constant_weight_factor_changes_no_rate_share_woe_or_iv(case, factor):
    labels, values, y, w, _ = case
    assume(w.sum() > 0)
    factor = 1 / len(values) if factor == "1/n" else factor
    base = stats_of(labels, values, y, w)
    scaled = stats_of(labels, values, y, w * factor)
    assert list(map(str, base[BINS])) == list(map(str, scaled[BINS]))
    for col in (DISTR, RATE):
        np.testing.assert_allclose(scaled[col], base[col], atol=1e-4 + 1e-12)
    # WOE and IV scale free where no count is zero: an empty side of a bin counts as a fixed
    # 0.001 of a weight, which a factor on the weights moves against the other counts
    if (base[EVENT] > 0).all() and (base[UNEVENT] > 0).all():
        np.testing.assert_allclose(scaled["woe"], base["woe"], atol=1e-4 + 1e-12)
        np.testing.assert_allclose(scaled["IV"], base["IV"], atol=2e-4)


@given(weighted_tables(min_size=2), st.randoms(use_true_random=False))
def test_row_order_and_row_labels_change_no_statistic(case, rnd):
    labels, values, y, w, _ = case
    assume(w.sum() > 0)
    order = list(range(len(values)))
    rnd.shuffle(order)
    index = [f"r{k * 7 % 101}-{k}" for k in order]
    base = stats_of(labels, values, y, w)
    moved = stats_of(labels, [values[k] for k in order], y[order], w[order], index=index)
    assert list(map(str, base[BINS])) == list(map(str, moved[BINS]))
    assert base[QTY].tolist() == moved[QTY].tolist()
    for col in (DISTR, RATE, "woe", "IV"):
        np.testing.assert_allclose(moved[col], base[col], atol=1e-4 + 1e-12)


@pytest.mark.parametrize("weight", [1.0, 0.3, 0.01])
def test_fractional_constant_weights_keep_the_event_rate(weight):
    # 1 event in 11 rows of the first bin, 6 in 9 of the second
    x = [1.0] * 11 + [5.0] * 9
    y = np.array([1.0] + [0.0] * 10 + [1.0] * 6 + [0.0] * 3)
    table = stats_of(["[1,3)", "[3,6]"], x, y, np.full(20, weight))
    whole = stats_of(["[1,3)", "[3,6]"], x, y, np.ones(20))
    assert table[RATE].iloc[0] == 0.0909
    assert table[UNEVENT].iloc[0] == pytest.approx(10 * weight)
    assert table[["woe", "IV", RATE, DISTR]].equals(whole[["woe", "IV", RATE, DISTR]])


def test_weights_of_one_over_n_keep_the_information_value():
    x = [1.0] * 11 + [5.0] * 9
    y = np.array([1.0] + [0.0] * 10 + [1.0] * 6 + [0.0] * 3)
    table = stats_of(["[1,3)", "[3,6]"], x, y, np.full(20, 1 / 20))
    whole = stats_of(["[1,3)", "[3,6]"], x, y, np.ones(20))
    assert table["IV"].iloc[0] == whole["IV"].iloc[0] > 0.5
    # the display count stays a whole number
    assert table[QTY].tolist() == [1, 0]


# ---------------------------------------------------------------- stability index


@st.composite
def two_data_sets(draw):
    labels = draw(bin_lists())
    labels = [b for b in labels if ref.is_interval(b)] + [b for b in labels if not ref.is_interval(b)]
    train = draw(st.lists(values_strategy.filter(lambda v: math.isfinite(v) or math.isnan(v)), min_size=1,
                          max_size=30))
    # the other data set may miss whole bins, or reach beyond the training bins
    low, high = draw(st.integers(-60, 60)), draw(st.integers(-60, 60))
    other = draw(st.lists(st.one_of(st.integers(min(low, high), max(low, high)).map(float),
                                    st.sampled_from(SPECIALS + [NAN])), min_size=1, max_size=30))
    return labels, train, other


def shares_by_position(values, labels):
    """Bin shares keyed by the bin's place in the list: the same bin of the training set."""
    row_labels, new = ref.cut(values, labels)
    counts = pd.Series(row_labels).value_counts()
    place = {label: k for k, label in enumerate(new)}
    return {place[label]: float(np.around(c / len(values), 4)) for label, c in counts.items()}, new


@given(two_data_sets())
def test_psi_matches_bins_as_the_same_training_bin(case):
    labels, train, other = case
    bins = {"x": list(labels)}
    train_table = B.get_bins_stats(frame(train), pd.Series(np.zeros(len(train))), bins)["x"]
    widened = list(bins["x"])
    other_table = B.get_bins_stats(frame(other), pd.Series(np.zeros(len(other))), bins)["x"]
    got = _psi({"x": train_table}, {"x": other_table}, ["x"], DISTR)["x"]

    expected, train_list = shares_by_position(train, labels)
    actual, _ = shares_by_position(other, train_list)
    assert train_list == widened
    assert got == pytest.approx(ref.psi(expected, actual), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("train_table, other_table, want", [
    # the other set has no row in the first training bin
    ((["[1,8)", "[8,12)", "[12,20]"], [0.1, 0.3, 0.6]), (["[8,12)", "[12,20]"], [0.3, 0.7]), 0.471),
    # ... and reaches beyond the last bound
    ((["[1,8)", "[8,12)", "[12,20]"], [0.1, 0.3, 0.6]), (["[8,12)", "[12,25.0]"], [0.3, 0.7]), 0.471),
    # a single interval bin widened at both ends is still that bin
    ((["[5,5]", "{None}"], [0.5, 0.5]), (["[1.0,9.0]", "{None}"], [0.5, 0.5]), 0.0),
    # widened at its first bound only
    ((["[1,8)", "[8,12]"], [0.5, 0.5]), (["[0.0,8)", "[8,12]"], [0.5, 0.5]), 0.0),
])
def test_psi_of_hand_made_tables(train_table, other_table, want):
    def table(bins_shares):
        return pd.DataFrame({BINS: pd.Series(bins_shares[0], dtype=object), DISTR: bins_shares[1]})

    got = _psi({"x": table(train_table)}, {"x": table(other_table)}, ["x"], DISTR)["x"]
    assert got == pytest.approx(want, abs=5e-4)


# ---------------------------------------------------------------- card points and scores


def test_card_points_follow_the_scaling():
    from tavix.ScoreCard import make_card

    class Fitted:
        intercept_ = -1.0
        coef_ = pd.Series({"x": 1.0, "z": -0.5})

    stats = {
        "x": pd.DataFrame({BINS: ["[1,2)", "[2,3]"], "woe": [0.5, -0.3]}, index=[1, 2]),
        "z": pd.DataFrame({BINS: ["[0,1)", "[1,4]", "{None}"], "woe": [0.2, 0.0, -1.25]}, index=[1, 2, 3]),
    }
    card = make_card(600, 0.5, 20, Fitted(), stats)
    want = ref.card_points({v: stats[v]["woe"].tolist() for v in stats}, dict(Fitted.coef_), -1.0, 600, 0.5, 20)
    assert {v: card[v][wording["Points"]].tolist() for v in card} == want


def points_table(labels, points):
    index = range(1, len(labels) + 1)
    return pd.DataFrame({BINS: pd.Series(labels, index=index, dtype=object),
                         wording["Points"]: pd.Series(points, index=index, dtype=float)})


@st.composite
def cards_and_rows(draw):
    labels = [b for b in draw(bin_lists()) if ref.is_interval(b) or b == "{-997}"]
    points = draw(st.lists(st.integers(-50, 80).map(float), min_size=len(labels), max_size=len(labels)))
    values = draw(st.lists(st.one_of(st.integers(-60, 60).map(float), st.sampled_from([-997.0, NAN])),
                           min_size=1, max_size=30))
    return labels, points, values


@given(cards_and_rows(), st.randoms(use_true_random=False), st.sampled_from(["float64"] + DECIMAL_KINDS))
def test_scores_match_the_reference_and_follow_their_rows(case, rnd, kind):
    labels, points, values = case
    card = {"x": points_table(labels, points)}
    index = [f"id{k}" for k in range(len(values))]
    X = frame(values, index, kind)
    got_points, got_total = get_X_score(card, X)
    want_points, want_total = ref.scores({"x": dict(zip(labels, points))}, frame(values, index))
    assert got_points["x"].tolist() == want_points["x"].tolist()
    assert got_total.tolist() == want_total.tolist()
    # the card itself is not changed by scoring
    assert card["x"][BINS].tolist() == labels

    order = list(range(len(values)))
    rnd.shuffle(order)
    _, shuffled = get_X_score(card, X.iloc[order])
    pd.testing.assert_series_equal(shuffled.reindex(X.index), got_total, check_names=False)


@pytest.mark.parametrize("x, want", [
    ([5.0, 7, 1, NAN], [30.0, 30.0, 30.0, 10.0]),
    ([NAN, 5.0], [10.0, 30.0]),
])
def test_one_interval_card_gives_every_value_its_bin(x, want):
    card = {"x": points_table(["[5,5]", "{None}"], [30.0, 10.0])}
    points, total = get_X_score(card, frame(x))
    assert points["x"].tolist() == want and total.tolist() == want


# ---------------------------------------------------------------- categories


@given(st.lists(st.sampled_from(["A", "B", "C", "D", "unseen", None]), min_size=1, max_size=30),
       st.randoms(use_true_random=False))
def test_category_statistics_match_the_reference(values, rnd):
    bins = ["<A>", "<B,C>", "<D>"]
    members = {"A": "<A>", "B": "<B,C>", "C": "<B,C>", "D": "<D>"}
    y = np.array([rnd.choice([0.0, 1.0]) for _ in values])
    w = np.array([rnd.choice([0.5, 1.0, 2.25]) for _ in values])
    X = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    table = B.get_bins_stats(X, pd.Series(y), {"c": list(bins)}, pd.Series(w))["c"]
    row_labels = [members.get(v, "None") for v in values]
    want, want_iv = ref.bins_stats(row_labels, y, w)
    assert sorted(str(b) for b in table[BINS]) == sorted(want)
    for _, row in table.iterrows():
        q, distr, u, e, rate, woe = want[str(row[BINS])]
        assert row[QTY] == q
        assert close_rounded(row[DISTR], distr) and close_rounded(row[RATE], rate)
        assert close_rounded(row["woe"], woe) and close_rounded(row["IV"], want_iv)
