"""Equal-frequency binning of one variable (_x1FreqBin) and of a table (FreqBin)."""

import datetime as real_datetime

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording

OPEN = "        " + wording["Completion"] + ":"


@pytest.fixture
def table():
    n = 40
    return pd.DataFrame({
        "num": np.arange(n, dtype=float),
        "spec": np.where(np.arange(n) % 10 == 0, -999.0, np.arange(n, dtype=float)),
        "cat": list("ABCD" * 10),
    })


def test_x1FreqBin_numeric_with_special_values_and_missing():
    x = pd.Series(list(range(1, 21)) + [-999.0, np.nan], name="v", dtype=float)
    bins = B._x1FreqBin(x, None, 4, ["{-999}"])
    assert bins == ["[1.0,6.0)", "[6.0,11.0)", "[11.0,16.0)", "[16.0,20.0]", "{-999}", "{None}"]


@pytest.mark.parametrize("cnt, shares", [(20, (0.05, 0.035)), (10, (0.1, 0.07))])
def test_x1FreqBin_shares_handed_to_the_cut(monkeypatch, cnt, shares):
    seen = []
    monkeypatch.setattr(B, "freq_cut", lambda *a, **kw: seen.append((a[1:], kw)) or ["[1,2]"])
    B._x1FreqBin(pd.Series([1.0, 2.0], name="v"), freqBin_cnt=cnt, spec_value=["{-1}"])
    (args, kw), = seen
    assert args == pytest.approx(shares) and kw["spec_value"] == ["{-1}"] and kw["weight"].name == "__weight"


def test_x1FreqBin_renames_the_weight_and_reports_on_the_queue():
    class Q:
        items = []

        def put(self, item):
            self.items.append(item)

    w = pd.Series(1.0, index=range(6), name="w")
    q = Q()
    B._x1FreqBin(pd.Series([1.0, 2, 3, 4, 5, 6], name="var"), w, 2, Q_info=q)
    assert w.name == "__weight" and q.items == ["var"]


def test_x1FreqBin_zero_groups_fails_with_the_division_error():
    with pytest.raises(ZeroDivisionError):
        B._x1FreqBin(pd.Series([1.0, 2.0], name="v"), freqBin_cnt=0)


@pytest.mark.parametrize("is_cate, coded", [(True, True), (1, True), ("True", False), (False, False)])
def test_x1FreqBin_codes_only_when_is_cate_equals_true(monkeypatch, is_cate, coded):
    calls = []
    real = B.cate_to_num
    monkeypatch.setattr(B, "cate_to_num", lambda **kw: calls.append(kw) or real(**kw))
    x = pd.Series([1.0, 2.0, 3.0, 4.0] * 5, name="v")
    B._x1FreqBin(x, freqBin_cnt=2, is_cate=is_cate, is_order=True)
    assert bool(calls) is coded


def test_x1FreqBin_categorical_gives_category_bins_then_special_groups():
    x = pd.Series(list("AAAABBBBCCCCDDDD") + ["X", None], name="c")
    bins = B._x1FreqBin(x, None, 2, ["{'X'}"], True, True)
    # the wildcard takes a code too (the middle one by default), so it joins a category bin
    assert bins == ["<A,B>", "<C,D,**>", "{'X'}", "{None}"]


def test_FreqBin_bins_every_column_with_its_settings(monkeypatch, table, capsys):
    seen = {}
    real = B._x1FreqBin

    def record(**kw):
        seen[kw["x"].name] = {k: v for k, v in kw.items() if k not in ("x", "weight", "y")}
        return real(**kw)

    monkeypatch.setattr(B, "_x1FreqBin", record)
    y = pd.Series([0, 1] * 20)
    out = B.FreqBin(table, y, None, None, 4, {"spec": ["{-999}"]}, [], {"cat": ["D", "C", "B", "A"]},
                    {"cat": 0.1}, {"cat": "H"}, "L")
    assert list(out) == ["num", "spec", "cat"]
    assert out["cat"] == ["<D>", "<C>", "<B>", "<A,**>"]
    assert out["spec"][-1] == "{-999}"
    # a column in both category mappings is ordered and still gets the threshold
    assert seen["cat"]["is_cate"] and seen["cat"]["is_order"] and seen["cat"]["unorder_combine_thv"] == 0.1
    assert seen["cat"]["no_wild_treat"] == "H" and seen["num"]["no_wild_treat"] == "L"
    assert (seen["num"]["is_cate"], seen["num"]["order_list"], seen["num"]["spec_value"]) == (False, None, [])
    assert capsys.readouterr().out == OPEN + "0/3...  3/3...\n"


def test_FreqBin_of_a_table_without_columns(capsys):
    assert B.FreqBin(pd.DataFrame(index=range(3))) == {}
    assert capsys.readouterr().out == OPEN + "0/0..."


def test_FreqBin_renames_a_given_weight(table):
    w = pd.Series(1.0, index=table.index, name="w")
    B.FreqBin(table[["num"]], weight=w, freqBin_cnt=4)
    assert w.name == "__weight"


def test_FreqBin_reports_progress_every_fifteen_seconds(monkeypatch, table, capsys):
    start = real_datetime.datetime(2026, 1, 1)
    ticks = iter([0, 16, 20, 40])  # last report at 0; after col 1: 16 s; col 2: 20 s; col 3: 40 s

    class Clock:
        @staticmethod
        def now():
            return start + real_datetime.timedelta(seconds=next(ticks))

    monkeypatch.setattr(B, "datetime", Clock)
    B.FreqBin(table, freqBin_cnt=4, order_cate_vars={"cat": None})
    # 16 s > 15: a piece for 1/3; 20 - 16 = 4: none; 40 - 16 = 24 > 15 but the count is the total
    assert capsys.readouterr().out == OPEN + "0/3...  1/3...  3/3...\n"


def test_FreqBin_failure_notes_the_failing_column(monkeypatch, table, capsys):
    real = B._x1FreqBin

    def fail_on_third(**kw):
        if kw["x"].name == "cat":
            raise ValueError("boom")
        return real(**kw)

    monkeypatch.setattr(B, "_x1FreqBin", fail_on_third)
    with pytest.raises(ValueError, match="boom") as info:
        B.FreqBin(table, freqBin_cnt=4)
    assert info.value.__notes__ == [wording["1044"] % "cat"]
    assert capsys.readouterr().out == OPEN + "0/3..."


def test_FreqBin_settings_must_be_mappings(table):
    with pytest.raises(AttributeError) as info:
        B.FreqBin(table, spec_value=None)
    assert info.value.__notes__ == [wording["1044"] % "num"]


def test_FreqBin_interrupts_pass_without_note(monkeypatch, table):
    def interrupt(**kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(B, "_x1FreqBin", interrupt)
    with pytest.raises(KeyboardInterrupt) as info:
        B.FreqBin(table)
    assert not getattr(info.value, "__notes__", None)



def test_x1FreqBin_infinite_values_are_values_beyond_every_finite_one():
    rng = np.random.default_rng(5)
    x = pd.Series(np.round(rng.normal(0, 1, 700), 2))
    x[[3, 10]] = np.inf
    x[20] = -np.inf
    far = B._x1FreqBin(x.replace({np.inf: 1e6, -np.inf: -1e6}), freqBin_cnt=5)
    got = B._x1FreqBin(x, freqBin_cnt=5)
    assert got == [b.replace("1000000.0", "inf") for b in far]
    assert got[0].startswith("[-inf,") and got[-1].endswith(",inf]")


def test_x1FreqBin_integers_beyond_doubles_bin_like_small_ones():
    k = pd.Series(np.random.default_rng(6).integers(0, 300, 700))
    bounds = lambda labels: [[int(v) for v in b[1:-1].split(",")] for b in labels]
    small = bounds(B._x1FreqBin(k, freqBin_cnt=5))
    large = bounds(B._x1FreqBin(k * 1024 + 2**60, freqBin_cnt=5))
    assert len(large) == 5 and large == [[v * 1024 + 2**60 for v in b] for b in small]
