"""Data moves after a complete run: whatever the flow advises after a data update, a data file
changed in place or a setting edited on the flow object gives the results of a fresh run.

A small project (training and test, out-of-time and stability data sets) runs steps 1 to 10 once;
each test works on a private copy and compares with a fresh run on a copy of the same data."""

import json
import os
import pickle
import re
import shutil

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import Config

from _heap import frozen_heap
from test_flow_rebin import make_tables, new_flow, quiet, settings, write_folders

pytestmark = pytest.mark.usefixtures("heap_frozen")
W = tavix.wording

# The result files of steps 2 to 10 that a fresh run is compared with (the model itself is read
# through its card and its scores).
RESULTS = ["2_freqbins.pkl", "3_fore_filter.pkl", "4_mono_suggest.pkl", "5_optbins.pkl", "6_woe.pkl",
           "7_filter.pkl", "9_card.pkl", "10_preds.pkl"]


def tables(seed=7):
    """The training set of the rebinning project; the other data sets are drawn from its rows, so
    that none of them widens a bin at first (each replacement below does)."""
    train = make_tables(seed)["model"]["train"]
    rng = np.random.default_rng(seed)

    def drawn(n, target=True):
        rows = train.iloc[rng.choice(len(train), n, replace=False)].reset_index(drop=True)
        rows["id"] = np.arange(n)
        return rows if target else rows.drop(columns="bad")

    return {"model": {"train": train, "test": drawn(150)}, "perf": {"perf": drawn(150)},
            "oot": {"oot": drawn(150, target=False)}, "psi": {"psi": drawn(120, target=False)}}


def full_settings(root, **extra):
    """Every step runs: the pre-filters on the training set, the suggestion on both model data sets,
    the stability filter on the out-of-time and stability sets."""
    base = settings(root)
    given = {entry[1]: entry[3] for entry in Config._SETTINGS
             if entry[3] is not Config._REQUIRED and entry[1] not in base}
    given.update(base)
    given.update(psi_data_file_path=os.path.join(root, "psi"), unorder_cate_vars={"grade": 0.05},
                 order_cate_vars={}, fore_filters={"big_miss": 0.9, "small_iv": 0.001},
                 filters={"small_iv": 0.001, "big_psi": 5.0}, filter_data_names={"big_psi": ["oot", "psi"]},
                 measure_data_name="test")
    given.update(extra)
    return given


def flow_on(root, **extra):
    return new_flow(root, **full_settings(root, **extra))


def run_all(root, **extra):
    flow = flow_on(root, **extra)
    quiet(flow.start, 1, 10)
    return flow


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("moves-project"))
    write_folders(root, tables())
    with frozen_heap():
        run_all(root)
    return root


@pytest.fixture
def project(finished, tmp_path):
    root = str(tmp_path / "project")
    shutil.copytree(finished, root)
    return root


def fresh_copy(root, tmp_path, **extra):
    """A fresh run (steps 1 to 10) on a copy of the data folders of `root`."""
    fresh = str(tmp_path / "fresh")
    for folder in ("model", "oot", "psi", "perf"):
        shutil.copytree(os.path.join(root, folder), os.path.join(fresh, folder))
    run_all(fresh, **extra)
    return fresh


def saved(root, name):
    with open(os.path.join(root, "work", name), "rb") as fh:
        return pickle.load(fh)


def assert_same(left, right, where=""):
    if isinstance(left, pd.DataFrame):
        pd.testing.assert_frame_equal(left, right, obj=where)
    elif isinstance(left, pd.Series):
        pd.testing.assert_series_equal(left, right, obj=where)
    elif isinstance(left, np.ndarray):
        np.testing.assert_array_equal(left, right, err_msg=where)
    elif isinstance(left, dict):
        assert isinstance(right, dict) and list(left) == list(right), where
        for key in left:
            assert_same(left[key], right[key], "%s/%s" % (where, key))
    elif isinstance(left, (list, tuple)):
        assert type(left) is type(right) and len(left) == len(right), where
        for i, (a, b) in enumerate(zip(left, right)):
            assert_same(a, b, "%s[%d]" % (where, i))
    elif isinstance(left, float) and np.isnan(left):
        assert isinstance(right, float) and np.isnan(right), where
    else:
        assert left == right, where


def assert_fresh(root, fresh):
    for name in RESULTS:
        assert_same(saved(root, name), saved(fresh, name), name)


def advised(text):
    found = re.findall(r"start\((\d+), (\d+)\)", text)
    assert found, text
    return tuple(int(n) for n in found[-1])


def replace(root, folder, name, table):
    os.remove(os.path.join(root, folder, name + ".csv"))
    write_folders(root, {folder: {name: table}})


def other_table(folder, name, wider=True):
    """Another month of the same data set: other rows; `wider`: values of the variable a beyond the
    bins' outer bounds, else every value within them (rows of the training set)."""
    if wider:
        table = make_tables(seed=23)["model"]["train"].iloc[:150].copy()
        table.loc[table.index[:3], "a"] = [150.0, 160.0, -20.0]
    else:
        table = tables()["model"]["train"].iloc[::3].reset_index(drop=True)
    return table if name in ("train", "test") else table.drop(columns="bad")


# A file of each data use replaced: the update names the first step that learned from it, a hurried
# later start is refused naming the same call, and the advised call gives the fresh run's results.
# A month that widens the bins gives them other labels than the kept suggestion's event-rate tables
# (step 4) show; one within the bins keeps the suggestion current.
@pytest.mark.parametrize("folder, name, use, wider, first", [
    ("model", "train", "modelData", True, 2),  # every step learns from the training set
    ("model", "train", "modelData", False, 2),
    ("model", "test", "modelData", True, 4),  # the suggestion reads the test set's event rates
    ("model", "test", "modelData", False, 4),
    ("oot", "oot", "ootData", True, 4),
    ("oot", "oot", "ootData", False, 7),  # the stability filter is the first to read it
    ("psi", "psi", "psiData", True, 4),
    ("psi", "psi", "psiData", False, 7),
])
def test_a_replaced_data_file_followed_as_advised_gives_the_fresh_run(project, tmp_path, folder, name, use, wider,
                                                                       first):
    replace(project, folder, name, other_table(folder, name, wider))
    _, lines = quiet(flow_on(project).dat_update, [use])
    assert advised(lines[-1]) == (first, 10)
    if first < 7:
        with pytest.raises(ValueError, match=r"step %d .*start\(%d, 10\)" % (first, first)):
            quiet(flow_on(project).start, 7, 10)
    quiet(flow_on(project).start, first, 10)
    assert_fresh(project, fresh_copy(project, tmp_path))


def test_the_same_flow_follows_its_own_advice(project, tmp_path):
    replace(project, "model", "train", other_table("model", "train"))
    flow = flow_on(project)
    quiet(flow.start, load_step=10)
    _, lines = quiet(flow.dat_update, ["modelData"])
    quiet(flow.start, *advised(lines[-1]))
    assert_fresh(project, fresh_copy(project, tmp_path))


def _without_data_digests(root):
    """The records as versions before data digests wrote them."""
    from tavix import _records

    folder = os.path.join(root, "work")
    for name in os.listdir(folder):
        if not name.endswith("_record.json"):
            continue
        path = os.path.join(folder, name)
        with open(path) as fh:
            record = json.load(fh)
        for key in ("data_sets", "data_files", "data_read", "data_whole"):
            record.pop(key, None)
        record["checksum"] = _records._checksum(record)
        with open(path, "w") as fh:
            json.dump(record, fh)


def test_records_without_data_digests_read_back_and_compare_as_before(project):
    _without_data_digests(project)
    quiet(flow_on(project).start, load_step=10)
    replace(project, "oot", "oot", other_table("oot", "oot", wider=False))
    _, lines = quiet(flow_on(project).dat_update, ["ootData"])
    assert advised(lines[-1]) == (7, 10)
    flow = flow_on(project)
    quiet(flow.start, 7, 10)
    assert "oot(ootData)" in flow.preds


def test_bins_widened_by_a_month_put_back_follow_the_data_held_now(project, tmp_path):
    """A wider month replaces the out-of-time set and the first one is put back, each time with the
    advised call: the outer bounds are those of the data sets held now, as in a fresh run."""
    first = pd.read_csv(os.path.join(project, "oot", "oot.csv"))
    calls = []
    for table in (other_table("oot", "oot"), first):
        replace(project, "oot", "oot", table)
        _, lines = quiet(flow_on(project).dat_update, ["ootData"])
        calls.append(advised(lines[-1]))
        quiet(flow_on(project).start, *calls[-1])
    assert calls == [(4, 10), (2, 10)]  # the bins held the wider month's bounds
    assert saved(project, "5_optbins.pkl")[0]["a"][-2].endswith(",79.0]")
    assert_fresh(project, fresh_copy(project, tmp_path))


def rewrite_csv(path, edit):
    data = pd.read_csv(path)
    edit(data)
    data.to_csv(path, index=False)


def same_size_edit(data):
    # two values of a column swapped: the file keeps its size
    data.loc[[0, 1], "c"] = data.loc[[1, 0], "c"].to_numpy()


def keeping_time(path, change):
    """Changes the file at `path` with its size and modification time kept (cp -p, rsync -a)."""
    status = os.stat(path)
    change(path)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


# Data files changed after step 1: a resume that reads step 1's data back names each file added,
# removed or changed, with the calls that read them again; the steps work on step 1's copy. A file is
# told by its content, not its size and time.
@pytest.mark.parametrize("change, named", [
    (lambda root: rewrite_csv(os.path.join(root, "model", "train.csv"), same_size_edit), ["model/train.csv changed"]),
    (lambda root: keeping_time(os.path.join(root, "model", "train.csv"),
                               lambda path: rewrite_csv(path, same_size_edit)), ["model/train.csv changed"]),
    (lambda root: rewrite_csv(os.path.join(root, "oot", "oot.csv"), lambda data: None), []),  # same bytes
    (lambda root: shutil.copy(os.path.join(root, "psi", "psi.csv"), os.path.join(root, "psi", "psi2.csv")),
     ["psi/psi2.csv added"]),
    (lambda root: (os.remove(os.path.join(root, "oot", "oot.csv")),
                   write_folders(root, {"oot": {"later": tables()["oot"]["oot"]}})),
     ["oot/later.csv added", "oot/oot.csv removed"]),
])
def test_a_resume_names_the_data_files_changed_since_step_one(project, change, named):
    size = os.path.getsize(os.path.join(project, "model", "train.csv"))
    change(project)
    assert os.path.getsize(os.path.join(project, "model", "train.csv")) == size
    flow = flow_on(project)
    _, lines = quiet(flow.start, 2, 3)
    said = [line for line in lines if line.startswith("Data files changed")]
    if not named:
        assert said == []
        return
    (line,) = said
    for text in named:
        folder, rest = text.split("/")
        assert os.path.join(project, folder, rest) in line
    assert "start(1, 3)" in line
    assert len(flow.datas["modelData"]["train"]) == 400  # step 1's copy, whatever the files hold now


# Every call that reads step 1's data back prints the same line (redo_bins and dat_update printed
# none): start(5, 10), start(load_step=10), redo_bins() and dat_update(...) of another data use. A
# data update does not name the files of the uses it loads again: it reads them.
@pytest.mark.parametrize("call, line", [
    (lambda flow: flow.start(5, 10), True), (lambda flow: flow.start(load_step=10), True),
    (lambda flow: flow.redo_bins(), True), (lambda flow: flow.dat_update(["perfData"]), True),
    (lambda flow: flow.dat_update(["modelData"], only_dat=True), False),
], ids=["start(5, 10)", "start(load_step=10)", "redo_bins()", "dat_update(perfData)", "dat_update(modelData)"])
def test_every_call_reading_step_one_back_names_the_data_files_changed(project, call, line):
    rewrite_csv(os.path.join(project, "model", "train.csv"), same_size_edit)
    expected = W["3001"] % (W["3004"] % os.path.join(project, "model", "train.csv"), 10, ["modelData"])
    _, lines = quiet(call, flow_on(project))
    said = [text for text in lines if text.startswith("Data files changed")]
    assert said == ([expected] if line else [])


# A setting that the flow turns into the non-variable columns or the data folders when it is built,
# assigned on the built flow: the run uses it, as a flow built with it would.
@pytest.mark.parametrize("setting, value", [
    ("exclude_cols", ["id", "c"]),
    ("psi_data_file_path", "psi_other"),
])
def test_a_setting_assigned_on_a_built_flow_takes_effect(project, tmp_path, setting, value):
    write_folders(project, {"psi_other": {"psi": other_table("psi", "psi", wider=False)}})
    if setting.endswith("_path"):
        value = os.path.join(project, value)
    flow = flow_on(project)
    setattr(flow, setting, value)
    quiet(flow.start, 1, 10)
    fresh = str(tmp_path / "fresh")
    for folder in ("model", "oot", "psi", "perf", "psi_other"):
        shutil.copytree(os.path.join(project, folder), os.path.join(fresh, folder))
    if setting.endswith("_path"):
        value = os.path.join(fresh, os.path.basename(value))
    run_all(fresh, **{setting: value})
    assert_fresh(project, fresh)
    # The records hold what the steps used: a flow built with the first value refuses the results.
    with pytest.raises(ValueError, match=r"out of date .*%s" % setting):
        quiet(flow_on(project).start, 8, 10)


# ---------------------------------------------------------------- the digests of a data set

from hypothesis import given, settings as hyp_settings, strategies as st  # noqa: E402

_numbers = st.lists(st.one_of(st.none(), st.floats(-1e6, 1e6, allow_nan=False)), min_size=2, max_size=12)
_texts = st.lists(st.one_of(st.none(), st.sampled_from(["A", "B", "01", "1", "é", ""])), min_size=2, max_size=12)


def _frame(numbers, texts):
    n = min(len(numbers), len(texts))
    return pd.DataFrame({"x": pd.Series(numbers[:n], dtype=float), "g": pd.Series(texts[:n], dtype=object)})


@hyp_settings(max_examples=60, deadline=None)
@given(_numbers, _texts, st.randoms(use_true_random=False))
def test_a_data_set_digest_tells_every_cell_and_its_range_digest_the_bounds_alone(numbers, texts, rnd):
    from tavix import _records

    data = _frame(numbers, texts)
    order = list(range(len(data)))
    rnd.shuffle(order)
    # other rows in another order, one twice: the same smallest and largest value, the same texts,
    # missing values in the same columns
    shuffled = data.iloc[order + order[:1]].reset_index(drop=True)
    assert _records.range_digest(shuffled) == _records.range_digest(data)
    assert _records.table_digest(data.copy()) == _records.table_digest(data)

    wider = data.copy()
    wider.loc[0, "x"] = (data["x"].max() if data["x"].notna().any() else 0.0) + 1.0
    assert _records.range_digest(wider) != _records.range_digest(data)
    assert _records.table_digest(wider) != _records.table_digest(data)
    other = data.copy()
    other.loc[len(data) - 1, "g"] = "new"
    assert _records.range_digest(other) != _records.range_digest(data)
    assert _records.table_digest(other) != _records.table_digest(data)
