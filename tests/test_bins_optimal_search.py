"""The optimal-bin search of one variable (`_x1Bin`): its constructor settings, the path search
under the share, event, gain, shape and bin-count rules, and the node reduction."""

import itertools
import math

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording


# ---------------------------------------------------------------- a plain reference search


def _iv(be, ae, bu, au):
    be, ae, bu, au = (0.001 if v == 0 else v for v in (be, ae, bu, au))
    return (be / ae - bu / au) * math.log((be / ae) / (bu / au))


def _reference_best(x, y, w, distr_min, rate_gain_min, bin_cnt_max, shape=None):
    """Largest IV sum over every admitted complete path, by walking all paths over the candidates."""
    keys = np.sort(np.unique(x))
    total = w.sum()
    cnt = np.array([w[x == k].sum() for k in keys])
    ev = np.array([w[(x == k) & (y == 1)].sum() for k in keys])
    share = cnt / total
    ae, au = ev.sum(), cnt.sum() - ev.sum()
    candidates = list(B.trancate_by_distr(pd.Series(share, index=keys), distr_min))
    end = keys[-1] + B.offset
    best = None
    for r in range(len(candidates) + 1):
        for inner in itertools.combinations(candidates, r):
            path = [keys[0], *inner, end]
            if bin_cnt_max is not None and len(path) - 1 > max(bin_cnt_max, 1):
                continue
            total_iv, last, ok = 0.0, None, True
            for a, b in zip(path, path[1:]):
                m = (keys >= a) & (keys < b)
                bd, bc, be = share[m].sum(), cnt[m].sum(), ev[m].sum()
                bu = bc - be
                if bd < distr_min or be == 0 or bu == 0:
                    ok = False
                    break
                rate = be / bc
                if last is None:
                    if rate_gain_min is not None and rate < rate_gain_min:
                        ok = False
                        break
                else:
                    if rate_gain_min is not None and abs(rate - last) < rate_gain_min:
                        ok = False
                        break
                    if shape is not None and shape[0] == "L" and (rate - last) * shape[1] < 0:
                        ok = False
                        break
                    if shape is not None and shape[0] == "U":
                        a_derict, op = shape[1], shape[2]
                        if (a - op) * (b - op) >= 0 and (
                            (b <= op and (rate - last) * a_derict > 0) or (b > op and (rate - last) * a_derict < 0)
                        ):
                            ok = False
                            break
                total_iv += _iv(be, ae, bu, au)
                last = rate
            if ok and (best is None or total_iv >= best):
                best = total_iv
    return best


def _path_iv(bins, x, y, w):
    """IV sum of a label list of intervals, read back from its lower bounds."""
    lows = [float(label[1:].split(",")[0]) for label in bins]
    keys = np.sort(np.unique(x))
    ends = lows[1:] + [keys[-1] + B.offset]
    ae, au = w[y == 1].sum(), w[y != 1].sum()
    total = 0.0
    for a, b in zip(lows, ends):
        m = (x >= a) & (x < b)
        be = w[m & (y == 1)].sum()
        total += _iv(be, ae, w[m].sum() - be, au)
    return total


@pytest.fixture
def wavy():
    """12 distinct values whose event rate rises, dips and rises again, with uneven weights."""
    rng = np.random.default_rng(7)
    values = np.repeat(np.arange(12, dtype=float), 40)
    rate = np.array([0.05, 0.08, 0.12, 0.2, 0.16, 0.1, 0.09, 0.18, 0.3, 0.35, 0.33, 0.5])[values.astype(int)]
    y = (rng.random(values.size) < rate).astype(int)
    w = rng.choice([1.0, 2.0, 0.5], size=values.size)
    return pd.Series(values, name="v"), pd.Series(y), pd.Series(w)


@pytest.mark.parametrize(
    "mono, sgst, shape",
    [
        ("N", None, None),
        ("L+", None, ("L", 1)),
        ("L-", None, ("L", -1)),
        ("A", ("Uu", 1, 5.5), ("U", 1, 5.5)),
        ("A", ("Un", -1, 3.0), ("U", -1, 3.0)),
    ],
)
@pytest.mark.parametrize("rate_gain_min", [None, 0.001, 0.03])
@pytest.mark.parametrize("bin_cnt_max", [None, 1, 2, 4])
def test_search_finds_the_largest_admitted_iv(wavy, mono, sgst, shape, rate_gain_min, bin_cnt_max):
    x, y, w = wavy
    b = B._x1Bin(x, y, None, w, mono, sgst, 0.05, rate_gain_min, bin_cnt_max)
    got = _path_iv(b.bins, x.to_numpy(), y.to_numpy(), w.to_numpy())
    want = _reference_best(x.to_numpy(), y.to_numpy(), w.to_numpy(), 0.05, rate_gain_min, bin_cnt_max, shape)
    if want is None:
        assert b.bins == ["[0.0,11.0]"]
    else:
        assert got == pytest.approx(want, rel=1e-12, abs=1e-12)
    if bin_cnt_max is not None:
        assert len(b.bins) <= max(bin_cnt_max, 1)


def test_shape_rules_hold_on_the_result(wavy):
    x, y, w = wavy
    b = B._x1Bin(x, y, None, w, "L+", None, 0.05, 0.001)
    stats = B.get_bins_stats(x.to_frame(), y, {"v": b.bins}, w)["v"]
    rates = stats[wording["Event rate"]].to_numpy()
    assert len(rates) > 1 and np.all(np.diff(rates) > 0)


# ---------------------------------------------------------------- edge cases of the search


def test_all_values_special_leave_only_the_groups():
    x = pd.Series([-999.0, -999.0, np.nan, -999.0])
    y = pd.Series([1, 0, 1, 0])
    b = B._x1Bin(x, y, spec_value=["{-999}"])
    assert b.bins == ["{-999}", "{None}"]


@pytest.mark.parametrize(
    "x, y, distr_min, expected",
    [
        ([1, 2, 3, 4, 5, 6] * 5, [0] * 30, 0.02, ["[1,6]"]),  # no event row: every bin fails
        ([3.5] * 10, [0, 1] * 5, 0.02, ["[3.5,3.5]"]),  # one distinct value: no candidate node
        (list(range(10)) * 3, [0, 1, 1] * 10, 0.6, ["[0,9]"]),  # nothing reaches the share
    ],
)
def test_searches_ending_with_one_interval(x, y, distr_min, expected):
    b = B._x1Bin(pd.Series(x), pd.Series(y), distr_min=distr_min)
    assert b.bins == expected


def _separating(events_above, n=200, seed=0):
    """Values 0..19; the events lie above 5 (or below 6 with `events_above` false), each value in
    one class only."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 20, n).astype(float)
    y = ((x > 5) == events_above).astype(int)
    return pd.Series(x), pd.Series(y)


@pytest.mark.parametrize("events_above", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("mono", ["N", "L+", "L-"])
def test_a_variable_separating_the_classes_gets_the_separating_cut(events_above, weighted, mono):
    # Every cut of it leaves a bin of one class, which the event rules turn down: one bin would
    # say the variable carries no information, while it predicts the target without error.
    x, y = _separating(events_above)
    w = pd.Series(np.random.default_rng(1).choice([0.5, 1.0, 2.0], len(x))) if weighted else None
    b = B._x1Bin(x, y, None, w, mono, None, 0.05, 0.001)
    assert b.bins == ["[0.0,6.0)", "[6.0,19.0]"]


def test_the_separating_cut_keeps_the_values_type_special_bins_and_count_limit():
    x, y = _separating(True)
    x = pd.concat([x.astype(int), pd.Series([-1, -1, -1, -1])], ignore_index=True)
    y = pd.concat([y, pd.Series([0, 1, 0, 1])], ignore_index=True)
    assert B._x1Bin(x, y, spec_value=["{-1}"]).bins == ["[0,6)", "[6,19]", "{-1}"]
    # a count limit of one bin holds
    assert B._x1Bin(x, y, bin_cnt_max=1, spec_value=["{-1}"]).bins == ["[0,19]", "{-1}"]
    # through the driver
    got = B.OptBin(X_dats={"t": x.to_frame("v")}, y_dats={"t": y}, train_name="t", default_spec_value=["{-1}"])
    assert got["v"] == ["[0,6)", "[6,19]", "{-1}"]


@pytest.mark.parametrize("events, cnt", [
    ([0, 0, 1, 4, 4], [4] * 5),  # one value holds both classes
    ([0, 4, 0, 4, 4], [4] * 5),  # the classes take turns
])
def test_a_variable_that_does_not_quite_separate_keeps_its_search_result(events, cnt):
    x = pd.Series(np.repeat(np.arange(5.0), cnt))
    y = pd.Series(np.concatenate([[1] * e + [0] * (c - e) for e, c in zip(events, cnt)]))
    b = B._x1Bin(x, y, distr_min=0.05)
    want = _reference_best(x.to_numpy(), y.to_numpy(), np.ones(len(x)), 0.05, 0.001, None)
    if want is None:
        assert b.bins == ["[0.0,4.0]"]
    else:
        assert _path_iv(b.bins, x.to_numpy(), y.to_numpy(), np.ones(len(x))) == pytest.approx(want, rel=1e-12)


def test_shares_count_special_values_in_the_total():
    # the plain values hold 10 % of the weight: with a minimum of 2 % at most 5 bins
    plain = np.repeat(np.arange(50.0), 2)
    x = pd.Series(np.concatenate([plain, np.full(900, -1.0)]))
    y = pd.Series(np.concatenate([np.tile([0, 1, 0, 0], 25), np.zeros(900, int)]))
    b = B._x1Bin(x, y, distr_min=0.02, rate_gain_min=None, spec_value=["{-1}"])
    intervals = [lbl for lbl in b.bins if lbl.startswith("[")]
    assert 1 <= len(intervals) <= 5


def test_integer_values_keep_their_text():
    x = pd.Series(np.repeat(np.arange(1, 7), 20))
    y = pd.Series(np.tile([0, 0, 1, 0, 0], 24))
    y[x >= 4] = np.tile([1, 1, 0, 1], 30)
    b = B._x1Bin(x, y)
    assert b.bins[0].startswith("[1,") and b.bins[-1].endswith(",6]")


@pytest.mark.parametrize(
    "values",
    [
        [0.0, -0.0, 1.5, np.nan, -2.0, 1.5, 0.0, np.nan, -0.0, 3.25],  # first zero +0.0, first event zero -0.0
        [-0.0, 0.0, 2.0, 2.0, np.nan, 7.0, -1.0, 0.0, 5.0, 2.0],
        [4, -3, 4, 9_000_000_000, -3, 0, 4, 1, 1, 4],  # int64, no missing values
        [np.nan] * 10,
    ],
)
@pytest.mark.parametrize("weights", [None, "ones"])
def test_per_value_tables_agree_with_the_weighted_value_counts(values, weights):
    # Unit weights take a counting path of their own; it must give the general path's tables exactly,
    # down to which zero shows and where the missing values stand.
    x = pd.Series(np.array(values * 30), name="v")
    y = pd.Series(np.tile([0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1], 25))
    w = None if weights is None else pd.Series(1.0, index=y.index)
    b = B._x1Bin(x, y, weight=w, rate_gain_min=None)
    general_w = pd.Series(np.full(len(x), 1.0000000001))  # not unit: the general path, rescaled below
    for got, rows in [(b.cnt_isv, np.ones(len(x), bool)), (b.cnt_isvy, y.to_numpy() == 1)]:
        counts, _ = B.value_counts_weight(b.x[rows], general_w[rows])
        expected = (counts / 1.0000000001).round()
        pd.testing.assert_series_equal(got, expected, check_exact=True)
        assert [math.copysign(1, k) for k in got.index if k == 0] == [
            math.copysign(1, k) for k in expected.index if k == 0]
    pd.testing.assert_series_equal(b.distr_isv, b.cnt_isv / b.cnt_isv.sum(), check_exact=True)


# ---------------------------------------------------------------- constructor settings


@pytest.fixture
def small():
    x = pd.Series([1.0, 2.0, 3.0, 4.0, -997.0, np.nan] * 10, name="s")
    y = pd.Series([0, 1, 0, 1, 1, 0] * 10)
    return x, y


def test_custom_bins_are_taken_as_given_without_any_check(small):
    x, y = small
    custom = ["whatever"]
    b = B._x1Bin(x, y, mono="A", optBin_prcs=7, cust_bin=custom)
    assert b.bins is custom
    assert vars(b) == {"bins": custom}


@pytest.mark.parametrize("level, cap", [(1, 20), (2, 16), (2.0, 16), (3, 12)])
def test_search_levels(small, level, cap):
    x, y = small
    b = B._x1Bin(x, y, optBin_prcs=level)
    assert (b.shrink_max_cnt, b.shrink_step) == (cap, 2)


def test_unknown_search_level_fails_when_the_search_starts(small):
    x, y = small
    with pytest.raises(AttributeError):
        B._x1Bin(x, y, optBin_prcs=4)


@pytest.mark.parametrize(
    "y_label, recoded",
    [(None, False), ({"unevent": 0, "event": 1}, False), ({"unevent": 0.0, "event": 1.0}, False),
     ({"unevent": 1, "event": 0}, True)],
)
def test_target_recoding(small, y_label, recoded):
    x, y = small
    b = B._x1Bin(x, y, y_label)
    if recoded:
        assert b.y.tolist() == [1 - v for v in y]
    else:
        assert b.y is y


def test_text_targets_are_recoded_by_position_with_their_labels(small):
    x, y = small
    labels = {"event": "bad", "unevent": "good"}
    texts = pd.Series(np.where(y == 1, "bad", "good"), index=y.index, name="status")
    b = B._x1Bin(x, texts, labels)
    assert b.y.tolist() == list(y) and b.y.index.equals(y.index) and b.y.name == "status" and b.y.dtype == int
    texts.iloc[3] = "unknown"  # neither outcome: refused, as trans_y refuses it
    with pytest.raises(ValueError):
        B._x1Bin(x, texts, labels)


def test_weights_are_a_named_copy(small):
    x, y = small
    b = B._x1Bin(x, y)
    assert b.weight.name == "__weight" and b.weight.eq(1).all() and b.weight.index.equals(y.index)
    w = pd.Series(2.0, index=y.index, name="mine")
    b = B._x1Bin(x, y, weight=w)
    assert b.weight is not w and w.name == "mine" and b.weight.name == "__weight"


@pytest.mark.parametrize(
    "spec_distr_min, default, expected",
    [
        (0.05, None, {"{-997}": 0.05, "{None}": 0.05}),
        ({"{-997}": 0.01}, 0.05, {"{-997}": 0.01, "{None}": 0.05}),
        (None, {"{-997}": 0.02}, {"{-997}": 0.02}),
        (None, None, {}),
    ],
)
def test_minimum_share_per_group(small, spec_distr_min, default, expected):
    x, y = small
    b = B._x1Bin(x, y, spec_value=["{-997}"], spec_distr_min=spec_distr_min, default_spec_distr_min=default)
    assert b.spec_value == ["{-997}", "{None}"]
    assert b.spec_distr_min == expected


def test_policy_per_group_with_its_default(small):
    x, y = small
    b = B._x1Bin(x, y, spec_value=["{-997}"], spec_comb_policy={"{-997}": "F"}, default_spec_comb_policy="N")
    assert b.spec_comb_policy == {"{-997}": "F", "{None}": "N"}


@pytest.mark.parametrize(
    "mono, sgst, attrs",
    [
        ("A", ("L-", -1), {"mono": "L-", "gradient": -1}),
        ("A", ("Un", -1, 2.5), {"mono": "Un", "a_derict": -1, "opt_point": 2.5}),
        ("L", ("L+", 1), {"mono": "L", "gradient": 1}),
        ("L-", None, {"mono": "L-", "gradient": -1}),
        ("L+", ("Uu", 1, 3), {"mono": "L+", "gradient": 1}),
        ("U", ("Uu", 1, 3.5), {"mono": "U", "a_derict": 1, "opt_point": 3.5}),
        ("N", ("L+", 1), {"mono": "N"}),
    ],
)
def test_shape_resolution(small, mono, sgst, attrs):
    x, y = small
    b = B._x1Bin(x, y, mono=mono, sgst_mono=sgst)
    for name, value in attrs.items():
        assert getattr(b, name) == value
    for name in {"gradient", "a_derict", "opt_point"} - set(attrs):
        assert not hasattr(b, name)


def test_shape_fits_run_when_no_suggestion_fits(small):
    x, y = small
    b = B._x1Bin(x, y, mono="L", sgst_mono=("Uu", 1, 3))
    assert b.gradient == pytest.approx(B._get_gradient(b.x_ava, b.y, b.weight)[0], abs=1e-3)
    b = B._x1Bin(x, y, mono="U", sgst_mono=("L+", 1))
    assert b.opt_point == pytest.approx(B._U_style_map(b.x_ava, b.y, b.weight)[1], rel=1e-3)


def test_marker_suggestion_adds_no_shape(small):
    x, y = small
    b = B._x1Bin(x, y, mono="A", sgst_mono=(wording["Unorder cate"], None))
    assert b.mono == wording["Unorder cate"] and not hasattr(b, "gradient")


def test_automatic_shape_without_suggestion_is_a_value_error(small):
    x, y = small
    with pytest.raises(ValueError) as err:
        B._x1Bin(x, y, mono="A")
    assert str(err.value) == wording["1039"]


@pytest.mark.parametrize("mono", ["l+", "U+", "", "LL", None, 1])
def test_unknown_shape_code_fails_before_any_work(monkeypatch, small, mono):
    x, y = small
    monkeypatch.setattr(B, "auto_round_one", lambda *a, **k: pytest.fail("work started"))
    with pytest.raises(AttributeError) as err:
        B._x1Bin(x, y, mono=mono)
    assert str(err.value) == wording["bins_mono_unknown"] % (repr(mono), "'N', 'A', 'L', 'L+', 'L-', 'U'")
    assert all(code in str(err.value) for code in ("'N'", "'A'", "'L'", "'L+'", "'L-'", "'U'"))


def test_single_value_with_fitted_shape_enforces_nothing():
    x = pd.Series([2.0] * 10)
    y = pd.Series([0, 1] * 5)
    b = B._x1Bin(x, y, mono="U")
    assert b.a_derict == 0 and b.opt_point is None and b.bins == ["[2.0,2.0]"]


# ---------------------------------------------------------------- node reduction


def test_shrink_maps_thresholds_onto_candidate_nodes(wavy):
    x, y, w = wavy
    b = B._x1Bin(x, y, None, w)
    nodes = [2.0, 5.0, 9.0]
    reduced = b.shrink(nodes, 6)
    assert reduced == sorted(reduced)
    assert 1 <= len(reduced) <= 5
    for node in reduced:
        # a threshold maps onto the smallest node at or above it, or stays itself above them all
        assert node in nodes or node > 9.0
    assert len(reduced) > len(set(reduced))  # several thresholds fall onto the same node


def test_search_too_large_for_its_budget_restarts_on_reduced_nodes(monkeypatch):
    # 1200 candidate nodes with room for 60 bins are far beyond one attempt: the search goes on
    # with the nodes the tree keeps (16 leaves at level 2, so at most 16 bins)
    rng = np.random.default_rng(5)
    x = pd.Series(np.repeat(np.arange(1200.0), 5))
    y = pd.Series((rng.random(x.size) < 0.1 + 0.3 * (x / 1200)).astype(int))
    calls = []
    original = B._x1Bin.shrink

    def spy(self, nodes, count):
        calls.append((len(nodes), count))
        return original(self, nodes, count)

    monkeypatch.setattr(B._x1Bin, "shrink", spy)
    b = B._x1Bin(x, y, distr_min=0.0005, rate_gain_min=None, bin_cnt_max=60)
    assert calls[0][1] == 16 and calls[0][0] > 1000
    assert 1 < len(b.bins) <= 16


def test_added_missing_group_without_a_policy_stays_unmerged(small):
    x, y = small
    b = B._x1Bin(x, y, spec_value=["{-997}"], spec_distr_min=0.5, spec_comb_policy=None,
                 default_spec_comb_policy={"{-997}": "F"})
    assert b.spec_comb_policy == {"{-997}": "F", "{None}": "N"}
    assert b.bins[-1] == "{None}" and b.bins[0] == ["[1.0,4.0]", "{-997}"]
    with pytest.raises(KeyError):  # a given group without a policy still stops the merge
        B._x1Bin(x, y, spec_value=["{-997}"], spec_distr_min=0.5, spec_comb_policy=None,
                 default_spec_comb_policy={})


@pytest.mark.parametrize("seed", range(8))
def test_search_matches_the_plain_walk_on_random_data(seed):
    rng = np.random.default_rng(100 + seed)
    n_values = int(rng.integers(6, 14))
    values = rng.choice(np.arange(n_values, dtype=float), size=400, p=rng.dirichlet(np.ones(n_values)))
    rates = rng.uniform(0.02, 0.6, n_values)
    x = pd.Series(values)
    y = pd.Series((rng.random(400) < rates[values.astype(int)]).astype(int))
    w = pd.Series(rng.choice([0.5, 1.0, 3.0], 400))
    distr_min = float(rng.choice([0.02, 0.05, 0.1]))
    rate_gain_min = [None, 0.001, 0.02][seed % 3]
    bin_cnt_max = [None, 3, 5, 2][seed % 4]
    mono, sgst, shape = [
        ("N", None, None), ("L+", None, ("L", 1)), ("L-", None, ("L", -1)),
        ("A", ("Uu", 1, n_values / 2), ("U", 1, n_values / 2)),
    ][seed % 4]
    b = B._x1Bin(x, y, None, w, mono, sgst, distr_min, rate_gain_min, bin_cnt_max)
    want = _reference_best(x.to_numpy(), y.to_numpy(), w.to_numpy(), distr_min, rate_gain_min, bin_cnt_max, shape)
    if want is None:
        assert len(b.bins) == 1
    else:
        assert _path_iv(b.bins, x.to_numpy(), y.to_numpy(), w.to_numpy()) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_search_without_a_shape_walks_past_refused_partial_paths(seed):
    # Rates on three levels only and a large gain minimum: a bin is refused after every partial
    # path of a rate near its own, so the walk in order of the sums often passes many of the best
    # partial paths before one admits the bin.
    rng = np.random.default_rng(500 + seed)
    events = rng.choice([3, 9, 15], 13)
    x = np.repeat(np.arange(13.0), 30)
    y = np.concatenate([[1] * k + [0] * (30 - k) for k in events])
    w = np.ones(x.size) if seed % 2 else rng.choice([1.0, 2.0], x.size)
    b = B._x1Bin(pd.Series(x, name="v"), pd.Series(y), None, pd.Series(w), "N", None, 0.05, 0.12, None)
    want = _reference_best(x, y, w, 0.05, 0.12, None)
    assert want is not None and len(b.bins) > 2
    assert _path_iv(b.bins, x, y, w) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize(
    "events, mono, rate_gain_min, expected",
    [
        # every bin has the same rate, so every path sums to 0: the last one walked wins
        ([2, 2, 2, 2, 2], "N", None, ["[0.0,1.0)", "[1.0,2.0)", "[2.0,3.0)", "[3.0,4.0)", "[4.0,4.0]"]),
        ([2, 2, 2, 2, 2], "N", 0.001, ["[0.0,4.0]"]),
        # repeated blocks give several paths of exactly equal sums
        ([1, 3, 1, 3, 1, 3], "L+", None, ["[0.0,1.0)", "[1.0,3.0)", "[3.0,5.0)", "[5.0,5.0]"]),
        ([1, 3, 1, 3, 1, 3], "L-", None, ["[0.0,2.0)", "[2.0,4.0)", "[4.0,5.0]"]),
        ([1, 3, 3, 1, 1, 3, 3, 1], "N", 0.001, ["[0.0,1.0)", "[1.0,3.0)", "[3.0,5.0)", "[5.0,7.0)", "[7.0,7.0]"]),
        ([1, 3, 3, 1, 1, 3, 3, 1], "L+", None, ["[0.0,1.0)", "[1.0,5.0)", "[5.0,7.0]"]),
        ([1, 3, 3, 1, 1, 3, 3, 1], "L-", None, ["[0.0,3.0)", "[3.0,7.0)", "[7.0,7.0]"]),
        # a linear shape with a rate-gain minimum, both directions
        ([1, 3, 3, 1, 1, 3, 3, 1], "L+", 0.001, ["[0.0,1.0)", "[1.0,5.0)", "[5.0,7.0]"]),
        ([1, 3, 3, 1, 1, 3, 3, 1], "L-", 0.001, ["[0.0,3.0)", "[3.0,7.0)", "[7.0,7.0]"]),
        ([3, 2, 1, 3, 2, 1], "L-", 0.001, ["[0.0,1.0)", "[1.0,5.0)", "[5.0,5.0]"]),
        ([3, 2, 1, 3, 2, 1], "L+", 0.001, ["[0.0,5.0]"]),
    ],
)
def test_equal_sums_keep_the_path_found_last(events, mono, rate_gain_min, expected):
    x = pd.Series(np.repeat(np.arange(len(events), dtype=float), 10), name="v")
    y = pd.Series(np.concatenate([[1] * k + [0] * (10 - k) for k in events]))
    b = B._x1Bin(x, y, None, None, mono, None, 0.05, rate_gain_min, None)
    assert b.bins == expected


def _many_values(seed, slope, rows=3000):
    """Hundreds of distinct values, an event rate rising (slope 1) or falling (-1) and weights
    1/2/5; the even seeds with whole counts per value, where equal sums are common."""
    rng = np.random.default_rng(seed)
    if seed % 2:
        x = np.round(rng.normal(0.0, 1.0, rows), 2)
    else:
        x = rng.integers(0, 120, rows).astype(float)
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-(slope * x / (np.std(x) or 1.0) - 1.5)))).astype(int)
    w = rng.choice([1.0, 2.0, 5.0], rows, p=[0.7, 0.2, 0.1]) if seed % 3 else np.ones(rows)
    return pd.Series(x), pd.Series(y), pd.Series(w)


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("direction", [1, -1])
@pytest.mark.parametrize("rate_gain_min", [0.001, 0.02])
def test_linear_search_agrees_with_the_general_walk(seed, direction, rate_gain_min):
    # A U shape whose vertex lies below every value judges each bin as the linear shape of the
    # same direction does, but its search groups the partial paths by the side of the vertex and
    # ends at no early check of the last bin; the linear search takes its own way through the
    # rates, so both must choose the same bins.
    x, y, w = _many_values(seed, direction)
    linear = B._x1Bin(x, y, None, w, "L+" if direction > 0 else "L-", None, 0.02, rate_gain_min)
    walked = B._x1Bin(x, y, None, w, "A", ("Uu", direction, -1e9), 0.02, rate_gain_min)
    assert linear.bins == walked.bins
    assert len(linear.bins) > 2


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("curve", [1, -1])
@pytest.mark.parametrize("rate_gain_min", [0.001, 0.02])
def test_u_search_agrees_with_the_general_walk(seed, curve, rate_gain_min):
    # A curvature so small that its product with the gain falls below the normal doubles still
    # gives every step its sign, so it judges each bin as a curvature of 1 does, but its search
    # walks the partial paths in order of their sums instead of grouping them by their rates.
    # The vertex lies amid the values: bins below it, above it and across it.
    rng = np.random.default_rng(300 + seed)
    x = rng.integers(0, 150, 4000).astype(float) if seed % 2 else np.round(rng.normal(0.0, 1.0, 4000), 2)
    z = (x - np.median(x)) / (np.std(x) or 1.0)
    y = (rng.random(len(x)) < 1.0 / (1.0 + np.exp(-(curve * z * z - 1.0)))).astype(int)
    w = rng.choice([1.0, 2.0, 5.0], len(x), p=[0.7, 0.2, 0.1]) if seed % 3 else np.ones(len(x))
    x, y, w = pd.Series(x), pd.Series(y), pd.Series(w)
    vertex = float(np.median(x)) + [0.0, 0.5, -7.25][seed % 3]
    grouped = B._x1Bin(x, y, None, w, "A", ("Uu", curve, vertex), 0.02, rate_gain_min)
    walked = B._x1Bin(x, y, None, w, "A", ("Uu", curve * 1e-306, vertex), 0.02, rate_gain_min)
    assert grouped.bins == walked.bins
    assert len(grouped.bins) > 3


@pytest.mark.parametrize(
    "events, mono, expected",
    [
        ([1, 3, 5, 7], "L+", ["[0.0,2.0)", "[2.0,3.0)", "[3.0,3.0]"]),
        ([7, 5, 3, 1], "L-", ["[0.0,1.0)", "[1.0,2.0)", "[2.0,3.0)", "[3.0,3.0]"]),
    ],
)
def test_rates_that_climb_by_exactly_the_gain_are_admitted(events, mono, expected):
    # rates 1/8, 3/8, 5/8, 7/8: each step equals the gain of 0.25 exactly, which admits it (a
    # first bin needs a rate of at least the gain, so upwards the first two values share one)
    x = pd.Series(np.repeat(np.arange(4.0), 8), name="v")
    y = pd.Series(np.concatenate([[1] * k + [0] * (8 - k) for k in events]))
    b = B._x1Bin(x, y, None, None, mono, None, 0.05, 0.25)
    assert b.bins == expected
    shape = ("L", 1 if mono == "L+" else -1)
    want = _reference_best(x.to_numpy(), y.to_numpy(), np.ones(32), 0.05, 0.25, None, shape)
    assert _path_iv(b.bins, x.to_numpy(), y.to_numpy(), np.ones(32)) == pytest.approx(want, rel=1e-12)


_RISING = [(2, 8), (3, 7), (4, 6), (1, 9), (3, -8), (9, 1)]


@pytest.mark.parametrize(
    "pairs, mono, shape",
    [
        (_RISING, "L+", ("L", 1)),
        (_RISING[::-1], "L-", ("L", -1)),
        ([(4, 6), (1, 9), (3, -8), (5, 5), (2, 8), (6, 4)], "N", None),
    ],
)
@pytest.mark.parametrize("distr_min", [0.15, 0.2, 0.25])
def test_shares_that_fall_are_judged_bin_by_bin(pairs, mono, shape, distr_min):
    # one value with a negative weight (its share below 0): a bin that takes it in can drop below
    # the minimum share after a shorter bin from the same start reached it, and still hold events
    # and non-events, so reaching the share once says nothing of the longer bins
    x = np.repeat(np.arange(6.0), 2)
    y = np.tile([1, 0], 6)
    w = np.array([v for p in pairs for v in p], float)
    b = B._x1Bin(pd.Series(x), pd.Series(y), None, pd.Series(w), mono, None, distr_min, 0.001, None)
    want = _reference_best(x, y, w, distr_min, 0.001, None, shape)
    assert _path_iv(b.bins, x, y, w) == pytest.approx(want, rel=1e-12)


# ---------------------------------------------------------------- the tree on grouped rows


def _row_tree_thresholds(b, leaves):
    """Thresholds of the node-reduction tree fitted on the rows themselves, in a shuffled order."""
    from sklearn.tree import DecisionTreeClassifier

    order = np.random.default_rng(0).permutation(len(b.x_ava))
    X = b.x_ava.iloc[order].to_frame()
    tree = DecisionTreeClassifier(max_leaf_nodes=leaves, criterion="entropy", min_samples_leaf=b.distr_min,
                                  random_state=0)
    tree.fit(X, b.y.loc[X.index], sample_weight=b.weight.loc[X.index])
    # the splitting nodes are those with children (a leaf's left child is -1)
    th = tree.tree_.threshold
    return sorted(th[tree.tree_.children_left != -1].tolist())


def _tree_case(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([3, 9, 40, 100, 250, 1000, 1200]))
    kind = seed % 5
    if kind == 0:  # many ties
        x = rng.integers(0, 6, n).astype(float)
    elif kind == 1:  # values that only float32 makes equal
        x = 16_777_216.0 + rng.integers(0, 40, n)
    elif kind == 2:  # three decimals, a few missing and special
        x = np.round(rng.normal(0, 1, n), 3)
        x[rng.random(n) < 0.05] = np.nan
        x[rng.random(n) < 0.03] = -999.0
    elif kind == 3:  # whole numbers in their own dtype
        x = rng.integers(-50, 50, n)
    else:
        x = np.round(rng.lognormal(3, 1, n), 2)
    event_rate = [0.3, 0.0, 1.0, 0.05][seed % 4]  # one class only in some cases
    y = (rng.random(n) < event_rate).astype(int)
    # shares whose product with the row count is whole for some n, and not for others
    distr_min = [0.02, 0.05, 0.1, 0.2, 0.25, 0.5, 1 / 3, 0.125][seed % 8]
    return pd.Series(x), pd.Series(y), distr_min


@pytest.mark.parametrize("seed", range(40))
def test_tree_on_grouped_rows_grows_the_tree_of_the_rows(monkeypatch, seed):
    x, y, distr_min = _tree_case(seed)
    weight = None if seed % 2 else pd.Series(1.0, index=x.index)
    b = B._x1Bin(x, y, None, weight, "N", None, distr_min, None, None, ["{-999}"])
    fits = []
    original = B.DecisionTreeClassifier
    monkeypatch.setattr(B, "DecisionTreeClassifier", lambda **kw: fits.append(kw) or original(**kw))
    for leaves in (2, 3, 5, 16):
        # no node to map onto: the reduction returns the thresholds themselves
        assert b.shrink([], leaves) == _row_tree_thresholds(b, leaves)
    assert all(kw["min_samples_leaf"] == 1 and kw["min_weight_fraction_leaf"] == distr_min for kw in fits)


@pytest.mark.parametrize(
    "weights, distr_min",
    [([1.0, 2.0, 0.5], 0.05),  # real weights: the rows themselves
     ([1.0], 0.6),  # a share the tree takes as a least share of rows only
     ([1.0], 3)],  # a least row count
)
def test_tree_on_the_rows_where_grouping_would_change_it(monkeypatch, weights, distr_min):
    rng = np.random.default_rng(4)
    x = pd.Series(np.round(rng.normal(0, 1, 300), 1), index=rng.permutation(300) + 10)
    y = pd.Series((rng.random(300) < 0.3).astype(int), index=x.index)
    w = pd.Series(rng.choice(weights, 300), index=x.index)
    b = B._x1Bin(x, y, None, w, "N", None, 0.05, None, None)
    b.distr_min = distr_min
    fits = []
    original = B.DecisionTreeClassifier
    monkeypatch.setattr(B, "DecisionTreeClassifier", lambda **kw: fits.append(kw) or original(**kw))
    assert b.shrink([], 6) == _row_tree_thresholds(b, 6)
    assert fits == [dict(max_leaf_nodes=6, criterion="entropy", min_samples_leaf=distr_min, random_state=0)]


def test_rows_pair_by_label_when_the_target_and_weights_list_them_in_another_order():
    # the target and the weights list the same rows in another order: rows still pair by label,
    # in the per-value tables, the tree and the bins
    rng = np.random.default_rng(9)
    x = pd.Series(np.round(rng.normal(0, 1, 400), 2))
    x[rng.random(400) < 0.05] = -999.0
    y = pd.Series((x + rng.normal(0, 1, 400) > 0.5).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0], 400))
    args = ("N", None, 0.05, None, None, ["{-999}"])
    aligned = B._x1Bin(x, y, None, w, *args)
    shuffled = B._x1Bin(x, y.sample(frac=1.0, random_state=3), None, w.sample(frac=1.0, random_state=4), *args)
    for name in ("cnt_isv", "cnt_isvy", "distr_esv", "cnt_esvy"):
        pd.testing.assert_series_equal(getattr(shuffled, name), getattr(aligned, name), check_names=False)
    assert shuffled.bins == aligned.bins
    assert shuffled.shrink([], 8) == aligned.shrink([], 8) == _row_tree_thresholds(shuffled, 8)


def test_repeated_row_labels_reach_the_tree_by_position():
    # a table stacked from two parts repeats its row labels; the node reduction pairs each value
    # with its own target by position instead of gathering every row of a label
    rng = np.random.default_rng(12)
    x = pd.Series(rng.integers(0, 5000, 6000).astype(float))
    y = pd.Series((rng.random(6000) < 0.2 + 0.4 * (x / 5000)).astype(int))
    stacked_index = pd.Index(np.tile(np.arange(3000), 2))
    fresh = B._x1Bin(x, y, None, None, "L+", None, 0.02, None, None)
    stacked = B._x1Bin(x.set_axis(stacked_index), y.set_axis(stacked_index), None, None, "L+", None, 0.02,
                       None, None)
    assert len(fresh.distr_esv) > 2000  # beyond one attempt: the tree reduces the nodes
    assert stacked.bins == fresh.bins


@pytest.mark.parametrize("mono", ["L", "U"])
def test_repeated_row_labels_reach_the_shape_models_by_position(mono):
    # the shape models of a stacked table pair each value with its own target and weight: a look-up
    # by label would hand the fit every row of a label, more targets than values
    rng = np.random.default_rng(13)
    n = 3000
    x = pd.Series(np.round(rng.normal(0, 1, n), 2))
    x[rng.random(n) < 0.05] = np.nan
    x[rng.random(n) < 0.03] = -999.0
    z = x.clip(-3, 3).fillna(0)
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-(z if mono == "L" else z * z - 1)))).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0, 0.5], n))
    args = (mono, None, 0.05, None, None, ["{-999}"])
    fresh = B._x1Bin(x, y, None, w, *args)
    stacked_index = pd.Index(np.tile(np.arange(n // 2), 2))
    stacked = B._x1Bin(x.set_axis(stacked_index), y.set_axis(stacked_index), None, w.set_axis(stacked_index), *args)
    assert stacked.bins == fresh.bins
    for name in ("gradient", "a_derict", "opt_point"):
        assert getattr(stacked, name, None) == getattr(fresh, name, None)


def test_shape_model_stand_ins_are_called_with_the_rows_by_label(monkeypatch):
    calls = []
    monkeypatch.setattr(B, "_get_gradient", lambda x_ava, y, w: calls.append((x_ava, y, w)) or (0.5, None))
    x = pd.Series(np.arange(40, dtype=float))
    y = pd.Series([0, 1] * 20)
    b = B._x1Bin(x, y, None, None, "L", None, 0.05, None, None)
    assert b.gradient == 0.5
    [(x_ava, y_seen, w_seen)] = calls
    assert y_seen is b.y and w_seen is b.weight and x_ava is b.x_ava


def _whole_or_fractional_weights(seed, n):
    rng = np.random.default_rng(100 + seed)
    return [rng.choice([1.0, 2.0, 5.0], n),  # whole numbers
            rng.integers(0, 1_000_000, n).astype(float),  # large whole numbers and some zeros
            np.round(rng.uniform(0.1, 3.0, n), 3),  # fractional
            rng.choice([0.5, 1.5, 2.0], n)][seed % 4]


@pytest.mark.parametrize("seed", range(48))
def test_tree_on_rows_sorted_by_value_grows_the_tree_of_shuffled_rows(monkeypatch, seed):
    # with whole weights every sum the tree takes is exact in any order, so the rows are handed
    # over ascending by value (as float32) and must give the tree of the shuffled rows; other
    # weights keep the shuffle
    x, y, distr_min = _tree_case(seed)
    weights = pd.Series(_whole_or_fractional_weights(seed, len(x)))
    b = B._x1Bin(x, y, None, weights, "N", None, distr_min, None, None, ["{-999}"])
    seen = []
    original = B.DecisionTreeClassifier

    def spy(**kw):
        tree = original(**kw)
        fit = tree.fit
        tree.fit = lambda X, *a, **k: seen.append(np.asarray(X, dtype=np.float32).ravel()) or fit(X, *a, **k)
        return tree

    monkeypatch.setattr(B, "DecisionTreeClassifier", spy)
    for leaves in (2, 3, 5, 16):
        assert b.shrink([], leaves) == _row_tree_thresholds(b, leaves)
    whole = seed % 4 < 2
    for values in seen:
        if whole:
            assert np.all(np.diff(values) >= 0)
        elif len(values) >= 40:
            assert not np.all(np.diff(values) >= 0)


# ---------------------------------------------------------------- infinite and very large values


def _ratio(n=700, seed=11):
    """A ratio whose event rate rises with it, with +inf in two rows and -inf in one (divisions by 0)."""
    rng = np.random.default_rng(seed)
    finite = np.round(rng.normal(0, 1, n), 2)
    y = pd.Series((rng.random(n) < 1 / (1 + np.exp(-(1.2 * finite - 1)))).astype(int))
    x = finite.copy()
    x[[5, 90]] = np.inf
    x[400] = -np.inf
    return pd.Series(x, name="ratio"), y


def _far_ends(x, far=1e6):
    """The same values with ±inf replaced by finite values beyond every other one."""
    return x.replace({np.inf: far, -np.inf: -far})


@pytest.mark.parametrize("mono", ["N", "L+", "L-"])
def test_infinite_values_bin_as_values_beyond_every_finite_one(mono):
    # without a fitted shape the search sees only the order of the values: ±inf must give the bins
    # that finite values beyond every other one give, in the outer bins
    x, y = _ratio()
    w = pd.Series(np.random.default_rng(2).choice([0.5, 1.0, 2.0], len(x)))
    got = B._x1OptBin(x, y, None, w, mono=mono)
    far = B._x1OptBin(_far_ends(x), y, None, w, mono=mono)
    assert got == [b.replace("1000000.0", "inf") for b in far]
    assert got[0].startswith("[-inf,") and got[-1].endswith(",inf]")
    if mono != "L-":
        assert len(got) > 2


@pytest.mark.parametrize("mono", ["L", "U"])
def test_shape_fits_leave_infinite_values_out(mono):
    x, y = _ratio()
    with_inf = B._x1Bin(x, y, mono=mono)
    finite = np.isfinite(x)
    without = B._x1Bin(x[finite], y[finite], mono=mono)
    attrs = ("gradient",) if mono == "L" else ("a_derict", "opt_point")
    assert [getattr(with_inf, a) for a in attrs] == [getattr(without, a) for a in attrs]
    assert len(with_inf.bins) > 2 and with_inf.bins[0].startswith("[-inf,") and with_inf.bins[-1].endswith(",inf]")
    assert with_inf.shrink(with_inf.distr_esv.index[1:-1].tolist(), 6)  # the tree fits the finite rows


@pytest.mark.filterwarnings("ignore:overflow encountered in exp:RuntimeWarning")  # the shape models meet infinities
def test_automatic_shape_on_infinite_values_through_the_drivers():
    x, y = _ratio()
    X = pd.DataFrame({"ratio": x, "plain": _far_ends(x)})
    bins = B.OptBin({"train": X, "test": X}, {"train": y, "test": y}, train_name="train", default_mono="A")
    assert len(bins["ratio"]) > 2 and bins["ratio"][-1].endswith(",inf]")
    stats = B.get_bins_stats(X, y, bins)["ratio"]
    assert stats[wording["Quantity"]].sum() == len(x)
    woe = B.trans_woe_value(X, B.get_bins_stats(X, y, bins))["ratio"]
    outer = stats.set_index(wording["Bins"])["woe"]
    assert woe[[5, 90]].tolist() == [outer[bins["ratio"][-1]]] * 2
    assert woe[400] == outer[bins["ratio"][0]]


def test_infinite_values_with_their_own_share_get_their_own_bin():
    x, y = _ratio()
    x[:40] = np.inf  # more than the least share of a bin
    y[:40] = np.tile([0, 1], 20)
    bins = B._x1OptBin(x, y, rate_gain_min=None)
    assert bins[-1] == "[inf,inf]" and bins[-2].endswith(",inf)")


@pytest.mark.parametrize("shift", [2**60, -(2**62)])
def test_integers_beyond_doubles_bin_like_small_ones(shift):
    # spaced so that every value is a double: the search must cut them as it cuts 0, 1, 2, ...
    rng = np.random.default_rng(4)
    k = rng.integers(0, 400, 700)
    y = pd.Series((rng.random(700) < np.where(k > 200, 0.45, 0.1)).astype(int))
    small = B._x1OptBin(pd.Series(k, name="id"), y)
    large = B._x1OptBin(pd.Series(k * 1024 + shift, name="id"), y)
    assert len(large) > 2
    bounds = lambda labels: [[int(v) for v in b[1:-1].split(",")] for b in labels]
    assert bounds(large) == [[v * 1024 + shift for v in b] for b in bounds(small)]
