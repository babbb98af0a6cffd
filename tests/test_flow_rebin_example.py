"""Re-binning and data update on the example project: a full run, then a new flow on its work space
re-bins two variables (optimal bins: the steps before 7 stay valid) and replaces the out-of-time
data, and a later run from step 7 builds its model on the updated results."""

import contextlib
import io
import os
import pickle
import re
import shutil
import sys

import openpyxl
import pandas as pd
import pytest

import tavix
import tavix.Cutter as Cutter
from tavix.ScoreCard import CardFlow
from tavix.Tool import load_all_files

from _heap import built_frozen

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
KEPT = ("x01", "x02", "x11", "x17")


def _settings(**extra):
    excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in KEPT]
    return dict(no_cores=1, freqBin_cnt=8, exclude_cols=excluded, **extra)


def _make_data():
    sys.path.insert(0, EXAMPLES)
    try:
        import make_data
    finally:
        sys.path.remove(EXAMPLES)
    return make_data.make


def _load(tmp, name):
    with open(os.path.join(str(tmp), "work", name), "rb") as f:
        return pickle.load(f)


@pytest.fixture(scope="module")
@built_frozen
def updated(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("example-rebin")
    make = _make_data()
    make(str(tmp / "data"), 0.02)
    shutil.copy(os.path.join(EXAMPLES, "instructions.ini"), tmp / "instructions.ini")
    inst = str(tmp / "instructions.ini")
    with contextlib.redirect_stdout(io.StringIO()):
        CardFlow(inst, **_settings()).start(1, 10)
    before = {name: _load(tmp, name) for name in ["1_datas.pkl", "5_optbins.pkl", "6_woe.pkl"]}

    # new out-of-time data, drawn with another seed, replaces the old folder's file
    make(str(tmp / "other"), 0.02, seed=7)
    shutil.copy(tmp / "other" / "oot" / "oot.csv", tmp / "data" / "oot" / "oot.csv")

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow = CardFlow(inst, **_settings(redo_bins_cols=["x01", "grade"], redo_type="opt",
                                          default_bin_cnt_max=3))
        flow.redo_bins()
        flow.dat_update(["ootData"])
    saved = {name: _load(tmp, name) for name in ["1_datas.pkl", "5_optbins.pkl", "6_woe.pkl"]}
    # The call the update advises: the old out-of-time data had widened the bins' outer bounds.
    call = tuple(int(n) for n in re.findall(r"start\((\d+), (\d+)\)", out.getvalue())[-1])
    with contextlib.redirect_stdout(out):
        later = CardFlow(inst, **_settings())
        later.start(*call)
    return tmp, before, flow, later, out.getvalue(), saved


def test_rebinned_variables_follow_the_new_settings(updated):
    tmp, before, flow, _, _, saved = updated
    old_bins = before["5_optbins.pkl"][0]
    bins = saved["5_optbins.pkl"][0]
    intervals = [b for b in bins["x01"] if str(b).startswith(("[", "("))]
    assert len(intervals) <= 3
    assert {v: bins[v] for v in bins if v not in ("x01", "grade")} == {
        v: old_bins[v] for v in old_bins if v not in ("x01", "grade")}
    names = openpyxl.load_workbook(os.path.join(str(tmp), "work", "redo_optbins_Compare.xlsx")).sheetnames
    assert names == ["%s(%s)" % (name, use) for use, sets in flow.datas.items() for name in sets]


def test_replaced_data_reach_the_saved_results(updated):
    tmp, before, flow, _, out, saved = updated
    assert W["0035"] in out and W["0037"] in out
    oot = load_all_files(os.path.join(str(tmp), "data", "oot"))["oot"]
    datas = saved["1_datas.pkl"]
    pd.testing.assert_frame_equal(datas["ootData"]["oot"], oot)
    pd.testing.assert_frame_equal(datas["modelData"]["train"], before["1_datas.pkl"]["modelData"]["train"])
    woes = saved["6_woe.pkl"]
    assert len(woes["ootData"]["oot"]) == len(oot)
    bins, stats = saved["5_optbins.pkl"]
    assert stats["ootData"]["oot"]["x01"][W["Quantity"]].sum() == pytest.approx(oot["weight"].sum())
    for var in bins:
        if var not in flow.order_cate_vars and var not in flow.unorder_cate_vars:
            assert not Cutter.cut_by_bins(oot[var], bins[var])[1], var


def test_later_run_models_on_the_updated_results(updated):
    tmp, _, flow, later, _, _ = updated
    bins = _load(tmp, "5_optbins.pkl")[0]
    assert later.train_optbins == bins
    for var in later.clf.in_vars:
        assert [str(b) for b in later.card[var][W["Bins"]]] == [
            str(b) for b in later.optbins_stat["modelData"]["train"][var][W["Bins"]]]
    assert os.path.exists(os.path.join(str(tmp), "work", later.model_name + "_Report.xlsx"))
