"""CardFlow.dat_update: replacing the data sets of chosen data uses after a run.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test).
"""

import os
import shutil

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.Bins as Bins
import tavix.ScoreCard as SC
from tavix import Filter
from tavix.Tool import load_all_files
from test_flow_rebin import (Spy, assert_same_table, bins_of, make_tables, new_flow, pristine, project,  # noqa: F401
                             quiet, saved, work_files, write_folders)

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
STAT_FILES = ["2_freqbins.pkl", "2_freqbins.xlsx", "5_optbins.pkl", "5_optbins.xlsx", "6_woe.pkl"]


def stale(first):
    return W["0466"] % (first, first)


def changed_files(before, after):
    """The result files and workbooks that changed (the step records are checked on their own)."""
    return sorted(name for name in after if after[name] != before.get(name) and not name.endswith("_record.json"))


def replace_folder(root, folder, sets):
    path = os.path.join(root, folder)
    for name in os.listdir(path):
        os.remove(os.path.join(path, name))
    write_folders(root, {folder: sets})


def sheets(root, name):
    return openpyxl.load_workbook(os.path.join(root, "work", name)).sheetnames


# ---------------------------------------------------------------- only the data


@pytest.mark.parametrize("only_dat, stops", [(True, True), (1, True), (1.0, True), (False, False), (None, False),
                                             (0, False), (2, False), ("yes", False)])
def test_only_dat_stops_after_the_data(project, only_dat, stops):
    replace_folder(project, "perf", {"perf": make_tables(seed=11)["perf"]["perf"]})
    flow = new_flow(project, loaded=True)
    before = work_files(project)
    result, lines = quiet(flow.dat_update, ["perfData"], only_dat)
    assert result is None
    # The replaced performance set had widened the bins, which hold what it was: they are learned again.
    assert lines == ([W["0035"], stale(2)] if stops else [W["0035"], W["0037"], stale(2)])
    # a call that writes results writes the settings snapshot of its flow first
    expected = ["0_insts.pkl", "1_datas.pkl"] + ([] if stops else STAT_FILES)
    assert changed_files(before, work_files(project)) == sorted(expected)
    assert_same_table(saved(project, "1_datas.pkl")["perfData"]["perf"], flow.datas["perfData"]["perf"])


def test_keyword_arguments_and_argument_count(project):
    flow = new_flow(project, loaded=True)
    quiet(flow.dat_update, dat_uses=["perfData"], only_dat=True)
    with pytest.raises(TypeError):
        flow.dat_update()
    with pytest.raises(TypeError):
        flow.dat_update(["perfData"], True, True)


# ---------------------------------------------------------------- results found nowhere


@pytest.mark.parametrize("uses", [["perfData", "modelData"], ["ootData"], ["perfData", "ootData"]])
def test_flow_without_step_results_updates_only_the_data(project, uses):
    folder = os.path.join(project, "work")
    for name in os.listdir(folder):
        if name != "0_insts.pkl":
            os.remove(os.path.join(folder, name))
    flow = new_flow(project)
    _, lines = quiet(flow.dat_update, uses)
    assert lines == [W["0035"], W["0037"], stale(7)]
    # no step-1 file either: the nest holds only the listed uses, in the given order (without the
    # model data, the checks of the training data set wait for step 1)
    assert list(flow.datas) == uses and list(saved(project, "1_datas.pkl")) == uses
    assert sorted(os.listdir(folder)) == ["0_insts.pkl", "1_datas.pkl"]
    for name in ["train_freqbins", "train_optbins", "woes", "freqbins_stat"]:
        assert name not in flow.__dict__


# ---------------------------------------------------------------- a new flow on a complete work space


def test_new_flow_reads_updates_and_writes_back_every_result(project):
    new_perf = make_tables(seed=11)["perf"]["perf"]
    replace_folder(project, "perf", {"perf": new_perf})
    old_freq, old_opt = saved(project, "2_freqbins.pkl"), saved(project, "5_optbins.pkl")
    old_woes = saved(project, "6_woe.pkl")
    flow = new_flow(project)
    quiet(flow.dat_update, ["perfData"])

    for name in ["datas", "train_freqbins", "freqbins_stat", "train_optbins", "optbins_stat", "woes"]:
        assert name in flow.__dict__
    pd.testing.assert_frame_equal(flow.datas["perfData"]["perf"], load_all_files(os.path.join(project, "perf"))["perf"])
    for (bins, stats), old, pkl in [((flow.train_freqbins, flow.freqbins_stat), old_freq, "2_freqbins.pkl"),
                                    ((flow.train_optbins, flow.optbins_stat), old_opt, "5_optbins.pkl")]:
        expected = Bins.get_bins_stats(new_perf[["a", "b", "c", "grade"]], new_perf["bad"], dict(bins))
        for var, table in expected.items():
            assert_same_table(stats["perfData"]["perf"][var], table)
        # unlisted uses keep their statistics
        for var, table in old[1]["modelData"]["train"].items():
            assert_same_table(stats["modelData"]["train"][var], table)
        on_disk = saved(project, pkl)
        assert on_disk[0] == bins
        assert_same_table(on_disk[1]["perfData"]["perf"]["a"], stats["perfData"]["perf"]["a"])
    expected_woe = Bins.trans_woe_value(new_perf[["a", "b", "c", "grade"]],
                                        flow.optbins_stat["modelData"]["train"], False)
    assert_same_table(flow.woes["perfData"]["perf"], expected_woe)
    assert_same_table(saved(project, "6_woe.pkl")["perfData"]["perf"], expected_woe)
    assert_same_table(flow.woes["ootData"]["oot"], old_woes["ootData"]["oot"])


def test_removed_data_set_disappears_everywhere(project):
    tables = make_tables()
    replace_folder(project, "model", {"train": tables["model"]["train"]})
    flow = new_flow(project, loaded=True)
    quiet(flow.dat_update, ["modelData"])
    for nest in [flow.datas, flow.freqbins_stat, flow.optbins_stat, flow.woes]:
        assert list(nest["modelData"]) == ["train"]
    for workbook in ["2_freqbins.xlsx", "5_optbins.xlsx"]:
        assert "test(modelData)" not in sheets(project, workbook)


def test_new_data_use_is_added_after_the_others(project):
    write_folders(project, {"psi": {"psi": make_tables(seed=3)["perf"]["perf"]}})
    flow = new_flow(project, loaded=True, psi_data_file_path=os.path.join(project, "psi"))
    quiet(flow.dat_update, ["psiData"])
    for nest in [flow.datas, flow.freqbins_stat, flow.optbins_stat, flow.woes]:
        assert list(nest)[-1] == "psiData"
    for workbook in ["2_freqbins.xlsx", "5_optbins.xlsx"]:
        assert sheets(project, workbook)[-1] == "psi(psiData)"


def test_changed_training_data_renews_training_statistics_and_listed_woe_only(project):
    tables = make_tables(seed=21)
    replace_folder(project, "model", tables["model"])
    flow = new_flow(project, loaded=True)
    old_train_stats = flow.optbins_stat["modelData"]["train"]
    old_perf_woe = flow.woes["perfData"]["perf"].copy()
    quiet(flow.dat_update, ["modelData"])
    train_stats = flow.optbins_stat["modelData"]["train"]
    assert train_stats is not old_train_stats
    assert not train_stats["a"][W["Quantity"]].equals(old_train_stats["a"][W["Quantity"]])
    expected = Bins.trans_woe_value(tables["model"]["test"][["a", "b", "c", "grade"]], train_stats, False)
    assert_same_table(flow.woes["modelData"]["test"], expected)
    assert_same_table(flow.woes["perfData"]["perf"], old_perf_woe)


def test_values_beyond_the_trained_bounds_widen_the_bin_maps(project):
    perf = make_tables(seed=11)["perf"]["perf"]
    perf.loc[0, "a"] = 10_000.0
    perf.loc[1, "b"] = np.nan
    replace_folder(project, "perf", {"perf": perf})
    flow = new_flow(project, loaded=True)
    old_a = list(flow.train_optbins["a"])
    quiet(flow.dat_update, ["perfData"])
    for bins, pkl in [(flow.train_freqbins, "2_freqbins.pkl"), (flow.train_optbins, "5_optbins.pkl")]:
        assert bins["a"][-2].endswith(",10000.0]")  # the last interval, before the special value
        assert bins["b"][-1] == "{None}"
        assert saved(project, pkl)[0] == bins
        assert bins_of(saved(project, pkl)[1]["perfData"]["perf"]["a"]) == bins["a"]
    assert flow.train_optbins["a"][:-2] == old_a[:-2]


def last_interval(bin_list):
    return [b for b in bin_list if isinstance(b, str) and not b.startswith("{")][-1]


def test_a_widened_bin_has_one_label_in_every_table_and_workbook(project):
    """The reloaded set widens the last bin: the training and other kept statistics, the bins, the
    saved pairs and every sheet of the workbooks show the widened label, none the old one."""
    perf = make_tables(seed=11)["perf"]["perf"]
    perf.loc[0, "a"] = 10_000.0
    replace_folder(project, "perf", {"perf": perf})
    flow = new_flow(project, loaded=True)
    old = {"freq": last_interval(flow.train_freqbins["a"]), "opt": last_interval(flow.train_optbins["a"])}
    quiet(flow.dat_update, ["perfData"])
    for kind, bins, stats, pkl, xlsx in [("freq", flow.train_freqbins, flow.freqbins_stat, "2_freqbins.pkl",
                                          "2_freqbins.xlsx"),
                                         ("opt", flow.train_optbins, flow.optbins_stat, "5_optbins.pkl",
                                          "5_optbins.xlsx")]:
        new = last_interval(bins["a"])
        assert new.endswith(",10000.0]") and new != old[kind]
        for nest in (stats, saved(project, pkl)[1]):
            assert new in bins_of(nest["modelData"]["train"]["a"]) and new in bins_of(nest["perfData"]["perf"]["a"])
            for use, sets in nest.items():
                for name, stat_map in sets.items():
                    assert all(b in bins["a"] for b in bins_of(stat_map["a"])), (kind, use, name)
        book = openpyxl.load_workbook(os.path.join(project, "work", xlsx))
        for ws in book.worksheets:
            # the block starts at B2: variable, bin number, bin label
            shown = [r[3] for r in ws.iter_rows(min_row=3, values_only=True) if r[1] == "a"]
            assert old[kind] not in shown, (kind, ws.title)
            if ws.title in ("train(modelData)", "perf(perfData)"):
                assert new in shown


# ---------------------------------------------------------------- unusual lists of uses


@pytest.mark.parametrize("uses, text", [(["perfData", "psiData"], "psiData has no data folder: set psi_data_file_path"),
                                        (["perfData", "oot"], "oot is not a data use")])
def test_use_without_folder_fails_before_anything_is_loaded(project, monkeypatch, uses, text):
    loads = []
    monkeypatch.setattr(SC, "load_all_files", lambda path: loads.append(path))
    flow = new_flow(project, loaded=True)
    before = work_files(project)
    with pytest.raises(ValueError, match=text):
        quiet(flow.dat_update, uses)
    assert work_files(project) == before and loads == []


def test_none_is_not_every_use(project):
    flow = new_flow(project)
    before = work_files(project)
    with pytest.raises(TypeError):
        quiet(flow.dat_update, None)
    assert work_files(project) == before


def test_empty_list_rewrites_unchanged_results(project):
    flow = new_flow(project)
    old_opt = saved(project, "5_optbins.pkl")
    before = work_files(project)
    _, lines = quiet(flow.dat_update, [])
    assert lines == [W["0035"], W["0037"], stale(7)]
    assert changed_files(before, work_files(project)) == sorted(["0_insts.pkl", "1_datas.pkl"] + STAT_FILES)
    assert saved(project, "5_optbins.pkl")[0] == old_opt[0]


def test_load_failure_travels_without_a_note(project, monkeypatch):
    def broken(path):
        raise OSError("unreadable")

    monkeypatch.setattr(SC, "load_all_files", broken)
    flow = new_flow(project, loaded=True)
    with pytest.raises(OSError) as info:
        quiet(flow.dat_update, ["perfData"])
    assert getattr(info.value, "__notes__", []) == []


def test_statistics_nest_missing_beside_its_bins_is_an_attribute_error(project):
    flow = new_flow(project, loaded=True)
    del flow.freqbins_stat
    with pytest.raises(AttributeError):
        quiet(flow.dat_update, ["perfData"])


@pytest.mark.parametrize("no_cores, pool", [(1, False), (2, True)])
def test_woe_single_or_pool_by_cores(project, monkeypatch, no_cores, pool):
    single, multi = Spy(Bins.trans_woe_value, 3), Spy(Bins.trans_woe_value, 3)
    monkeypatch.setattr(SC, "trans_woe_value", single)
    monkeypatch.setattr(SC, "trans_woe_value_mp", multi)
    flow = new_flow(project, loaded=True, no_cores=no_cores)
    quiet(flow.dat_update, ["modelData"])
    used, unused = (multi, single) if pool else (single, multi)
    assert len(used.calls) == 2 and not unused.calls
    assert all(c[2] is False and c[3:] == ((2,) if pool else ()) for c in used.calls)
    assert all("bad" not in c[0].columns and "id" not in c[0].columns for c in used.calls)


@pytest.mark.parametrize("loaded", [True, False])
def test_data_set_lacking_a_variable_fails_before_anything_changes(project, loaded):
    tables = make_tables(seed=11)
    replace_folder(project, "perf", tables["perf"])
    replace_folder(project, "oot", {"oot": tables["oot"]["oot"].drop(columns=["a", "grade"])})
    flow = new_flow(project, loaded=loaded)
    old_datas = dict(flow.datas) if loaded else None
    before = work_files(project)
    with pytest.raises(ValueError, match=r"The data set oot\(ootData\) lacks the columns a, grade"):
        quiet(flow.dat_update, ["perfData", "ootData"])
    assert work_files(project) == before
    if loaded:
        assert flow.datas == old_datas
    # nor can the data alone be replaced: step 2 bins every data set by the training data's variables
    with pytest.raises(ValueError, match=r"The data set oot of ootData lacks the variables 'a', 'grade' of the "
                                         r"training data set train"):
        quiet(flow.dat_update, ["perfData", "ootData"], True)
    assert work_files(project) == before


@pytest.mark.parametrize("loaded", [True, False])
def test_reloaded_data_meet_the_rules_of_step_one(project, loaded):
    """A reloaded data set that step 1 would refuse (here a third target class) is refused by the
    update too, before the nest or any file changes."""
    tables = make_tables(seed=11)
    perf = tables["perf"]["perf"].copy()
    perf.loc[perf.index[:3], "bad"] = 2
    replace_folder(project, "perf", {"perf": perf})
    flow = new_flow(project, loaded=loaded)
    old_datas = dict(flow.datas) if loaded else None
    before = work_files(project)
    with pytest.raises(ValueError, match=r"The target column bad of the data set perf of perfData holds 3 rows "):
        quiet(flow.dat_update, ["perfData"])
    assert work_files(project) == before
    if loaded:
        assert flow.datas == old_datas


def test_psi_of_a_set_widening_an_outer_bound_is_the_one_of_a_full_run(project, tmp_path):
    """The same out-of-time data, added by dat_update or loaded with the training data at step 1,
    give the same labels and the same stability index."""
    oot = make_tables(seed=11)["oot"]["oot"]
    oot.loc[:4, "a"] = [500.0, 510.0, 520.0, 530.0, 540.0]
    oot.loc[5:9, "c"] = -50.0
    oot["bad"] = 0
    replace_folder(project, "oot", {"oot": oot})
    filters = {"big_psi": 0.1}
    updated = new_flow(project, loaded=True, filters=filters)
    quiet(updated.dat_update, ["ootData"])

    full_root = str(tmp_path / "full")
    shutil.copytree(project, full_root)
    shutil.rmtree(os.path.join(full_root, "work"))
    full = new_flow(full_root, filters=filters)
    quiet(full.start, 1, 6)

    for var in ["a", "c"]:
        # the training statistics take the widened outer bound, as a full run labels them
        assert bins_of(updated.optbins_stat["modelData"]["train"][var]) == \
            bins_of(full.optbins_stat["modelData"]["train"][var])
        assert bins_of(updated.optbins_stat["ootData"]["oot"][var]) == bins_of(full.optbins_stat["ootData"]["oot"][var])
    by_update = Filter.Filters(updated).col_indices["PSI[oot]"]
    by_full = Filter.Filters(full).col_indices["PSI[oot]"]
    pd.testing.assert_series_equal(by_update, by_full, rtol=1e-12)
    assert by_update["a"] > 0
