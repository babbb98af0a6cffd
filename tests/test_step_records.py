"""What each saved step result was computed from: `start` never mixes the results of two runs.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test)."""

import json
import os
import pickle
import re
import shutil

import numpy as np
import pytest

import tavix
from tavix import Config

from _heap import frozen_heap
from test_flow_rebin import make_tables, new_flow, pristine, project, quiet, settings, work_files  # noqa: F401

pytestmark = pytest.mark.usefixtures("heap_frozen")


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
    # loading reads the special values of the ordered categories alone (their order-list check)
    (dict(spec_value={"grade": ["{X}"]}), 1, "spec_value"),
    (dict(spec_value={"c": ["{-1}"]}), 2, "spec_value"),
    # an entry of None is a setting of its own (no limit), not the default
    (dict(bin_cnt_max={"a": None}), 5, "bin_cnt_max"),
])
def test_a_changed_setting_refuses_the_saved_result(project, change, step, why):
    flow = new_flow(project, **change)
    before = work_files(project)
    with pytest.raises(ValueError, match=r"step %d .*%s.*start\(%d, 6\)" % (step, why, step)):
        quiet(flow.start, 6, 6)
    assert work_files(project) == before


@pytest.mark.parametrize("change", [
    dict(distr_min={"id": 0.1}), dict(spec_value={"id": ["{-1}"]}), dict(mono={"id": "L+"}, cust_bins={"id": []}),
], ids=["distr_min", "spec_value", "mono-cust_bins"])
def test_an_entry_for_a_column_that_is_no_variable_keeps_the_steps_current(project, change):
    # `id` is an excluded column: no step reads its entry of a per-variable setting.
    def kept(files):
        return {name: time for name, time in files.items() if name[0] in "12345"}

    before = work_files(project)
    _, lines = quiet(new_flow(project, **change).start, 6, 6)
    assert lines[-1] == tavix.wording["0019"] % 6
    assert kept(work_files(project)) == kept(before)


def test_a_record_written_with_every_entry_compares_every_entry(project):
    path = os.path.join(project, "work", "5_record.json")
    with open(path) as fh:
        record = json.load(fh)
    record["settings"]["distr_min"] = {"entries": {}, "every_key": True}
    del record["checksum"]  # records of that time carried none
    with open(path, "w") as fh:
        json.dump(record, fh)
    with pytest.raises(ValueError, match=r"step 5 .*setting distr_min changed.*start\(5, 6\)"):
        quiet(new_flow(project, distr_min={"id": 0.1}).start, 6, 6)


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


def test_loading_from_a_work_space_without_results_names_the_setting_first(project):
    # a misspelt work space: the constructor makes the folder, but it holds no result to read back
    flow = new_flow(project, work_space=os.path.join(project, "wrok"))
    with pytest.raises(FileNotFoundError) as caught:
        quiet(flow.start, load_step=9)
    text = caught.value.strerror
    assert text.startswith("The work space %s holds no saved results (step 1 has none to read back): check the "
                           "setting work_space" % flow.work_space)
    assert text.index("work_space,") < text.index("start(1, 9)")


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


def fewer_perf_rows(flow):
    path = os.path.join(flow.performance_data_file_path, "perf.csv")
    with open(path) as fh:
        lines = fh.readlines()
    with open(path, "w") as fh:
        fh.writelines(lines[:-1])


@pytest.mark.parametrize("operation, refusal", [
    # The statistics of the update are made under the trained bins: a bin setting changed since the
    # bins were learned still makes them out of date.
    (lambda flow: flow.dat_update(["perfData"]), r"step 2 .*freqBin_cnt.*start\(2, 7\)"),
    (lambda flow: (fewer_perf_rows(flow), flow.dat_update(["perfData"], True)),
     r"step 2 .*result of step 1 .*start\(2, 7\)"),
    # The same data loaded again: step 1 holds what it held, and only the setting is told.
    (lambda flow: flow.dat_update(["perfData"], True), r"step 2 is out of date \(setting freqBin_cnt changed since\)"),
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


# The ranges of the data sets that widened the bins (here the out-of-time set), as a work space holds
# them written under numpy 1 (its text of a number is the one kept now) or by an earlier version under
# the numpy running (numpy 2 printed np.float64(1.5)): loading the same data again changes nothing.
@pytest.mark.parametrize("ends_text", ["_ends_as_numbers", "_ends_as_printed"], ids=["numpy 1", "this numpy"])
def test_ranges_recorded_under_another_numpy_keep_an_unchanged_data_set_current(project, ends_text):
    from tavix import _records

    flow = new_flow(project, loaded=True)
    ranges = {use: {name: _records.range_digest(table, getattr(_records, ends_text)) for name, table in sets.items()}
              for use, sets in flow.datas.items()}
    widened = 0
    for name in records(project):
        path = os.path.join(project, "work", name)
        with open(path) as fh:
            record = json.load(fh)
        if "data_ranges" in record:
            record["data_ranges"] = ranges
        for use, sets in record.get("data_widened", {}).items():
            widened += len(sets)
            record["data_widened"][use] = {data_set: ranges[use][data_set] for data_set in sets}
        with open(path, "w") as fh:
            fh.write(_records._sealed(record))
    assert widened
    _, lines = quiet(new_flow(project).dat_update, ["ootData"])
    assert lines[-1] == tavix.wording["0466"] % (7, 7)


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


def drop_records(root):
    """Makes the work space one of a version that kept no records."""
    for name in records(root):
        os.remove(os.path.join(root, "work", name))


# Without a record (a work space from before records) only a file that does not unpickle is told.
@pytest.mark.parametrize("how, with_record", [("truncated", True), ("empty", True), ("flipped", True),
                                              ("truncated", False), ("empty", False)])
def test_a_damaged_result_names_the_file_and_the_start_call(project, how, with_record):
    path = os.path.join(project, "work", "5_optbins.pkl")
    damage(path, how)
    if not with_record:
        drop_records(project)
    with pytest.raises(ValueError, match=r"step 5, .*5_optbins\.pkl, is damaged .*start\(5, 6\)"):
        quiet(new_flow(project).start, 6, 6)
    # Re-binning and data update read the same files through the same check; the call they advise
    # refreshes the steps after it too.
    with pytest.raises(ValueError, match=r"5_optbins\.pkl, is damaged .*start\(5, 10\)"):
        quiet(new_flow(project, redo_type="opt").redo_bins)


# The data folders are judged by the place they name: a work space moved together with its data
# folders, or moved alone while the folders stay, still holds results of the same data.
@pytest.mark.parametrize("moved", ["with its data", "alone"])
def test_a_copied_work_space_loads_without_complaint(pristine, project, tmp_path, moved):
    copy = str(tmp_path / "copy")
    if moved == "alone":
        # (`project` is a copy made with its data: the data folders that stayed are the pristine ones)
        shutil.copytree(os.path.join(pristine, "work"), os.path.join(copy, "elsewhere"),
                        copy_function=shutil.copyfile)  # new file times, same bytes
        flow = new_flow(pristine, work_space=os.path.join(copy, "elsewhere"))
    else:
        shutil.copytree(project, copy, copy_function=shutil.copyfile)
        flow = new_flow(copy)
    quiet(flow.start, 6, 6)
    assert flow.train_optbins


def contents(root):
    folder = os.path.join(root, "work")
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


def other_folder(root, name, rows):
    """A copy of the data folder `name` whose data sets hold their rows `rows` times over."""
    import pandas as pd

    folder = os.path.join(root, name + "_other")
    os.makedirs(folder)
    for file in os.listdir(os.path.join(root, name)):
        data = pd.read_csv(os.path.join(root, name, file))
        pd.concat([data] * rows, ignore_index=True).to_csv(os.path.join(folder, file), index=False)
    return folder


# Another instruction set on the same work space whose folders hold other data: the results of steps
# 2 on were computed on the data of the first.
@pytest.mark.parametrize("setting, folder", [("model_data_file_path", "model"),
                                             ("performance_data_file_path", "perf"),
                                             ("oot_data_file_path", None)])
def test_other_data_folders_refuse_the_saved_results(project, setting, folder):
    value = other_folder(project, folder, 2) if folder else None
    before = contents(project)
    with pytest.raises(ValueError, match=r"step 1 .*setting %s changed.*start\(1, 6\)" % setting):
        quiet(new_flow(project, **{setting: value}).start, 2, 6)
    assert contents(project) == before


def test_a_data_update_from_another_folder_keeps_the_data_current(project):
    perf = other_folder(project, "perf", 3)
    flow = new_flow(project, performance_data_file_path=perf, **FILTER_SETTINGS)
    quiet(flow.dat_update, ["perfData"])
    _, lines = quiet(new_flow(project, performance_data_file_path=perf, **FILTER_SETTINGS).start, 7, 7)
    assert lines[-1] == tavix.wording["0021"] % 7
    # A folder the update did not load again still differs from the data the results hold.
    later = new_flow(project, performance_data_file_path=perf, oot_data_file_path=None, **FILTER_SETTINGS)
    with pytest.raises(ValueError, match=r"step 1 .*setting oot_data_file_path changed.*start\(1, 7\)"):
        quiet(later.start, 7, 7)


# ---------------------------------------------------------------- damaged records


def damage_record(path, how):
    if how == "truncated":
        return damage(path, how)
    text = open(path, "rb").read()
    if how == "not an object":
        text = b"[]"
    elif how == "without checksum, key lost":
        record = json.loads(text)
        del record["checksum"], record["settings"]
        text = json.dumps(record).encode()
    else:  # one bit flipped in the name of a key, or in a digest it holds
        at = text.index(b'"settings"' if how == "settings key" else b'"result"') + 3
        if how == "result digest":
            at = text.index(b'"', text.index(b'"result":') + len(b'"result":')) + 5
        text = text[:at] + bytes([text[at] ^ 0x04]) + text[at + 1:]
    with open(path, "wb") as fh:
        fh.write(text)


@pytest.mark.parametrize("how", ["truncated", "not an object", "settings key", "result key", "result digest",
                                 "without checksum, key lost"])
def test_a_damaged_record_names_the_record_and_the_start_call(project, how):
    path = os.path.join(project, "work", "5_record.json")
    damage_record(path, how)
    before = contents(project)
    # The bins were made with 4 bins at most: a flow set to 3 must never compute step 6 on them.
    with pytest.raises(ValueError, match=r"record of step 5, %s, is damaged .*start\(5, 6\)" % re.escape(path)):
        quiet(new_flow(project, default_bin_cnt_max=3).start, 6, 6)
    with pytest.raises(ValueError, match=r"record of step 5, .*start\(5, 6\)"):
        quiet(new_flow(project).start, load_step=6)
    assert contents(project) == before


# A bit flipped on disk or in a copy keeps the file's size and time. Unpickling such a file may load
# wrong numbers without a word or even crash the interpreter, so it runs in a fresh interpreter.
FLIP_SCRIPT = """
import gc, os, sys
import numpy as np
sys.path[:0] = sys.argv[1:3]
from test_flow_rebin import new_flow, quiet
from tavix import Config
gc.freeze()  # the imported modules, passed over by each step's collection (tests/_heap.py)
root, name, call = sys.argv[3:6]
filters = {e[1]: e[3] for e in Config._SETTINGS if e[0] == "FILTER INST" and e[1] != "fore_filters"}
path = os.path.join(root, "work", name)
data = open(path, "rb").read()
status = os.stat(path)
for bit in np.random.default_rng(5).choice(len(data) * 8, 12, replace=False):
    damaged = bytearray(data)
    damaged[bit // 8] ^= 1 << (bit % 8)
    with open(path, "wb") as fh:
        fh.write(damaged)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
    flow = new_flow(root, **filters)
    try:
        quiet(flow.start, 7, 7) if call == "start" else quiet(flow.start, load_step=6)
    except ValueError as error:
        print(str(error))
    else:
        print("loaded")
"""


@pytest.mark.parametrize("name, call", [("5_optbins.pkl", "start"), ("6_woe.pkl", "start"),
                                        ("5_optbins.pkl", "load_step"), ("6_woe.pkl", "load_step")])
def test_a_flipped_bit_that_keeps_size_and_time_is_refused(project, fresh_python, name, call):
    tests = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(os.path.abspath(tavix.__file__)))
    out = fresh_python(FLIP_SCRIPT, root, tests, project, name, call, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    step = name[0]
    path = os.path.join(project, "work", name)
    end = 7 if call == "start" else 6
    expected = tavix.wording["1409"] % (step, path, tavix.wording["1410"], "start(%s, %d)" % (step, end))
    assert out.stdout.splitlines() == [expected] * 12


# A file without a record (a work space from before records) cannot be checked, but whatever its
# unpickling raises is told as damage, never as the unpickler's own words.
@pytest.mark.parametrize("content, error", [
    (b"\x80\x04\x8c\x02\xff\xfe\x94.", "UnicodeDecodeError"),
    (b"\x80\x04\x8c\x0bno_such_mod\x94\x8c\x01x\x94\x93\x94.", "ModuleNotFoundError"),
    (b"\x80\x05\x8e" + (2 ** 62).to_bytes(8, "little") + b".", "MemoryError|OverflowError|UnpicklingError"),
    (b"\x80\x04\x85.", "UnpicklingError"),
])
def test_a_result_without_record_that_does_not_unpickle_is_told_as_damage(project, content, error):
    path = os.path.join(project, "work", "5_optbins.pkl")
    with open(path, "wb") as fh:
        fh.write(content)
    drop_records(project)
    for call in (lambda flow: flow.start(6, 6), lambda flow: flow.start(load_step=5), lambda flow: flow.redo_bins()):
        with pytest.raises(ValueError, match=r"step 5, .*5_optbins\.pkl, is damaged \((%s)" % error):
            quiet(call, new_flow(project, redo_type="opt"))


class Planted:
    """A pickle that makes a folder when it is read: code run by unpickling."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.mkdir, (self.marker,)


# Every step of a work space holding this version's records saves its record with its result: a
# result without one is another run's file or one put there, and is refused before it is read.
@pytest.mark.parametrize("call, advised", [
    (lambda flow: flow.start(6, 6), "start(5, 6)"), (lambda flow: flow.start(load_step=6), "start(5, 6)"),
    (lambda flow: flow.redo_bins(), "start(5, 5)"), (lambda flow: flow.dat_update(["ootData"]), "start(5, 5)"),
], ids=["start", "load_step", "redo_bins", "dat_update"])
@pytest.mark.parametrize("content", ["planted", "another run's"])
def test_a_result_without_its_record_is_refused_before_it_is_read(project, tmp_path, call, advised, content):
    path = os.path.join(project, "work", "5_optbins.pkl")
    marker = str(tmp_path / "planted-code-ran")
    if content == "planted":
        with open(path, "wb") as fh:
            pickle.dump(Planted(marker), fh)
    else:
        other = str(tmp_path / "other")
        shutil.copytree(project, other)
        quiet(new_flow(other, default_bin_cnt_max=3).start, 5, 5)
        shutil.copy(os.path.join(other, "work", "5_optbins.pkl"), path)
    os.remove(os.path.join(project, "work", "5_record.json"))
    before = contents(project)
    refusal = re.escape(tavix.wording["result_without_record"] % (5, path, os.path.join(project, "work", "5_record.json"),
                                                       advised))
    with pytest.raises(ValueError, match=refusal):
        quiet(call, new_flow(project, redo_type="opt"))
    assert not os.path.exists(marker)
    assert contents(project) == before
    # The call advised computes the step again, with its record, and the steps after it follow.
    quiet(new_flow(project).start, 5, 6)
    quiet(new_flow(project).start, load_step=6)


def test_results_of_an_earlier_version_load_beside_later_steps_of_this_one(project):
    # A work space of a version without records whose last step this version computed again: its
    # record is built on none of the earlier results, which load as before.
    drop_records(project)
    quiet(new_flow(project).start, 6, 6)
    assert records(project) == ["6_record.json"]
    flow = new_flow(project)
    quiet(flow.start, load_step=6)
    assert flow.train_optbins
    # Once this version computes a step again, the unrecorded results after it are refused.
    quiet(new_flow(project).start, 1, 1)
    with pytest.raises(ValueError, match=r"step 2, .*2_freqbins\.pkl, has no record .*start\(2, 6\)"):
        quiet(new_flow(project).start, load_step=6)


def test_reading_results_back_checks_that_they_are_one_run(project, tmp_path):
    # Results of another run copied in, each with its own record: each is sound, but they were not
    # computed one from the other.
    other = str(tmp_path / "other")
    shutil.copytree(project, other)
    quiet(new_flow(other, freqBin_cnt=5).start, 2, 2)
    for name in ("2_freqbins.pkl", "2_record.json"):
        shutil.copy(os.path.join(other, "work", name), os.path.join(project, "work", name))
    flow = new_flow(project)
    with pytest.raises(ValueError, match=r"step 4 .*result of step 2 changed.*start\(4, 6\)"):
        quiet(flow.start, load_step=6)
    # Settings are not checked there: looking at a run with a flow built otherwise is what loading is for.
    quiet(new_flow(project, freqBin_cnt=5).start, load_step=2)


# ---------------------------------------------------------------- what a record holds


def full_settings(root, **extra):
    """Settings of a complete run (steps 1 to 10) of the small project: the category variable is
    unordered, the pre-filters and the filters run, and the OOT data set is not used yet."""
    base = settings(root)
    given = {entry[1]: entry[3] for entry in Config._SETTINGS if entry[3] is not Config._REQUIRED and entry[1] not in base}
    given.update(order_cate_vars={}, unorder_cate_vars={"grade": 0.05}, oot_data_file_path=None,
                 fore_filters={"big_miss": 0.9, "small_iv": 0.001}, filters={"small_iv": 0.001, "big_psi": 0.5},
                 filter_data_names={"big_psi": ["test"]}, measure_data_name="test", redo_type="freq,opt")
    given.update(extra)
    return given


@pytest.fixture(scope="module")
def complete_pristine(pristine, tmp_path_factory):
    root = str(tmp_path_factory.mktemp("complete-project"))
    for folder in ("model", "perf", "oot"):
        shutil.copytree(os.path.join(pristine, folder), os.path.join(root, folder))
    with frozen_heap():
        quiet(new_flow(root, **full_settings(root)).start, 1, 10)
    return root


@pytest.fixture
def complete(complete_pristine, tmp_path):
    root = str(tmp_path / "complete")
    shutil.copytree(complete_pristine, root)
    return root


def runs_to_the_report(root, call, **extra):
    _, lines = quiet(new_flow(root, **full_settings(root, **extra)).start, *call)
    assert lines[-1].endswith("_Report.xlsx.")


def with_oot(root):
    return dict(filter_data_names={"big_psi": ["test", "oot"]}, oot_data_file_path=os.path.join(root, "oot"))


def test_adding_a_data_set_to_a_filter_keeps_the_pre_filter_current(complete):
    # The pre-filter read the data sets of its own filters alone: the stability filter's are not its.
    extra = with_oot(complete)
    _, lines = quiet(new_flow(complete, **full_settings(complete, **extra)).dat_update, ["ootData"])
    # The out-of-time set widens the bins: the suggestion's event-rate tables show the earlier labels.
    assert lines[-1] == tavix.wording["0466"] % (4, 4)
    runs_to_the_report(complete, (4, 10), **extra)
    flow = new_flow(complete, **full_settings(complete, **extra))
    quiet(flow.start, load_step=7)
    assert any("oot" in indicator for indicator in flow.col_indices)


def test_a_record_written_before_parts_were_kept_compares_the_whole_setting(complete):
    path = os.path.join(complete, "work", "3_record.json")
    with open(path) as fh:
        record = json.load(fh)
    assert record["settings"]["filter_data_names"] == {"entries": {"'big_miss'": whole_digest(None),
                                                                   "'small_iv'": whole_digest(None)},
                                                       "every_key": False}
    record["settings"]["filter_data_names"] = earlier_digest({"big_psi": ["test"]})
    del record["checksum"]  # records of that time carried none
    with open(path, "w") as fh:
        json.dump(record, fh)
    extra = with_oot(complete)
    quiet(new_flow(complete, **full_settings(complete, **extra)).dat_update, ["ootData"])
    with pytest.raises(ValueError, match=r"step 3 .*setting filter_data_names changed"):
        runs_to_the_report(complete, (7, 10), **extra)


def whole_digest(value):
    from tavix import _records

    return _records._value_digest(value)


def earlier_digest(value):
    """A setting's digest as the records of that time made it."""
    from tavix import _records

    return _records._earlier_value_digest(value)


def test_rebinning_a_category_with_a_new_merge_share_goes_on_to_a_card(complete):
    extra = dict(unorder_cate_vars={"grade": 0.3}, redo_bins_cols=["grade"])
    _, lines = quiet(new_flow(complete, **full_settings(complete, **extra)).redo_bins)
    assert lines[-1] == tavix.wording["0466"] % (3, 3)
    runs_to_the_report(complete, (3, 10), **extra)


# A setting is compared by its value: 600.0 is the 600 the card was made with, given as a keyword or
# assigned on the built flow.
@pytest.mark.parametrize("how", ["keyword", "assigned"])
@pytest.mark.parametrize("key, value, changed", [("base_points", 600.0, False), ("pdo", 20.0, False),
                                                 ("pdo", np.float64(20), False), ("base_points", 600.5, True)])
def test_a_setting_is_compared_by_its_value(complete, how, key, value, changed):
    flow = new_flow(complete, **full_settings(complete, **({key: value} if how == "keyword" else {})))
    if how == "assigned":
        setattr(flow, key, value)
    if changed:
        with pytest.raises(ValueError, match=r"step 9 is out of date \(setting %s changed since\)" % key):
            quiet(flow.start, 10, 10)
    else:
        quiet(flow.start, 10, 10)
        assert flow.preds


def _damage_optbins(flow):
    damage(os.path.join(flow.work_space, "5_optbins.pkl"), "flipped")


def _damage_record(flow, step):
    damage_record(os.path.join(flow.work_space, "%d_record.json" % step), "truncated")


def _drop_freqbins(flow):
    os.remove(os.path.join(flow.work_space, "2_freqbins.pkl"))


def _new_perf(flow):
    perf = os.path.join(os.path.dirname(flow.work_space), "perf", "perf.csv")
    make_tables(seed=11)["perf"]["perf"].to_csv(perf, index=False)


# Every start call the flow advises, in a printed line or in a refusal, is run next and goes through.
# Where a re-binning or a data update leaves every later result resting on what it was computed from
# (the same bins made again, the same data read again), it says that nothing needs to run from the
# step it names ("current"), and the results read back for a later step without a refusal.
@pytest.mark.parametrize("settings, operation, advised", [
    (dict(redo_bins_cols=["a"]), lambda flow: flow.redo_bins(), ("current", 3)),
    (dict(redo_bins_cols=["a"], redo_type="opt"), lambda flow: flow.redo_bins(), ("current", 7)),
    (dict(redo_bins_cols=["a"], distr_min={"a": 0.2}), lambda flow: flow.redo_bins(), (3, 10)),
    (dict(redo_bins_cols=["a"], redo_type="opt", distr_min={"a": 0.2}), lambda flow: flow.redo_bins(), (7, 10)),
    # A variable's setting of the optimal binning changed: re-binning it brings the step up to date;
    # re-binning another variable leaves its bins as they were made, so the step stays out of date.
    (dict(redo_bins_cols=["b"], redo_type="opt", distr_min={"b": 0.1}), lambda flow: flow.redo_bins(), (7, 10)),
    (dict(redo_bins_cols=["a"], redo_type="opt", distr_min={"b": 0.1}), lambda flow: flow.redo_bins(), (5, 10)),
    # the shape is read by the suggestion too, which re-binning does not redo
    (dict(redo_bins_cols=["b"], redo_type="opt", mono={"b": "L+"}), lambda flow: flow.redo_bins(), (4, 10)),
    (dict(), lambda flow: flow.dat_update(["perfData"]), ("current", 7)),
    (dict(), lambda flow: flow.dat_update(["perfData", "modelData"]), ("current", 7)),
    (dict(), lambda flow: flow.dat_update(["perfData"], True), ("current", 2)),
    # a performance set whose values the bins did not reach widens them: the steps learned on them too
    (dict(), lambda flow: (_new_perf(flow), flow.dat_update(["perfData"])), (2, 10)),
    (dict(), lambda flow: (_new_perf(flow), flow.dat_update(["perfData"], True)), (2, 10)),
    # the update learns nothing: a bin setting changed since stays for the steps that learned under it
    (dict(freqBin_cnt=5), lambda flow: flow.dat_update(["perfData"]), (2, 10)),
    (dict(default_bin_cnt_max=3), lambda flow: flow.start(7, 10), (5, 10)),
    (dict(), lambda flow: (_drop_freqbins(flow), flow.start(6, 10)), (2, 10)),
    (dict(), lambda flow: (_damage_optbins(flow), flow.start(load_step=8)), (5, 8)),
    (dict(), lambda flow: (_damage_record(flow, 3), flow.start(7, 10)), (3, 10)),
    (dict(), lambda flow: (_damage_record(flow, 4), flow.dat_update(["perfData"])), (4, 10)),
])
def test_every_advised_start_call_succeeds(complete, settings, operation, advised):
    flow = new_flow(complete, **full_settings(complete, **settings))
    try:
        _, lines = quiet(operation, flow)
        said = lines[-1]
    except (ValueError, FileNotFoundError) as error:
        said = str(error)
    later = new_flow(complete, **full_settings(complete, **settings))
    if advised[0] == "current":
        assert said == tavix.wording["results_current"] % advised[1]
        quiet(later.start, 10, 10)  # steps 1 to 9 read back, each checked against what it was computed from
        assert later.preds
        return
    found = re.search(r"start\((\d+), (\d+)\)", said)
    assert found, said
    call = tuple(int(n) for n in found.groups())
    assert call == advised
    quiet(later.start, *call)
    assert later.preds if call[1] == 10 else later.clf


# A refusal while re-binning runs, after it rewrote the equal-frequency bins: the steps after them are
# out of date too, so the call it names begins there, and runs.
def test_a_refusal_while_rebinning_names_a_call_that_runs(complete, monkeypatch):
    from tavix import _files

    from test_flow_result_checks import _interrupted_at

    # A save of step 5 cut short by an earlier run (its result in other bytes, its record not written).
    _interrupted_at(monkeypatch, "5_record.json")
    monkeypatch.setattr(_files, "_PICKLE_PROTOCOL", 4)
    with pytest.raises(KeyboardInterrupt):
        quiet(new_flow(complete, **full_settings(complete)).start, 5, 5)
    monkeypatch.undo()
    with pytest.raises(ValueError, match=r"save of step 5 was interrupted .*start\(3, 10\)"):
        quiet(new_flow(complete, **full_settings(complete)).redo_bins)
    quiet(new_flow(complete, **full_settings(complete)).start, 3, 5)
    runs_to_the_report(complete, (6, 10))
