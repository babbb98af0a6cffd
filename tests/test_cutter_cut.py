"""Cutting values by a bin label list: groups, widening, intervals, containers, cut_array."""

import copy

import numpy as np
import pandas as pd
import pytest

from tavix import Cutter

NAN = float("nan")
VALUES = [0.5, 2.0, 5.0, 7.0, 12.0, -997, -1000, NAN]
BINS = ["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0)", "[9.0,10.0]", "{-997}", "{-1000,None}"]


def test_main_example_labels_flag_and_list():
    labels, changed, out = Cutter.cut_by_bins(VALUES, BINS)
    assert labels == ["[0.5,4.0)", "[0.5,4.0)", "[4.0,6.0)", "[6.0,9.0)", "[9.0,12.0]", "{-997}",
                      "{-1000,None}", "{-1000,None}"]
    assert changed is True
    assert out == ["[0.5,4.0)", "[4.0,6.0)", "[6.0,9.0)", "[9.0,12.0]", "{-997}", "{-1000,None}"]
    assert labels[0] is labels[1] and labels[6] is labels[7]  # one text object per bin
    assert BINS == ["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0)", "[9.0,10.0]", "{-997}", "{-1000,None}"]


def test_combine_bin_is_widened_in_place_and_shared():
    combine = ["[9.0,10.0]", "{-997}"]
    bins = ["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0)", combine, "{-1000,None}"]
    labels, changed, out = Cutter.cut_by_bins(VALUES, bins)
    assert combine == ["[9.0,12.0]", "{-997}"] and bins[3] is combine
    assert labels[4] is combine and labels[5] is combine
    assert out == ["[0.5,4.0)", "[4.0,6.0)", "[6.0,9.0)", combine, "{-1000,None}"] and out[3] is combine
    assert changed is True


@pytest.mark.parametrize(
    "data, kind",
    [(list(VALUES), list), (tuple(VALUES), tuple), (np.array(VALUES), pd.Series),
     (pd.Series(VALUES, index=range(10, 18), name="x"), pd.Series)],
)
def test_container_follows_the_input(data, kind):
    labels = Cutter.cut_by_bins(data, BINS)[0]
    assert type(labels) is kind
    if kind is pd.Series:
        expected_index = list(range(10, 18)) if isinstance(data, pd.Series) else list(range(8))
        assert list(labels.index) == expected_index and labels.name is None
        assert labels.iloc[0] == "[0.5,4.0)"


@pytest.mark.parametrize(
    "values, bins",
    [
        (VALUES, BINS),  # text labels only
        (VALUES, ["[1.0,4.0)", "[4.0,6.0)", "[6.0,9.0)", ["[9.0,10.0]", "{-997}"], "{-1000,None}"]),  # a combine bin
        ([0.5, 2.0, 5.0], ["[1.0,4.0)", ["[4.0,6.0]", "{-997}"]]),  # a combine bin no value falls in
        ([], ["[1.0,4.0)", "[4.0,6.0]"]),
    ],
)
def test_label_series_is_what_pandas_makes_of_the_labels(values, bins):
    series = pd.Series(values, dtype=float, index=range(5, 5 + len(values)))
    labels = Cutter.cut_by_bins(series, copy.deepcopy(bins))[0]
    as_list = Cutter.cut_by_bins(list(values), copy.deepcopy(bins))[0]
    expected = pd.Series(np.array(as_list + [None], dtype=object)[:-1], index=series.index)
    pd.testing.assert_series_equal(labels, expected, check_exact=True)
    assert labels.dtype == expected.dtype


@pytest.mark.parametrize(
    "values, first, last",
    [([0.0, 5.0, 9.5, 11.0], "[11.0,9)", "[4,0.0]"), ([0, 5, 11], "[11,9)", "[4,0]")],
)
def test_descending_list_widens_with_the_value_type(values, first, last):
    labels, changed, out = Cutter.cut_by_bins(values, ["[10,9)", "[9,4)", "[4,1]"])
    assert out == [first, "[9,4)", last] and changed is True
    expected = {0: last, 5: "[9,4)", 9.5: first, 11: first}
    assert labels == [expected[v] for v in values]


def test_inner_bound_belongs_to_the_next_bin_and_order_is_restored():
    labels, changed, out = Cutter.cut_by_bins([1.0, 4.0, 5.5], ["{-1}", "[4.0,6.0)", "[1.0,4.0)"])
    assert labels == ["[1.0,4.0)", "[4.0,6.0)", "[4.0,6.0)"]
    assert changed is False and out == ["[1.0,4.0)", "[4.0,6.0)", "{-1}"]
    labels, changed, out = Cutter.cut_by_bins([9.5, 2.0], ["[4,1]", "{-1}", "[10,4)"])
    assert changed is False and out == ["{-1}", "[10,4)", "[4,1]"]


def test_groups_and_widening():
    # groups that claim every non-missing value: nothing moves
    assert Cutter.cut_by_bins([-1.0, -1.0], ["[1,2]", "{-1}"])[1:] == (False, ["[1,2]", "{-1}"])
    # a special value no group lists is an ordinary value
    assert Cutter.cut_by_bins([-999.0, 2.0], ["[1.0,4.0)"])[2] == ["[-999.0,4.0)"]
    # a group value far below the first interval never widens it
    assert Cutter.cut_by_bins([-1e9, 2.0], ["[1.0,4.0)", "{-1000000000}"])[1:] == (False, ["[1.0,4.0)", "{-1000000000}"])
    # only closed outer bounds move, and only outwards
    assert Cutter.cut_by_bins([1.5, 3.0], ["[1.0,4.0]"])[1] is False
    assert Cutter.cut_by_bins([1.5, 3.0, 9.0], ["(1.0,4.0]", "(4.0,10.0)"])[1:] == (False, ["(1.0,4.0]", "(4.0,10.0)"])
    # one interval that is both first and last moves at both ends
    assert Cutter.cut_by_bins([0.25, 12.0], ["[1,4]"])[2] == ["[0.25,12.0]"]


def test_unclaimed_missing_values_get_none_group_last_in_both_directions():
    labels, changed, out = Cutter.cut_by_bins([NAN, 2.0], ["{-1}", "[1,4]"])
    assert labels == ["{None}", "[1,4]"] and changed is True and out == ["[1,4]", "{-1}", "{None}"]
    labels, changed, out = Cutter.cut_by_bins([None, 2.0], ["[4,1]", "{-1}"])
    assert out == ["{-1}", "[4,1]", "{None}"] and labels == ["{None}", "[4,1]"]


@pytest.mark.parametrize(
    "values, bins",
    [([5.0], ["[1.0,4.0)", "[6.0,9.0)"]), ([1.0], ["(1.0,4.0]"]), ([4.0], ["[1.0,4.0)"])],
)
def test_value_in_no_bin_raises_key_error(values, bins):
    with pytest.raises(KeyError) as info:
        Cutter.cut_by_bins(values, bins)
    assert info.value.args == ("",)
    # the note names the value and the list, and what custom bins must do
    (note,) = info.value.__notes__
    assert note.startswith("The value %s lies in no bin of " % values[0]) and "cust_bins" in note


@pytest.mark.parametrize(
    "bins, error",
    [
        (["{__import__('os').system('true')}"], ValueError),
        (["{os}"], ValueError),
        (["{1,2"], ValueError),
        (["[1.0;4.0)"], ValueError),
        (["[a,4.0)"], ValueError),
        (["<1,4>"], ValueError),
        (["[1.0,4.0>"], ValueError),
        ([""], IndexError),
    ],
)
def test_malformed_labels_fail_without_evaluating(bins, error):
    with pytest.raises(error):
        Cutter.cut_by_bins([2.0], bins)


def test_text_values_with_quoted_groups():
    labels, changed, out = Cutter.cut_by_bins(["A", "B", None, "A"], ["{'A','B'}", "{None}"])
    assert labels == ["{'A','B'}", "{'A','B'}", "{None}", "{'A','B'}"] and changed is False
    # an integer member matches the equal decimal, and of texts the one it is written as, or the
    # one text of the column spelling its number
    assert Cutter.cut_by_bins([-999.0, 1.0], ["{-999}", "[0,2]"])[0] == ["{-999}", "[0,2]"]
    assert Cutter.cut_by_bins(["-999"], ["{-999}"])[0] == ["{-999}"]
    assert Cutter.cut_by_bins(["-999.0"], ["{-999}"])[0] == ["{-999}"]
    with pytest.raises(KeyError):
        Cutter.cut_by_bins(["-999.0", "-999"], ["{-999}"])
    with pytest.raises(TypeError):
        Cutter.cut_by_bins(["x", 1.0], ["[0,2]"])


def test_first_group_wins_and_none_substring_claims_missing():
    labels = Cutter.cut_by_bins([-1.0, NAN], ["{-1,None}", "{-1}", "{None}"])[0]
    assert labels == ["{-1,None}", "{-1,None}"]


def _reference(values, bins):
    """Plain-Python labels for interval lists without groups (small inputs only)."""
    asc = Cutter._is_ascending(bins)
    out = []
    for v in values:
        for b in bins:
            lo, hi = float(b[1:b.index(",")]), float(b[b.index(",") + 1:-1])
            if asc:
                ok = (v >= lo if b[0] == "[" else v > lo) and (v <= hi if b[-1] == "]" else v < hi)
            else:
                ok = (v <= lo if b[0] == "[" else v < lo) and (v >= hi if b[-1] == "]" else v > hi)
            if ok:
                out.append(b)
                break
        else:
            out.append(None)
    return out


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("overlapping", [False, True])
def test_interval_lookup_matches_a_plain_scan(ascending, overlapping):
    rng = np.random.default_rng(3)
    edges = np.unique(rng.integers(0, 60, 14)).astype(float)
    bins = []
    for i in range(len(edges) - 1):
        lo, hi = edges[i], edges[i + 1]
        hi_char = "]" if (i == len(edges) - 2 or (overlapping and i % 3 == 0)) else ")"
        bins.append("[%s,%s%s" % (lo, hi + (5 if overlapping and i % 4 == 1 else 0), hi_char))
    if not ascending:
        bins = ["[%s,%s%s" % (b[1:-1].split(",")[1], b[1:-1].split(",")[0], b[-1]) for b in bins][::-1]
    values = np.concatenate([edges, rng.uniform(edges[0], edges[-1], 300).round(1)])
    expected = _reference(values, sorted(bins, key=Cutter.sort_label, reverse=not ascending))
    if None in expected:
        with pytest.raises(KeyError):
            Cutter.cut_by_bins(values.tolist(), bins)
        return
    labels, changed, out = Cutter.cut_by_bins(values.tolist(), bins)
    assert changed is False
    assert labels == expected


def test_ext_bins_reorders_and_widens():
    ser_bin = pd.Series(["{-1}", "[4,6)", "[1,4)", "[6,9]"], index=["{-1}", "[4,6)", "[1,4)", "[6,9]"])
    out, changed = Cutter._ext_bins(pd.Series([0.5, 3.0, 12.0]), ser_bin)
    assert changed is True
    assert list(out.index) == ["[0.5,4)", "[4,6)", "[6,12.0]", "{-1}"]
    assert list(out) == ["[0.5,4)", "[4,6)", "[6,12.0]", "{-1}"]
    out, changed = Cutter._ext_bins(pd.Series([], dtype=float), ser_bin)
    assert changed is False and list(out.index) == ["[1,4)", "[4,6)", "[6,9]", "{-1}"]


# ------------------------------------------------------------------------------ cut_array


def test_cut_array_with_a_given_list_widens_over_every_series():
    given = ["[1,4)", "[4,10)", "[10,10]"]
    datas = [pd.Series([1.0, 5.0]), pd.Series([0.0, 12.0, NAN])]
    labels, bins = Cutter.cut_array(datas, 99, 99, cutby=given, spec_value=["{-1}"], ascending=False)
    assert bins == ["[0.0,4)", "[4,10)", "[10,12.0]", "{None}"]
    assert given == ["[1,4)", "[4,10)", "[10,10]"]
    assert isinstance(labels, list) and len(labels) == 2
    assert list(labels[0]) == ["[0.0,4)", "[4,10)"]
    assert list(labels[1]) == ["[0.0,4)", "[10,12.0]", "{None}"]


def test_cut_array_mapping_keeps_keys_and_reference_series():
    rng = np.random.default_rng(1)
    datas = {"b": pd.Series(rng.normal(size=400)), "a": pd.Series(rng.normal(size=50))}
    labels, bins = Cutter.cut_array(datas, 4, 0.1, cutby="b")
    assert list(labels) == ["b", "a"]
    assert all(len(labels[k]) == len(datas[k]) for k in datas)
    assert bins == Cutter.cut_by_bins(datas["a"], Cutter.cut_by_bins(datas["b"], Cutter.freq_cut(datas["b"], 4, 0.1))[2])[2]


def test_cut_array_empty_and_missing_reference():
    given = ["[1,2]"]
    assert Cutter.cut_array([], 5, 0.1, cutby=given) == ([], given)
    assert Cutter.cut_array({}, 5, 0.1, cutby=given)[0] == {}
    assert Cutter.cut_array([], 5, 0.1, cutby=given)[1] is given
    with pytest.raises(IndexError):
        Cutter.cut_array([], 5, 0.1)
    with pytest.raises(KeyError):
        Cutter.cut_array({"a": pd.Series([1.0])}, 5, 0.1, cutby="b")


@pytest.mark.parametrize("values, bins", [
    ([np.nan, 12.0, -997.0, 0.5, 5.0, 4.0], ["[1.0,4.0)", ["[4.0,9.0]", "{-997}"]]),
    ([9.0, 2.0, np.nan, 1.0], ["[9.0,5.0]", "(5.0,1.0]", "{None,-1}"]),
    (["A", None, 3.0], ["{'A'}", "[1.0,5.0]"]),
])
def test_codes_of_the_cut_give_its_labels(values, bins):
    labels, changed, new = Cutter.cut_by_bins(pd.Series(values), copy.deepcopy(bins))
    codes, bin_of_code, changed_too, new_too = Cutter._cut_codes(pd.Series(values), copy.deepcopy(bins))
    assert codes.dtype == np.int32 and [bin_of_code[c] for c in codes] == labels.tolist()
    assert (changed_too, new_too) == (changed, new)
    with pytest.raises(KeyError):
        Cutter._cut_codes(pd.Series([20.0, np.nan]), ["[1.0,5.0)", "{None}", "[5.0,9.0)"])


def test_strided_float_column_cuts_as_its_values():
    values = np.array([[0.5, 3.0], [np.nan, 7.0], [9.5, 1.0], [2.0, np.nan]])
    frame = pd.DataFrame(values, columns=["a", "b"])  # each column a strided view of the array
    bins = ["[1.0,4.0)", "[4.0,9.0]"]
    for col in frame:
        got = Cutter.cut_by_bins(frame[col], list(bins))
        want = Cutter.cut_by_bins(frame[col].tolist(), list(bins))
        assert got[0].tolist() == want[0] and got[1:] == want[1:]
    assert np.array_equal(values[:, 0], [0.5, np.nan, 9.5, 2.0], equal_nan=True)  # the data is left alone


# ------------------------------------------------------------------------------ open first bounds

# Every value's bin and the returned list, worked out by hand from the bracket rules: a list is
# read in the order of its bounds whatever its brackets, and only a closed outer bound widens.
OPEN_FIRST = [
    ([4.0, 5, 8, 12, 20, 30, 72], ["(-inf,12)", "[12,24)", "[24,inf]"],
     ["(-inf,12)"] * 3 + ["[12,24)"] * 2 + ["[24,inf]"] * 2, ["(-inf,12)", "[12,24)", "[24,inf]"], False),
    ([3.0, 12, 13, 30], ["[24,inf]", "(12,24)", "[12,12]", "(-inf,12)"],
     ["(-inf,12)", "[12,12]", "(12,24)", "[24,inf]"], ["(-inf,12)", "[12,12]", "(12,24)", "[24,inf]"], False),
    ([4.0, 12, 30], ["(0,12)", "[12,24]"], ["(0,12)", "[12,30.0]", "[12,30.0]"], ["(0,12)", "[12,30.0]"], True),
    # descending, given in ascending place order: "(10,5]" holds 5 <= x < 10
    ([9.0, 5, 2, 0.5], ["(5,1]", "(10,5]"], ["(10,5]", "(10,5]", "(5,0.5]", "(5,0.5]"], ["(10,5]", "(5,0.5]"], True),
    ([9.0, 4, 1], ["(10,4)", "[4,1]"], ["(10,4)", "[4,1]", "[4,1]"], ["(10,4)", "[4,1]"], False),
]


@pytest.mark.parametrize("values, bins, want_labels, want_list, want_changed", OPEN_FIRST)
def test_open_first_bounds_keep_their_values(values, bins, want_labels, want_list, want_changed):
    labels, changed, out = Cutter.cut_by_bins(values, bins)
    assert labels == want_labels
    assert out == want_list and changed is want_changed


def test_combine_bin_with_an_open_interval_keeps_its_place_and_values():
    low = ["(-inf,12)", "{-997}"]
    labels, changed, out = Cutter.cut_by_bins([4.0, -997, 12, 30], ["[24,inf]", low, "[12,24)"])
    assert out == [low, "[12,24)", "[24,inf]"] and out[0] is low and changed is False
    assert labels[0] is low and labels[1] is low and labels[2:] == ["[12,24)", "[24,inf]"]


def test_statistics_and_woe_of_an_open_first_bin():
    import tavix.Bins as B

    X = pd.DataFrame({"duration": [4.0, 5, 8, 12, 20, 30, 72]})
    y = pd.Series([1, 0, 0, 1, 0, 0, 1])
    stats = B.get_bins_stats(X, y, {"duration": ["(-inf,12)", "[12,24)", "[24,inf]"]})
    table = stats["duration"]
    assert table[B.wording["Bins"]].tolist() == ["(-inf,12)", "[12,24)", "[24,inf]"]
    assert table[B.wording["Quantity"]].tolist() == [3, 2, 2]
    woe = B.trans_woe_value(X, stats)["duration"]
    assert woe.tolist() == [table["woe"].iloc[0]] * 3 + [table["woe"].iloc[1]] * 2 + [table["woe"].iloc[2]] * 2


@pytest.mark.parametrize("dtype, values, want_list", [
    ("bool", [True, False], ["[0,1]"]),
    ("boolean", [True, None, True], ["[0.5,1]", "{None}"]),
])
def test_boolean_columns_widen_to_numbers(dtype, values, want_list):
    _, _, out = Cutter.cut_by_bins(pd.Series(values, dtype=dtype), ["[0.5,0.7]"])
    assert out == want_list
