"""Steps 1 to 7 of the modelling flow on a small copy of the example data, with the real binning."""

import contextlib
import io
import os
import pathlib
import shutil
import sys

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.Cutter as Cutter
from tavix.ScoreCard import CardFlow

from _heap import built_frozen

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
FILTER_SETTINGS = dict(fore_filters={"small_iv": 0.01, "big_miss": 0.9},
                       filters={"small_iv": 0.02, "big_psi": 0.25, "big_corr": 0.7}, user_save=["x02"])


@contextlib.contextmanager
def one_blas_thread():
    # The shape fits are tiny: threaded linear algebra only adds overhead on a busy machine.
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        yield
        return
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
@built_frozen
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("example")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import make_data
    finally:
        sys.path.remove(str(EXAMPLES))
    make_data.make(str(root / "data"), 0.02)
    shutil.copy(EXAMPLES / "instructions.ini", root / "instructions.ini")
    out = io.StringIO()
    with contextlib.redirect_stdout(out), one_blas_thread():
        flow = CardFlow(str(root / "instructions.ini"), **FILTER_SETTINGS)
        flow.start(1, 7)
    return flow, out.getvalue().splitlines()


def test_messages_of_every_step_in_order(run):
    flow, lines = run
    expected = [W["0003"] % 1, W["0008"] % 2, W["0181"], W["0036"] % 3, W["0011"] % 4, W["0012"] % 5, W["0182"],
                W["0019"] % 6, W["0021"] % 7]
    # progress text has no line end, so a message may share its line: compare by ending
    ends = [next(e for e in expected if line.endswith(e)) for line in lines if any(line.endswith(e) for e in expected)]
    assert ends == expected


def test_result_files_and_workbooks(run):
    flow, _ = run
    names = set(os.listdir(flow.work_space))
    assert {"2_freqbins.pkl", "2_freqbins.xlsx", "3_fore_filter.pkl", "4_mono_suggest.pkl", "4_mono_suggest.xlsx",
            "5_optbins.pkl", "5_optbins.xlsx", "6_woe.pkl", "7_filter.pkl"} <= names
    sheets = openpyxl.load_workbook(os.path.join(flow.work_space, "5_optbins.xlsx")).sheetnames
    assert sheets == ["%s(%s)" % (name, use) for use, sets in flow.datas.items() for name in sets]


def test_trained_bins_cover_every_data_set(run):
    flow, _ = run
    numeric = [v for v in flow.train_optbins if v not in flow.order_cate_vars and v not in flow.unorder_cate_vars]
    assert numeric
    for use, sets in flow.datas.items():
        for name, data in sets.items():
            for var in numeric:
                _, changed, _ = Cutter.cut_by_bins(data[var], flow.train_optbins[var])
                assert not changed, (use, name, var)


def test_nests_mirror_the_data_sets(run):
    flow, _ = run
    shape = {use: list(sets) for use, sets in flow.datas.items()}
    for nest in (flow.freqbins_stat, flow.optbins_stat, flow.woes):
        assert {use: list(sets) for use, sets in nest.items()} == shape
    train_map = flow.optbins_stat["modelData"]["train"]
    assert list(train_map) == list(flow.train_optbins)
    for use, sets in flow.woes.items():
        for name, table in sets.items():
            assert list(table.columns) == list(train_map) and table.index.equals(flow.datas[use][name].index)
            assert not table.isna().any().any()


def test_prefiltered_variables_skip_the_later_binning(run):
    flow, _ = run
    assert set(flow.train_freqbins) >= set(flow.train_optbins)
    for var in flow.fore_filtered_cols or {}:
        assert var not in flow.train_optbins and var not in flow.mono_suggests
    assert list(flow.mono_suggests) == list(flow.train_optbins)
    assert list(flow.mono_suggests_eventproba) == list(flow.mono_suggests)


def test_filter_results(run):
    flow, _ = run
    for var, text in flow.filtered_cols.items():
        for line in text.split("\n"):
            assert line.endswith("]") and (" > " in line or " < " in line), line
    assert "x02" not in flow.filtered_cols and flow.used_cols.get("x02")
    # the pre-filter's indicators are among the variable filter's
    assert set(flow.fore_col_indices) <= set(flow.col_indices)


def test_loading_gives_back_what_the_run_stored(run):
    flow, _ = run
    with contextlib.redirect_stdout(io.StringIO()):
        again = CardFlow(os.path.join(os.path.dirname(flow.work_space), "instructions.ini"), **FILTER_SETTINGS)
        again.start(load_step=7)
    assert again.train_optbins == flow.train_optbins and again.train_freqbins == flow.train_freqbins
    assert again.filtered_cols == flow.filtered_cols and again.used_cols == flow.used_cols
    assert list(again.mono_suggests.items()) == list(flow.mono_suggests.items())
    assert list(again.mono_suggests_eventproba) == list(flow.mono_suggests_eventproba)
    pd.testing.assert_frame_equal(again.woes["ootData"]["oot"], flow.woes["ootData"]["oot"])


def test_woe_in_worker_processes_matches_one_process(run, tmp_path):
    flow, _ = run
    single, shared = flow.woes, flow.work_space
    # The step saves its result again: into a copy of the work space, as the other tests read the
    # shared one back (a result saved again is no longer the one step 7 was computed on).
    shutil.copytree(shared, tmp_path / "work")
    flow.work_space = str(tmp_path / "work")
    flow.no_cores = 2
    flow.start_step, flow.end_step = 6, 6
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            flow.do_woe()
        for use, sets in single.items():
            for name, table in sets.items():
                pd.testing.assert_frame_equal(flow.woes[use][name], table)
    finally:
        flow.no_cores = 1
        flow.woes = single
        flow.work_space = shared


def test_woe_step_leaves_the_training_statistics_as_step_5_saved_them(run):
    flow, _ = run
    import pickle

    with open(os.path.join(flow.work_space, "5_optbins.pkl"), "rb") as f:
        _, saved = pickle.load(f)
    train_map = flow.optbins_stat["modelData"]["train"]
    assert list(train_map) == list(saved["modelData"]["train"])
    for var, table in train_map.items():
        pd.testing.assert_frame_equal(table, saved["modelData"]["train"][var])
