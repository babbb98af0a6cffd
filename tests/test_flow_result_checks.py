"""Every result a flow reads back is checked before it is read: the scores of step 10, the reject
inference's results and their record, the step records themselves. A damaged file, a damaged record or
a half-saved set of reject inference results is named with the `start` call that computes it again.

Steps 1 to 11 run once on a small copy of the example data; every test works on its own copy."""

import contextlib
import errno
import hashlib
import io
import json
import os
import re
import shutil
import types

import numpy as np
import pandas as pd
import pytest

import tavix
from tavix import _files
from tavix.ScoreCard import CardFlow

from _example_workspace import example_workspace
from _heap import frozen_heap

pytestmark = pytest.mark.usefixtures("heap_frozen")
W = tavix.wording
KEPT = ("x01", "x02", "x11", "x17")
# The eight files the reject inference reads back, in the order it saves them.
REJECT_SET = ["rej_freqbins.pkl", "rej_fore_filter.pkl", "rej_mono_suggest.pkl", "rej_optbins.pkl", "rej_woe.pkl",
              "rej_filter.pkl", "rej_model.pkl", "rej_syn_data.pkl"]


def settings():
    excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in KEPT]
    return dict(no_cores=1, freqBin_cnt=8, exclude_cols=excluded, rej_iter_num=2)


def quiet(fn, *args, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kw)


def same_values(a, b):
    """Whether two results hold the same values, of the same types, compared as what they mean: two
    loads of one work space may pickle to other bytes (framing, shared references) with every value
    the same. An object of no known kind is compared by the parts it pickles (its class and state)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating)):
        return bool(a == b or (a != a and b != b))
    if isinstance(a, (str, bytes, int, np.integer, np.bool_, type(None))):
        return bool(a == b)
    if isinstance(a, (pd.DataFrame, pd.Series, pd.Index)):
        try:
            if isinstance(a, pd.DataFrame):
                pd.testing.assert_frame_equal(a, b, check_exact=True, check_index_type=True, check_column_type=True)
            elif isinstance(a, pd.Series):
                pd.testing.assert_series_equal(a, b, check_exact=True, check_index_type=True)
            else:
                pd.testing.assert_index_equal(a, b, exact=True, check_exact=True)
        except AssertionError:
            return False
        return same_values(getattr(a, "attrs", {}), getattr(b, "attrs", {}))
    if isinstance(a, np.ndarray):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.kind in "biufc":
            return bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
        return all(same_values(x, y) for x, y in zip(a.ravel().tolist(), b.ravel().tolist()))
    if isinstance(a, dict):
        return len(a) == len(b) and all(same_values(ka, kb) and same_values(va, vb)
                                        for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_values(x, y) for x, y in zip(a, b))
    if isinstance(a, (set, frozenset, type, types.FunctionType, types.BuiltinFunctionType)):
        return a == b
    parts = [obj.__reduce_ex__(5) for obj in (a, b)]
    if isinstance(parts[0], str):
        return parts[0] == parts[1]
    # (an iterator of list items or dictionary items is read out)
    return same_values(*[tuple(list(p) if hasattr(p, "__next__") else p for p in part) for part in parts])


def new_flow(root, **extra):
    with contextlib.redirect_stdout(io.StringIO()):
        return CardFlow(os.path.join(root, "instructions.ini"), **settings(), **extra)


@pytest.fixture(scope="module")
def finished_pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("checked-results")
    example_workspace(root, 0.03)
    with frozen_heap():
        quiet(new_flow(str(root)).start, 1, 11)
    return str(root)


@pytest.fixture
def finished(finished_pristine, tmp_path):
    root = str(tmp_path / "project")
    shutil.copytree(finished_pristine, root)
    return root


def work(root, name=""):
    return os.path.join(root, "work", name)


def contents(root):
    folder = work(root)
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


def sha256(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def test_the_scores_and_the_reject_results_are_recorded_with_their_digests(finished):
    with open(work(finished, "10_record.json")) as fh:
        scores = json.load(fh)
    assert scores["result_file"] == "10_preds.pkl" and scores["result"] == sha256(work(finished, "10_preds.pkl"))
    assert {"8", "9"} <= set(scores["built_on"])  # scored with the model and the card of this run
    with open(work(finished, "11_record.json")) as fh:
        reject = json.load(fh)
    assert reject["result_file"] == "rej_record.json" and reject["result"] == sha256(work(finished, "rej_record.json"))
    with open(work(finished, "rej_record.json")) as fh:
        saved = json.load(fh)
    assert saved["complete"] is True
    assert saved["files"] == {name: sha256(work(finished, name)) for name in REJECT_SET}


# A half-saved set: the save stops at one of its files (killed, the disk full), after the files before
# it were replaced with those of the new run. The set is refused whole, as a save that did not
# complete, until it is computed again.
@pytest.mark.parametrize("stops_at", ["rej_mono_suggest.pkl", "rej_model.pkl", "rej_syn_data.pkl"])
def test_a_half_saved_set_of_reject_results_is_refused(finished, monkeypatch, stops_at):
    write = _files.write_pickle_atomic

    def disk_full_at(path, obj):
        if os.path.basename(os.fspath(path)) == stops_at:
            raise OSError(errno.ENOSPC, "No space left on device", os.fspath(path))
        return write(path, obj)

    monkeypatch.setattr(_files, "write_pickle_atomic", disk_full_at)
    with pytest.raises(OSError, match="No space left"):
        quiet(new_flow(finished).start, 11, 11)
    monkeypatch.undo()
    before = contents(finished)
    refusal = re.escape(W["1420"] % work(finished, "rej_record.json"))
    for call in (lambda flow: flow.start(load_step=11),):
        with pytest.raises(ValueError, match=refusal):
            quiet(call, new_flow(finished))
    assert contents(finished) == before
    # The advised call saves a whole set again, which reads back.
    quiet(new_flow(finished).start, 11, 11)
    flow = new_flow(finished)
    quiet(flow.start, load_step=11)
    assert list(flow.backfill.clf.in_vars)


def _interrupted_at(monkeypatch, where):
    """A Ctrl-C at `where`: the writing of a record once its step is done ("N_record.json"; the mark
    of the save under way goes through), or the end of the report workbook ("report")."""
    if where == "report":
        def finish_report(writer):
            raise KeyboardInterrupt

        monkeypatch.setattr(tavix.Report, "finish_report", finish_report)
        return
    write = _files.write_text_atomic

    def interrupted(path, text):
        if os.path.basename(os.fspath(path)) == where and '"saving"' not in text:
            raise KeyboardInterrupt
        return write(path, text)

    monkeypatch.setattr(_files, "write_text_atomic", interrupted)


# A save interrupted once its result is in place and before the step is done: the next call tells
# the flow's own unfinished save (not damage) with the call that computes the step again, and that
# call brings back the results of the uninterrupted run. "first": the step had no record before.
@pytest.mark.parametrize("where, first, call, then, step, advised", [
    ("6_record.json", False, lambda flow: flow.start(6, 6), lambda flow: flow.start(7, 7), 6, (6, 7)),
    ("6_record.json", True, lambda flow: flow.start(6, 6), lambda flow: flow.start(7, 7), 6, (6, 7)),
    ("report", False, lambda flow: flow.start(10, 10), lambda flow: flow.start(load_step=10), 10, (10, 10)),
    ("11_record.json", False, lambda flow: flow.start(11, 11), lambda flow: flow.start(load_step=11), 11, (11, 11)),
    ("5_record.json", False, lambda flow: flow.redo_bins(), lambda flow: flow.start(7, 10), 5, (5, 10)),
])
def test_an_interrupted_save_is_told_as_such_and_the_advised_call_recovers(finished, finished_pristine, monkeypatch,
                                                                          where, first, call, then, step, advised):
    from test_flow_interrupted import _saved

    if first:
        os.remove(work(finished, where))
    _interrupted_at(monkeypatch, where)
    # The same results in other bytes, as a result computed again may be written.
    monkeypatch.setattr(_files, "_PICKLE_PROTOCOL", 4)
    with pytest.raises(KeyboardInterrupt):
        quiet(call, new_flow(finished, redo_type="opt"))
    monkeypatch.undo()
    name = {6: "6_woe.pkl", 10: "10_preds.pkl", 11: "rej_record.json", 5: "5_optbins.pkl"}[step]
    for _ in range(2):  # refused again and again, changing nothing
        with pytest.raises(ValueError) as refused:
            quiet(then, new_flow(finished))
        assert str(refused.value) == W["1419"] % (step, work(finished, name), "start(%d, %d)" % advised)
    quiet(new_flow(finished).start, *advised)
    quiet(then, new_flow(finished))
    # (results copied from the pristine project hold its work space's path; the settings snapshot
    # holds each project's data folders)
    pristine = os.path.join(finished_pristine, "work")
    recovered = {name: text.replace(pristine, "<work>") for name, text in _saved(os.path.join(finished, "work")).items()}
    expected = _saved(pristine)
    assert recovered.keys() == expected.keys()
    assert {name: recovered[name] for name in recovered if name != "0_insts.pkl"} == \
        {name: expected[name] for name in expected if name != "0_insts.pkl"}


# A save that fails before its result is replaced leaves the result and its record as they were.
@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError(errno.ENOSPC, "No space left on device")])
def test_a_save_that_fails_before_its_file_is_replaced_leaves_the_earlier_pair(finished, monkeypatch, failure):
    write = _files.write_pickle_atomic

    def fails(path, obj):
        if os.path.basename(os.fspath(path)) == "6_woe.pkl":
            raise failure
        return write(path, obj)

    before = contents(finished)
    monkeypatch.setattr(_files, "write_pickle_atomic", fails)
    with pytest.raises(failure if isinstance(failure, type) else OSError):
        quiet(new_flow(finished).start, 6, 6)
    monkeypatch.undo()
    after = contents(finished)
    assert {name: after[name] for name in after if name != "0_insts.pkl"} == \
        {name: before[name] for name in before if name != "0_insts.pkl"}
    quiet(new_flow(finished).start, 7, 7)


# Results computed again one after the other are no longer one run with the reject results.
def test_reject_results_of_an_earlier_model_are_refused(finished):
    quiet(new_flow(finished, fea_cnt=1).start, 8, 10)
    with pytest.raises(ValueError, match=r"step 11 .*result of step 8 changed.*start\(11, 11\)"):
        quiet(new_flow(finished).start, load_step=11)


# In a work space of this version every result has its record: the scores, the reject inference's
# record and its set of files without theirs are refused before anything is read.
@pytest.mark.parametrize("record, refusal", [
    ("10_record.json", lambda root: W["result_without_record"] % (10, work(root, "10_preds.pkl"),
                                                                  work(root, "10_record.json"), "start(10, 11)")),
    ("11_record.json", lambda root: W["result_without_record"] % (11, work(root, "rej_record.json"),
                                                                  work(root, "11_record.json"), "start(11, 11)")),
    # step 11's result is the set's record: the set without it is a step without its result
    ("rej_record.json", lambda root: W["1404"] % (11, os.path.join(root, "work"), "start(11, 11)")),
])
def test_a_result_without_its_record_is_refused(finished, record, refusal):
    os.remove(work(finished, record))
    before = contents(finished)
    with pytest.raises((ValueError, FileNotFoundError), match=re.escape(refusal(finished))):
        quiet(new_flow(finished).start, load_step=11)
    assert contents(finished) == before
    # The reader of the set's files (a reject flow of its own on that work space) reads none of them.
    if record == "rej_record.json":
        from tavix import _records
        with pytest.raises(ValueError, match=re.escape(W["set_without_record"] % (
                work(finished, "rej_freqbins.pkl"), work(finished, "rej_record.json")))):
            _records.read_set_file(work(finished, "rej_record.json"), work(finished, "rej_freqbins.pkl"))


# Work spaces written before the scores and the reject results had records, or before records had a
# checksum, load as before.
def test_a_work_space_of_an_earlier_version_loads_as_before(finished):
    expected = new_flow(finished)
    quiet(expected.start, load_step=11)
    for name in ("10_record.json", "11_record.json", "rej_record.json"):
        os.remove(work(finished, name))
    for name in os.listdir(work(finished)):
        if name.endswith("_record.json"):
            with open(work(finished, name)) as fh:
                record = json.load(fh)
            del record["checksum"]
            with open(work(finished, name), "w") as fh:
                json.dump(record, fh)
    flow = new_flow(finished)
    quiet(flow.start, load_step=11)
    assert flow.preds.keys() == expected.preds.keys()
    assert flow.backfill.datas["rejData"]["__synData"].equals(expected.backfill.datas["rejData"]["__synData"])


# Bits flipped in the files of a finished flow, with size and modification time kept, as a disk fault
# or a bad copy leaves them. Each flip is either named (the file and the start call that computes it
# again) or reads back results identical to the undamaged ones (the script tells which). A damaged file could crash the
# unpickler, so the flips run in a fresh interpreter. TAVIX_FLIPS sets the number of flips per file.
FLIP_SCRIPT = """
import contextlib, gc, io, os, sys, zlib
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_flow_result_checks import new_flow, same_values
root, count, names = sys.argv[2], int(sys.argv[3]), sys.argv[4:]
gc.freeze()  # the imported modules, passed over by each step's collection (tests/_heap.py)

def state():
    flow = new_flow(root)
    with contextlib.redirect_stdout(io.StringIO()):
        flow.start(load_step=11)
    rej = flow.backfill
    kept = {name: value for name, value in vars(flow).items() if name not in ("backfill", "insts")}
    kept["rej"] = {name: value for name, value in vars(rej).items() if not callable(value)}
    return kept

undamaged = state()
assert same_values(state(), undamaged)
for name in names:
    path = os.path.join(root, "work", name)
    data = open(path, "rb").read()
    status = os.stat(path)
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    for bit in rng.choice(len(data) * 8, min(count, len(data) * 8), replace=False):
        damaged = bytearray(data)
        damaged[bit // 8] ^= 1 << (bit % 8)
        with open(path, "wb") as fh:
            fh.write(damaged)
        os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
        try:
            same = same_values(state(), undamaged)
        except (ValueError, FileNotFoundError) as error:
            print("%s %d named: %s" % (name, bit, str(error).replace("\\n", " ")))
        else:
            print("%s %d %s" % (name, bit, "identical" if same else "DIFFERENT"))
    with open(path, "wb") as fh:
        fh.write(data)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
"""

FLIPPED = {
    "snapshot and data": ["0_insts.pkl", "1_datas.pkl", "1_record.json"],
    "binning": ["2_freqbins.pkl", "3_fore_filter.pkl", "4_mono_suggest.pkl", "5_optbins.pkl", "6_woe.pkl"]
    + ["%d_record.json" % n for n in (2, 3, 4, 5, 6)],
    "model and scores": ["7_filter.pkl", "8_model.pkl", "9_card.pkl", "10_preds.pkl"]
    + ["%d_record.json" % n for n in (7, 8, 9, 10, 11)],
    "reject inference": REJECT_SET + ["rej_record.json"],
}


class _Held:  # a result object of no known kind: compared by its state
    def __init__(self, **state):
        self.__dict__.update(state)


_FRAME = pd.DataFrame({"bin": ["[0,1)", "{None}"], "woe": [0.25, np.nan]}, index=pd.Index([3, 7]))


# The comparison of the bit flips: a copy that pickles to other bytes is the same; any changed value,
# type, NaN or label is not.
@pytest.mark.parametrize("other, same", [
    (_Held(table=_FRAME.copy(), coef=np.array([1.5, np.nan]), names=["x01", "x02"]), True),
    (_Held(table=_FRAME.assign(woe=[0.25, 0.0]), coef=np.array([1.5, np.nan]), names=["x01", "x02"]), False),
    (_Held(table=_FRAME.astype({"woe": "float32"}), coef=np.array([1.5, np.nan]), names=["x01", "x02"]), False),
    (_Held(table=_FRAME.set_axis([3, 8]), coef=np.array([1.5, np.nan]), names=["x01", "x02"]), False),
    (_Held(table=_FRAME.copy(), coef=np.array([1.5, 0.0]), names=["x01", "x02"]), False),
    (_Held(table=_FRAME.copy(), coef=np.array([1.5, np.nan]), names=("x01", "x02")), False),
    (_Held(table=_FRAME.copy(), coef=np.array([1.5, np.nan]), names=["x01", "x03"]), False),
])
def test_results_are_compared_by_their_values(other, same):
    held = _Held(table=_FRAME, coef=np.array([1.5, np.nan]), names=["x01", "x02"])
    assert same_values({"model": held, "p": float("nan")}, {"model": other, "p": float("nan")}) is same


@pytest.mark.parametrize("group", list(FLIPPED))
def test_a_flipped_bit_anywhere_is_named_or_harmless(finished, fresh_python, group):
    names = [name for name in FLIPPED[group] if os.path.exists(work(finished, name))]
    assert len(names) >= len(FLIPPED[group]) - 1, names  # the pre-filter's file only when it runs
    count = int(os.environ.get("TAVIX_FLIPS", "3"))
    tests = os.path.dirname(os.path.abspath(__file__))
    out = fresh_python(FLIP_SCRIPT, tests, finished, count, *names, check=False)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert len(lines) == count * len(names), out.stdout
    for line in lines:
        name, _, outcome = line.split(" ", 2)
        if name == "0_insts.pkl":  # the settings snapshot is written for the user, never read back
            assert outcome == "identical", line
            continue
        # Every other file is checked whole before it is read: a flipped bit cannot pass unseen.
        assert outcome.startswith("named: "), line
        assert work(finished, name) + "," in outcome, line
        assert re.search(r"start\((\d+), 11\)", outcome), line
