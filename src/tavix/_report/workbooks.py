"""Whole workbooks written to a path, each replaced only once it is complete: the records of the
multi-process stepwise regression and the compare workbooks of re-binning."""

import pandas as pd

from . import front
from .blocks import _block_to_sheet
from .cells import _put, _put_name, _saved_workbook


# ---------------------------------------------------------------------------- pool regression records


def write_pool_reg(filePath, clf_perf, clf_coef, del_reason, step_proc):
    """The records workbook of the multi-process stepwise regression (PathfitPool): one sheet titled by the label
    "Model Info" holding, one below the other, the model information (from the third row, no
    header or index), the coefficient table, the deletion reasons and the round records, each
    table starting four rows below the first row of the one before plus its data rows.

    `filePath`: the workbook's path, replaced once the new one is complete; `clf_perf`,
    `clf_coef`, `del_reason`, `step_proc`: the model information, coefficient table, deletion
    reasons and round records of PathfitPool's Regression.fit. Returns None."""
    from .. import wording

    report = front()
    reasons = pd.DataFrame({del_reason.name: list(del_reason.to_numpy())}, index=del_reason.index)
    reasons.index.name = del_reason.index.name
    with _saved_workbook(filePath) as wb:
        ws = wb.active
        ws.title = report.sheet_title(wb, wording["Model Info"])
        row = 2  # counted from 0, as openpyxl's rows are from 1
        report.write_table(ws, clf_perf, start_row=row + 1, index=False, header=False)
        row += clf_perf.shape[0] + 4
        for table in (clf_coef, reasons, step_proc):
            report.write_table(ws, table, start_row=row + 1)
            row += table.shape[0] + 4


# ---------------------------------------------------------------------------- re-binning compare
# The compare workbooks of re-binning: one sheet per data set with the new statistics of the
# re-binned variables and, beside them, the statistics they replaced.


def write_compare_workbook(filePath, sheets, percent_cols=None, color_gradient_cols=None):
    """Writes the workbook `filePath`, replacing an earlier one only once it is complete.

    `sheets` lists (sheet name, blocks) in sheet order; each block is (table, row_num, col_num) or
    (table, row_num, col_num, title), written with its row labels as leading columns, with row_num
    None meaning row 1; a title goes in bold into the row above the block. Sheet names are made
    valid as by every writer of tavix.Report (sheet_title), and each sheet's
    name stands whole in its first cell where no block covers that cell. `percent_cols`
    get a percent format and `color_gradient_cols` a colour scale, as in bfy_df_like_excel_one.
    Returns None."""
    from openpyxl.styles import Font

    with _saved_workbook(filePath) as wb:
        sheets = list(sheets)
        if sheets:
            wb.remove(wb.active)  # a workbook needs at least one sheet: keep the blank one otherwise
        for name, blocks in sheets:
            ws = wb.create_sheet(front().sheet_title(wb, name))
            for block in blocks:
                table, row_num, col_num = block[:3]
                row_num = 1 if row_num is None else row_num
                if len(block) > 3 and row_num > 1:
                    _put(ws, row_num - 1, col_num, block[3]).font = Font(bold=True)
                _block_to_sheet(ws, table, row_num, col_num, True, percent_cols, color_gradient_cols, True)
            if ws.cell(1, 1).value is None:  # the name whole, which the title may show cut or changed
                _put_name(ws, 1, 1, name)
