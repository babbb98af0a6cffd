"""Precision reduction of one column and of a table, and its failure note."""

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Cutter


def test_all_special_or_empty_series_is_returned_itself():
    for s in (pd.Series([-999.0, np.nan, -999.0]), pd.Series([], dtype=float)):
        assert Cutter.auto_round_one(s, ["{-999}"]) is s


def test_special_and_missing_values_are_untouched_when_the_rest_goes_to_hundreds():
    base = np.arange(0, 49000, 7).astype(float)   # 7000 distinct values, 491 hundreds, no concentrated top ten
    data = pd.Series(np.concatenate([base, [10212.0, 250.0, -999.0, np.nan]]), name="amount")
    out = Cutter.auto_round_one(data, ["{-999}"])
    assert out is not data and out.name == "amount" and out.index.equals(data.index)
    assert out.iloc[-4:-2].tolist() == [10200.0, 200.0]   # p = -2, half to even
    assert out.iloc[-2] == -999.0 and np.isnan(out.iloc[-1])
    assert data.iloc[-4] == 10212.0  # input unchanged


def test_tens_with_half_to_even():
    data = pd.Series(np.concatenate([np.arange(10000, 10601, 1.0), [25.0, 35.0, 10212.0]]))
    out = Cutter.auto_round_one(data)
    assert out.iloc[-3:].tolist() == [20.0, 40.0, 10210.0]


def test_six_decimals_come_back_with_at_most_four():
    data = pd.Series([0.123456, 0.654321, 1.5])
    assert Cutter.auto_round_one(data).tolist() == [0.1235, 0.6543, 1.5]


@pytest.mark.parametrize("distinct, decimals_left", [(500, 2), (501, 1)])
def test_500_distinct_values_stop_501_do_not(distinct, decimals_left):
    values = (np.arange(distinct) + 1) / 100  # two decimals, one row each
    data = pd.Series(np.round(values, 2))
    out = Cutter.auto_round_one(data)
    assert out.equals(data.round(decimals_left))
    assert (out.equals(data)) is (decimals_left == 2)


def test_concentrated_top_ten_stops_the_reduction():
    # 600 distinct values, but ten of them hold more than 5% of the rows
    values = np.concatenate([np.arange(600) / 100, np.repeat(np.arange(10) / 100, 5)])
    out = Cutter.auto_round_one(pd.Series(values))
    assert out.equals(pd.Series(values))


def test_whole_numbers_without_trunc_int_return_at_once():
    data = pd.Series(np.arange(0, 5000, 3))
    out = Cutter.auto_round_one(data, trunc_int=False)
    assert out.equals(data) and out is not data and out.dtype == data.dtype


WHOLE_COLUMNS = {
    "int64": np.array([-999, 3, 7, -999, 12], dtype="int64"),
    "float64 with NaN": np.array([-999.0, 3.0, np.nan, -999.0, 12.0]),
    "float64 infinite and signed zero": np.array([-0.0, np.inf, -np.inf, 2.0**60, 0.0]),
    "float64 around 2**52": np.array([2.0**52 - 1, 2.0**52, -(2.0**52 + 2), -(2.0**53), 1e300]),
    # missing values with other bit patterns than numpy's NaN: the copy keeps each pattern
    "float64 NaN patterns": np.array([0x7FF8000000000123, 0xFFF8000000000000, 0x4008000000000000,
                                      0x7FF0000000000001, 0xC024000000000000], dtype=np.uint64).view(np.float64),
}


@pytest.mark.parametrize("column", sorted(WHOLE_COLUMNS))
@pytest.mark.parametrize("spec_value", [[], ["{None}"], ["{'A','B'}"], ["{-999}"], ["{-999,None}", "{1}"]])
@pytest.mark.parametrize("trunc_int", [False, 0, None])
def test_whole_columns_without_trunc_int_come_back_as_copies(column, spec_value, trunc_int):
    data = pd.Series(WHOLE_COLUMNS[column], index=[10, 4, 7, 1, 2], name="months")
    out = Cutter.auto_round_one(data, spec_value, trunc_int)
    assert out is not data and out.index.equals(data.index) and out.name == "months" and out.dtype == data.dtype
    assert out.to_numpy().tobytes() == data.to_numpy().tobytes()
    assert not np.shares_memory(out.to_numpy(), data.to_numpy())


def test_one_decimal_at_the_end_of_a_whole_column_is_rounded():
    data = pd.Series(np.concatenate([np.arange(1000.0), [np.nan, 2.5]]))
    out = Cutter.auto_round_one(data, [], False)
    assert out.iloc[-1] == 2.0 and out.iloc[:1000].tolist() == list(range(1000))


@pytest.mark.parametrize("trunc_int", [np.array([1, 2]), pd.NA])
@pytest.mark.parametrize("data", [pd.Series([], dtype="int64"), pd.Series([np.nan, np.nan])], ids=["empty", "all missing"])
def test_a_column_without_test_values_is_returned_before_trunc_int_is_read(trunc_int, data):
    assert Cutter.auto_round_one(data, [], trunc_int) is data
    with pytest.raises((ValueError, TypeError)):
        Cutter.auto_round_one(pd.Series([1, 2], dtype=data.dtype), [], trunc_int)


def test_int64_column_with_only_special_values_is_returned_itself():
    data = pd.Series([-999, -999], dtype="int64")
    assert Cutter.auto_round_one(data, ["{-999}"], False) is data


def test_replaced_spec_none_is_called_for_int64_columns(monkeypatch):
    real = Cutter._spec_None
    seen = []

    def spy(values, spec_value):
        seen.append(list(spec_value))
        return real(values, spec_value)

    monkeypatch.setattr(Cutter, "_spec_None", spy)
    data = pd.Series(np.arange(5), name="n")
    assert Cutter.auto_round_one(data, ["{None}"], False).equals(data)
    assert seen == [["{None}"]]


def test_invalid_group_label_still_raises_for_int64_columns():
    with pytest.raises(ValueError):
        Cutter.auto_round_one(pd.Series(np.arange(5)), ["{abc}"], False)


def test_final_rounding_is_done_once_on_the_original_values():
    # starts at p = 2, falls to p = 0 (trunc_int false stops there): 3.46 is 3.0, not 4.0
    values = np.concatenate([np.arange(701) / 10 + 0.01, [3.46, 3.5]])
    out = Cutter.auto_round_one(pd.Series(values), [], False)
    assert out.iloc[-2:].tolist() == [3.0, 4.0]


@pytest.mark.parametrize("values, expected", [
    ([1.5, 2.25, 0.001, 7.0], [1.5, 2.25, 0.001, 7.0]),
    ([1.5, 2.25, 1234567890.125, 3.0], [1.5, 2.25, 1234567890.125, 3.0]),  # beyond 1e9: from its digits
    ([0.5, 2.25, 1e-07, 3.0], [0.5, 2.25, 0.0, 3.0]),  # more than four decimals start at four
])
def test_starting_precision_is_the_most_decimals_of_any_value(values, expected):
    # the value with the most decimals comes after others: each one must be read
    assert Cutter.auto_round_one(pd.Series(values)).tolist() == expected


def test_starting_precision_of_large_columns_uses_a_tenth():
    whole = np.tile(np.arange(400.0), 50)
    whole[7] = 0.123
    assert Cutter.auto_round_one(pd.Series(whole)).iloc[7] == 0.123  # 20000 rows: all seen
    # The tenth comes from a generator with a fixed seed (the same column gives the same result run
    # after run) and numpy's process-wide generator is left alone: 0.123 keeps its decimals exactly
    # when its row is drawn.
    n = whole.size + 1
    drawn = set(np.random.default_rng(0).choice(n, size=round(0.1 * n), replace=False).tolist())
    seen = set()
    for at in range(7, 40):
        values = np.tile(np.arange(400.0), 50)
        values[at] = 0.123
        np.random.seed(at)
        before = np.random.get_state()[1].copy()
        out = Cutter.auto_round_one(pd.Series(np.append(values, 1.0)))
        assert np.array_equal(np.random.get_state()[1], before)
        assert (out.iloc[at] == 0.123) == (at in drawn)
        seen.add(at in drawn)
    assert seen == {True, False}


@pytest.mark.parametrize("n", [10_001, 20_001, 21_084, 45_000, 130_001, 950_000])
def test_the_native_draw_is_numpys_seeded_choice(n):
    # The sample of a large column is drawn natively; it must be the one numpy's own seeded choice
    # draws, place for place, so a numpy that draws otherwise is caught here.
    from tavix import _kernels
    for size in sorted({round(0.1 * n), n // 50 + 1, n // 2, n - 1}):
        native = _kernels.seeded_sample(n, size)
        assert native is not None
        assert np.array_equal(native, np.random.default_rng(0).choice(n, size=size, replace=False))
    # sizes that numpy draws another way are left to numpy
    assert _kernels.seeded_sample(n, n // 50) is None
    assert _kernels.seeded_sample(n, n) is None


# Where the missing rows lie among the test values: one row in seven, or long runs of them (many
# hundred rows holding no test value at all) between stretches of present rows.
MISSING_LAYOUTS = {
    "every_seventh": (lambda n: n + n // 6 + 1, lambda size: np.arange(size) % 7 != 5),
    "long_runs": (lambda n: 2 * n, lambda size: np.arange(size) % 3000 < 2300),
}


@pytest.mark.parametrize("layout", sorted(MISSING_LAYOUTS))
@pytest.mark.parametrize("draw", [1, 2, 16, 17, 40, None])
def test_a_value_with_decimals_counts_exactly_when_its_place_is_drawn(monkeypatch, draw, layout):
    # 25000 test values with missing rows between them, all whole but one, 0.25, at the place that
    # numpy's seeded choice draws as its `draw`-th (None: at a place it never draws). The starting
    # precision is 2 exactly when the sample holds it; 300 distinct values stop the reduction there.
    n = 25000
    drawn = np.random.default_rng(0).choice(n, size=round(0.1 * n), replace=False)
    place = int(drawn[-draw]) if draw else int(np.setdiff1d(np.arange(n), drawn)[123])
    test = (np.arange(n) % 300).astype(float)
    test[place] = 0.25
    size, kept = MISSING_LAYOUTS[layout]
    rows = np.full(size(n), np.nan)
    present = np.flatnonzero(kept(rows.size))[:n]
    assert present.size == n
    rows[present] = test
    data = pd.Series(rows)
    expected = 0.25 if draw else 0.0
    assert Cutter.auto_round_one(data, [], False).iloc[present[place]] == expected
    # The same through numpy's own draw, asked for by a replaced distribution.
    real = Cutter.value_counts_weight
    monkeypatch.setattr(Cutter, "value_counts_weight", lambda *a: real(*a))
    assert Cutter.auto_round_one(data, [], False).iloc[present[place]] == expected


def test_nullable_integers_keep_missing_values():
    data = pd.Series(pd.array(list(range(0, 7000, 7)) + [None], dtype="Int64"), name="n")
    out = Cutter.auto_round_one(data)
    assert out.iloc[99] == 700.0 and pd.isna(out.iloc[-1])  # 693 at hundreds


def test_name_is_read_first():
    with pytest.raises(AttributeError):
        Cutter.auto_round_one([1.0, 2.0])


def test_failure_in_the_reduction_gets_one_note(monkeypatch):
    real = Cutter.value_counts_weight
    calls = []

    def failing_once(*args):
        calls.append(len(args))
        if len(calls) == 1:
            raise ValueError("boom")
        return real(*args)

    monkeypatch.setattr(Cutter, "value_counts_weight", failing_once)
    data = pd.Series(np.arange(600) / 100, name="income")
    with pytest.raises(ValueError, match="boom") as info:
        Cutter.auto_round_one(data)
    notes = info.value.__notes__
    assert len(notes) == 1
    assert notes[0] == tavix.wording["1155"] % ("income", str(real(data)[1]))
    # freq_cut adds nothing of its own
    calls.clear()
    with pytest.raises(ValueError) as info:
        Cutter.freq_cut(data, 5, 0.05)
    assert len(info.value.__notes__) == 1


def test_note_never_replaces_the_real_error(monkeypatch):
    def always_failing(*args):
        raise ValueError("boom")

    monkeypatch.setattr(Cutter, "value_counts_weight", always_failing)
    data = pd.Series(np.arange(600) / 100, name="income")
    with pytest.raises(ValueError, match="boom") as info:
        Cutter.auto_round_one(data)
    assert info.value.__notes__ == [tavix.wording["1155"] % ("income", str(data))]


def test_interrupt_in_the_reduction_gets_no_note(monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(Cutter, "value_counts_weight", interrupted)
    with pytest.raises(KeyboardInterrupt) as info:
        Cutter.auto_round_one(pd.Series(np.arange(600) / 100, name="x"))
    assert not hasattr(info.value, "__notes__")


def test_failures_before_the_reduction_carry_no_note():
    with pytest.raises((ValueError, TypeError)) as info:
        Cutter.auto_round_one(pd.Series(["a", "b"], name="t"))
    assert not getattr(info.value, "__notes__", None)


# ------------------------------------------------------------------------------ auto_round


def test_auto_round_per_column_settings_and_same_table():
    n = 700
    table = pd.DataFrame({
        "keep": np.arange(n) / 1000 + 0.0001,
        "spec": np.concatenate([np.arange(n - 1) * 10.0 + 3, [-999.0]]),
        "whole": np.arange(n) * 7,
    })
    before_keep = table["keep"].copy()
    out = Cutter.auto_round(table, ex_cols=["keep"], default_spec_value=["{3}"], spec_values={"spec": ["{-999}"]},
                            trunc_ints={"whole": False})
    assert out is table
    assert table["keep"].equals(before_keep)
    assert table["spec"].iloc[-1] == -999.0 and table["spec"].iloc[0] == 0.0  # 3 is not special here
    assert table["whole"].tolist() == (np.arange(n) * 7).tolist()


def test_auto_round_failure_leaves_the_table_unchanged():
    table = pd.DataFrame({"a": np.arange(700) / 100 + 0.001, "b": ["x"] * 700})
    before = table.copy()
    with pytest.raises((ValueError, TypeError)):
        Cutter.auto_round(table)
    assert table.equals(before)


@pytest.mark.parametrize("trunc_int", [True, False])
@pytest.mark.parametrize("kind", ["three decimals", "six decimals", "money", "integers", "501 values", "halves",
                                  "few values of fewer decimals", "sample decides", "whole floats",
                                  "sample decides, missing values", "sample decides late, missing values",
                                  "sample of many values decides, missing values"])
def test_search_from_one_sort_decides_as_the_distribution_of_every_step(monkeypatch, kind, trunc_int):
    rng = np.random.default_rng(6)
    n = 25000
    hundredths = np.round(rng.integers(0, 3000, n) * 0.01 + 0.001, 3)
    data = {
        # fewer than a tenth of the values have fewer decimals: every sample holds one with three
        "few values of fewer decimals": pd.Series(np.where(np.arange(n) < 2000, 7.5, hundredths)),
        # most values are whole, so whether the sample holds one of the others decides
        "sample decides": pd.Series(np.where(np.arange(n) % 100 == 3, 0.25, np.arange(n) % 700)),
        # the same with missing rows between the test values: a drawn place is the k-th value present
        "sample decides, missing values": pd.Series(
            np.where(np.arange(n) % 7 == 2, np.nan, np.where(np.arange(n) % 100 == 3, 0.25, np.arange(n) % 700))),
        # three values of two decimals among 25000: the whole sample is drawn, and may miss them all
        "sample decides late, missing values": pd.Series(
            np.where(np.arange(n) % 7 == 2, np.nan, np.where(np.arange(n) % 9000 == 11, 0.25, np.arange(n) % 700))),
        # too many distinct values to settle the precision from them; a value of four decimals in 500
        "sample of many values decides, missing values": pd.Series(
            np.where(np.arange(n) % 9 == 4, np.nan, np.where(np.arange(n) % 500 == 1, 0.1234, hundredths))),
        "whole floats": pd.Series(np.where(rng.random(n) < 0.05, np.nan, rng.integers(-5000, 5000, n).astype(float))),
        "three decimals": pd.Series(np.round(rng.normal(10, 3, n), 3)),
        "six decimals": pd.Series(np.round(rng.random(n) * 10, 6)),
        "money": pd.Series(np.where(rng.random(n) < 0.05, np.nan, np.round(rng.lognormal(7, 1.2, n), 2))),
        "integers": pd.Series(rng.integers(0, 10**6, n)),
        "501 values": pd.Series(np.tile(np.arange(501) / 100, 3)),
        "halves": pd.Series(np.concatenate([np.arange(701) / 10 + 0.01, [3.46, 3.5, -999.0]])),
    }[kind]
    np.random.seed(2)
    fast = Cutter.auto_round_one(data, ["{-999}"], trunc_int)
    # A replaced distribution is asked at every step; the decisions must not move.
    real = Cutter.value_counts_weight
    monkeypatch.setattr(Cutter, "value_counts_weight", lambda *a: real(*a))
    np.random.seed(2)
    stepwise = Cutter.auto_round_one(data, ["{-999}"], trunc_int)
    pd.testing.assert_series_equal(fast, stepwise, check_exact=True)


@pytest.mark.parametrize("trunc_int", [False, True])
@pytest.mark.parametrize("case", ["one half among whole", "infinite and signed zero", "non-whole special value",
                                  "beyond 2**53", "large sampled"])
def test_whole_test_values_stop_at_zero_decimals_and_others_do_not(case, trunc_int):
    # whole test values (infinite ones included, special values left out) keep their values at 0
    # decimals without trunc_int; one value with decimals among them must still be rounded
    n = 600
    values = np.arange(n, dtype=float)
    if case == "one half among whole":
        values[7] = 2.5  # 600 distinct at 1 decimal: down to 0 decimals, 2.5 to even
    elif case == "infinite and signed zero":
        values[:3] = [np.inf, -np.inf, -0.0]
    elif case == "non-whole special value":
        values[5] = -999.5
    elif case == "beyond 2**53":
        values = values * 2.0**54
    else:  # more than 20000 rows: the starting precision would come from a sample
        values = np.resize(values, 30000)
        values[12345] = 0.125
    data = pd.Series(values)
    out = Cutter.auto_round_one(data, ["{-999.5}"], trunc_int)
    whole = np.array([np.isinf(v) or v == np.trunc(v) for v in values if v != -999.5]).all()
    if whole and not trunc_int:
        pd.testing.assert_series_equal(out, data, check_exact=True)
        assert [np.copysign(1, v) for v in out if v == 0] == [np.copysign(1, v) for v in data if v == 0]
    elif case == "one half among whole" and not trunc_int:
        assert out[7] == 2.0 and out.drop(7).equals(data.drop(7))
    elif case == "large sampled" and not trunc_int:
        assert out[12345] == 0.0 and out.drop(12345).equals(data.drop(12345))
    else:  # the reduction goes on below 0 decimals (600 distinct whole values are too many)
        assert not out.equals(data)


NAN_BITS = {"quiet": 0x7FF8000000000000, "negative with payload": 0xFFF8000000000123,
            "signalling": 0x7FF0000000000001}


@pytest.mark.parametrize("nan_kind", sorted(NAN_BITS))
@pytest.mark.parametrize("spec_value", [[], ["{None}"], ["{-999}"], ["{-999,None}"]])
@pytest.mark.parametrize("length", [1, 3, 4, 5, 8, 9, 41])
def test_result_rounds_every_present_value_and_keeps_each_missing_ones_bits(nan_kind, spec_value, length):
    # Six decimals at most 500 distinct values: everything outside the groups is rounded at four.
    cycle = np.array([0.123456, -0.000049, -0.00005, 2.00015, np.inf, -np.inf, -0.0, 1e300, 7.654321, -999.0])
    values = np.resize(cycle, length)
    bits = values.view(np.uint64)
    bits[1::3] = np.uint64(NAN_BITS[nan_kind])
    data = pd.Series(values.copy(), name="ratio")
    out = Cutter.auto_round_one(data, spec_value).to_numpy()
    missing = np.isnan(values)
    special = values == -999.0 if "-999" in str(spec_value) else np.zeros(length, bool)
    with np.errstate(invalid="ignore", over="ignore"):
        expected = np.where(missing | special, values, np.around(values, 4))
    assert out.view(np.uint64)[missing].tolist() == bits[missing].tolist()
    assert out.tobytes() == expected.tobytes()


def _decimal_column(n, seed, missing_share):
    rng = np.random.default_rng(seed)
    values = np.round(rng.lognormal(5, 1.5, n), 2)
    values[rng.random(n) < missing_share] = np.nan
    return pd.Series(values, name="c%d" % seed)


@pytest.mark.parametrize("sizes", [(30000, 5000, 30000), (5000, 30000, 4000), (21084, 21083, 21085)],
                         ids=["long short long", "short long short", "nearly alike"])
def test_columns_in_a_row_each_round_as_on_their_own(monkeypatch, sizes):
    # Each column is counted after others of other lengths and values: nothing of theirs may count.
    columns = [_decimal_column(n, seed, share) for seed, (n, share) in enumerate(zip(sizes, (0.05, 0.3, 0.0)))]
    own = [Cutter.auto_round_one(c, [], False) for c in columns]
    real = Cutter.value_counts_weight
    monkeypatch.setattr(Cutter, "value_counts_weight", lambda *a: real(*a))
    for column, got in zip(columns, own):
        pd.testing.assert_series_equal(got, Cutter.auto_round_one(column, [], False), check_exact=True)


@pytest.mark.parametrize("column", [pd.Series([1.0, np.nan, 3.0], name="whole"),
                                    pd.Series([1.25, np.nan, 3.5] * 300, name="decimals"),
                                    pd.Series([1.25, 2.0, 3.5], name="nothing missing")],
                         ids=lambda c: c.name)
@pytest.mark.parametrize("spec_value", [[], ["{None}"], ["{-999}"]])
@pytest.mark.parametrize("name", ["_spec_None", "_spec_del"])
def test_replaced_special_value_functions_are_called_for_float_columns(monkeypatch, name, column, spec_value):
    expected = Cutter.auto_round_one(column, spec_value, False)
    real = getattr(Cutter, name)
    seen = []

    def spy(values, groups):
        seen.append((values, list(groups)))
        return real(values, groups)

    monkeypatch.setattr(Cutter, name, spy)
    got = Cutter.auto_round_one(column, spec_value, False)
    pd.testing.assert_series_equal(got, expected, check_exact=True)
    assert len(seen) == 1 and seen[0][0] is column
    groups = list(spec_value) + (["{None}"] if column.isna().any() and "{None}" not in spec_value else [])
    assert seen[0][1] == (spec_value if name == "_spec_None" else groups)


def _with_missing(values, rng, share=0.05):
    values = np.asarray(values, dtype=float).copy()
    values[rng.random(len(values)) < share] = np.nan
    return values


@pytest.mark.parametrize("n", [19_000, 25_000])
@pytest.mark.parametrize("kind", ["ratios", "ratios, concentrated", "money", "money, concentrated", "signed",
                                  "six decimals", "whole but a few", "wide range", "beyond 1e9", "infinite"])
def test_nearly_distinct_columns_round_as_the_distribution_of_every_step(monkeypatch, kind, n):
    # Columns whose values nearly all differ: counted from their steps of 10**-p, or decided at the
    # lowest level, or sorted; always as a distribution asked at every step decides.
    rng = np.random.default_rng(17)
    ratios = np.round(rng.random(n), 4)
    money = np.round(rng.lognormal(6, 1.0, n), 2)
    values = {
        "ratios": ratios,
        "ratios, concentrated": np.where(rng.random(n) < 0.3, 0.0, ratios),
        "money": money,
        "money, concentrated": np.where(rng.random(n) < 0.2, 50.0, np.round(rng.random(n) * 900, 2)),
        "signed": np.where(rng.random(n) < 0.02, -0.0, np.round(rng.normal(0, 30, n), 3)),
        "six decimals": np.round(rng.random(n) * 3, 6),
        "whole but a few": np.where(np.arange(n) % 9000 == 11, 0.5, rng.integers(0, 10**6, n)),
        "wide range": np.round(rng.lognormal(9, 2, n), 2),
        "beyond 1e9": np.where(np.arange(n) == 5, 1e9 + 0.25, money),
        "infinite": np.where(np.arange(n) == 7, -np.inf, money),
    }[kind]
    data = pd.Series(_with_missing(values, rng), name="x")
    fast = Cutter.auto_round_one(data, [], False)
    real = Cutter.value_counts_weight
    monkeypatch.setattr(Cutter, "value_counts_weight", lambda *a: real(*a))
    stepwise = Cutter.auto_round_one(data, [], False)
    pd.testing.assert_series_equal(fast, stepwise, check_exact=True)
    assert fast.index is data.index
