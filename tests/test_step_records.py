"""What each saved step result was computed from: `start` never mixes the results of two runs.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test)."""

import json
import os
import shutil

import pytest

import tavix
from tavix import Config

from test_flow_rebin import new_flow, pristine, project, quiet, work_files  # noqa: F401


def records(root):
    folder = os.path.join(root, "work")
    return sorted(name for name in os.listdir(folder) if name.endswith("_record.json"))


def test_every_saved_step_result_has_its_record(project):
    assert records(project) == ["%d_record.json" % n for n in (1, 2, 3, 4, 5, 6)]
    with open(os.path.join(project, "work", "4_record.json")) as fh:
        record = json.load(fh)
    # The suggestion read the equal-frequency result and its own settings, nothing after it.
    assert "2" in record["built_on"] and "mono_suggest" in record["settings"]
    assert "freqBin_cnt" not in record["settings"] and not set(record["built_on"]) - {"1", "2", "3"}


@pytest.mark.parametrize("change, step, why", [
    (dict(freqBin_cnt=5), 2, "freqBin_cnt"),
    (dict(default_bin_cnt_max=3), 5, "default_bin_cnt_max"),
])
def test_a_changed_setting_refuses_the_saved_result(project, change, step, why):
    flow = new_flow(project, **change)
    before = work_files(project)
    with pytest.raises(ValueError, match=r"step %d .*%s.*start\(%d, 6\)" % (step, why, step)):
        quiet(flow.start, 6, 6)
    assert work_files(project) == before


def test_a_recomputed_earlier_step_refuses_the_steps_built_on_it(project):
    flow = new_flow(project, freqBin_cnt=5)
    quiet(flow.start, 2, 2)
    before = work_files(project)
    with pytest.raises(ValueError, match=r"step 4 .*result of step 2.*start\(4, 6\)"):
        quiet(flow.start, 6, 6)
    assert work_files(project) == before
    # Recomputing from the first out-of-date step brings the work space together again.
    quiet(flow.start, 4, 6)
    quiet(new_flow(project, freqBin_cnt=5).start, 6, 6)


def test_loading_only_and_old_work_spaces_load_as_before(project):
    flow = new_flow(project, freqBin_cnt=5)
    quiet(flow.start, load_step=6)  # reads results back and computes nothing: no check
    assert flow.woes
    for name in records(project):
        os.remove(os.path.join(project, "work", name))
    quiet(new_flow(project, freqBin_cnt=5).start, 6, 6)  # no records: nothing to check


def test_a_missing_earlier_result_names_the_step_and_the_start_call(project):
    os.remove(os.path.join(project, "work", "2_freqbins.pkl"))
    flow = new_flow(project)
    with pytest.raises(FileNotFoundError, match=r"Step 2 has no saved result .*start\(2, 6\)"):
        quiet(flow.start, 6, 6)


# ---------------------------------------------------------------- re-binning and data update

FILTER_SETTINGS = {entry[1]: entry[3] for entry in Config._SETTINGS
                   if entry[0] == "FILTER INST" and entry[1] != "fore_filters"}


def test_a_data_update_keeps_a_changed_setting_of_a_step_it_did_not_recompute(project):
    flow = new_flow(project, fore_filters={"big_miss": 0.9}, **FILTER_SETTINGS)
    refusal = r"step 3 .*fore_filters.*start\(3, 10\)"
    with pytest.raises(ValueError, match=refusal):
        quiet(flow.start, 7, 10)
    quiet(flow.dat_update, ["perfData"])
    later = new_flow(project, fore_filters={"big_miss": 0.9}, **FILTER_SETTINGS)
    before = work_files(project)
    with pytest.raises(ValueError, match=refusal):
        quiet(later.start, 7, 10)
    assert work_files(project) == before
    # With the setting as the run had it, the update leaves steps 1 to 6 one consistent state.
    _, lines = quiet(new_flow(project, **FILTER_SETTINGS).start, 7, 7)
    assert lines[-1] == tavix.wording["0021"] % 7


@pytest.mark.parametrize("operation, refusal", [
    # The statistics of the update are made under the trained bins: a bin setting changed since the
    # bins were learned still makes them out of date.
    (lambda flow: flow.dat_update(["perfData"]), r"step 2 .*freqBin_cnt.*start\(2, 7\)"),
    (lambda flow: flow.dat_update(["perfData"], True), r"step 2 .*result of step 1 .*start\(2, 7\)"),
    # New equal-frequency bins: the pre-filter and the suggestion rest on the earlier ones.
    (lambda flow: flow.redo_bins(), r"step 4 .*result of step 2 changed.*start\(4, 7\)"),
])
def test_steps_after_a_rewritten_result_stay_out_of_date(project, operation, refusal):
    flow = new_flow(project, freqBin_cnt=5, redo_type="freq,opt", **FILTER_SETTINGS)
    quiet(operation, flow)
    later = new_flow(project, freqBin_cnt=5, **FILTER_SETTINGS)
    before = work_files(project)
    with pytest.raises(ValueError, match=refusal):
        quiet(later.start, 7, 7)
    assert work_files(project) == before


def test_optimal_rebinning_keeps_the_steps_before_it_valid(project):
    flow = new_flow(project, default_bin_cnt_max=3, redo_type="opt", **FILTER_SETTINGS)
    quiet(flow.redo_bins)
    # The re-binned variables took the new setting, the others keep theirs: the later run goes on.
    _, lines = quiet(new_flow(project, **FILTER_SETTINGS).start, 7, 7)
    assert lines[-1] == tavix.wording["0021"] % 7


# ---------------------------------------------------------------- damaged result files


def damage(path, how):
    data = open(path, "rb").read()
    if how == "truncated":
        data = data[: len(data) // 2]
    elif how == "empty":
        data = b""
    else:  # one byte changed, same size
        middle = len(data) // 2
        data = data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]
    with open(path, "wb") as fh:
        fh.write(data)


# Without a record (a work space from before records) only a file that does not unpickle is told.
@pytest.mark.parametrize("how, with_record", [("truncated", True), ("empty", True), ("flipped", True),
                                              ("truncated", False), ("empty", False)])
def test_a_damaged_result_names_the_file_and_the_start_call(project, how, with_record):
    path = os.path.join(project, "work", "5_optbins.pkl")
    damage(path, how)
    if not with_record:
        os.remove(os.path.join(project, "work", "5_record.json"))
    with pytest.raises(ValueError, match=r"step 5, .*5_optbins\.pkl, is damaged .*start\(5, 6\)"):
        quiet(new_flow(project).start, 6, 6)
    # Re-binning and data update read the same files through the same check.
    with pytest.raises(ValueError, match=r"5_optbins\.pkl, is damaged .*start\(5, 5\)"):
        quiet(new_flow(project, redo_type="opt").redo_bins)


def test_a_copied_work_space_loads_without_complaint(project, tmp_path):
    copy = str(tmp_path / "copy")
    shutil.copytree(project, copy, copy_function=shutil.copyfile)  # new file times, same bytes
    flow = new_flow(copy)
    quiet(flow.start, 6, 6)
    assert flow.train_optbins
