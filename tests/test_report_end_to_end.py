"""Steps 1 to 10 on the example data: the model, the scorecard, the prediction map and the report
workbook, then the same flow read back from its work space."""

import contextlib
import io
import os
import pickle

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
from tavix.ScoreCard import CardFlow, get_X_score

from _example_workspace import example_workspace
from _heap import built_frozen

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
KEPT = ("x01", "x02", "x11", "x17")


def _settings(tmp):
    # a handful of variables keeps the run quick; the descriptions come from a small file
    excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in KEPT]
    return dict(no_cores=1, freqBin_cnt=8, exclude_cols=excluded, var_describe_file_path=str(tmp / "desc.csv"))


@pytest.fixture(scope="module")
@built_frozen
def finished(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("e2e")
    example_workspace(tmp, 0.03)
    pd.DataFrame({"variable": list(KEPT) + ["grade"], "description": ["first", "=1+1", "third", "fourth", "grade"]}
                 ).to_csv(tmp / "desc.csv", index=False)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        flow = CardFlow(str(tmp / "instructions.ini"), **_settings(tmp))
        flow.start()
    return tmp, flow, out.getvalue().splitlines()


def test_run_prints_each_step_and_the_report_path(finished):
    tmp, flow, lines = finished
    report = str(tmp / "work") + "/demo_Report.xlsx"
    assert W["0024"] % 8 in lines and W["0032"] % 10 in lines
    assert lines[-1] == W["0138"] % report
    assert os.path.exists(report) and os.path.exists(tmp / "work" / "8_reg_mstep.xlsx")


def test_model_outcome_is_merged_into_the_filter_results(finished):
    _, flow, _ = finished
    in_vars = list(flow.clf.in_vars)
    assert in_vars and all(flow.used_cols[v] == W["2023"] for v in in_vars)
    left_out = list(flow.clf.del_reasons.index)
    assert all(flow.filtered_cols[v].endswith(W["2022"]) for v in left_out)
    assert set(in_vars).isdisjoint(flow.filtered_cols)


def test_prediction_map_scores_every_data_set(finished):
    tmp, flow, _ = finished
    keys = ["%s(%s)" % (name, use) for use, sets in flow.datas.items() for name in sets]
    assert list(flow.preds) == keys
    with open(tmp / "work" / "10_preds.pkl", "rb") as fh:
        saved = pickle.load(fh)
    assert list(saved) == keys
    for use, sets in flow.datas.items():
        for name in sets:
            y, total, w = flow.preds["%s(%s)" % (name, use)]
            X, y_x, w_x, _, _ = flow._get_Xyw(use, name)
            pd.testing.assert_series_equal(total, get_X_score(flow.card, X)[1])
            assert (y is None) == (use == "rejData") and w.equals(w_x)
    # a higher score means a lower event rate on the training data
    y, total, _ = flow.preds["train(modelData)"]
    bad = (y == "bad").to_numpy()
    assert total[bad].mean() < total[~bad].mean()


def test_report_workbook_sheets(finished):
    tmp, flow, _ = finished
    wb = openpyxl.load_workbook(tmp / "work" / "demo_Report.xlsx")
    names = ["%s(%s)" % (name, use) for use, sets in flow.datas.items() for name in sets]
    # the example's correlation filter adds its matrices after the variable selection
    assert wb.sheetnames == ([W["Target statistics"], W["Suggested monotonicity"], W["Variable selection"],
                              "big_corr", W["Scorecard"], W["Performance"], "Round records", "Model information", "Coefficients",
                              W["0109"], W["Correlation coefficient"], "VIF"]
                             + [(W["Freq bins"] + " " + n)[:31] for n in names]
                             + [(W["Optimal bins"] + " " + n)[:31] for n in names])
    # the bin sheet of the training data marks the model variables and carries the descriptions
    ws = wb[W["Optimal bins"] + " train(modelData)"]
    cells = [[c.value for c in row] for row in ws.iter_rows()]
    header_at = next(i for i, r in enumerate(cells) if W["Vars"] in r)
    header = cells[header_at]
    col = {h: header.index(h) for h in header if h is not None}
    marks = {}
    for r in cells[header_at + 1:]:
        if r[col[W["Vars"]]] is not None:
            marks.setdefault(r[col[W["Vars"]]], set()).add(r[col[W["In model or not"]]])
    assert {v for v, m in marks.items() if m == {"Y"}} == set(flow.clf.in_vars)
    desc = {r[col[W["Vars"]]]: r[col[W["Description"]]] for r in cells[header_at + 1:] if r[col[W["Vars"]]]}
    assert desc["x02"] == "=1+1"
    formula = [c for row in ws.iter_rows() for c in row if c.value == "=1+1"]
    assert formula and all(c.data_type == "s" for c in formula)


@pytest.mark.parametrize("sheet", ["big_corr", W["Correlation coefficient"]])
def test_correlation_sheets_show_each_variable_correlated_with_itself_as_exactly_1(finished, sheet):
    tmp, flow, _ = finished
    cells = [list(row) for row in openpyxl.load_workbook(tmp / "work" / "demo_Report.xlsx")[sheet].values]
    header_at = next(i for i, row in enumerate(cells) if set(flow.clf.in_vars) <= set(row))
    header, diagonal = cells[header_at], []
    for row in cells[header_at + 1:]:
        labels = [v for v in row if isinstance(v, str)]
        if not labels:
            break
        diagonal.append(row[header.index(labels[0])])
    assert len(diagonal) >= len(flow.clf.in_vars) and diagonal == [1] * len(diagonal)

    tmp, flow, _ = finished
    report = tmp / "work" / "demo_Report.xlsx"
    stamp = os.stat(report).st_mtime_ns
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        again = CardFlow(str(tmp / "instructions.ini"), **_settings(tmp))
        again.start(load_step=10)
    lines = out.getvalue().splitlines()
    assert W["0128"] % 8 in lines and W["0161"] % 10 in lines and W["0032"] % 10 not in lines
    assert os.stat(report).st_mtime_ns == stamp
    assert list(again.clf.in_vars) == list(flow.clf.in_vars)
    assert again.used_cols == flow.used_cols and again.filtered_cols == flow.filtered_cols
    assert list(again.preds) == list(flow.preds)
    np.testing.assert_array_equal(again.preds["oot(ootData)"][1], flow.preds["oot(ootData)"][1])
    # the report alone, from the saved results
    with contextlib.redirect_stdout(io.StringIO()):
        again.start(10, 10)
    assert openpyxl.load_workbook(report).sheetnames[:3] == [W["Target statistics"], W["Suggested monotonicity"],
                                                              W["Variable selection"]]


def _column_of(ws, header_row, title):
    return next(c.column for c in ws[header_row] if c.value == title)


def test_report_workbook_reads_well(finished):
    """Numbers are numbers, header rows stay in view, columns fit their content and the measures show
    four decimals, while the stored values stay those of the results."""
    tmp, flow, _ = finished
    wb = openpyxl.load_workbook(tmp / "work" / "demo_Report.xlsx")

    info = {r[i]: r[i + 1] for r in wb["Model information"].iter_rows(values_only=True) for i in (0, 2)}
    assert info["No. Observations:"] == flow.clf.estimator_.nobs and isinstance(info["AIC:"], float)
    assert isinstance(info["Model:"], str) and isinstance(info["Date:"], str)
    assert wb["Model information"].freeze_panes is None  # it has no header row

    assert [wb[n].freeze_panes for n in (W["Target statistics"], W["Suggested monotonicity"], "VIF")] == \
           ["A2", "A4", "A3"]
    ws = wb[W["Optimal bins"] + " train(modelData)"]
    assert ws.freeze_panes == "A3"
    assert ws["B1"].value == ws.title  # the data set named above its table
    stats = pd.concat(flow.optbins_stat["modelData"][flow.train_data_name])
    for title, fmt in ((W["Event rate"], "0.00%"), ("woe", "0.0000"), ("IV", "0.0000")):
        col = _column_of(ws, 2, title)
        assert {ws.cell(r, col).number_format for r in range(3, ws.max_row + 1)} == {fmt}
        assert [ws.cell(r, col).value for r in range(3, ws.max_row + 1)] == pytest.approx(list(stats[title]))
    perf = wb[W["Performance"]]
    assert {perf.cell(2, _column_of(perf, 1, t)).number_format for t in ("KS", "AUC")} == {"0.0000"}
    assert perf.cell(2, _column_of(perf, 1, "LIFT10")).number_format == "General"  # not a listed measure

    for ws in wb.worksheets:
        for cells in ws.iter_cols():
            # the data set's name above a table shows whole over the empty cells beside it
            texts = [len(c.value) for c in cells if isinstance(c.value, str)
                     and not (c.row == 1 and ws.cell(1, c.column + 1).value is None)]
            if texts:
                width = ws.column_dimensions[cells[0].column_letter].width
                assert width >= min(max(texts), 100), (ws.title, cells[0].column_letter)
