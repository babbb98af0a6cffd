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


@pytest.mark.parametrize("count", [0, 1, -3, 2.5, "3", True, float("nan")])
def test_a_bin_count_out_of_range_is_refused(count):
    x = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0]})
    for call in (lambda: B._x1FreqBin(x["v"], freqBin_cnt=count), lambda: B.FreqBin(x, freqBin_cnt=count)):
        with pytest.raises(ValueError, match=r"The setting freqBin_cnt = .* given to (_x1FreqBin|FreqBin) is out of range: "
                                             "it must be a whole number of at least 2"):
            call()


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
    # looked up as every binning function does: `variable in setting`, which None cannot answer
    with pytest.raises(TypeError) as info:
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


# ---- a table of float64 columns is cut from arrays; it must bin exactly as column by column

def _wide_table(layout):
    rng = np.random.default_rng(21)
    n = 3000
    cols = {
        "amount": np.round(np.exp(6.0 + 0.8 * rng.normal(size=n)), 2),
        "count": np.clip(np.round(3.0 + 2.0 * rng.normal(size=n)), 0, None),
        "ratio": np.round(1.0 / (1.0 + np.exp(-rng.normal(size=n))), 4),
        "spec": np.where(rng.random(n) < 0.2, -999.0, np.round(rng.normal(10, 3, n), 1)),
        "zeros": np.where(rng.random(n) < 0.4, -0.0, np.where(rng.random(n) < 0.5, 0.0, np.round(rng.normal(size=n), 1))),
        "inf": np.where(rng.random(n) < 0.05, np.inf, np.round(rng.normal(size=n), 3)),
        "missing": np.full(n, np.nan),
        "const": np.full(n, 2.5),
    }
    for name, v in cols.items():
        if name not in ("missing", "const"):
            v[rng.random(n) < 0.05] = np.nan
    X = pd.DataFrame(cols)
    if layout == "row_major":
        X = pd.DataFrame(np.ascontiguousarray(X.to_numpy()), columns=X.columns)
    elif layout == "blocks":
        X["later"] = np.round(rng.gamma(2, 3, n), 3)  # a second float block
    elif layout == "mixed":
        X = X.assign(ints=rng.integers(0, 9, n), small=np.round(rng.normal(size=n), 2).astype("float32"))
    # training rows of a split: row labels with gaps
    return X[rng.random(n) < 0.7]


def _weights(kind, index):
    rng = np.random.default_rng(3)
    n = len(index)
    return {
        "none": None,
        "ones": pd.Series(1.0, index=index),
        "int_ones": pd.Series(1, index=index),
        "levels": pd.Series(rng.choice([1.0, 2.0, 5.0], n), index=index),
        "with_zeros": pd.Series(rng.choice([0.0, 1.0, 3.0], n), index=index),
        "all_zero": pd.Series(0.0, index=index),
        "ints": pd.Series(rng.integers(0, 4, n), index=index),
        "shuffled": pd.Series(rng.random(n) * 3, index=index).sample(frac=1.0, random_state=2),
        "by_position": pd.Series(rng.choice([1.0, 4.0], n)),
        "repeated_labels": pd.Series(rng.choice([1.0, 4.0], n), index=np.zeros(n, dtype=int)),
    }[kind]


@pytest.mark.parametrize("layout", ["one_block", "row_major", "blocks", "mixed"])
@pytest.mark.parametrize("weight", ["none", "ones", "int_ones", "levels", "with_zeros", "all_zero", "ints",
                                    "shuffled", "by_position", "repeated_labels"])
def test_FreqBin_of_a_table_bins_each_column_as_x1FreqBin_does(layout, weight):
    X = _wide_table(layout)
    w = _weights(weight, X.index)
    spec = {"spec": ["{-999}"], "zeros": ["{0}"], "ratio": ["{None}"]}
    expected = {c: B._x1FreqBin(X[c], None if w is None else w.copy(), 10, spec.get(c, ["{-999}"]))
                for c in X.columns}
    assert B.FreqBin(X, None, None, w, 10, spec, ["{-999}"]) == expected


@pytest.mark.parametrize("weight", ["none", "levels", "with_zeros", "all_zero", "shuffled"])
def test_FreqBin_of_a_table_without_special_values_bins_as_x1FreqBin_does(weight):
    # Only the missing rows lie apart: the table's cut groups them without a group for every row.
    X = _wide_table("one_block")
    w = _weights(weight, X.index)
    expected = {c: B._x1FreqBin(X[c], None if w is None else w.copy(), 10, []) for c in X.columns}
    assert B.FreqBin(X, None, None, w, 10) == expected


@pytest.mark.parametrize("module, name, per_column", [
    ("tavix.Bins", "_x1FreqBin", 1),
    ("tavix.Bins", "freq_cut", 1),
    ("tavix.Cutter", "gen_bins", 1),
    ("tavix.Cutter", "_spec_None", 2),
    ("tavix.Cutter", "auto_round_one", 1),
    ("tavix.Cutter", "value_counts_weight", 1),
    ("tavix.Tool", "_aligned_weights", 1),
])
def test_FreqBin_of_a_table_calls_a_replaced_operation_for_every_column(monkeypatch, module, name, per_column):
    import importlib
    mod = importlib.import_module(module)
    own = getattr(mod, name)
    calls = []
    monkeypatch.setattr(mod, name, lambda *a, **kw: calls.append(1) or own(*a, **kw))
    X = _wide_table("one_block")[["amount", "ratio", "spec"]]
    w = _weights("levels", X.index)
    out = B.FreqBin(X, None, None, w, 10, {"spec": ["{-999}"]})
    assert len(calls) >= per_column * X.shape[1]
    monkeypatch.setattr(mod, name, own)
    assert out == B.FreqBin(X, None, None, w, 10, {"spec": ["{-999}"]})


def test_FreqBin_of_a_table_reports_a_failing_column_as_before():
    X = _wide_table("one_block")[["amount", "ratio"]]
    w = _weights("levels", X.index)
    with pytest.raises(ValueError) as info:
        B.FreqBin(X, None, None, w, 10, {"ratio": ["{oops"]})
    with pytest.raises(ValueError) as direct:
        B._x1FreqBin(X["ratio"], w, 10, ["{oops"])
    assert str(info.value) == str(direct.value)
    assert info.value.__notes__ == [wording["1044"] % "ratio"]
    assert w.name == "__weight"
