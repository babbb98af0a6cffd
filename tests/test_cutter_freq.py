"""Equal-frequency cut search: legal points, coarsening, the edge table, the heaviest path, the
time budget, and freq_cut / freq_cut_data end to end."""

import itertools
import signal

import numpy as np
import pandas as pd
import pytest

from _freq_search_reference import programme_path
from tavix import Cutter, Tool
from tavix.Lattice import DAGLP


@pytest.mark.parametrize(
    "keys, shares, min_distr, legal",
    [
        ([1, 2, 3], [0.5, 0.3, 0.2], 0.25, [2]),
        ([1, 2, 3, 4, 5], [0.1, 0.1, 0.3, 0.3, 0.2], 0.2, [3, 4, 5]),
        ([1, 2, 3], [0.01, 0.01, 0.01], 0.05, []),
        ([7], [0.9], 0.05, []),
        ([3, 2, 1], [0.2, 0.3, 0.5], 0.25, [1]),  # walked in its own order
        ([0.1, 0.2, 0.3], [0.1, 0.1, 0.1], 0.1, [0.2, 0.3]),  # exactly reaching counts
        # the running share from the high end is 0.05 exactly in double arithmetic (a wider sum
        # lies just below it and would drop 3.0)
        ([1.0, 2, 3, 4, 5], [0.5, 0.45, 0.015086206896551725, 0.017241379310344827, 0.01767241379310345], 0.05,
         [2.0, 3.0]),
    ],
)
def test_trancate_by_distr(keys, shares, min_distr, legal):
    assert Cutter.trancate_by_distr(pd.Series(shares, index=keys), min_distr) == legal


@pytest.mark.parametrize(
    "keys, shares, ascending, index, expected",
    [
        ([1, 2, 3, 4], [0.06, 0.05, 0.2, 0.03], True, [2, 3, 4], [0.11, 0.2, 0.03]),
        ([4, 3, 2, 1], [0.03, 0.2, 0.05, 0.06], False, [3, 1], [0.23, 0.11]),
        ([1, 2], [0.5, 0.5], True, [1, 2], [0.5, 0.5]),
    ],
)
def test_shrink_distr(keys, shares, ascending, index, expected):
    out = Cutter.shrink_distr(pd.Series(shares, index=keys), ascending, 0.1)
    assert out.name == "__weight" and list(out.index) == index
    assert np.allclose(out.to_numpy(), expected)


def test_shrink_distr_default_threshold():
    out = Cutter.shrink_distr(pd.Series([0.0005, 0.0005, 0.5], index=[1.0, 2.0, 3.0]))
    assert list(out.index) == [2.0, 3.0]


def test_gen_connect_table_example_both_directions():
    distr = pd.Series([0.5, 0.5], index=[1, 2])
    legal = [2]
    table = Cutter.gen_connect_table(legal, distr, 0.1, 0.05)
    assert table == pytest.approx({(1, 2): -0.16, (1, 2.0001): -0.81, (2, 2.0001): -0.16})
    assert list(table) == [(1, 2), (1, 2.0001), (2, 2.0001)]
    assert len(distr) == 3 and distr.iloc[-1] == 0 and legal == [2]
    assert DAGLP(table).max_full_path == [1, 2, 2.0001]

    table = Cutter.gen_connect_table([1], pd.Series([0.5, 0.5], index=[2, 1]), 0.1, 0.05)
    assert set(table) == {(2, 1), (2, 0.9999), (1, 0.9999)}


@pytest.mark.parametrize("ascending", [True, False])
def test_gen_connect_table_single_value_and_too_little_share(ascending):
    assert Cutter.gen_connect_table([], pd.Series([0.3], index=[5.0]), 0.1, 0.05) == {(5.0, 5.0001): pytest.approx(-0.04)}
    assert Cutter.gen_connect_table([], pd.Series([0.01, 0.01], index=[1.0, 2.0][:: 1 if ascending else -1]), 0.1, 0.05) == {}


def test_gen_connect_table_unknown_legal_point():
    with pytest.raises(KeyError):
        Cutter.gen_connect_table([9], pd.Series([0.5, 0.5], index=[1, 2]), 0.1, 0.05)


def test_end_node_never_collides_with_large_values():
    base = 2.0 ** 41
    distr = pd.Series([0.5, 0.5], index=[base, base + 1])
    table = Cutter.gen_connect_table([base + 1], distr, 0.5, 0.1)
    end = max(b for _, b in table)
    assert end > base + 1 and (base + 1, end) in table and (base, end) in table
    stamps = pd.Series(1.7e12 + np.arange(200) * 1000.0)
    bins = Cutter.freq_cut(stamps, 4, 0.1)
    assert len(bins) == 4 and bins[-1].endswith(",1700000199000.0]")


def test_dag_lp_results():
    assert DAGLP({}).done is False
    assert DAGLP({(1, 2): -1.0, (3, 4): -1.0}).done is False  # two starts
    result = DAGLP({(0, 1): -1.0, (1, 2): -1.0, (0, 2): -3.0})
    assert result.done and result.max_full_path == [0, 1, 2]


def _python_pipeline(data, threshold, min_distr, ascending=True):
    """The cut done step by step through the public operations and DAGLP."""
    distr = Tool.value_counts_weight(data)[1]
    distr = distr[distr.index.notna()].sort_index(ascending=ascending)
    legal = Cutter.trancate_by_distr(distr, min_distr)
    table = Cutter.gen_connect_table(legal, distr.copy(), threshold, min_distr)
    lp = DAGLP(table)
    return Cutter.gen_bins(lp.max_full_path, distr), table, lp


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_freq_cut_finds_the_heaviest_path(seed, ascending):
    rng = np.random.default_rng(seed)
    data = pd.Series(rng.integers(0, 300, 3000) if seed else rng.gamma(2.0, 3.0, 2000).round(1))
    expected, table, lp = _python_pipeline(data, 1 / 8, 0.05, ascending)
    got = Cutter.freq_cut(data, 8, 0.05, ascending=ascending)
    assert lp.done
    if got != expected:  # another path of the same weight is as good
        end = lp.max_full_path[-1]
        key = type(lp.max_full_path[0])
        nodes = [key(b[1:b.index(",")]) for b in got] + [end]
        weight = sum(table[edge] for edge in zip(nodes, nodes[1:]))
        best = sum(table[edge] for edge in zip(lp.max_full_path, lp.max_full_path[1:]))
        assert weight == pytest.approx(best, rel=1e-12, abs=1e-15)


def test_threshold_as_count_or_share_and_target_of_one():
    rng = np.random.default_rng(5)
    data = pd.Series(rng.normal(size=3000).round(2))
    assert Cutter.freq_cut(data, 20, 0.02) == Cutter.freq_cut(data, 0.05, 0.02)
    assert len(Cutter.freq_cut(data, 1, 0.02)) == 1


def test_missing_values_add_none_group_and_the_default_list_stays_empty():
    with_nan = pd.Series([1.0, 2.0, 3.0, np.nan] * 50)
    first = Cutter.freq_cut(with_nan, 3, 0.1)
    assert first[-1] == "{None}"
    without = Cutter.freq_cut(pd.Series([1.0, 2.0, 3.0] * 50), 3, 0.1)
    assert "{None}" not in without
    assert Cutter.freq_cut(pd.Series([np.nan, np.nan]), 3, 0.1) == ["{None}"]
    assert Cutter.freq_cut(pd.Series([1.0, 2.0, 3.0] * 50), 3, 0.1) == without
    # the shared default list is still empty: other functions that share it hand out nothing
    assert Cutter.gen_bins([], pd.Series([], dtype=float)) == []
    assert Cutter.cut_array([pd.Series([1.0, 2.0])], 2, 0.1)[1] == ["[1.0,2.0)", "[2.0,2.0]"]


def test_special_values_leave_the_distribution_and_follow_in_list_order():
    data = pd.Series([-999.0] * 30 + [-998.0] * 30 + list(np.arange(140.0)))
    spec = ["{-998}", "{-999}"]
    bins = Cutter.freq_cut(data, 4, 0.05, spec_value=spec)
    assert bins[-2:] == spec and spec == ["{-998}", "{-999}"]
    assert bins[0].startswith("[0.0,") and bins[-3].endswith(",139.0]")


@pytest.mark.parametrize(
    "data, spec, expected",
    [
        (pd.Series([-999.0] * 10), ["{-999}"], ["{-999}"]),                     # nothing left
        (pd.Series([-999.0] * 99 + [5.0]), ["{-999}"], ["[5.0,5.0]", "{-999}"]),  # too little weight left
        (pd.Series([-999.0] * 98 + [5.0, 7.0]), ["{-999}"], ["[5.0,7.0]", "{-999}"]),
    ],
)
def test_search_ends_when_no_bin_can_reach_the_minimum(data, spec, expected):
    out = Cutter.freq_cut(data, 10, 0.05, spec_value=spec)
    assert out == expected and out is not spec


def test_weights_shift_the_cut():
    data = pd.Series(np.arange(100.0))
    weight = pd.Series(np.where(np.arange(100) < 50, 1.0, 3.0))
    plain = Cutter.freq_cut(data, 2, 0.1)
    weighted = Cutter.freq_cut(data, 2, 0.1, weight)
    assert plain == ["[0.0,50.0)", "[50.0,99.0]"]
    assert weighted == ["[0.0,67.0)", "[67.0,99.0]"]


def test_freq_cut_data_returns_the_widened_list(monkeypatch):
    data = pd.Series(list(np.arange(4000.0)) + [np.nan])
    monkeypatch.setattr(Cutter, "sec", FirstBuildTimesOut())
    labels, bins = Cutter.freq_cut_data(data, 5, 0.1)
    monkeypatch.setattr(Cutter, "sec", FirstBuildTimesOut())
    own = Cutter.freq_cut(data, 5, 0.1)
    assert not own[0].startswith("[0.0,")  # the time-out made the search coarsen
    assert bins[0].startswith("[0.0,") and bins[-1] == "{None}"
    assert len(labels) == len(data) and labels.iloc[0] == bins[0]
    labels, bins = Cutter.freq_cut_data(pd.Series([1.0, 2.0, 3.0, 4.0], index=[5, 6, 7, 8]), 2, 0.25)
    assert labels.tolist() == ["[1.0,3.0)", "[1.0,3.0)", "[3.0,4.0]", "[3.0,4.0]"]
    assert list(labels.index) == [5, 6, 7, 8] and bins == ["[1.0,3.0)", "[3.0,4.0]"]


# ------------------------------------------------------------------- the exact heaviest path


def _search_input(data, threshold, min_distr, weight, ascending):
    """What freq_cut searches: the shares in the search direction, the positions of the legal
    points, the target share, and the end node."""
    distr = Tool.value_counts_weight(data, weight)[1]
    distr = distr[distr.index.notna()].sort_index(ascending=ascending)
    legal = distr.index.get_indexer(Cutter.trancate_by_distr(distr, min_distr)).tolist()
    target = 1 / threshold if threshold > 1 else threshold
    end = distr.index[-1] + (0.0001 if ascending else -0.0001)
    return distr, legal, target, end


def _labels(distr, path, end):
    keys = list(distr.index)
    return Cutter.gen_bins([keys[p] if p < len(keys) else end for p in path], distr)


def _edge(P, a, b, target, min_distr):
    """Weight of the bin [a, b) (long double shares, double weight), None below min_distr."""
    share = P[b] - P[a]
    if not share >= min_distr:
        return None
    d = float(share) - target
    return -1.0 * (d * d)


def _brute_force_path(shares, legal, target, min_distr):
    """Heaviest path by trying every path: each node's weight is the largest over all paths into
    it, each summed from the first value on; then from the end node back, the earliest node whose
    weight plus its edge gives that weight. None without a complete path."""
    P = [np.longdouble(0)]
    for s in shares:
        P.append(P[-1] + np.longdouble(s))
    nodes = [0] + legal + [len(shares)]
    heaviest = [np.longdouble(0)] + [None] * (len(nodes) - 1)
    for v in range(1, len(nodes)):
        for k in range(v):
            for inner in itertools.combinations(range(1, v), k):
                route, total = (0,) + inner + (v,), np.longdouble(0)
                for a, b in zip(route, route[1:]):
                    w = _edge(P, nodes[a], nodes[b], target, min_distr)
                    if w is None:
                        break
                    total = total + np.longdouble(w)
                else:
                    if heaviest[v] is None or total > heaviest[v]:
                        heaviest[v] = total
    if heaviest[-1] is None:
        return None
    path, v = [nodes[-1]], len(nodes) - 1
    while v:
        v = next(u for u in range(v) if heaviest[u] is not None
                 and _edge(P, nodes[u], nodes[v], target, min_distr) is not None
                 and heaviest[u] + np.longdouble(_edge(P, nodes[u], nodes[v], target, min_distr)) == heaviest[v])
        path.append(nodes[v])
    return path[::-1]


@pytest.mark.parametrize("seed", range(60))
def test_freq_cut_matches_a_brute_force_search_ties_included(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 12))
    counts = np.ones(n, int) if seed % 3 == 0 else rng.integers(1, 3, n)  # equal shares tie often
    data = pd.Series(np.repeat(np.arange(n, dtype=float), counts))
    weight = pd.Series(rng.choice([0.0, 1.0, 2.0], len(data))) if seed % 4 == 3 else None
    if weight is not None and not weight.sum():
        weight[0] = 1.0
    threshold = [2, 3, 4, 0.25, 0.5][seed % 5]
    min_distr = [0.0, 0.05, 0.1, 0.2][seed % 4 if seed % 7 else 0]
    ascending = seed % 2 == 0
    distr, legal, target, end = _search_input(data, threshold, min_distr, weight, ascending)
    path = _brute_force_path(distr.to_numpy(), legal, target, min_distr)
    got = Cutter.freq_cut(data, threshold, min_distr, weight, ascending=ascending)
    if path is not None:
        assert got == _labels(distr, path, end)


@pytest.mark.parametrize("seed", range(8))
def test_freq_cut_matches_the_plain_programme_on_many_values(seed):
    rng = np.random.default_rng(100 + seed)
    n = [70, 200, 700, 2100][seed % 4]
    counts = np.ones(n, int) if seed % 2 else rng.choice([1, 2, 4], n)
    data = pd.Series(np.repeat(np.arange(n, dtype=float), counts))
    weight = None
    if seed == 5:  # a negative weight: bin shares no longer grow with the bin
        weight = pd.Series(rng.choice([0.0, 1.0, 2.0], len(data)))
        weight[3] = -1.0
    threshold, min_distr, ascending = [(20, 0.02, True), (8, 0.0, False), (0.1, 0.05, True), (5, 0.01, False)][seed % 4]
    distr, legal, target, end = _search_input(data, threshold, min_distr, weight, ascending)
    expected = _labels(distr, programme_path(distr.to_numpy(), legal, target, min_distr), end)
    assert Cutter.freq_cut(data, threshold, min_distr, weight, ascending=ascending) == expected


@pytest.mark.parametrize("case, n, threshold, min_distr, ascending", [
    ("equal shares", 2765, 50, 0.008, True),
    ("equal shares", 2765, 50, 0.008, False),
    ("heavy values", 5000, 20, 0.02, True),
    ("weightless values", 5000, 20, 0.02, True),
    ("uneven counts", 5000, 12, 0.05, False),
])
def test_freq_cut_matches_the_plain_programme_across_many_blocks(case, n, threshold, min_distr, ascending):
    # Thousands of values: the search reads the hull of a block of values again only when its
    # best line may come near the best one, so a block passed over must never hold the winner,
    # not even one tied with it (equal shares tie across blocks all the time).
    rng = np.random.default_rng(7)
    counts = np.ones(n, int) if case == "equal shares" else rng.choice([1, 2], n)
    weight = None
    if case == "heavy values":
        counts[rng.choice(n, 40, replace=False)] = rng.integers(100, 400, 40)
    data = pd.Series(np.repeat(np.arange(n, dtype=float), counts))
    if case == "weightless values":  # shares of 0: lines of equal slope
        weight = pd.Series(np.where(rng.random(len(data)) < 0.3, 0.0, 1.0))
    distr, legal, target, end = _search_input(data, threshold, min_distr, weight, ascending)
    expected = _labels(distr, programme_path(distr.to_numpy(), legal, target, min_distr), end)
    assert Cutter.freq_cut(data, threshold, min_distr, weight, ascending=ascending) == expected


def test_many_distinct_values_are_searched_without_coarsening():
    x = pd.Series(np.concatenate([np.arange(3000), np.arange(0, 3000, 2), np.arange(0, 3000, 3)]).astype(float))
    bins = Cutter.freq_cut(x, 20, 0.02)
    assert bins == ["[%.1f,%.1f)" % (150 * i, 150 * (i + 1)) for i in range(19)] + ["[2850.0,2999.0]"]
    distr, legal, target, end = _search_input(x, 20, 0.02, None, True)
    assert len(legal) > 2450  # beyond where the search used to give up


# ------------------------------------------------------------------------------ time budget


class FirstBuildTimesOut:
    """A `sec` that makes the first search pass time out and lets every later one run."""

    def __init__(self):
        self.reads = 0

    def __float__(self):
        self.reads += 1
        return -1.0 if self.reads == 1 else 60.0


class CountingSec:
    def __init__(self, value, raise_with=None):
        self.value, self.raise_with, self.reads = value, raise_with, 0

    def __float__(self):
        self.reads += 1
        if self.raise_with is not None:
            raise self.raise_with
        return float(self.value)


def test_sec_is_read_afresh_at_every_time_test(monkeypatch):
    data = pd.Series(np.arange(200.0))
    sec = CountingSec(60)
    monkeypatch.setattr(Cutter, "sec", sec)
    assert len(Cutter.freq_cut(data, 4, 0.1)) == 4
    assert sec.reads >= 1
    monkeypatch.setattr(Cutter, "sec", -1)  # every build times out at its first test
    assert Cutter.gen_connect_table([1.0], pd.Series([0.5, 0.5], index=[0.0, 1.0]), 0.5, 0.1) is None
    assert Cutter.freq_cut(data, 4, 0.1) == ["[0.0,199.0]"]
    monkeypatch.setattr(Cutter, "sec", 120)
    assert len(Cutter.freq_cut(data, 4, 0.1)) == 4


@pytest.mark.parametrize("error", [KeyboardInterrupt, RuntimeError])
def test_interrupt_during_the_search_propagates_without_notes(monkeypatch, error):
    monkeypatch.setattr(Cutter, "sec", CountingSec(60, raise_with=error))
    with pytest.raises(error) as info:
        Cutter.freq_cut(pd.Series(np.arange(200.0), name="x"), 4, 0.1)
    assert not getattr(info.value, "__notes__", None)


def test_ctrl_c_stops_a_long_freq_cut():
    rng = np.random.default_rng(11)
    data = pd.Series(rng.lognormal(3.0, 1.0, 400_000).round(4), name="big")
    fired = []
    armed = [True]

    def handler(signum, frame):
        fired.append(signum)
        # Every signal while armed: one that lands in a garbage collector's callback (a library's)
        # is dropped there, and the next one stops the cut.
        if armed[0]:
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    try:
        # the timer starts and stops inside the block: on a busy machine its first signal may come
        # before the next line runs, and an interrupt outside the block would end the whole test run
        with pytest.raises(KeyboardInterrupt) as info:
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
                for _ in range(1000):
                    Cutter.freq_cut(data, 20, 0.02)
            finally:
                armed[0] = False
                signal.setitimer(signal.ITIMER_REAL, 0, 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, old)
    assert fired and not getattr(info.value, "__notes__", None)


def test_arguments_are_checked_before_anything_runs():
    with pytest.raises(TypeError):
        Cutter.freq_cut(pd.Series([1.0]), 5)
    with pytest.raises(TypeError):
        Cutter.freq_cut(pd.Series([1.0]), 5, 0.1, None, [], True, "extra")


def _columns_for_the_shared_sort():
    rng = np.random.default_rng(8)
    n = 30000
    three = np.round(rng.normal(10, 3, n), 3)
    three[rng.random(n) < 0.05] = np.nan
    special = np.round(rng.normal(50, 10, n), 2)
    special[rng.random(n) < 0.1] = -999.0
    tiny = np.round(rng.normal(0, 0.001, n), 5)  # rounds to both 0.0 and -0.0
    return {
        "three decimals": (pd.Series(three), []),
        "money": (pd.Series(np.round(rng.lognormal(7, 1.2, n), 2)), []),
        "large integers": (pd.Series(rng.integers(0, 10**6, n)), []),
        "special values": (pd.Series(special), ["{-999}"]),
        "negative zeros": (pd.Series(tiny), []),
        "infinities": (pd.Series(np.append(np.round(rng.normal(0, 1, 3000), 3), [np.inf, -np.inf])), []),
        # 4.6 rounds to the special value 5, which then leaves the distribution with its rows
        "rounded onto a special value": (pd.Series(np.round(rng.random(n) * 9, 1).tolist() * 3 + [5.0] * 50), ["{5}"]),
        "integers with missing and special values": (
            pd.Series(np.where(rng.random(n) < 0.05, np.nan, np.where(rng.random(n) < 0.1, -1, rng.integers(0, 900, n)))),
            ["{-1}"]),
        "int64 with a special value": (pd.Series(np.where(rng.random(n) < 0.1, -999, rng.integers(0, 50000, n))), ["{-999}"]),
        # whole numbers of a narrow range: -0.0 met before 0.0, infinities and missing values beside
        "narrow whole numbers": (pd.Series(np.concatenate([[-0.0, np.inf, np.nan, -np.inf], rng.integers(-3, 40, n)])
                                           .astype(float)), []),
        "narrow whole numbers, a special value far off": (
            pd.Series(np.where(rng.random(n) < 0.05, -99999999.0, rng.integers(0, 60, n).astype(float))), ["{-99999999}"]),
        # shares rounded to 2 decimals in the end, missing values among them
        "ratios with missing values": (
            pd.Series(np.where(rng.random(n) < 0.05, np.nan, np.round(1 / (1 + np.exp(-rng.normal(size=n))), 4))), []),
        # halves rounded to even whole numbers that span just as many (or one more) than twice the
        # rows: grouped through a table indexed by the rounded value, or through a hash beyond it
        "halves spanning twice the rows": (pd.Series(np.append(rng.integers(0, 2 * n - 1, n - 2), [0, 2 * n - 2]) + 0.5),
                                           []),
        "halves spanning more than twice the rows": (
            pd.Series(np.append(rng.integers(0, 2 * n, n - 2), [0, 2 * n - 1]) + 0.5), []),
    }


def _weights(kind, index):
    rng = np.random.default_rng(4)
    if kind is None:
        return None
    if kind == "ones":
        return pd.Series(1, index=index)
    if kind == "weights":
        return pd.Series(rng.choice([0.5, 1.0, 2.0, 5.0], len(index)), index=index)
    if kind == "an infinite weight":
        # the total is infinite: numpy sums it (and warns) where the shares are made
        w = pd.Series(rng.choice([1.0, 2.0], len(index)), index=index)
        w.iloc[len(index) // 2] = np.inf
        return w
    # zero, negative and missing weights, and a weight series labelled in another order
    w = pd.Series(rng.choice([0.0, 1.5, -0.5, np.nan, 3.0], len(index), p=[0.1, 0.6, 0.05, 0.05, 0.2]), index=index)
    return w.iloc[::-1]


@pytest.mark.parametrize("name", list(_columns_for_the_shared_sort()))
@pytest.mark.parametrize("weight", [None, "ones", "weights", "odd weights", "an infinite weight"])
def test_freq_cut_from_the_precision_search_equals_the_step_by_step_cut(monkeypatch, name, weight):
    # Both cuts run their search to the end: on a busy machine a build of the many distinct large
    # integers can pass the time budget and be coarsened in one of the two calls only.
    monkeypatch.setattr(Cutter, "sec", 10**9)
    data, spec = _columns_for_the_shared_sort()[name]
    w = _weights(weight, data.index)
    np.random.seed(3)
    fast = Cutter.freq_cut(data, 20, 0.035, w, spec)
    state = np.random.get_state()[1].copy()
    # A replaced reduction is called as it stands: round the column, then count it.
    real = Cutter.auto_round_one
    monkeypatch.setattr(Cutter, "auto_round_one", lambda *a, **k: real(*a, **k))
    np.random.seed(3)
    assert Cutter.freq_cut(data, 20, 0.035, w, spec) == fast
    assert np.array_equal(np.random.get_state()[1], state)


def _column(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "few":
        v = rng.integers(0, 9, n).astype(float) / 4
    elif kind == "many":
        v = np.round(rng.normal(50.0, 12.0, n), 3)
    elif kind == "zeros":  # -0.0 met before 0.0, among values that round to zero
        v = np.round(rng.normal(0.0, 0.3, n), 4)
        v[np.flatnonzero(v == 0.0)[:1]] = -0.0
        v[3] = -0.0
    else:  # whole numbers held as floats
        v = rng.integers(0, n, n).astype(float)
    return v


@pytest.mark.parametrize("kind", ["few", "many", "zeros", "whole"])
@pytest.mark.parametrize("n", [300, 25_000])
def test_missing_values_set_aside_count_as_any_other_group(kind, n):
    # Rows in the missing group and rows in a group of a special value take the same part in the
    # distribution (none, beyond the whole they belong to): the cut and the rounding agree.
    v = _column(kind, n, seed=n)
    aside = np.random.default_rng(1).random(n) < 0.07
    missing, special = v.copy(), v.copy()
    missing[aside], special[aside] = np.nan, -999.0
    missing, special = pd.Series(missing, name="x"), pd.Series(special, name="x")
    for cnt in (20, 7):
        cut = Cutter.freq_cut(missing, cnt, 0.7 / cnt)
        assert cut[-1] == "{None}"
        assert cut[:-1] + ["{-999}"] == Cutter.freq_cut(special, cnt, 0.7 / cnt, spec_value=["{-999}"])
    rounded = Cutter.auto_round_one(missing, trunc_int=False)
    alike = Cutter.auto_round_one(special, spec_value=["{-999}"], trunc_int=False)
    assert rounded[~aside].to_numpy().tobytes() == alike[~aside].to_numpy().tobytes()
    assert rounded[aside].isna().all() and (alike[aside] == -999.0).all()


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("values", ["float", "int"])
def test_a_replaced_gen_bins_still_makes_the_labels(monkeypatch, weighted, ascending, values):
    rng = np.random.default_rng(3)
    x = pd.Series(rng.integers(0, 400, 3000), name="x")
    if values == "float":
        x = x / 8.0
        x[rng.random(3000) < 0.05] = np.nan
    w = pd.Series(rng.choice([0.0, 1.0, 2.5], 3000)) if weighted else None
    expected = Cutter.freq_cut(x, 10, 0.07, weight=w, ascending=ascending)
    seen = []
    real = Cutter.gen_bins

    def recording(path, distr, spec_value=[]):
        seen.append((list(path), distr.copy(), list(spec_value)))
        return real(path, distr, spec_value)

    monkeypatch.setattr(Cutter, "gen_bins", recording)
    assert Cutter.freq_cut(x, 10, 0.07, weight=w, ascending=ascending) == expected
    (path, distr, spec), = seen
    assert len(path) == len(expected) - len(spec) + 1
    assert distr.index.is_monotonic_increasing == (ascending or len(distr) == 1)
    assert spec == (["{None}"] if values == "float" else [])
