"""Settings assigned on a built flow are honoured or refused by name before anything is saved: they
meet the constructor's checks before the first step computes, and the data folders are changed
through their settings, never by editing the mapping made from them.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test)."""

import contextlib
import io
import json
import os
import re

import pytest

import tavix
from tavix.ScoreCard import CardFlow

from test_flow_rebin import new_flow, pristine, project, quiet, settings, write_folders, make_tables  # noqa: F401

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording


def contents(root):
    folder = os.path.join(root, "work")
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


def refusal_of_the_constructor(root, **setting):
    """(the kind of error, its message) of the constructor given `setting`."""
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises((ValueError, TypeError)) as caught:
        CardFlow(**settings(root, **{"work_space": os.path.join(root, "unmade"), **setting}))
    return type(caught.value), str(caught.value)


def _function():
    return 0


CALLS = {"start": lambda flow: flow.start(1, 5), "load_step": lambda flow: flow.start(load_step=6),
         "redo_bins": lambda flow: flow.redo_bins(), "dat_update": lambda flow: flow.dat_update(["ootData"])}


# Each failed late before, after steps were saved (an AttributeError in step 5 for the shape code).
@pytest.mark.parametrize("setting", [
    dict(default_mono="Q"), dict(mono={"a": "L +"}), dict(default_bin_cnt_max=1), dict(freqBin_cnt="8"),
    dict(measure_index="auc"), dict(filters={"small_iv": 0.02, "big_cor": 0.7}), dict(model_name="../out"),
    # of another kind than the setting takes
    dict(exclude_cols=5), dict(score_reverse="maybe"), dict(mono_suggest=2), dict(work_space=None),
    dict(spec_value={"a": [_function]}), dict(y_label={"good": 0, "bad": 1}),
    # read by the report step alone, after steps 9 and 10 replaced their results
    dict(show_lift=5), dict(show_lift=["1", "x"]), dict(fine_head=0),
], ids=lambda setting: re.sub(" at 0x[0-9a-f]+", "", "%s=%r" % next(iter(setting.items()))))
@pytest.mark.parametrize("call", list(CALLS))
def test_an_assigned_setting_is_checked_as_the_constructor_checks_it(project, setting, call):
    error, expected = refusal_of_the_constructor(project, **setting)
    flow = new_flow(project)
    for name, value in setting.items():
        setattr(flow, name, value)
    before = contents(project)
    with pytest.raises(error) as caught:
        quiet(CALLS[call], flow)
    assert str(caught.value) == expected
    assert contents(project) == before


def mtimes(root):
    folder = os.path.join(root, "work")
    return {name: os.stat(os.path.join(folder, name)).st_mtime_ns for name in sorted(os.listdir(folder))}


def oot_read(flow):
    return list(flow.datas["ootData"]["oot"]["grade"])


# A text for a list of names was taken letter by letter ("id" made "i" and "d" no variables), and a
# text for a yes/no setting as true.
@pytest.mark.parametrize("call", ["start", "load_step"])
def test_an_assigned_setting_is_read_as_the_instruction_file_reads_the_same_value(project, call):
    flow = new_flow(project)
    flow.exclude_cols, flow.y_stat_group_cols, flow.score_reverse = "c", ("b",), "false"
    quiet(CALLS[call], flow)
    assert flow.exclude_cols == ["c"] and flow.y_stat_group_cols == ["b"] and flow.score_reverse is False
    assert flow.not_X_cols == ["bad", "b", "c", "__synSampleWeight", "__synFitWeight", "__synMeasureWeight"]
    if call == "start":  # the column named is no variable, and the letters of its name are no columns
        assert "c" not in flow.optbins_stat["modelData"]["train"] and "id" in flow.optbins_stat["modelData"]["train"]


# The report step failed on it ("No such file") after steps 9 and 10 had replaced their results.
@pytest.mark.parametrize("call", list(CALLS))
def test_an_assigned_description_file_the_report_cannot_read_is_refused_before_anything(project, monkeypatch,
                                                                                        call):
    monkeypatch.chdir(project)
    flow = new_flow(project)
    flow.var_describe_file_path = "desc.cvs"
    before = contents(project)
    with pytest.raises(ValueError) as caught:
        quiet(CALLS[call], flow)
    # an assigned relative path is taken from the current folder when the call settles the paths
    assert str(caught.value) == W["description_file_unreadable"] % (
        "DATA INST", "var_describe_file_path", os.path.join(project, "desc.cvs"), "there is no such file")
    assert contents(project) == before


# An edit of the mapping of data folders (refused with a TypeError before) is what the data update
# reads: it becomes the folder setting of its use, and step 1's record names that folder.
@pytest.mark.parametrize("edit", [
    lambda flow, folder: flow.use_data_file_path.__setitem__("ootData", folder),
    lambda flow, folder: flow.use_data_file_path.update({"ootData": folder}),
    lambda flow, folder: setattr(flow, "use_data_file_path", dict(flow.use_data_file_path, ootData=folder)),
    lambda flow, folder: setattr(flow, "oot_data_file_path", folder),
], ids=["item", "update", "whole mapping", "setting"])
def test_an_edit_of_the_data_folders_is_what_the_data_update_reads(project, edit):
    folder = os.path.join(project, "oot_new")
    write_folders(project, {"oot_new": make_tables(seed=3)["oot"]})
    flow = new_flow(project)
    edit(flow, folder)
    quiet(flow.dat_update, ["ootData"])
    assert flow.oot_data_file_path == flow.use_data_file_path["ootData"] == folder
    assert oot_read(flow) == list(make_tables(seed=3)["oot"]["oot"]["grade"]) != list(
        make_tables()["oot"]["oot"]["grade"])
    with open(os.path.join(project, "work", "1_record.json")) as fh:
        record = json.load(fh)
    assert os.path.join(folder, "oot.csv") in {os.path.join(folder, name) for name in record["data_files"]["ootData"]}
    # Step 1's data are of the new folder: a flow of the old folder is refused reading them back, one
    # of the new folder reads them and computes on.
    with pytest.raises(ValueError, match=r"step 1 is out of date \(setting oot_data_file_path changed"):
        quiet(new_flow(project).start, 2, 2)
    quiet(new_flow(project, oot_data_file_path=folder).start, 2, 2)


# A folder that is not there, a key that is no data use, or a use given two folders, is refused by
# name before anything is read or written.
@pytest.mark.parametrize("edit, error, expected", [
    (lambda flow, root: flow.use_data_file_path.__setitem__("ootData", os.path.join(root, "nowhere")),
     FileNotFoundError, lambda root: W["data_folder_missing"] % (os.path.join(root, "nowhere"), "ootData",
                                                                 "oot_data_file_path", "oot_data_file_path")),
    (lambda flow, root: setattr(flow, "use_data_file_path", dict(flow.use_data_file_path, oot=root)),
     ValueError, lambda root: W["data_folders_unknown_use"] % ("'oot'", "modelData, perfData, psiData, ootData, "
                                                                       "rejData")),
    (lambda flow, root: (flow.use_data_file_path.__setitem__("ootData", os.path.join(root, "oot_new")),
                         setattr(flow, "oot_data_file_path", os.path.join(root, "perf"))),
     ValueError, lambda root: W["data_folders_two_folders"] % ("ootData", os.path.join(root, "oot_new"),
                                                               "oot_data_file_path", os.path.join(root, "perf"),
                                                               "oot_data_file_path")),
], ids=["missing folder", "no data use", "two folders"])
def test_a_slip_in_the_data_folders_is_refused_before_anything_changes(project, edit, error, expected):
    write_folders(project, {"oot_new": make_tables(seed=3)["oot"]})
    flow = new_flow(project, loaded=True)
    read = oot_read(flow)
    before, times = contents(project), mtimes(project)
    edit(flow, project)
    with pytest.raises(error) as caught:
        quiet(flow.dat_update, ["ootData"])
    assert str(caught.value) == expected(project)
    assert contents(project) == before and mtimes(project) == times
    assert oot_read(flow) == read


def test_the_data_folders_copy_and_pickle_as_a_mapping(project):
    import copy
    import pickle

    flow = new_flow(project)
    folders = flow.use_data_file_path
    assert pickle.loads(pickle.dumps(folders)) == folders == copy.deepcopy(folders)
    own = folders.copy()
    own["ootData"] = "elsewhere"  # a copy is the caller's own
    assert folders["ootData"] == os.path.join(project, "oot")
    # the mapping assigned back unchanged is taken as it is
    flow.use_data_file_path = dict(folders)
    quiet(flow.start, load_step=1)
    assert flow.oot_data_file_path == os.path.join(project, "oot")
    # an edit not yet read is kept by a copy of the flow, which reads it
    write_folders(project, {"oot_new": make_tables(seed=3)["oot"]})
    flow.use_data_file_path["ootData"] = os.path.join(project, "oot_new")
    for other in (copy.deepcopy(flow), pickle.loads(pickle.dumps(flow))):
        quiet(other.dat_update, ["ootData"], only_dat=True)
        assert other.oot_data_file_path == os.path.join(project, "oot_new")
        assert oot_read(other) == list(make_tables(seed=3)["oot"]["oot"]["grade"])


# Slips made on a built flow (assigned) or in the settings of a flow built again on the work space
# (as an edited instruction file gives them): redo_bins and dat_update refuse each as start refuses
# it when it reads step 1 back, before any file of the work space changes. Before, a weight column
# the data lack was read as no weight and names the data lack were passed over, or failed with a
# bare KeyError after results had been rewritten.
ASSIGNED = [
    dict(sample_weight_col="wieght"), dict(exclude_cols=["idd"]), dict(cust_bins={"aa": ["[-inf,1)", "[1,inf]"]}),
    dict(spec_value={"bb": ["{-999}"]}), dict(user_save=["cc"]), dict(train_data_name="trian"), dict(y="badd"),
    dict(measure_weight_col="mw"), dict(work_space="line\nbreak"), dict(y_stat_group_cols=["month"]),
]
EDITED = [dict(exclude_cols=["id", "c"]), dict(y_stat_group_cols=["grade"]), dict(sample_weight_col="b"),
          dict(order_cate_vars={}), dict(train_data_name="test")]


def slipped(root, how, setting):
    if how == "edited":
        return new_flow(root, **setting)
    flow = new_flow(root, loaded=how == "assigned on a loaded flow")
    for name, value in setting.items():
        setattr(flow, name, os.path.join(root, value) if name == "work_space" else value)
    return flow


@pytest.mark.parametrize("how, setting", [("assigned", s) for s in ASSIGNED]
                         + [("assigned on a loaded flow", s) for s in ASSIGNED[:3]]
                         + [("edited", s) for s in EDITED],
                         ids=lambda v: v if isinstance(v, str) else "%s=%r" % next(iter(v.items())))
@pytest.mark.parametrize("call", ["redo_bins", "dat_update"])
def test_a_slip_is_refused_before_a_rewrite_as_start_refuses_it(project, how, setting, call):
    with pytest.raises(ValueError) as caught:
        quiet(slipped(project, how, setting).start, 2, 10)
    expected = str(caught.value)
    flow = slipped(project, how, setting)
    before, times = contents(project), mtimes(project)
    with pytest.raises(ValueError) as caught:
        quiet(CALLS[call], flow)
    assert str(caught.value) == expected
    assert contents(project) == before and mtimes(project) == times
