"""The special-value merge that ends the optimal-bin search (`_x1Bin._spec_combine`)."""

import pandas as pd
import pytest

import tavix.Bins as B

INTERVALS = ["[1,2)", "[2,3)", "[3,4)", "[4,5]"]


def _merge(groups, policy, minimum, spec_value=None, bins=None, weight=None):
    """Runs the merge on a search object holding `groups`: (value, rows, events) per bin."""
    xs, ys = [], []
    for value, rows, events in groups:
        xs += [value] * rows
        ys += [1] * events + [0] * (rows - events)
    obj = B._x1Bin.__new__(B._x1Bin)
    obj.x = pd.Series(xs, dtype=float)
    obj.y = pd.Series(ys)
    obj.weight = pd.Series(1.0 if weight is None else weight, index=obj.x.index, name="__weight")
    spec_value = spec_value or ["{-1}"]
    obj.spec_value = spec_value
    obj.bins = (bins or INTERVALS) + spec_value
    obj.spec_comb_policy = policy if isinstance(policy, dict) else {g: policy for g in spec_value}
    obj.spec_distr_min = minimum if isinstance(minimum, dict) else {g: minimum for g in spec_value}
    obj._spec_combine()
    return obj.bins


# four intervals with event rates 0.1, 0.3, 0.2, 0.4 and a small group at rate 0.25
FOUR = [(1.5, 100, 10), (2.5, 100, 30), (3.5, 100, 20), (4.5, 100, 40), (-1, 10, 2)]


@pytest.mark.parametrize(
    "policy, receiving",
    [
        ("F", 0),
        ("L", 3),
        ("M", 1),  # middle pair 0.3 / 0.2: the higher
        ("m", 2),  # the lower
        ("B", 3),
        ("S", 0),
        ("A", 2),  # 0.2 is nearest to 0.2 (2 events of 10)
        ("a", 2),
    ],
)
def test_policy_chooses_the_receiving_bin(policy, receiving):
    bins = _merge(FOUR, policy, 0.05)
    expected = list(INTERVALS)
    expected[receiving] = [INTERVALS[receiving], "{-1}"]
    assert bins == expected


@pytest.mark.parametrize("policy", ["N", "x", "AA"])
def test_policies_that_merge_nothing(policy):
    assert _merge(FOUR, policy, 0.05) == INTERVALS + ["{-1}"]


@pytest.mark.parametrize("minimum", [10 / 410, 0.01, None])
def test_share_at_or_above_the_minimum_or_no_minimum_is_kept(minimum):
    assert _merge(FOUR, "F", minimum) == INTERVALS + ["{-1}"]


def test_share_just_below_the_minimum_is_merged_unrounded():
    assert _merge(FOUR, "F", 10 / 410 + 1e-9)[0] == ["[1,2)", "{-1}"]


@pytest.mark.parametrize("rates, expected", [((10, 20, 20, 40), 2), ((10, 30, 30, 40), 2)])
def test_middle_pair_with_equal_rates_takes_the_later(rates, expected):
    groups = [(v, 100, e) for v, e in zip((1.5, 2.5, 3.5, 4.5), rates)] + [(-1, 10, 2)]
    for policy in ("M", "m"):
        bins = _merge(groups, policy, 0.05)
        assert bins[expected] == [INTERVALS[expected], "{-1}"]


@pytest.mark.parametrize("n_plain, receiving", [(3, 1), (1, 0)])
def test_middle_of_an_odd_count(n_plain, receiving):
    groups = [(1.5 + i, 100, 10 + 10 * i) for i in range(n_plain)] + [(-1, 10, 2)]
    bins = ["[1,2)", "[2,3)", "[3,4]"][:n_plain] if n_plain == 3 else ["[1,2]"]
    assert _merge(groups, "M", 0.2, bins=bins)[receiving] == [bins[receiving], "{-1}"]


def test_nearest_may_be_another_group_and_stays_special():
    groups = [(1.5, 100, 10), (2.5, 100, 45), (-1, 5, 3), (-2, 5, 3)]
    bins = _merge(groups, "A", 0.03, spec_value=["{-1}", "{-2}"], bins=["[1,2)", "[2,3]"])
    # "{-1}" merges into "{-2}" (same rate); the combine bin is special and "{-2}"'s turn finds
    # no row of its own any more
    assert bins == ["[1,2)", "[2,3]", ["{-2}", "{-1}"]]


def test_nearest_among_plain_bins_ignores_special_ones():
    groups = [(1.5, 100, 10), (2.5, 100, 60), (-1, 5, 3), (-2, 50, 30)]
    bins = _merge(groups, {"{-1}": "a", "{-2}": "N"}, {"{-1}": 0.02}, spec_value=["{-1}", "{-2}"],
                  bins=["[1,2)", "[2,3]"])
    assert bins == ["[1,2)", ["[2,3]", "{-1}"], "{-2}"]


def test_repeated_merge_while_the_share_stays_small():
    # "{-1}" (rate 0.6) goes to "{-2}" (0.6), whose combined share stays below 10 %; the pair then
    # goes on to the nearest interval, listing the second target first
    groups = [(1.5, 100, 10), (2.5, 100, 45), (-1, 5, 3), (-2, 5, 3)]
    bins = _merge(groups, "A", 0.1, spec_value=["{-1}", "{-2}"], bins=["[1,2)", "[2,3]"])
    assert bins == ["[1,2)", ["[2,3]", "{-2}", "{-1}"]]


def test_highest_rate_tie_takes_the_first():
    groups = [(1.5, 100, 40), (2.5, 100, 40), (3.5, 100, 10), (-1, 5, 1)]
    bins = _merge(groups, "B", 0.02, bins=["[1,2)", "[2,3)", "[3,4]"])
    assert bins[0] == ["[1,2)", "{-1}"]


def test_groups_follow_in_text_order_and_absent_groups_go():
    groups = [(1.5, 100, 10), (2.5, 100, 60), (-997, 50, 5), (-1000, 50, 5), (-9997, 50, 5)]
    spec = ["{-9997}", "{-997}", "{-999,-888}", "{-1000,None}"]
    bins = _merge(groups, "N", None, spec_value=spec, bins=["[1,2)", "[2,3]"])
    assert bins == ["[1,2)", "[2,3]", "{-1000,None}", "{-997}", "{-9997}"]


def test_group_without_a_policy_is_a_missing_key():
    with pytest.raises(KeyError):
        _merge(FOUR, {}, 0.05)


@pytest.mark.parametrize(
    "groups, policy, minimum",
    [
        ([(-1, 10, 2), (-2, 10, 2)], "F", 0.9),  # no plain row to take the group
        ([(1.5, 10, 2), (-1, 10, 2)], "A", 2.0),  # merged into one bin and still below the minimum
    ],
)
def test_no_receiving_bin_is_an_error(groups, policy, minimum):
    spec = sorted({"{%d}" % v for v, _, _ in groups if v < 0})
    bins = ["[1,2]"] if any(v > 0 for v, _, _ in groups) else []
    with pytest.raises(ValueError):
        _merge(groups, policy, minimum, spec_value=spec, bins=bins)


def test_group_without_weight_has_no_rate_and_cannot_pick_by_rate():
    groups = [(1.5, 100, 10), (2.5, 100, 40), (-1, 4, 1)]
    weight = [1.0] * 200 + [0.0] * 4
    with pytest.raises(ValueError):
        _merge(groups, "A", 0.05, bins=["[1,2)", "[2,3]"], weight=weight)


@pytest.mark.parametrize("weight", [None, [2.0, 5.0, 1.0] * 68])
@pytest.mark.parametrize(
    "policy",
    [
        "N",
        {"{-1}": "N", "{-2,None}": 3},  # a policy that is no text merges nothing either
        {"{-1}": "N", "{-2,None}": "AA"},
    ],
)
def test_merging_nothing_keeps_the_bins_holding_rows_in_order(policy, weight):
    # the same bins as a merge policy whose minimum no group falls below: empty bins and groups go
    groups = [(3.5, 100, 10), (1.5, 60, 30), (4.5, 44, 20)]
    spec = ["{-2,None}", "{-1}"]
    bins = ["[4,5]", "[1,2)", "[3,4)", "[2,3)"]
    kept = _merge(groups, "F", 0.0, spec_value=spec, bins=bins, weight=weight)
    assert kept == ["[1,2)", "[3,4)", "[4,5]"]
    assert _merge(groups, policy, 0.0, spec_value=spec, bins=bins, weight=weight) == kept


def test_a_merge_letter_for_any_group_still_merges():
    groups = [(1.5, 100, 10), (2.5, 100, 40), (-1, 4, 1), (-2, 4, 1)]
    bins = _merge(groups, {"{-1}": "N", "{-2}": "F"}, 0.05, spec_value=["{-1}", "{-2}"], bins=["[1,2)", "[2,3]"])
    assert bins == [["[1,2)", "{-2}"], "[2,3]", "{-1}"]
