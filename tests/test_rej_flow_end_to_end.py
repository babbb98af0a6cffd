"""Steps 1 to 11 on a small copy of the example data: the reject-inference flow runs two iterations
after the modelling flow, and a second flow in the same work space reads its results back."""

import contextlib
import io
import pickle

import numpy as np
import openpyxl
import pytest

import tavix
from tavix.RefusalFlow import CardRej
from tavix.ScoreCard import CardFlow

from _example_workspace import example_workspace

W = tavix.wording
KEPT = ("x01", "x02", "x11", "x17")


def _settings():
    excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in KEPT]
    return dict(no_cores=1, freqBin_cnt=8, exclude_cols=excluded, rej_iter_num=2)


@pytest.fixture(scope="module")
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


def test_the_two_nests_hold_their_own_synthesized_sets(finished):
    tmp, flow, _ = finished
    rej = flow.backfill
    assert rej.datas is not flow.datas
    ours, theirs = flow.datas["rejData"]["__synData"], rej.datas["rejData"]["__synData"]
    assert ours is not theirs
    with open(tmp / "work" / "rej_syn_data.pkl", "rb") as f:
        assert pickle.load(f).equals(theirs)


def test_synthesized_weights_split_every_reject_row(finished):
    _, flow, _ = finished
    syn = flow.datas["rejData"]["__synData"].sort_index()
    n_t, n_r = len(flow.datas["modelData"]["train"]), len(flow.datas["rejData"]["reject"])
    assert len(syn) == n_t + 2 * n_r
    weights = syn["weight"].to_numpy()
    own = flow.datas["rejData"]["reject"]["weight"].to_numpy()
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
    assert again.backfill.datas is again.datas
    assert again.datas["rejData"]["__synData"].equals(flow.backfill.datas["rejData"]["__synData"])
    assert list(again.backfill.clf.in_vars) == list(flow.backfill.clf.in_vars)
    assert not hasattr(again.backfill, "card")
