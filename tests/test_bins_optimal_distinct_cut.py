"""The special-value merge of a construction cuts the distinct values it counted by the bins the
search left, reading plain label lists itself. Whatever the list, the merge must keep what Cutter's
own cut gives (the same bins, the same error), and a replaced `_cut_codes` must still be called."""

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
import tavix.Cutter as C


def _outcome(call):
    try:
        return "ok", call()
    except Exception as e:
        return type(e).__name__, str(e)


def _merged(x, y, w, intervals, policy):
    class Search(B._x1Bin):
        def get_bins(self):
            # the bins a search could leave, then the merge while the construction's counts live
            self.bins = [list(b) if isinstance(b, list) else b for b in intervals] + list(self.spec_value)
            self._spec_combine()

    spec = ["{-999}"]
    policies = {"{-999}": policy, "{None}": "N"}
    return _outcome(lambda: Search(x, y, None, w, "L", None, 0.05, None, None, spec, 0.2, None, policies).bins)


PLAIN = [1.5, 2.5, 3.0, 4.5, 7.0]

LISTS = {
    "adjacent": ["[1.5,3)", "[3,4.5)", "[4.5,7]"],
    "one_bin": ["[1.5,7]"],
    "first_bound_above_the_least": ["[2,3)", "[3,7]"],
    "last_bound_below_the_greatest": ["[1.5,3)", "[3,5]"],
    "last_open": ["[1.5,3)", "[3,7)"],
    "gap": ["[1.5,2)", "[3,7]"],
    "overlap": ["[1.5,4.5)", "[3,7]"],
    "last_bound_short_under_an_overlap": ["[1.5,8)", "[3,5]"],
    "last_bound_short_before_an_overlap": ["[4.5,5]", "[1.5,8)"],
    "descending": ["[7,4.5)", "[4.5,3)", "[3,1.5]"],
    "unordered": ["[4.5,7]", "[1.5,3)", "[3,4.5)"],
    "repeated_label": ["[1.5,3)", "[1.5,3)", "[3,7]"],
    "same_first_bound": ["[1.5,3)", "[1.5,7]"],
    "open_first": ["(1.5,3)", "[3,7]"],
    "blanks": ["[1.5, 3)", "[3 ,7]"],
    "infinite_ends": ["[-inf,3)", "[3,inf]"],
    "signed_zero": ["[-0.0,3)", "[3,7]"],
    "unreadable": ["[a,3)", "[3,7]"],
    "no_comma": ["[1.5;3)", "[3,7]"],
    "not_a_label": ["1.5-3", "[3,7]"],
    "combine_bin": [["[1.5,3)", "[3,4.5)"], "[4.5,7]"],
    "group_claims_values": ["[1.5,7]", "{2.5,3}"],
    "bad_group": ["[1.5,7]", "{2.5"],
    "none": [],
}


@pytest.mark.parametrize("policy", ["N", "A"])
@pytest.mark.parametrize("weights", ["unit", "weighted"])
@pytest.mark.parametrize("values", ["floats", "ints", "with_zero"])
@pytest.mark.parametrize("name", list(LISTS))
def test_merge_keeps_what_the_cut_of_the_rows_gives(name, values, weights, policy, monkeypatch):
    rng = np.random.default_rng(5)
    n = 600
    plain = [0.0, 2.0, 3.0, 5.0, 7.0] if values == "with_zero" else PLAIN
    x = rng.choice(plain + [-999.0], n, p=[0.19] * 5 + [0.05])
    if values == "ints":
        x = np.where(x == 1.5, 1.0, np.where(x == 2.5, 2.0, np.where(x == 4.5, 4.0, x))).astype(np.int64)
    else:
        x[rng.random(n) < 0.05] = np.nan
    if values == "with_zero":
        x[np.flatnonzero(x == 0.0)[:1]] = -0.0
    x = pd.Series(x, name="v")
    y = pd.Series((rng.random(n) < 0.3).astype(int))
    w = None if weights == "unit" else pd.Series(rng.choice([1.0, 2.0, 0.5], n))
    read_here = _merged(x, y, w, LISTS[name], policy)

    calls = []
    own = C._cut_codes

    def recorded(data, bins):
        calls.append(len(data))
        return own(data, bins)

    monkeypatch.setattr(C, "_cut_codes", recorded)
    by_cutter = _merged(x, y, w, LISTS[name], policy)
    assert calls, "a replaced _cut_codes must still be called"
    assert repr(read_here) == repr(by_cutter)


ORDERED = {
    "intervals_and_groups": (["[1,2)", "[2,3)", "[3,4]"], ["{-1}", "{-10}", "{-2}"]),
    "negative_and_infinite_bounds": (["[-inf,-2.5)", "[-2.5,0.0)", "[0.0,inf]"], ["{-999}"]),
    "signed_zero_bound": (["[-0.0,2)", "[2,4]"], ["{-1}"]),
    "blank_at_a_group_end": (["[1,2)", "[2,4]"], ["{-1} ", "{-2}"]),
    "blanks_inside": (["[1, 2)", "[2 ,4]"], ["{ -1}"]),
}


@pytest.mark.parametrize("name", list(ORDERED))
def test_merged_bins_ordered_as_sort_label_orders_them(name, monkeypatch):
    # the bins kept are ordered by (sort_label, text); a replaced sort_label must still be called
    intervals, groups = ORDERED[name]
    values = {"[1,2)": 1.5, "[2,3)": 2.5, "[3,4]": 3.5, "[2,4]": 3.0, "[1, 2)": 1.5, "[2 ,4]": 3.0}
    values.update({"[-inf,-2.5)": -5.0, "[-2.5,0.0)": -1.5, "[0.0,inf]": 2.0, "[-0.0,2)": 0.5})
    xs = [values[b] for b in intervals] * 20 + [float(g.strip(" {}")) for g in groups] * 10

    def merged():
        obj = B._x1Bin.__new__(B._x1Bin)
        obj.x = pd.Series(xs, dtype=float)
        obj.y = pd.Series([i % 2 for i in range(len(xs))])
        obj.weight = pd.Series(1.0, index=obj.x.index, name="__weight")
        obj.spec_value = list(groups)
        obj.bins = list(reversed(intervals)) + list(reversed(groups))
        obj.spec_comb_policy = {g: "N" for g in groups}
        obj.spec_distr_min = {g: 0.01 for g in groups}
        return _outcome(lambda: (obj._spec_combine(), obj.bins)[1])

    read_here = merged()
    calls = []
    own = B.sort_label

    def recorded(label):
        calls.append(label)
        return own(label)

    monkeypatch.setattr(B, "sort_label", recorded)
    assert repr(read_here) == repr(merged())
    assert calls


def _columns(rng, n):
    def with_missing(a):
        a = a.astype(float)
        a[rng.random(n) < 0.05] = np.nan
        return a

    return pd.DataFrame({
        "amounts": with_missing(np.round(np.exp(rng.normal(6, 0.8, n)), 2)),
        "counts": with_missing(np.clip(np.round(rng.normal(3, 2, n)), 0, None)),
        "one_value": np.full(n, 7.0),
        "signed_zero": np.where(np.arange(n) == 0, -0.0, rng.choice([0.0, 1.0, 2.5, -999.0], n)),
        "infinite": np.where(rng.random(n) < 0.03, np.inf, np.round(rng.normal(0, 1, n), 1)),
        "ints": rng.integers(-3, 40, n),
        "ints_beyond_doubles": (2**53 + rng.integers(0, 64, n)).astype(np.int64),
        "all_special": np.full(n, -999.0),
    })


@pytest.mark.parametrize("replaced", ["gen_bins", "sort_label"])
@pytest.mark.parametrize("weights", ["unit", "weighted"])
def test_bins_labelled_as_gen_bins_labels_them(replaced, weights, monkeypatch):
    # the labels of a construction's own path are written here while gen_bins and the sort_label
    # it orders by are Cutter's own: the bins must be those gen_bins gives, and a replaced one called
    rng = np.random.default_rng(9)
    n = 4000
    X = _columns(rng, n)
    y = pd.Series((rng.random(n) < 0.25).astype(int))
    w = None if weights == "unit" else pd.Series(rng.choice([1.0, 2.0, 5.0], n))

    def binned():
        return {c: _outcome(lambda: B.OptBin(X[[c]], y, weight_dats=w, default_mono="L",
                                               default_spec_value=["{-999}"])) for c in X}

    written_here = binned()
    module = B if replaced == "gen_bins" else C
    own = getattr(module, replaced)
    calls = []

    def recorded(*args):
        calls.append(args)
        return own(*args)

    monkeypatch.setattr(module, replaced, recorded)
    assert repr(binned()) == repr(written_here)
    assert calls
