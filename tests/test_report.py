"""Records workbook of the stepwise regression and the workbook rules it shares."""

import contextlib
import io

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
from tavix import Pathfit, Report

W = tavix.wording


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(11)
    X = pd.DataFrame(rng.normal(size=(400, 4)), columns=["a", "=1+1", "c", "d"])
    y = pd.Series((rng.random(400) < 1 / (1 + np.exp(-X["a"] + X["c"]))).astype(int))
    with contextlib.redirect_stdout(io.StringIO()):
        return Pathfit.LogisticReg(fea_cnt=2).fit(X, y)


def test_write_reg_sheets_and_contents(fitted, tmp_path):
    path = tmp_path / "reg.xlsx"
    Report.write_reg(fitted, filePath=str(path))
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Round records", "Model information", "Coefficients", W["0109"]]
    rounds = wb["Round records"]
    assert rounds.cell(1, 1).value == W["Round"]
    assert [rounds.cell(r, 1).value for r in range(2, rounds.max_row + 1)] == list(fitted.step_proc.index)
    coef = wb["Coefficients"]
    assert [c.value for c in coef[1]] == ["Variable"] + list(fitted.coef.columns)  # the model's own table unnamed
    assert [coef.cell(r, 1).value for r in range(2, coef.max_row + 1)] == list(fitted.coef.index)
    assert coef.cell(2, 2).value == fitted.coef.iloc[0, 0]
    reasons = wb[W["0109"]]
    cells = {reasons.cell(r, 1).value: reasons.cell(r, 2).value for r in range(2, reasons.max_row + 1)}
    assert cells == {k: "; ".join(v) for k, v in fitted.del_reasons.items()}
    # a variable named like a formula stays text
    formula_cells = [c for row in wb[W["0109"]].iter_rows() for c in row if c.value == "=1+1"]
    assert formula_cells and all(c.data_type == "s" for c in formula_cells)


def test_fit_writes_the_workbook_when_asked(fitted, tmp_path):
    path = tmp_path / "fit.xlsx"
    fitted.results_save = str(path)
    try:
        fitted._report()
    finally:
        fitted.results_save = None
    assert openpyxl.load_workbook(path).sheetnames[0] == "Round records"


def test_failure_leaves_no_file_and_raises_the_original(fitted, tmp_path):
    path = tmp_path / "bad.xlsx"
    broken = Pathfit.LogisticReg()
    broken.__dict__.update(fitted.__dict__)
    broken.coef = object()  # not a table
    with pytest.raises(ValueError):
        Report.write_reg(broken, filePath=str(path))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("names, expected", [
    (["a" * 40], ["a" * 15 + "~" + "a" * 15]),
    (["x[1]:y*?/\\"], ["x_1__y____~1"]),
    (["same", "same", "same"], ["same", "same~2", "same~3"]),
    (["b" * 35, "b" * 33], ["b" * 15 + "~" + "b" * 15, "b" * 14 + "~" + "b" * 14 + "~2"]),
    (["Case", "case"], ["Case", "case~2"]),
    # a changed title is never the exact name of another data set, whichever comes first
    (["o[1](ootData)", "o_1_(ootData)"], ["o_1_(ootData)~1", "o_1_(ootData)"]),
    (["o_1_(ootData)", "o[1](ootData)"], ["o_1_(ootData)", "o_1_(ootData)~1"]),
    # monthly data sets whose names differ only at the end stay apart
    (["Freq bins application_sample_2025_01(modelData)", "Freq bins application_sample_2025_02(modelData)"],
     ["Freq bins appli~5_01(modelData)", "Freq bins appli~5_02(modelData)"]),
    (["'quoted"], ["_quoted~1"]),
])
def test_sheet_titles(names, expected):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name in names:
        wb.create_sheet(Report.sheet_title(wb, name))
    assert wb.sheetnames == expected


def test_blocks_of_a_writer_share_their_sheet_and_the_workbook_goes_with_the_writer(tmp_path):
    # The record of which sheet took a name once held the sheet itself, and so its workbook: every
    # workbook written through a writer stayed in memory, all its cells, until the process ended.
    import gc
    import weakref

    path = tmp_path / "blocks.xlsx"
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        Report.bfy_df_like_excel_one(pd.DataFrame({"a": [1, 2]}), writer, "s", row_num=1)
        Report.bfy_df_like_excel_one(pd.DataFrame({"a": [3]}), writer, "s", row_num=10)  # beside: same sheet
        Report.bfy_df_like_excel_one(pd.DataFrame({"a": [4]}), writer, "s", row_num=10)  # over it: a new one
        book = weakref.ref(writer.book)
    del writer
    gc.collect()
    assert book() is None
    saved = openpyxl.load_workbook(path)
    assert saved.sheetnames[-2:] == ["s", "s~2"]
    assert (saved["s"]["B11"].value, saved["s~2"]["B11"].value) == (3, 4)
