"""CardFlow.redo_bins: binning chosen variables again after a run and merging the new bins.

A small project (three data uses, a numeric variable with a special value, an ordered category) is
run once through steps 1 to 6 with the real binning; every test works on its own copy of that
project, either on a flow that loaded the results (in memory) or on a new flow that only has the
work space.
"""

import contextlib
import io
import os
import pickle
import shutil

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.Bins as Bins
import tavix.ScoreCard as SC
from tavix.ScoreCard import CardFlow

from _heap import frozen_heap

pytestmark = pytest.mark.usefixtures("heap_frozen")
W = tavix.wording
VARS = ["a", "b", "c", "grade"]


# ---------------------------------------------------------------- the project


def make_tables(seed=7):
    """Data sets by use and name; "oot" has no target column."""
    rng = np.random.default_rng(seed)

    def frame(n, shift=0.0, target=True):
        risk = rng.normal(shift, 1.0, n)
        a = np.round(50 + 10 * risk + rng.normal(0, 5, n))
        a[rng.random(n) < 0.05] = -999.0
        b = np.round(rng.gamma(2.0, 1.0 + 0.3 * (risk > 0), n), 2)
        c = np.round(rng.normal(0, 1, n), 3)
        grade = np.array(list("ABCD"))[np.clip((risk + 2).astype(int), 0, 3)]
        data = pd.DataFrame({"id": np.arange(n), "a": a, "b": b, "c": c, "grade": grade})
        if target:
            data["bad"] = (rng.random(n) < 1 / (1 + np.exp(-(risk - 1.5)))).astype(int)
        return data

    return {"model": {"train": frame(400), "test": frame(150)}, "perf": {"perf": frame(150, 0.2)},
            "oot": {"oot": frame(150, 0.4, target=False)}}


def write_folders(root, tables):
    for folder, sets in tables.items():
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        for name, data in sets.items():
            data.to_csv(os.path.join(root, folder, name + ".csv"), index=False)


def settings(root, **extra):
    base = dict(work_space=os.path.join(root, "work"), model_name="m", no_cores=1,
                model_data_file_path=os.path.join(root, "model"),
                performance_data_file_path=os.path.join(root, "perf"), psi_data_file_path=None,
                oot_data_file_path=os.path.join(root, "oot"), reject_data_file_path=None, train_data_name="train",
                y="bad", y_label=None, sample_weight_col=None, fit_weight_col=None, measure_weight_col=None,
                y_stat_group_cols=None, exclude_cols=["id"], freqBin_cnt=8, spec_value={},
                default_spec_value=["{-999}"], order_cate_vars={"grade": ["A", "B", "C", "D"]},
                unorder_cate_vars={}, no_wild_treat={}, default_no_wild_treat="M", mono_suggest=True, mono={},
                default_mono="N", distr_min={}, default_distr_min=0.05, rate_gain_min={},
                default_rate_gain_min=0.001, bin_cnt_max={}, default_bin_cnt_max=4, spec_distr_min={},
                default_spec_distr_min=None, spec_comb_policy={}, default_spec_comb_policy="N", cust_bins={},
                optBin_prcs=2, fore_filters=None, filters={}, redo_bins_cols=["a"], redo_type="freq,opt",
                measure_data_name=None)
    base.update(extra)
    return base


def quiet(fn, *args, **kw):
    """Calls fn with standard output captured; returns (result, printed lines)."""
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        result = fn(*args, **kw)
    return result, buf.getvalue().splitlines()


def new_flow(root, loaded=False, **extra):
    """A flow on the project at root; `loaded`: with the results of steps 1 to 6 in memory."""
    flow, _ = quiet(CardFlow, **settings(root, **extra))
    if loaded:
        quiet(flow.start, load_step=6)
    return flow


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("rebin-project"))
    write_folders(root, make_tables())
    flow = new_flow(root)
    with frozen_heap():
        quiet(flow.start, 1, 6)
    return root


@pytest.fixture
def project(pristine, tmp_path):
    """A private copy of the project (data folders and work space)."""
    root = str(tmp_path / "project")
    shutil.copytree(pristine, root)
    return root


def saved(root, name):
    with open(os.path.join(root, "work", name), "rb") as f:
        return pickle.load(f)


def work_files(root):
    folder = os.path.join(root, "work")
    return {name: os.path.getmtime(os.path.join(folder, name)) for name in os.listdir(folder)}


def bins_of(table):
    return list(table[W["Bins"]])


def assert_same_table(left, right):
    pd.testing.assert_frame_equal(left, right)


class Spy:
    """Stands in for a binning function and calls the single-process one."""

    def __init__(self, real, n_args):
        self.real, self.n_args, self.calls = real, n_args, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.real(*args[:self.n_args])


class NamedSpy:
    """Stands in for a binning driver called by name and calls the single-process one."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __call__(self, **kw):
        self.calls.append(kw)
        return self.real(**{name: value for name, value in kw.items() if name != "cores"})


# ---------------------------------------------------------------- orderly stops


def test_without_data_sets_prints_0034_and_writes_nothing(tmp_path):
    root = str(tmp_path)
    flow = new_flow(root)
    before = work_files(root)
    result, lines = quiet(flow.redo_bins)
    assert result is None and lines == [W["0034"]]
    assert work_files(root) == before and "datas" not in flow.__dict__


@pytest.mark.parametrize(
    "redo_type, kept_files, touched, stale_from",
    [
        # no step-2 results: the freq stop also keeps the optimal branch from running
        ("freq,opt", ["1_datas.pkl", "5_optbins.pkl", "6_woe.pkl"], [], None),
        (["opt"], ["1_datas.pkl"], [], None),
        # the freq branch completes before the optimal one stops: the steps after 2 are out of date
        # (a call that writes results writes its flow's settings snapshot first)
        (["freq", "opt"], ["1_datas.pkl", "2_freqbins.pkl"],
         ["0_insts.pkl", "2_freqbins.pkl", "2_freqbins.xlsx", "redo_freqbins_Compare.xlsx"], 3),
    ],
)
def test_missing_bin_results_print_0033(project, redo_type, kept_files, touched, stale_from):
    folder = os.path.join(project, "work")
    for name in os.listdir(folder):
        if name not in kept_files + ["0_insts.pkl"]:
            os.remove(os.path.join(folder, name))
    flow = new_flow(project, redo_type=redo_type)
    before = work_files(project)
    result, lines = quiet(flow.redo_bins)
    assert result is None
    stale = [] if stale_from is None else [W["0466"] % (stale_from, stale_from)]
    assert [line for line in lines if not line.strip().startswith(W["Completion"])] == [W["0033"]] + stale
    after = work_files(project)
    assert sorted(name for name in after if after[name] != before.get(name)) == sorted(touched)
    assert "datas" in flow.__dict__  # read before the stop


@pytest.mark.parametrize("redo_type", ["", [], "none", ["frequency bins"]])
def test_redo_type_without_either_kind_does_nothing_but_load(project, redo_type):
    flow = new_flow(project, redo_type=redo_type)
    before = work_files(project)
    result, lines = quiet(flow.redo_bins)
    assert result is None and lines == []
    assert work_files(project) == before
    assert set(flow.datas) == {"modelData", "perfData", "ootData"}


@pytest.mark.parametrize("loaded", [True, False], ids=["in-memory", "from-files"])
@pytest.mark.parametrize("re_cols, wrong, closest", [(["a", "grde"], "grde", "grade"), (["B"], "B", "b"),
                                                    (["a", "bad"], "bad", "grade")])
def test_misspelt_rebinned_variable_is_refused_before_anything_changes(project, loaded, re_cols, wrong, closest):
    """A name that is no variable of a model data set (a typo, the target) is named with the closest
    variable; nothing is binned, and neither the flow's results nor the work space change."""
    flow = new_flow(project, loaded=loaded, redo_bins_cols=re_cols)
    kept = {k: v for k, v in flow.__dict__.items() if k != "datas"}
    before = work_files(project)
    with pytest.raises(ValueError) as info:
        quiet(flow.redo_bins)
    assert str(info.value) == W["1492"] % (wrong, "train(modelData)", closest)
    assert work_files(project) == before
    assert {k: v for k, v in flow.__dict__.items() if k != "datas"}.keys() == kept.keys()
    assert all(flow.__dict__[k] is v for k, v in kept.items())


def test_takes_no_arguments(project):
    flow = new_flow(project, loaded=True)
    with pytest.raises(TypeError):
        flow.redo_bins(["a"])


# ---------------------------------------------------------------- the two branches


@pytest.mark.parametrize("loaded", [True, False], ids=["in-memory", "from-files"])
def test_both_branches_replace_only_the_rebinned_variable(project, loaded):
    before_freq = saved(project, "2_freqbins.pkl")
    before_opt = saved(project, "5_optbins.pkl")
    before_woes = saved(project, "6_woe.pkl")
    flow = new_flow(project, loaded=loaded, freqBin_cnt=3, default_bin_cnt_max=2)
    quiet(flow.redo_bins)

    for bins_attr, stat_attr, before, pkl in [("train_freqbins", "freqbins_stat", before_freq, "2_freqbins.pkl"),
                                              ("train_optbins", "optbins_stat", before_opt, "5_optbins.pkl")]:
        bins, stats = getattr(flow, bins_attr), getattr(flow, stat_attr)
        assert list(bins) == list(before[0])  # key order kept
        assert bins["a"] != before[0]["a"]
        assert all(bins[v] == before[0][v] for v in before[0] if v != "a")
        for use, sets in before[1].items():
            for name, old_map in sets.items():
                new_map = stats[use][name]
                assert list(new_map) == list(old_map)
                assert bins_of(new_map["a"]) == bins["a"]
                for var in old_map:
                    if var != "a":
                        assert_same_table(new_map[var], old_map[var])
        on_disk = saved(project, pkl)
        assert on_disk[0] == bins
        assert_same_table(on_disk[1]["perfData"]["perf"]["a"], stats["perfData"]["perf"]["a"])

    assert len(flow.train_freqbins["a"]) == 3 + 1  # three cuts and the special value
    # WOE: the re-binned column follows the new statistics, the others stay
    for use, sets in flow.datas.items():
        for name, data in sets.items():
            stored = flow.woes[use][name]
            expected = Bins.trans_woe_value(data[["a"]], {"a": flow.optbins_stat["modelData"]["train"]["a"]}, False)
            np.testing.assert_allclose(stored["a"].to_numpy(float), expected["a"].to_numpy(float))
            assert_same_table(stored.drop(columns="a"), before_woes[use][name].drop(columns="a"))
    assert_same_table(saved(project, "6_woe.pkl")["ootData"]["oot"], flow.woes["ootData"]["oot"])


def compare_sheet(path, sheet):
    ws = openpyxl.load_workbook(path)[sheet]
    return [list(row) for row in ws.iter_rows(values_only=True)]


# The optimal branch alone keeps the equal-frequency bins, made under another freqBin_cnt than the
# flow's: the advice starts at them, so that it runs.
@pytest.mark.parametrize("branch, workbook, first_stale", [("freq", "redo_freqbins_Compare.xlsx", 3),
                                                           ("opt", "redo_optbins_Compare.xlsx", 2)])
def test_compare_workbook_shows_new_beside_old(project, branch, workbook, first_stale):
    flow = new_flow(project, loaded=True, redo_bins_cols=["grade", "a"], redo_type=[branch], freqBin_cnt=3,
                    default_bin_cnt_max=2)
    stats_attr = "freqbins_stat" if branch == "freq" else "optbins_stat"
    old = {var: getattr(flow, stats_attr)["perfData"]["perf"][var].copy() for var in ["a", "grade"]}
    _, lines = quiet(flow.redo_bins)
    assert lines[-1] == W["0466"] % (first_stale, first_stale)
    path = os.path.join(project, "work", workbook)
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["%s(%s)" % (name, use) for use, sets in flow.datas.items() for name in sets]
    assert len(book.sheetnames) == 4
    rows = compare_sheet(path, "perf(perfData)")
    new = getattr(flow, stats_attr)["perfData"]["perf"]

    def block(first_row, first_col, table_by_var):
        # header row: two row-label columns, then the table's columns; then rows sorted by variable
        header = rows[first_row - 1][first_col - 1:]
        width = 2 + len(table_by_var["a"].columns)
        assert header[:width] == [None, None] + list(table_by_var["a"].columns)
        body = [r[first_col - 1:first_col - 1 + width] for r in rows[first_row:]]
        expected = [[var, sn, *[v if not isinstance(v, list) else "; ".join(v) for v in table.loc[sn]]]
                    for var in sorted(table_by_var) for table in [table_by_var[var]] for sn in table.index]
        got = [r for r in body if r[0] is not None]
        assert [r[:3] for r in got] == [r[:3] for r in expected]

    # both blocks start on row 2 under their titles
    assert rows[0][1] == W["New statistics"] and rows[0][15] == W["Previous statistics"]
    block(2, 2, {"a": new["a"], "grade": new["grade"]})
    block(2, 16, old)


def test_old_block_only_for_variables_with_previous_statistics(project):
    flow = new_flow(project, loaded=True, redo_bins_cols=["a"], redo_type="freq")
    for sets in flow.freqbins_stat.values():
        for stat_map in sets.values():
            stat_map.pop("a")
    del flow.train_freqbins["a"]
    quiet(flow.redo_bins)
    rows = compare_sheet(os.path.join(project, "work", "redo_freqbins_Compare.xlsx"), "test(modelData)")
    assert all(len(r) < 16 or all(v is None for v in r[15:]) for r in rows)
    # the merge adds the variable back at the end of every map
    assert list(flow.train_freqbins)[-1] == "a"
    assert all(list(m)[-1] == "a" for sets in flow.freqbins_stat.values() for m in sets.values())


def test_second_run_compares_with_the_first(project):
    flow = new_flow(project, loaded=True, redo_type="freq", freqBin_cnt=3)
    quiet(flow.redo_bins)
    first = list(flow.train_freqbins["a"])
    flow.freqBin_cnt = 5
    quiet(flow.redo_bins)
    rows = compare_sheet(os.path.join(project, "work", "redo_freqbins_Compare.xlsx"), "train(modelData)")
    old_labels = [r[17] for r in rows[1:] if len(r) > 17 and r[15] == "a"]
    assert old_labels == first and flow.train_freqbins["a"] != first


def test_empty_list_rebins_every_variable(project):
    before_woes = saved(project, "6_woe.pkl")
    flow = new_flow(project, loaded=True, redo_bins_cols=[], redo_type="opt", default_bin_cnt_max=2)
    quiet(flow.redo_bins)
    train = flow.optbins_stat["modelData"]["train"]
    assert set(flow.train_optbins) == set(VARS)
    assert all(len(table) <= 2 + 2 for table in train.values())  # two bins, a special value, missing
    rows = compare_sheet(os.path.join(project, "work", "redo_optbins_Compare.xlsx"), "train(modelData)")
    assert all(len(r) < 16 or all(v is None for v in r[15:]) for r in rows)  # no old block
    # every WOE column is refreshed from the new statistics
    woe = flow.woes["modelData"]["train"]
    assert list(woe.columns) == list(before_woes["modelData"]["train"].columns)
    expected = Bins.trans_woe_value(flow.datas["modelData"]["train"][list(woe.columns)], train, False)
    np.testing.assert_allclose(woe.to_numpy(float), expected[list(woe.columns)].to_numpy(float))


def test_without_saved_woe_tables_the_optimal_branch_stops_after_its_files(project):
    os.remove(os.path.join(project, "work", "6_woe.pkl"))
    flow = new_flow(project, redo_type="opt")
    result, lines = quiet(flow.redo_bins)
    assert result is None and not any(W["0033"] in line for line in lines)
    assert "woes" not in flow.__dict__
    assert not os.path.exists(os.path.join(project, "work", "6_woe.pkl"))
    assert saved(project, "5_optbins.pkl")[0] == flow.train_optbins


def test_variable_without_woe_column_gets_bins_but_no_column(project):
    flow = new_flow(project, loaded=True, redo_type="opt")
    for sets in flow.woes.values():
        for name in sets:
            sets[name] = sets[name].drop(columns="a")
    quiet(flow.redo_bins)
    assert "a" not in flow.woes["modelData"]["train"].columns
    assert "a" in flow.train_optbins


def test_missing_suggestions_become_empty_mappings(project, monkeypatch):
    os.remove(os.path.join(project, "work", "4_mono_suggest.pkl"))
    spy = NamedSpy(Bins.OptBin)
    monkeypatch.setattr(SC, "OptBin", spy)
    flow = new_flow(project, redo_type="opt")
    quiet(flow.redo_bins)
    assert flow.mono_suggests == {} and flow.mono_suggests_eventproba == {}
    (kw,) = spy.calls
    assert len(kw) == 26 and kw["sgst_monos"] == {}
    assert sorted(kw["X_dats"]) == ["test", "train"] and list(kw["X_dats"]["test"].columns) == ["a"]
    assert kw["train_name"] == "train" and kw["weight_dats"] is None


def test_saved_suggestions_are_handed_to_the_optimal_binning(project, monkeypatch):
    spy = NamedSpy(Bins.OptBin)
    monkeypatch.setattr(SC, "OptBin", spy)
    flow = new_flow(project, redo_type="opt")
    quiet(flow.redo_bins)
    assert spy.calls[0]["sgst_monos"] == saved(project, "4_mono_suggest.pkl")[0] == flow.mono_suggests


# ---------------------------------------------------------------- single or pool


@pytest.mark.parametrize(
    "no_cores, re_cols, freq_pool, opt_pool",
    [
        (1, ["a", "b"], False, False),
        (4, ["a"], True, False),  # one variable: the optimal side stays in this process
        (4, ["a", "b"], True, True),
    ],
)
def test_single_or_pool_by_cores_and_variable_count(project, monkeypatch, no_cores, re_cols, freq_pool, opt_pool):
    spies = {"FreqBin": NamedSpy(Bins.FreqBin), "FreqBin_mp": NamedSpy(Bins.FreqBin),
             "OptBin": NamedSpy(Bins.OptBin), "OptBin_mp": NamedSpy(Bins.OptBin),
             "trans_woe_value": Spy(Bins.trans_woe_value, 3), "trans_woe_value_mp": Spy(Bins.trans_woe_value, 3)}
    for name, spy in spies.items():
        monkeypatch.setattr(SC, name, spy)
    flow = new_flow(project, loaded=True, no_cores=no_cores, redo_bins_cols=re_cols)
    quiet(flow.redo_bins)
    used = {name for name, spy in spies.items() if spy.calls}
    assert used == {"FreqBin_mp" if freq_pool else "FreqBin", "OptBin_mp" if opt_pool else "OptBin",
                    "trans_woe_value_mp" if opt_pool else "trans_woe_value"}
    if freq_pool:
        assert spies["FreqBin_mp"].calls[0]["cores"] == 4 and len(spies["FreqBin_mp"].calls[0]) == 12
    if opt_pool:
        call = spies["OptBin_mp"].calls[0]
        assert len(call) == 27 and call["cores"] == 4 and call["optBin_prcs"] == flow.optBin_prcs
        assert all(c[2] is False and c[3] == 4 for c in spies["trans_woe_value_mp"].calls)


@pytest.mark.parametrize("weighted", [[], ["test"], ["train", "test"]])
def test_training_weight_reaches_the_binning(project, monkeypatch, weighted):
    # The weight column is in the files of the data sets `weighted`, and step 1 read them with it.
    tables = make_tables()["model"]
    for name in weighted:
        tables[name]["w"] = 2.0
    write_folders(project, {"model": tables})
    flow = new_flow(project, redo_type="freq", sample_weight_col="w" if weighted else None)
    quiet(flow.start, 1, 1)
    spy = NamedSpy(Bins.FreqBin)
    monkeypatch.setattr(SC, "FreqBin", spy)
    quiet(flow.redo_bins)
    (kw,) = spy.calls
    assert list(kw["X"].columns) == ["a"] and kw["y"] is not None
    if "train" in weighted:
        assert list(kw["weight"]) == [2.0] * len(flow.datas["modelData"]["train"])
    else:
        assert kw["weight"] is None


# ---------------------------------------------------------------- failures


def test_variable_missing_from_a_data_set_keeps_saved_results(project):
    flow = new_flow(project, loaded=True, redo_type="freq", freqBin_cnt=3)
    flow.datas["perfData"]["perf"] = flow.datas["perfData"]["perf"].drop(columns="a")
    before = work_files(project)
    old_bins = list(flow.train_freqbins["a"])
    with pytest.raises(KeyError) as info:
        quiet(flow.redo_bins)
    assert W["1006"] % "perf" in info.value.__notes__
    assert flow.train_freqbins["a"] == old_bins
    # the result file, the workbook and the compare workbook are untouched
    assert work_files(project) == before


# ---------------------------------------------------------------- the compare writer


def test_compare_writer_keeps_text_and_makes_long_names_distinct(tmp_path):
    from tavix.Report import write_compare_workbook

    table = pd.DataFrame({"Bins": ["=1+1", ["[1.0,2.0)", "{-999}"]], "IV": [0.1, 0.1]},
                         index=pd.MultiIndex.from_tuples([("v", 1), ("v", 2)]))
    long_name = "n" * 29 + "(modelData)"
    path = str(tmp_path / "c.xlsx")
    write_compare_workbook(path, [(long_name, [(table, 2, 2), (table, None, 16)]),
                                  ("n" * 29 + "(ootData)", [(table, 2, 2)])], percent_cols=["Distribution"],
                           color_gradient_cols=["IV"])
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["n" * 15 + "~" + "nnnn(modelData)", "n" * 15 + "~" + "nnnnnn(ootData)"]
    ws = book.worksheets[0]
    assert ws["D3"].value == "=1+1" and ws["D3"].data_type == "s"
    assert ws["D4"].value == "[1.0,2.0); {-999}"
    assert ws["R1"].value == "Bins" and ws["P2"].value == "v"  # the block without a row starts at row 1
    assert [w["A1"].value for w in book.worksheets] == [long_name, "n" * 29 + "(ootData)"]  # the names whole


def test_compare_writer_failure_keeps_the_earlier_workbook(tmp_path):
    from tavix.Report import write_compare_workbook

    path = str(tmp_path / "c.xlsx")
    table = pd.DataFrame({"Bins": ["x"]}, index=pd.MultiIndex.from_tuples([("v", 1)]))
    write_compare_workbook(path, [("s(modelData)", [(table, 2, 2)])])
    with pytest.raises(ValueError):
        write_compare_workbook(path, [("t(modelData)", [(table, 2, 2), ("not a block",)])])
    assert openpyxl.load_workbook(path).sheetnames == ["s(modelData)"]
    assert [n for n in os.listdir(tmp_path) if ".tmp" in n] == []


@pytest.mark.heap_thawed
def test_pool_gives_the_single_process_result(project, pristine, tmp_path, monkeypatch):
    """The real pool functions receive the arguments in their own order: same bins and WOE."""
    import multiprocessing
    import time
    import types

    # the progress monitor polls every few seconds; let it poll every few milliseconds
    monkeypatch.setattr(Bins, "time", types.SimpleNamespace(sleep=lambda seconds: time.sleep(0.01)))
    ctx = multiprocessing.get_context("fork")
    monkeypatch.setattr(Bins, "Pool", ctx.Pool)
    monkeypatch.setattr(Bins, "_POOL_MIN_CELLS", 0)  # a pool of processes, however small the data
    monkeypatch.setattr(Bins, "_WOE_POOL_MIN_CELLS", 0)
    monkeypatch.setattr(Bins, "Manager", ctx.Manager)
    single_root = str(tmp_path / "single")
    shutil.copytree(pristine, single_root)
    results = []
    for root, cores in [(single_root, 1), (project, 2)]:
        flow = new_flow(root, loaded=True, no_cores=cores, redo_bins_cols=["a", "b"], freqBin_cnt=4,
                        default_bin_cnt_max=3)
        quiet(flow.redo_bins)
        results.append(flow)
    single, pool = results
    assert pool.train_freqbins == single.train_freqbins and pool.train_optbins == single.train_optbins
    assert_same_table(pool.woes["perfData"]["perf"], single.woes["perfData"]["perf"])
