"""A variable whose values the optimal binning's decision tree (32-bit floats) cannot hold apart is
named with the fix, or refused by name where the tree would see no value; one the tree holds apart
bins as it always did. A text column binned as numbers fails with a note giving the fix."""

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording
from tavix.ScoreCard import CardFlow

# the library's own casts and fits meet the overflowing values with warnings of their own
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning",
                                        "ignore:invalid value encountered:RuntimeWarning")

# 4000 distinct values, two rows each: far more candidate cuts than the search tries in full, so
# the tree narrows them first
K = np.repeat(np.arange(4000, dtype=np.int64) * 2, 2)
CENTRED = (K - 4000) / 4000.0  # -1 .. 1, 0 included


@pytest.fixture(scope="module")
def target():
    rng = np.random.default_rng(7)
    return pd.Series((rng.random(K.size) < 0.1 + 0.3 * K / 8000).astype(int))


MAGNITUDES = {
    "ordinary": K,
    "shifted_2_20": K + 2**20,  # float32 holds every value apart
    "int_2_53": K + 2**53,
    "int_2_60": K * 100000 + 2**60,
    "float_1e9": K + 1e9,
    "float_1e40": CENTRED * 1e40,
    "float_1e60": CENTRED * 1e60,
    # from the largest float32 on: the first values round down to it, the rest overflow
    "float_at_float32_max": float(np.finfo(np.float32).max) + K * 1e28,
    "float_1e300": np.sign(CENTRED + 1e-9) * 10.0 ** (100 + 208 * K / 8000),  # ±1e100 .. ±1.7e308
}


def column(name):
    return pd.Series(MAGNITUDES[name], name=name)


def expected_line(name):
    """The line naming the variable, from numpy's own view of its distinct values; None where the
    tree holds them apart."""
    values = np.unique(MAGNITUDES[name])
    with np.errstate(over="ignore"):
        view = values.astype(np.float32)
    overflow = int(np.isinf(view).sum())
    apart = np.unique(view[np.isfinite(view)]).size
    kept = values.size - overflow
    lost = []
    if apart < kept:
        lost.append(wording["bins_tree_merges"] % (kept, apart))
    if overflow:
        key = "bins_tree_overflows_one" if overflow == 1 else "bins_tree_overflows"
        lost.append(wording[key] % (overflow, values.size))
    return wording["bins_tree_view"] % (name, "; ".join(lost)) if lost else None


NAMED = ["int_2_53", "int_2_60", "float_1e9", "float_1e40", "float_1e60", "float_at_float32_max"]
REFUSED = wording["bins_tree_no_value"] % ("float_1e300", 4000)


def test_the_table_names_what_it_should():
    # the reference itself: every magnitude but the ordinary ones loses values to the tree's view
    assert [n for n in MAGNITUDES if n != "float_1e300" and expected_line(n)] == NAMED
    assert "tell only 1 apart" in expected_line("int_2_53") and "tell only 1 apart" in expected_line("int_2_60")
    assert "lie beyond" in expected_line("float_1e40") and "tell only" not in expected_line("float_1e40")
    edge = expected_line("float_at_float32_max")
    assert "tell only 1 apart" in edge and "lie beyond" in edge


@pytest.mark.parametrize("name", list(MAGNITUDES))
def test_one_variable_is_binned_or_named_or_refused(name, target, capsys):
    x = column(name)
    if name == "float_1e300":
        with pytest.raises(ValueError) as err:
            B._x1OptBin(x, target)
        assert str(err.value) == REFUSED
        assert "DecisionTreeClassifier" not in str(err.value)
        return
    bins = B._x1OptBin(x, target)
    out = capsys.readouterr().out
    line = expected_line(name)
    assert out == ("" if line is None else line + "\n")
    if name in ("int_2_53", "int_2_60", "float_1e60"):
        assert len(bins) == 1  # what the tree's view leaves: one bin, now with its reason printed


def test_a_variable_the_tree_holds_apart_bins_as_before(target, capsys):
    # shifting by 2**20 moves every value and every cut by the same amount and names nothing
    plain = B._x1OptBin(column("ordinary"), target)
    shifted = B._x1OptBin(column("shifted_2_20"), target)
    assert capsys.readouterr().out == ""
    assert len(plain) > 5

    def bounds(bins):
        return [[float(v) for v in b[1:-1].split(",")] for b in bins]

    assert np.array_equal(np.array(bounds(shifted)) - 2**20, np.array(bounds(plain)))
    # the fix the line gives works: the named variable shifted back bins as the ordinary one
    back = pd.Series(MAGNITUDES["int_2_53"] - 2**53, name="ordinary")
    assert B._x1OptBin(back, target) == plain


@pytest.fixture(scope="module")
def table():
    return pd.DataFrame({name: MAGNITUDES[name] for name in MAGNITUDES if name != "float_1e300"})


DRIVERS = {
    "OptBin": lambda X, y: B.OptBin(X, y),
    "OptBin_mp": lambda X, y: B.OptBin_mp(X, y, cores=2),
    "OptBin_shaped": lambda X, y: B.OptBin(X, y, default_mono="L", default_bin_cnt_max=6),
}


@pytest.mark.parametrize("driver", list(DRIVERS))
def test_the_drivers_name_each_variable_once_after_the_progress(driver, table, target, capsys):
    DRIVERS[driver](table, target)
    out = capsys.readouterr().out
    total = "%d/%d..." % (len(table.columns), len(table.columns))
    progress_end = out.index(total) + len(total)
    for name in table.columns:
        line = expected_line(name)
        if line is None:
            assert "Variable %s:" % name not in out
        else:
            assert out.count(line) == 1 and out.index(line) > progress_end, name
    assert [out.index(expected_line(n)) for n in NAMED] == sorted(out.index(expected_line(n)) for n in NAMED)


def test_the_pool_workers_say_it_too(fresh_python):
    # a worker process prints the line itself (its output is the interpreter's, seen whole only in a
    # fresh one): once, and only for the variable it concerns
    script = """
import numpy as np, pandas as pd
import tavix.Bins as B
B._POOL_MIN_CELLS = 0  # the tasks run in worker processes
k = np.repeat(np.arange(4000, dtype=np.int64) * 2, 2)
y = pd.Series((np.random.default_rng(7).random(k.size) < 0.1 + 0.3 * k / 8000).astype(int))
B.OptBin_mp(pd.DataFrame({"ordinary": k, "int_2_53": k + 2**53}), y, cores=2)
"""
    out = fresh_python(script).stdout
    assert out.count(expected_line("int_2_53")) == 1 and "Variable ordinary:" not in out


@pytest.mark.parametrize("driver", ["OptBin", "OptBin_mp"])
def test_a_variable_the_tree_cannot_see_is_refused_by_name(driver, table, target):
    X = table[["ordinary"]].assign(float_1e300=MAGNITUDES["float_1e300"])
    with pytest.raises(ValueError) as err:
        DRIVERS[driver](X, target)
    assert str(err.value) == REFUSED
    assert wording["1043"] % "float_1e300" in err.value.__notes__


@pytest.mark.parametrize("no_cores", [1, 2])
def test_step_5_of_a_flow_names_the_variable(tmp_path, target, no_cores):
    folder = tmp_path / "model"
    folder.mkdir()
    pd.DataFrame({"plain": MAGNITUDES["ordinary"], "acct": MAGNITUDES["int_2_53"], "y": target}).to_parquet(
        folder / "train.parquet", index=False)
    (tmp_path / "flow.ini").write_text("[PROJECT INST]\nwork_space = work\n[DATA INST]\nmodel_data_file_path = model\n"
                                       "train_data_name = train\ny = y\n")
    flow = CardFlow(str(tmp_path / "flow.ini"), no_cores=no_cores, fore_filters={"small_iv": 0.0})
    outs = []
    for step in range(1, 6):
        buffer = io.StringIO()
        with contextlib.redirect_stdout(buffer):
            flow.start(step, step)
        outs.append(buffer.getvalue())
    line = wording["bins_tree_view"] % ("acct", wording["bins_tree_merges"] % (4000, 1))
    assert [out.count(line) for out in outs] == [0, 0, 0, 0, 1]
    assert "Variable plain:" not in "".join(outs)
    assert len(flow.train_optbins["plain"]) > 1


# ------------------------------------------------------------------------ a text column binned as numbers

FREQ = {
    "FreqBin": lambda X, y: B.FreqBin(X, y),
    "FreqBin_mp": lambda X, y: B.FreqBin_mp(X, y, cores=2),
    "_x1FreqBin": lambda X, y: B._x1FreqBin(X["grade"], y=y),
}


@pytest.mark.parametrize("dtype", [object, "string"])
@pytest.mark.parametrize("driver", list(FREQ))
def test_a_text_column_not_declared_categorical_fails_with_the_fix(driver, dtype):
    y = pd.Series([0, 1] * 30)
    X = pd.DataFrame({"amount": np.arange(60.0), "grade": pd.Series([None, "C", "A", "B"] * 15, dtype=dtype)})
    with pytest.raises(ValueError) as err:
        FREQ[driver](X, y)
    notes = err.value.__notes__
    assert wording["bins_text_not_categorical"] % ("grade", "'C'") in notes
    if driver != "_x1FreqBin":
        assert notes[-1] == wording["1044"] % "grade"
    # declared, it bins by category
    assert len(B.FreqBin(X, y, unorder_cate_vars={"grade": None})["grade"]) > 1
