"""What each saved step result was computed from: `start` never mixes the results of two runs.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test)."""

import json
import os

import pytest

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
    with pytest.raises(ValueError, match=r"step 4 .*result of step\(s\) 2.*start\(4, 6\)"):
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
