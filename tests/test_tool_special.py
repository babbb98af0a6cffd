"""Tool's special values and distributions: one literal-only group parser and one matcher,
shared with the cut."""

import math

import numpy as np
import pandas as pd
import pytest

from tavix import Cutter, Tool


@pytest.mark.parametrize(
    "label, members",
    [
        ("{-999,-888}", [-999, -888]),
        ("{-1000,None}", [-1000, None]),
        ("{None}", [None]),
        (" { 1.5 , +2, -.5e1 } ", [1.5, 2, -5.0]),
        ("{'A','B'}", ["A", "B"]),
        ('{"a,b", \'it\\\'s\'}', ["a,b", "it's"]),
        ("{True,False}", [True, False]),
        ("{12345678901234567890}", [12345678901234567890]),
        ("{}", []),
        ("{1,}", [1]),
    ],
)
def test_parse_spec_group_reads_literals(label, members):
    got = Tool.parse_spec_group(label)
    assert got == members and [type(v) for v in got] == [type(v) for v in members]


@pytest.mark.parametrize(
    "label",
    ["{__import__('os').system('echo hacked')}", "{open('x')}", "{os}", "{nan}", "{inf}", "{1+1}", "{'a}",
     "{1,,2}", "{-}", "-999", "{1", "[1,2)", "{[1]}", "{'a' 'b'}", "{1 2}"],
)
def test_parse_spec_group_refuses_anything_else(label):
    with pytest.raises(ValueError):
        Tool.parse_spec_group(label)


def test_the_cut_uses_the_same_parser():
    with pytest.raises(ValueError):
        Cutter.cut_by_bins([1.0], ["{__import__('os')}"])
    with pytest.raises(ValueError):
        Tool.is_spec_value(1.0, ["{x}"])


@pytest.mark.parametrize(
    "value, spec, claimed",
    [
        (-999, ["{-999}"], True),
        (-999.0, ["{-999}"], True),
        (-999, ["{-999.0}"], True),
        (np.float64(-1000.0), ["{-997}", "{-1000,None}"], True),
        (float("nan"), ["{-1000,None}"], True),
        (None, ["{None}"], True),
        (pd.NA, ["{None}"], True),
        (float("nan"), ["{-1000}"], False),
        ("A", ["{'A','B'}"], True),
        # a number also claims its text as the label writes it (categorical codes read from a file)
        ("-999", ["{-999}"], True),
        ("-999.5", ["{-999.5}"], True),
        ("-999.0", ["{-999}"], True),  # the one text of its number, as a float code is written
        ("01", ["{1}"], True),
        (1, ["{'1'}"], False),
        (0.0, ["{-0.0}"], True),
        (5, [], False),
    ],
)
def test_is_spec_value(value, spec, claimed):
    assert Tool.is_spec_value(value, spec) is claimed


def test_spec_none_returns_a_new_list_and_never_changes_its_argument():
    spec = ["{-999}"]
    out = Tool._spec_None(pd.Series([1.0, np.nan]), spec)
    assert out == ["{-999}", "{None}"] and spec == ["{-999}"] and out is not spec
    out = Tool._spec_None(pd.Series([1.0, 2.0]), spec)
    assert out == spec and out is not spec
    assert Tool._spec_None(pd.Index([1.0, np.nan]), ["{-1,None}"]) == ["{-1,None}"]
    assert Tool._spec_None(pd.Series(["a", None], dtype=object), []) == ["{None}"]


def test_spec_del_keeps_labels_of_values_in_no_group():
    ser = pd.Series([1.0, -999.0, np.nan, 3.0, -888.0], index=list("abcde"))
    out = Tool._spec_del(ser, ["{-999,-888}", "{None}"])
    assert out.to_dict() == {"a": 1.0, "d": 3.0}
    # distinct values labelled by themselves, as the cut search passes them
    idx = pd.Index([1.0, -999.0, np.nan])
    assert list(Tool._spec_del(pd.Series(idx, index=idx), ["{-999}", "{None}"]).index) == [1.0]
    texts = pd.Series(["A", "B", None, "C"])
    assert Tool._spec_del(texts, ["{'A'}", "{None}"]).tolist() == ["B", "C"]


def test_value_counts_weight_shares():
    counts, shares = Tool.value_counts_weight(pd.Series([1.0, 1.0, 2.0, np.nan]))
    assert shares.loc[1.0] == 0.5 and shares.loc[2.0] == 0.25 and math.isclose(shares.sum(), 1.0)
    assert shares.index.isna().sum() == 1
    _, shares = Tool.value_counts_weight([1, 2, 2], [2.0, 1.0, 1.0])
    assert shares.to_dict() == {1: 0.5, 2: 0.5}


@pytest.mark.parametrize(
    "values, weights, order",
    [
        ([3.0, np.nan, 1.0, 2.0, 1.0], None, [1.0, 2.0, 3.0, None]),
        (["<B>", "<A>", None, "<B>"], [1.0, 2.0, 3.0, 4.0], ["<A>", "<B>", None]),
        (["{None}", "{-997}", "[1,2)"], None, ["[1,2)", "{-997}", "{None}"]),
        ([5, -1, 5, 0], None, [-1, 0, 5]),
        # values that do not order among themselves keep their first appearance
        (["b", 1, None], None, ["b", 1, None]),
    ],
)
def test_value_counts_weight_ascending_missing_last(values, weights, order):
    counts, shares = Tool.value_counts_weight(pd.Series(values, dtype=object), weights)
    as_list = [None if pd.isna(v) else v for v in counts.index]
    assert as_list == order and shares.index.equals(counts.index)
    assert math.isclose(shares.sum(), 1.0)


@pytest.mark.parametrize(
    "x, decimals",
    [(0.25, 2), (1e-05, 5), (1.5e-07, 8), (3.0, 0), (1e20, 0), (12, 0), (np.int64(7), 0), (np.float64(0.1), 1),
     (0.1 + 0.2, 17), (float("nan"), 0), (float("inf"), 0), (-2.675, 3), (True, 0)],
)
def test_get_decimals(x, decimals):
    assert Tool.get_decimals(x) == decimals


def _decimals_as_python_writes(x):
    mantissa, _, exponent = repr(x).partition("e")
    digits = mantissa.partition(".")[2].rstrip("0")
    return max(len(digits) - int(exponent or 0), 0)


def test_get_decimals_agrees_with_the_text_python_writes():
    # Rounded values of every magnitude, halves included, and values with more decimals than
    # the short cut tries, near and beyond its bound of 1e9.
    rng = np.random.default_rng(12)
    values = []
    for places in range(0, 9):
        for scale in (1e-6, 1e-3, 0.5, 1.0, 37.0, 1e4, 1e7, 9.9e8, 1.1e9, 1e12):
            drawn = rng.normal(0, scale, 400)
            values.extend(np.round(drawn, places).tolist())
            values.extend((np.round(drawn * 2, places) / 2).tolist())
    values.extend([0.1 + 0.2, 2.675, -2.675, 1 / 3, 999999999.999999, 1e-9, 123456.7890123, 5e-324])
    wrong = [(x, Tool.get_decimals(x)) for x in values if Tool.get_decimals(x) != _decimals_as_python_writes(x)]
    assert wrong == []


def test_value_counts_weight_takes_series_weights_by_row_label():
    import pandas as pd
    from tavix.Tool import value_counts_weight

    values = pd.Series(["a", "b", "b"], index=[10, 11, 12])
    shuffled = pd.Series([2.0, 1.0, 1.0], index=[12, 10, 11])  # row 12 weighs 2
    counts, shares = value_counts_weight(values, shuffled)
    assert counts.to_dict() == {"a": 1.0, "b": 3.0}
    assert shares["b"] == 0.75


def _grouped_reference(values, weights=None):
    """The distribution as a pandas value count / weighted group sum gives it, ordered ascending."""
    values = pd.Series(values)
    if weights is None:
        counts = values.value_counts(dropna=False, sort=False).astype(float)
    else:
        counts = pd.Series(np.asarray(weights, dtype=float), index=values.index).groupby(
            values, dropna=False, sort=False).sum()
    counts = counts.sort_index(na_position="last", kind="stable")
    return counts, counts / counts.sum()


@pytest.mark.parametrize("kind", ["floats", "integers", "texts", "zeros"])
@pytest.mark.parametrize("weights", [None, "ones", "few", "continuous"])
def test_value_counts_weight_matches_grouped_sums_in_ascending_order(kind, weights):
    rng = np.random.default_rng(4)
    n = 5000
    if kind == "floats":
        values = pd.Series(np.where(rng.random(n) < 0.1, np.nan, np.round(rng.normal(0, 3, n), 1)), name="v")
    elif kind == "integers":
        values = pd.Series(rng.integers(-50, 50, n))
    elif kind == "texts":
        values = pd.Series(rng.choice(["b", "a", "c"], n), name="t")
    else:
        values = pd.Series(rng.choice([0.0, -0.0, 2.5], n))
    w = {None: None, "ones": np.ones(n), "few": rng.choice([0.5, 1.5, 3.3, np.nan], n),
         "continuous": rng.random(n) * 1e3}[weights]
    counts, shares = Tool.value_counts_weight(values, w)
    ref_counts, ref_shares = _grouped_reference(values, w)
    # weighted sums are compensated, row by row, exactly as the grouped sum makes them
    assert counts.tolist() == ref_counts.tolist() and shares.tolist() == ref_shares.tolist()
    assert [str(v) for v in counts.index] == [str(v) for v in ref_counts.index]
    assert counts.index.name == values.name
    assert counts.index.is_monotonic_increasing or counts.index[:-1].is_monotonic_increasing


def test_value_counts_weight_names_the_first_zero_seen_and_puts_missing_values_last():
    counts, _ = Tool.value_counts_weight(pd.Series([np.nan, -0.0, 3.0, 0.0, -1.0]))
    assert [str(v) for v in counts.index] == ["-1.0", "-0.0", "3.0", "nan"]
    assert counts.tolist() == [1.0, 2.0, 1.0, 1.0] and counts.name == "count"
    counts, shares = Tool.value_counts_weight(pd.Series([], dtype=float))
    assert counts.empty and shares.empty


@pytest.mark.parametrize(
    "value, groups, claimed",
    [
        (None, ["{'Nonesuch'}"], False),  # a quoted text holding the letters is a text
        (None, ["{'None'}"], False),
        ("None", ["{'None'}"], True),
        ("None", ["{None}"], False),  # the member None stands for missing values, not for a text
        (np.nan, ["{-1,None}"], True),
    ],
)
def test_only_the_member_none_claims_missing_values(value, groups, claimed):
    assert Tool.is_spec_value(value, groups) is claimed
    assert Tool._spec_mask(pd.Series([value], dtype=object), groups).tolist() == [claimed]
    assert (Tool._spec_None(pd.Series([value, "A"], dtype=object), groups) == groups) is (claimed or value == "None")


def test_a_group_number_claims_the_one_text_of_a_column_spelling_it():
    # "-999.0" is how a float column writes the code -999; beside "-999" it is a text of its own
    assert Tool._spec_mask(pd.Series(["-999.0", "A", "1e0"], dtype=object), ["{-999}", "{1}"]).tolist() == [
        True, False, True]
    assert Tool._spec_mask(pd.Series(["-999.0", "-999", "A"], dtype=object), ["{-999}"]).tolist() == [
        False, True, False]
