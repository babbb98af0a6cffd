"""Text cells read back as they are in memory, by a reader that honours the workbook format's
escapes as by a plain XML reader."""

import contextlib
import io
import re
import zipfile
from xml.etree import ElementTree

import numpy as np
import openpyxl
import pandas as pd
import pytest

from tavix import Pathfit, Report

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


def format_reading(text):
    """A cell text as the workbook format defines it: "_xHHHH_" stands for the character HHHH."""
    return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), text)


def sheet_texts(path):
    """The texts of the first sheet's cells, by cell reference, as an XML parser reads them."""
    with zipfile.ZipFile(path) as archive:
        root = ElementTree.fromstring(archive.read("xl/worksheets/sheet1.xml"))
    return {c.get("r"): "".join(t.text or "" for t in c.iter("{%s}t" % NS["m"])) for c in root.iter("{%s}c" % NS["m"])
            if c.get("t") == "inlineStr"}


@pytest.mark.parametrize("text", ["_x0041_", "a_x000D_b", "_X00e9__x", "a\rb", "a\r\nb", " \r", " _x0041_ ",
                                  "_x004_", "plain", "x\ny"])
def test_texts_read_back_as_written(tmp_path, text):
    path = tmp_path / "t.xlsx"
    Report.bfy_df_like_excel_one(pd.DataFrame({"Vars": [text]}), str(path), index=False)
    assert format_reading(sheet_texts(path)["A2"]) == text


@pytest.mark.parametrize("target", ["007", "1e3"])
def test_the_target_title_in_the_model_information_stays_text(tmp_path, target):
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(300, 2)), columns=["a", "b"])
    y = pd.Series((rng.random(300) < 1 / (1 + np.exp(-X["a"]))).astype(int), name=target)
    with contextlib.redirect_stdout(io.StringIO()):
        clf = Pathfit.LogisticReg(fea_cnt=2).fit(X, y)
    path = tmp_path / "reg.xlsx"
    Report.write_reg(clf, filePath=str(path))
    cells = [c for row in openpyxl.load_workbook(path)["Model information"].iter_rows() for c in row]
    label = next(c for c in cells if isinstance(c.value, str) and "Variable:" in c.value)
    shown = cells[cells.index(label) + 1]
    assert (shown.value, shown.data_type) == (target, "s")
    observations = next(c for c in cells if c.value == "No. Observations:")
    assert cells[cells.index(observations) + 1].value == 300  # numbers stay numbers
