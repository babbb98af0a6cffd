"""Steps 1 to 11 on a small copy of the example data: the reject-inference flow runs two iterations
after the modelling flow, and a second flow in the same work space reads its results back."""

import contextlib
import copy
import gc
import io
import multiprocessing
import pickle
import weakref

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
from tavix import Bins, RefusalFlow
from tavix.RefusalFlow import CardRej
from tavix.ScoreCard import CardFlow

from _example_workspace import example_workspace
from _heap import built_frozen
from _pool_calls import CHOSEN_FORK

# the loop's pools are counted under the fork start method
pytestmark = [CHOSEN_FORK, pytest.mark.usefixtures("heap_frozen")]

W = tavix.wording
KEPT = ("x01", "x02", "x11", "x17")


def _settings():
    excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in KEPT]
    return dict(no_cores=1, freqBin_cnt=8, exclude_cols=excluded, rej_iter_num=2)


@pytest.fixture(scope="module")
@built_frozen
def finished(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("rej_e2e")
    example_workspace(tmp, 0.03)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow = CardFlow(str(tmp / "instructions.ini"), **_settings())
        flow.start(1, 11)
    return tmp, flow, out.getvalue().splitlines()


def test_the_reject_step_runs_its_iterations(finished):
    _, flow, lines = finished
    assert W["0165"] % 11 in lines
    shown = [line for line in lines if line in {W["0184"] % 1, W["0184"] % 2, W["0185"], W["0186"]}]
    assert shown == [W["0184"] % 1, W["0184"] % 2, W["0186"]]
    assert isinstance(flow.backfill, CardRej)


class _CountedForkPools(type(multiprocessing.get_context("fork"))):
    """The fork start method, counting the pools it opens and noting the synthesized data set that
    the flow `rej` holds as each opens (its workers keep that table's pages)."""

    def __init__(self):
        super().__init__()
        self.opened = 0
        self.rej = None
        self.held = []

    def Pool(self, *args, **kwargs):
        self.opened += 1
        if self.rej is not None:
            self.held.append(self.rej.datas["rejData"].get("__synData"))
        return super().Pool(*args, **kwargs)


@pytest.mark.heap_thawed
def test_the_loop_forks_its_workers_three_times_an_iteration_and_finds_what_one_process_finds(finished, tmp_path, monkeypatch):
    _, flow, _ = finished
    pools = _CountedForkPools()
    monkeypatch.setattr(Bins, "Pool", pools.Pool)
    monkeypatch.setattr(Bins, "_POOL_MIN_CELLS", 0)  # every driver call of the loop wants a pool
    monkeypatch.setattr(Bins, "_WOE_POOL_MIN_CELLS", 0)
    settings = dict(flow.insts, no_cores=2, work_space=str(tmp_path))
    rej = CardRej(flow.clf, flow.optbins_stat["modelData"]["train"], copy.deepcopy(flow.datas), **settings)
    pools.rej = rej
    with contextlib.redirect_stdout(io.StringIO()):
        rej.start()
    # two iterations, each with one set of workers for its synthesis, one for its steps and one for
    # its model difference; those of the steps come once the synthesis has replaced the table
    assert pools.opened == 2 * 3
    first, second = pools.held[:3], pools.held[3:]
    assert first[0] is None and first[1] is first[2] is not None
    assert second[0] is first[1] and second[1] is second[2] is not first[1]
    assert multiprocessing.active_children() == []
    single = flow.backfill
    pd.testing.assert_series_equal(rej.clf.coef_, single.clf.coef_)
    assert rej.train_optbins == single.train_optbins and rej.mono_suggests == single.mono_suggests
    assert list(rej.card) == list(single.card)
    for var in single.card:
        pd.testing.assert_frame_equal(rej.card[var], single.card[var])
    pd.testing.assert_frame_equal(rej.datas["rejData"]["__synData"], single.datas["rejData"]["__synData"])


def test_the_modelling_flow_keeps_its_data_and_the_reject_flow_its_kept_set(finished):
    tmp, flow, _ = finished
    rej = flow.backfill
    assert rej.datas is not flow.datas
    assert "__synData" not in flow.datas["rejData"]
    assert list(flow.datas["rejData"]) == ["reject"]
    with open(tmp / "work" / "rej_syn_data.pkl", "rb") as f:
        assert pickle.load(f).equals(rej.datas["rejData"]["__synData"])


def test_synthesized_weights_split_every_reject_row(finished):
    _, flow, _ = finished
    datas = flow.backfill.datas
    syn = datas["rejData"]["__synData"].sort_index()
    n_t, n_r = len(datas["modelData"]["train"]), len(datas["rejData"]["reject"])
    assert len(syn) == n_t + 2 * n_r
    weights = syn["weight"].to_numpy()
    own = datas["rejData"]["reject"]["weight"].to_numpy()
    assert np.allclose(weights[n_t:n_t + n_r] + weights[n_t + n_r:], own)
    assert set(syn["status"].iloc[n_t:]) == {"good", "bad"}
    assert "__synFitWeight" in syn.columns and "__synSampleWeight" not in syn.columns


def test_dumped_statistics_cover_every_data_set(finished):
    tmp, flow, _ = finished
    with open(tmp / "work" / "rej_freqbins.pkl", "rb") as f:
        bins, nest = pickle.load(f)
    assert set(bins) <= set(KEPT + ("grade", "region", "channel"))
    assert list(nest) == list(flow.backfill.datas)
    sheets = openpyxl.load_workbook(tmp / "work" / "rej_optbins.xlsx", read_only=True).sheetnames
    assert "__synData(rejData)" in sheets and "train(modelData)" in sheets


def test_a_later_run_reads_the_reject_results_back(finished):
    tmp, flow, _ = finished
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        again = CardFlow(str(tmp / "instructions.ini"), **_settings())
        again.start(load_step=11)
    assert W["0164"] % 11 in out.getvalue().splitlines()
    assert "__synData" not in again.datas["rejData"]
    assert again.backfill.datas["rejData"]["__synData"].equals(flow.backfill.datas["rejData"]["__synData"])
    assert list(again.backfill.clf.in_vars) == list(flow.backfill.clf.in_vars)
    assert not hasattr(again.backfill, "card")


def test_target_statistics_weigh_the_synthesized_set(finished, tmp_path):
    _, flow, _ = finished
    rej = copy.copy(flow.backfill)
    rej.__dict__ = dict(flow.backfill.__dict__)
    # the synthesized set as it is made without a sample weight setting
    syn = rej.datas["rejData"]["__synData"].rename(columns={"weight": "__synSampleWeight"})
    rej.datas = {"rejData": {"__synData": syn}}
    rej.sample_weight_col, rej.y_stat_group_cols, rej.work_space = None, None, str(tmp_path)
    rej.model_name = "w"
    with contextlib.redirect_stdout(io.StringIO()):
        rej.do_report()
    sheet = openpyxl.load_workbook(tmp_path / "w_Report[REJECT].xlsx")[W["Target statistics"]]
    rows = {r[0]: r for r in sheet.iter_rows(values_only=True) if r[0] is not None}
    header = rows[W["Data set"]]
    shown = rows["__synData(rejData)"][list(header).index(W["Weighted event rate"])]
    bad = syn["status"] == "bad"
    assert shown == pytest.approx(syn["__synSampleWeight"][bad].sum() / syn["__synSampleWeight"].sum())
    assert shown != pytest.approx(bad.mean())


def test_after_reject_inference_the_modelling_flow_rebins_and_updates_as_before(finished, tmp_path):
    tmp, flow, _ = finished
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow.redo_bins_cols, flow.redo_type = ["x01"], "opt"
        flow.redo_bins()
        flow.dat_update(["ootData"])
    with open(tmp / "work" / "1_datas.pkl", "rb") as f:
        assert "__synData" not in pickle.load(f)["rejData"]
    # the same bins made again and the same data read again: the model's results still hold
    assert out.getvalue().splitlines().count(W["results_current"] % 7) == 2


def test_reject_report_reads_well(finished):
    """The reject report's plain sheets get the same finish: header rows frozen (pandas' merged
    multi-level header included), measures with four decimals, columns as wide as their texts."""
    tmp, _, _ = finished
    wb = openpyxl.load_workbook(tmp / "work" / "demo_Report[REJECT].xlsx")
    ws = wb[W["Optimal bins"] + " train(modelData)"]
    assert ws["A1"].value == ws.title  # the data set named above its table
    assert ws.freeze_panes == "A3"
    header = [c.value for c in ws[2]]
    for title, fmt in ((W["Event rate"], "0.00%"), ("woe", "0.0000"), ("IV", "0.0000")):
        col = header.index(title) + 1
        assert {ws.cell(r, col).number_format for r in range(3, ws.max_row + 1)} == {fmt}
    ws = wb[W["Suggested monotonicity"]]
    rates = [c for row in ws.iter_rows() for c in row if isinstance(c.value, float)]
    assert rates and {c.number_format for c in rates} == {"0.00%"}
    first_rate_row = min(c.row for c in rates)
    assert ws.freeze_panes == "A%d" % first_rate_row
    widths = ws.column_dimensions
    names = [c for row in ws.iter_rows() for c in row if isinstance(c.value, str) and c.coordinate not in ws.merged_cells]
    assert all(widths[c.column_letter].width >= len(c.value) for c in names)


class _Kept(list):
    """A record that the best-iteration snapshot shares instead of copying."""

    def __deepcopy__(self, memo):
        return self


class _WatchedIterations(CardRej):
    """Notes, as each iteration starts and after a garbage collection, which objects of the earlier
    iterations are still alive: their fitted models, synthesized data sets and WOE tables."""

    def _syn_reject_train(self):
        gc.collect()
        best = [k for k, kind, ref in self.made if kind == "model" and ref() is self.rej_clf]
        alive = {(k, kind) for k, kind, ref in self.made if ref() is not None}
        self.starts.append((best[0] if best else None, alive))
        super()._syn_reject_train()
        self.made.append((len(self.starts), "synthesized", weakref.ref(self.datas["rejData"]["__synData"])))

    def do_model(self):
        super().do_model()
        k = len(self.starts)
        self.made.append((k, "model", weakref.ref(self.clf)))
        self.made.append((k, "woe", weakref.ref(self.woes["rejData"]["__synData"])))


def test_an_iteration_keeps_nothing_of_the_iterations_before_it_but_the_best_state(finished, tmp_path, monkeypatch):
    """Into iteration k go the previous iteration's model (the last one) and tables (the live ones),
    the best model and the model before it (the best state's copy holds it as its last model); every
    other model, synthesized data set and WOE table of the earlier iterations is gone."""
    _, flow, _ = finished
    settings = dict(flow.insts, rej_iter_num=5, work_space=str(tmp_path))
    rej = _WatchedIterations(flow.clf, flow.optbins_stat["modelData"]["train"], copy.deepcopy(flow.datas),
                             **settings)
    rej.made, rej.starts = _Kept(), _Kept()
    # model differences that make iterations 1, 2 and 4 the best so far: real fits, a set course
    script = iter([0.5, 0.4, 0.45, 0.3, 0.35])
    monkeypatch.setattr(RefusalFlow, "diff", lambda *tables: next(script))
    with contextlib.redirect_stdout(io.StringIO()):
        rej.start()
    assert [best for best, _ in rej.starts] == [None, 1, 2, 2, 4]
    for k, (best, alive) in enumerate(rej.starts, 1):
        kept = {(k - 1, "model"), (k - 1, "synthesized"), (k - 1, "woe")}
        if best is not None:
            kept |= {(best, "model"), (best - 1, "model")}
        assert alive <= kept, (k, best, alive)
