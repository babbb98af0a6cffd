"""Report.bfy_df_like_excel_one: one formatted table block, into an open writer or a new file."""

import os

import openpyxl
import pandas as pd
import pytest

from tavix import Report


def table():
    return pd.DataFrame({"Vars": ["a", "a"], "SN": [1, 2], "Bins": ["=1+1", "[1,2)"], "Distribution": [0.25, 0.75],
                         "woe": [0.1, -0.2]})


def cells(ws):
    return [list(r) for r in ws.iter_rows(values_only=True)]


def test_block_in_an_open_writer_with_formats(tmp_path):
    path = tmp_path / "b.xlsx"
    with pd.ExcelWriter(path) as writer:
        Report.bfy_df_like_excel_one(table(), writer, sheet_name="s", row_num=2, col_num=2, index=False,
                                     percent_cols=["Distribution", "Event rate"],
                                     color_gradient_cols=["Distribution", "Event rate", "woe", "IV"])
    ws = openpyxl.load_workbook(path)["s"]
    assert cells(ws) == [[None] * 6, [None, "Vars", "SN", "Bins", "Distribution", "woe"],
                         [None, "a", 1, "=1+1", 0.25, 0.1], [None, "a", 2, "[1,2)", 0.75, -0.2]]
    assert ws["D3"].data_type == "s"  # a text that looks like a formula stays text
    assert ws["E3"].number_format == "0.00%" and ws["F3"].number_format != "0.00%"
    ranges = sorted(str(r.sqref) for r in ws.conditional_formatting)
    assert ranges == ["E3:E4", "F3:F4"]


def test_one_gradient_over_all_columns_when_not_separate(tmp_path):
    path = tmp_path / "b.xlsx"
    Report.bfy_df_like_excel_one(table(), str(path), color_gradient_sep=False)
    ws = openpyxl.load_workbook(path).active
    assert [str(r.sqref) for r in ws.conditional_formatting] == ["C2:C3 E2:E3 F2:F3"]  # SN, Distribution, woe after the index


@pytest.mark.parametrize("names, expected", [
    (["x" * 40, "x" * 40], ["x" * 15 + "~" + "x" * 15, "x" * 14 + "~" + "x" * 14 + "~2"]),
    (["a/b:c", "a_b_c"], ["a_b_c~1", "a_b_c"]),
    (["train(modelData)", "test(modelData)"], ["train(modelData)", "test(modelData)"]),
])
def test_sheet_names_are_cut_cleaned_and_never_overwritten(tmp_path, names, expected):
    path = tmp_path / "b.xlsx"
    with pd.ExcelWriter(path) as writer:
        for name in names:
            Report.bfy_df_like_excel_one(table(), writer, sheet_name=name, index=False)
    assert openpyxl.load_workbook(path).sheetnames == expected


def test_later_blocks_join_the_sheet_of_the_same_name(tmp_path):
    path = tmp_path / "b.xlsx"
    long = "y" * 40
    with pd.ExcelWriter(path) as writer:
        Report.bfy_df_like_excel_one(table(), writer, sheet_name="s", row_num=2, col_num=2, index=False)
        Report.bfy_df_like_excel_one(table(), writer, sheet_name="other", index=False)
        Report.bfy_df_like_excel_one(table().iloc[:1], writer, sheet_name="s", row_num=2, col_num=16, index=False)
        # a block over cells of an earlier one, and a distinct name, get their own sheet
        Report.bfy_df_like_excel_one(table(), writer, sheet_name="s", row_num=4, col_num=6, index=False)
        Report.bfy_df_like_excel_one(table(), writer, sheet_name=long, index=False)
        Report.bfy_df_like_excel_one(table(), writer, sheet_name=long + "z", index=False)
        Report.bfy_df_like_excel_one(table(), writer, sheet_name=long, row_num=10, index=False)
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["s", "other", "s~2", "y" * 15 + "~" + "y" * 15, "y" * 15 + "~" + "y" * 14 + "z"]
    rows = cells(book["s"])
    assert rows[1][1:6] == rows[1][15:20] == ["Vars", "SN", "Bins", "Distribution", "woe"]
    assert rows[2][1:6] == rows[2][15:20] == ["a", 1, "=1+1", 0.25, 0.1]
    assert rows[3][1:6] == ["a", 2, "[1,2)", 0.75, -0.2] and rows[3][15:20] == [None] * 5
    assert cells(book["s~2"])[3][5:7] == ["Vars", "SN"]
    assert cells(book["y" * 15 + "~" + "y" * 15])[9][:2] == ["Vars", "SN"]


def test_multi_level_rows_and_header_to_a_path(tmp_path):
    t = pd.DataFrame({"train": [0.1, 0.2], "test": [0.3, None]},
                     index=pd.MultiIndex.from_tuples([("a", "L+", "[1,2)"), ("a", "L+", "[2,3]")],
                                                     names=["Vars", "Shape", "Bins"]))
    t.columns = pd.MultiIndex.from_product([["Event rate"], t.columns])
    path = tmp_path / "m.xlsx"
    Report.bfy_df_like_excel_one(t, str(path), row_num=2, col_num=2)
    rows = cells(openpyxl.load_workbook(path).active)
    assert rows[1:] == [[None, None, None, None, "Event rate", "Event rate"],
                        [None, "Vars", "Shape", "Bins", "train", "test"],
                        [None, "a", "L+", "[1,2)", 0.1, 0.3], [None, "a", "L+", "[2,3]", 0.2, None]]


def test_failure_keeps_the_earlier_file_and_the_error(tmp_path):
    path = tmp_path / "b.xlsx"
    Report.bfy_df_like_excel_one(table(), str(path))
    before = path.read_bytes()

    class Boom:
        def __str__(self):
            raise RuntimeError("unprintable cell")

    bad = pd.DataFrame({"x": [Boom()]})
    with pytest.raises(RuntimeError, match="unprintable cell"):
        Report.bfy_df_like_excel_one(bad, str(path))
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["b.xlsx"]
