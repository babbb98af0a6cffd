"""Settings assigned on a built flow are honoured or refused by name before anything is saved: they
meet the constructor's checks before the first step computes, and the data folders are changed
through their settings, never by editing the mapping made from them.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test)."""

import contextlib
import io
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
    assert str(caught.value) == W["description_file_unreadable"] % (
        "DATA INST", "var_describe_file_path", "desc.cvs",
        "there is no such file (a relative path is taken from the current folder, %s)" % project)
    assert contents(project) == before


# An edit of the mapping of data folders was made over from the settings before the data update read
# it: the old folder was reloaded and the update reported a success.
@pytest.mark.parametrize("edit", [
    lambda flow, folder: flow.use_data_file_path.__setitem__("ootData", folder),
    lambda flow, folder: flow.use_data_file_path.update({"ootData": folder}),
    lambda flow, folder: flow.use_data_file_path.pop("ootData"),
    lambda flow, folder: setattr(flow, "use_data_file_path", dict(flow.use_data_file_path, ootData=folder)),
], ids=["item", "update", "pop", "whole mapping"])
def test_an_edit_of_the_data_folders_is_refused_naming_the_setting(project, edit):
    folder = os.path.join(project, "oot_new")
    write_folders(project, {"oot_new": make_tables(seed=3)["oot"]})
    flow = new_flow(project)
    before = contents(project)
    expected = W["data_folders_edited"] % ("ootData", "oot_data_file_path", "oot_data_file_path")
    with pytest.raises(TypeError, match=re.escape(expected)):
        edit(flow, folder)
        quiet(flow.dat_update, ["ootData"])
    assert contents(project) == before
    # The setting named takes the folder, and the update reads it.
    flow = new_flow(project)
    flow.oot_data_file_path = folder
    _, lines = quiet(flow.dat_update, ["ootData"])
    assert flow.use_data_file_path["ootData"] == folder
    read = flow.datas["ootData"]["oot"]
    assert list(read["grade"]) == list(make_tables(seed=3)["oot"]["oot"]["grade"])
    assert list(read["grade"]) != list(make_tables()["oot"]["oot"]["grade"])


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
