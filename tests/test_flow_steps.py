"""The step driver `start`, the step protocol and step 1 (loading the data sets)."""

import contextlib
import io
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import tavix
import tavix.ScoreCard as SC
from tavix.ScoreCard import CardFlow, _step_protocol

pytestmark = pytest.mark.usefixtures("heap_frozen")
W = tavix.wording

# method, step constant, load message, run message, result-file suffix (None: no file), attributes
LATER_STEPS = [
    ("do_freq_bins", "FREQ_BINS_STEP", "0122", "0008", "_freqbins.pkl", ("train_freqbins", "freqbins_stat")),
    ("do_fore_filter", "FORE_FILTER_STEP", "0123", "0036", "_fore_filter.pkl", ("fore_col_indices", "fore_filtered_cols")),
    ("do_mono_suggest", "MONO_SUGGEST_STEP", "0124", "0011", "_mono_suggest.pkl", ("mono_suggests", "mono_suggests_eventproba")),
    ("do_optim_bins", "OPT_BINS_STEP", "0125", "0012", "_optbins.pkl", ("train_optbins", "optbins_stat")),
    ("do_woe", "WOE_STEP", "0126", "0019", "_woe.pkl", "woes"),
    ("do_filter", "FILTER_STEP", "0127", "0021", "_filter.pkl", ("col_indices", "filtered_cols", "filters_middle_data", "used_cols")),
    ("do_model", "MODEL_STEP", "0128", "0024", "_model.pkl", "clf"),
    ("do_card", "CARD_STEP", "0129", "0031", "_card.pkl", "card"),
    ("do_report", "REPORT_STEP", "0161", "0032", "_preds.pkl", "preds"),
    ("do_reject", "REJECT_STEP", "0164", "0165", None, "backfill"),
]
LOAD_KEYS = ["0121"] + [s[2] for s in LATER_STEPS]
RUN_KEYS = ["0003"] + [s[3] for s in LATER_STEPS]


def _make_step(method, constant, load_key, run_key, suffix, attrs):
    names = (attrs,) if isinstance(attrs, str) else attrs

    def compute(flow, n):
        for i, name in enumerate(names):
            setattr(flow, name, {"step": n, "item": i})

    def step(self):
        _step_protocol(self, constant, load_key, run_key, suffix, attrs, compute)

    step.__name__ = method
    return step


class StepDouble(CardFlow):
    """A flow whose steps 2 to 11 are stand-ins that run under the same step protocol."""


for _spec in LATER_STEPS:
    setattr(StepDouble, _spec[0], _make_step(*_spec))


def settings(work_space, **extra):
    base = dict(no_cores=1, work_space=str(work_space), y="bad", sample_weight_col=None, fit_weight_col=None,
                measure_weight_col=None, y_stat_group_cols=None, exclude_cols=["p"], model_data_file_path="m",
                performance_data_file_path=None, psi_data_file_path=None, oot_data_file_path="o",
                reject_data_file_path=None, train_data_name="train", y_label=None, measure_data_name=None,
                order_cate_vars={}, unorder_cate_vars={})
    base.update(extra)
    return base


@pytest.fixture
def loader(monkeypatch):
    """Replaces the data loader: one small data set per folder, named "train" in the model folder
    and by its folder elsewhere (classes large enough that step 1 warns of none); records the
    folders asked for, by their last part (the flow holds them absolute)."""
    calls = []

    def load(path):
        name = os.path.basename(path)
        calls.append(name)
        return {"train" if name == "m" else name: pd.DataFrame({"x": np.arange(100.0), "bad": [0, 1] * 50, "p": name})}

    monkeypatch.setattr(SC, "load_all_files", load)
    return calls


def build(cls, work_space, **extra):
    with contextlib.redirect_stdout(io.StringIO()):
        return cls(**settings(work_space, **extra))


def run(flow, *args, **kw):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        flow.start(*args, **kw)
    return buf.getvalue().splitlines()


def outcome(lines):
    """Which steps loaded and which computed, read from the printed messages."""
    loaded, computed = [], []
    for n in range(1, 12):
        if W[LOAD_KEYS[n - 1]] % n in lines:
            loaded.append(n)
        if W[RUN_KEYS[n - 1]] % n in lines:
            computed.append(n)
    return loaded, computed


@pytest.fixture
def finished(tmp_path, loader):
    """A double whose eleven steps have all run once, so every result file exists."""
    flow = build(StepDouble, tmp_path)
    run(flow, 1, 11)
    return flow


# ---------------------------------------------------------------- driver


def files_of(folder):
    """Every file of the work space with its bytes and modification time."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mtime_ns)
    return out


def no_step_line(asked, read_back):
    what = (W["start_reads_no_step"] if read_back == 0 else W["start_reads_step_1"] if read_back == 1
            else W["start_reads_steps"] % read_back)
    return W["start_runs_no_step"] % (asked, what)


@pytest.mark.parametrize(
    "args, kw, loads, computes, asked",
    [
        # the seven calls of the step driver's table
        ((), {}, [], range(1, 11), None),
        ((1, 11), {}, [], range(1, 12), None),
        ((5, 8), {}, range(1, 5), range(5, 9), None),
        ((), {"load_step": 4}, range(1, 5), [], None),
        ((), {"load_step": 11}, range(1, 12), [], None),
        ((), {"load_step": 0}, [], [], "load_step=0"),
        ((6, 3), {}, range(1, 4), [], "6, 3"),
        # beyond the table: -1 means no load_step, load_step wins, bounds need not be whole, an end of 0
        # runs no step, and start(k, k - 1) reads a finished run's steps back; the line of a call that
        # computed nothing names the call as asked, not the bounds made of it
        ((2, 9), {"load_step": -1}, [1], range(2, 10), None),
        ((2, 9), {"load_step": -1.0}, [1], range(2, 10), None),
        ((1, 10), {"load_step": 3}, range(1, 4), [], None),
        ((2.5, 7), {}, [1, 2], range(3, 8), None),
        ((1, 0), {}, [], [], "1, 0"),
        ((11, 10), {}, range(1, 11), [], "11, 10"),
        ((2, 1), {}, [1], [], "2, 1"),
        ((3, 2.5), {}, [1, 2], [], "3, 2.5"),
        ((6, 3), {"load_step": -1}, range(1, 4), [], "6, 3"),
        ((), {"load_step": 0.0}, [], [], "load_step=0.0"),
        ((), {"load_step": np.int64(0)}, [], [], "load_step=0"),
        ((), {"load_step": 4.0}, range(1, 5), [], None),
        ((), {"load_step": np.int64(2)}, [1, 2], [], None),
        ((), {"load_step": 1}, [1], [], None),
    ],
)
def test_start_rows(finished, tmp_path, args, kw, loads, computes, asked):
    before = files_of(tmp_path)
    lines = run(finished, *args, **kw)
    assert outcome(lines) == (list(loads), list(computes))
    # one line per step that did something, in step order, and one more where no step computed and
    # no load_step from 1 on asked for just that
    if computes or kw.get("load_step", 0) > 0:
        assert len(lines) == len(loads) + len(computes)
    if not computes:
        assert files_of(tmp_path) == before  # reading back changes no file of the work space
    if not computes and kw.get("load_step", 0) <= 0:
        assert lines[len(loads):] == [no_step_line(asked, len(loads))]
        assert len(lines) == len(loads) + 1


# start's arguments are step numbers: a text, a bool or NaN is no step, a step above 11 names none, a
# start below 1 no first step, and a load_step between two steps would compute the step above it.
@pytest.mark.parametrize("args, kw, error, name, value, range_key, low", [
    ((0, 3), {}, ValueError, "start_step", "0", "start_step_range", 1),
    ((12,), {}, ValueError, "start_step", "12", "start_step_range", 1),
    ((11.5, 11), {}, ValueError, "start_step", "11.5", "start_step_range", 1),
    ((-1, 10), {}, ValueError, "start_step", "-1", "start_step_range", 1),
    ((float("nan"), 10), {}, ValueError, "start_step", "nan", "start_step_range", 1),
    (("3", 10), {}, TypeError, "start_step", "'3'", "start_step_range", 1),
    ((True, 10), {}, TypeError, "start_step", "True", "start_step_range", 1),
    ((1, 12), {}, ValueError, "end_step", "12", "end_step_range", 0),
    ((1, -1), {}, ValueError, "end_step", "-1", "end_step_range", 0),
    ((1, float("nan")), {}, ValueError, "end_step", "nan", "end_step_range", 0),
    ((1, None), {}, TypeError, "end_step", "None", "end_step_range", 0),
    ((1, "10"), {}, TypeError, "end_step", "'10'", "end_step_range", 0),
    ((1, False), {}, TypeError, "end_step", "False", "end_step_range", 0),
    ((), {"load_step": 12}, ValueError, "load_step", "12", "load_step_range", 0),
    ((), {"load_step": -2}, ValueError, "load_step", "-2", "load_step_range", 0),
    ((), {"load_step": 10.5}, ValueError, "load_step", "10.5", "load_step_range", 0),
    ((), {"load_step": 0.5}, ValueError, "load_step", "0.5", "load_step_range", 0),
    ((), {"load_step": float("nan")}, ValueError, "load_step", "nan", "load_step_range", 0),
    ((), {"load_step": "3"}, TypeError, "load_step", "'3'", "load_step_range", 0),
    ((), {"load_step": True}, TypeError, "load_step", "True", "load_step_range", 0),
])
def test_start_arguments_outside_the_steps_are_refused(tmp_path, loader, args, kw, error, name, value, range_key,
                                                         low):
    flow = build(StepDouble, tmp_path)
    expected = W["start_argument_%s" % ("kind" if error is TypeError else "range")] % (
        name, value, W[range_key] % low)
    with pytest.raises(error) as caught:
        run(flow, *args, **kw)
    assert str(caught.value) == expected
    assert not hasattr(flow, "start_step") and not hasattr(flow, "end_step")
    assert loader == [] and os.listdir(tmp_path) == []


def test_a_refused_call_on_a_finished_run_changes_no_file(finished, tmp_path):
    before = files_of(tmp_path)
    bounds = finished.start_step, finished.end_step
    with pytest.raises(ValueError):
        run(finished, load_step=10.5)  # would make both bounds 11 and compute step 11
    assert files_of(tmp_path) == before and (finished.start_step, finished.end_step) == bounds


def test_load_step_sets_both_bounds_to_half_past(finished):
    run(finished, load_step=4)
    assert finished.start_step == finished.end_step == 4.5
    assert type(finished.start_step) is float
    run(finished, 2, 9, -1)
    assert (finished.start_step, finished.end_step) == (2, 9)


def test_loaded_attributes_come_from_the_result_files(finished):
    for spec in LATER_STEPS:
        for name in (spec[5],) if isinstance(spec[5], str) else spec[5]:
            delattr(finished, name)
    run(finished, load_step=11)
    assert finished.woes == {"step": 6, "item": 0}
    assert finished.used_cols == {"step": 7, "item": 3}
    assert not hasattr(finished, "backfill")  # a step without result file or load hook loads nothing


def test_a_load_step_that_cannot_be_added_fails_before_anything(tmp_path, loader):
    flow = build(StepDouble, tmp_path)
    with pytest.raises(TypeError):
        run(flow, load_step="3")
    assert not hasattr(flow, "start_step") and not hasattr(flow, "end_step")
    assert loader == [] and os.listdir(tmp_path) == []


def test_first_failing_step_ends_the_run_and_keeps_bounds(tmp_path, loader):
    flow = build(StepDouble, tmp_path)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(FileNotFoundError):
        flow.start(2, 10)  # step 1 loads, but no "1_datas.pkl" exists yet
    assert buf.getvalue().splitlines() == [W["0121"] % 1]
    assert (flow.start_step, flow.end_step) == (2, 10)
    assert not hasattr(flow, "datas") and not hasattr(flow, "train_freqbins")


def test_start_calls_steps_by_attribute_lookup(tmp_path, loader):
    calls = []
    flow = build(StepDouble, tmp_path)
    flow.do_woe = lambda: calls.append("instance woe")  # an instance attribute wins, as in Python
    run(flow, 1, 10)
    assert calls == ["instance woe"]
    assert not os.path.exists(tmp_path / "6_woe.pkl")


# ---------------------------------------------------------------- protocol


def test_step_number_is_read_when_the_step_starts(tmp_path, loader, monkeypatch):
    flow = build(CardFlow, tmp_path)
    monkeypatch.setattr(SC, "LOAD_DATAS_STEP", 3)
    flow.start_step, flow.end_step = 1, 3
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        flow.do_load_datas()
    lines = buf.getvalue().splitlines()
    assert lines == [W["0003"] % 3]
    assert os.path.exists(tmp_path / "3_datas.pkl") and not os.path.exists(tmp_path / "1_datas.pkl")


def test_result_file_write_is_atomic(finished, tmp_path):
    before = (tmp_path / "6_woe.pkl").read_bytes()

    def unpicklable(flow, n):
        flow.woes = {"tables": lambda: 0}

    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(Exception):
        _step_protocol(finished, "WOE_STEP", "0126", "0019", "_woe.pkl", "woes", unpicklable)
    assert (tmp_path / "6_woe.pkl").read_bytes() == before
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]


@pytest.mark.parametrize("saved", [("a",), ("a", "b", "c"), 5])
def test_tuple_file_with_another_item_count_sets_nothing(finished, tmp_path, saved):
    with open(tmp_path / "2_freqbins.pkl", "wb") as f:
        pickle.dump(saved, f)
    before = finished.train_freqbins, finished.freqbins_stat
    finished.start_step = finished.end_step = 2.5
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises((ValueError, TypeError)):
        finished.do_freq_bins()
    assert (finished.train_freqbins, finished.freqbins_stat) == before


def test_protocol_hooks_run_in_order(tmp_path, loader):
    flow = build(CardFlow, tmp_path)
    order = []
    flow.start_step, flow.end_step = 1, 11
    with contextlib.redirect_stdout(io.StringIO()):
        _step_protocol(flow, "FREQ_BINS_STEP", "0122", "0008", "_freqbins.pkl", ("a", "b"),
                       lambda f, n: (order.append(("compute", n)), setattr(f, "a", 1), setattr(f, "b", 2)),
                       workbook=lambda f, n: order.append(("workbook", os.path.exists(tmp_path / "2_freqbins.pkl"))))
        flow.start_step = 3
        _step_protocol(flow, "FREQ_BINS_STEP", "0122", "0008", "_freqbins.pkl", ("a", "b"), None,
                       load=lambda f, n: order.append(("load", n)))
    assert order == [("compute", 2), ("workbook", False), ("load", 2)]
    with open(tmp_path / "2_freqbins.pkl", "rb") as f:
        assert pickle.load(f) == (1, 2)


# ---------------------------------------------------------------- step 1


def test_step1_nest_holds_the_loaders_mappings_in_use_order(tmp_path, loader):
    flow = build(CardFlow, tmp_path)
    kept = {}
    real = SC.load_all_files
    SC.load_all_files = lambda path: kept.setdefault(os.path.basename(path), real(path))
    try:
        lines = run(flow, 1, 1)
    finally:
        SC.load_all_files = real
    assert lines == [W["0003"] % 1]
    assert list(flow.datas) == ["modelData", "ootData"]
    assert flow.datas["modelData"] is kept["m"] and flow.datas["ootData"] is kept["o"]
    with open(tmp_path / "1_datas.pkl", "rb") as f:
        saved = pickle.load(f)
    assert list(saved) == ["modelData", "ootData"]
    pd.testing.assert_frame_equal(saved["ootData"]["o"], flow.datas["ootData"]["o"])


def test_step1_always_computes_from_step_one(tmp_path, loader):
    flow = build(CardFlow, tmp_path)
    (tmp_path / "1_datas.pkl").write_bytes(b"stale")
    run(flow, 1, 1)
    assert loader == ["m", "o"]
    with open(tmp_path / "1_datas.pkl", "rb") as f:
        assert list(pickle.load(f)) == ["modelData", "ootData"]


@pytest.mark.parametrize(
    "error, noted",
    [(ValueError("bad folder"), True), (FileNotFoundError("gone"), True), (KeyboardInterrupt(), False)],
)
def test_step1_loader_failing_on_second_use(tmp_path, monkeypatch, error, noted):
    flow = build(CardFlow, tmp_path)
    (tmp_path / "1_datas.pkl").write_bytes(b"earlier run")
    first = {"train": pd.DataFrame({"x": [1]})}

    def load(path):
        if os.path.basename(path) == "o":
            raise error
        return first

    monkeypatch.setattr(SC, "load_all_files", load)
    flow.datas = earlier = {"modelData": {}}
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(type(error)) as info:
        flow.start()
    assert info.value is error
    assert getattr(info.value, "__notes__", []) == ([W["1004"] % ("ootData", flow.oot_data_file_path)] if noted else [])
    # the nest of the last good run stays, in memory as on disk
    assert flow.datas is earlier
    assert (tmp_path / "1_datas.pkl").read_bytes() == b"earlier run"


def test_step1_with_the_real_loader_and_no_model_folder(tmp_path):
    flow = build(CardFlow, tmp_path, model_data_file_path=None, oot_data_file_path=None)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as info:
        flow.start()
    assert info.value.__notes__ == [W["1004"] % ("modelData", None)]
    assert not hasattr(flow, "datas")


def test_instruction_file_to_loaded_data_sets(tmp_path):
    """From an instruction file and data folders on disk to the saved nest, and back by loading."""
    for use, names in (("model", ["train", "test"]), ("oot", ["oot"])):
        (tmp_path / "data" / use).mkdir(parents=True)
        for i, name in enumerate(names):
            pd.DataFrame({"x": np.arange(100.0) + i, "status": ["good", "bad"] * 50}).to_csv(
                tmp_path / "data" / use / (name + ".csv"), index=False)
    ini = tmp_path / "run.ini"
    ini.write_text("[DEFAULT]\nroot = data\n[PROJECT INST]\nwork_space = ws\n[DATA INST]\n"
                   "model_data_file_path = ${root}/model\noot_data_file_path = ${root}/oot\n"
                   "train_data_name = train\ny = status\ny_label = {\"unevent\": \"good\", \"event\": \"bad\"}\n")
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(ini))
    lines = run(flow, 1, 1)
    assert lines == [W["0003"] % 1]
    assert {use: list(sets) for use, sets in flow.datas.items()} == {"modelData": ["test", "train"], "ootData": ["oot"]}
    with contextlib.redirect_stdout(io.StringIO()):
        again = CardFlow(str(ini))
    assert run(again, load_step=1) == [W["0121"] % 1]
    pd.testing.assert_frame_equal(again.datas["ootData"]["oot"], flow.datas["ootData"]["oot"])
    X, y, *_ = again._get_Xyw("modelData", "train")
    assert list(X.columns) == ["x"] and list(y) == ["good", "bad"] * 50
