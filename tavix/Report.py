"""Workbook writers of tavix (openpyxl).

Every writer keeps to the same rules: sheet names are cut to 31 characters with the characters
that a sheet title may not hold replaced by "_", and made unique ("~2", "~3", ...) only where a
collision would overwrite a sheet; text cells are always written as text, never as formulas; on
any failure the workbook is closed guardedly and the original exception travels on.
"""

import math
import os
import tempfile

import numpy as np
import pandas as pd

_SHEET_LEN = 31
_SHEET_BAD = set('[]:*?/\\')


def sheet_title(workbook, name):
    """A title for a new sheet of `workbook`: `name` cut to 31 characters, forbidden characters
    replaced by "_", with "~2", "~3", ... (kept inside the 31 characters) when taken."""
    base = "".join("_" if ch in _SHEET_BAD else ch for ch in str(name))[:_SHEET_LEN]
    taken = {t.lower() for t in workbook.sheetnames}
    if base.lower() not in taken:
        return base
    k = 2
    while True:
        suffix = "~%d" % k
        title = base[: _SHEET_LEN - len(suffix)] + suffix
        if title.lower() not in taken:
            return title
        k += 1


def _cell_value(value):
    """A value openpyxl can store: lists as joined text, missing values as empty cells."""
    if isinstance(value, (list, tuple)):
        return "; ".join(str(v) for v in value)
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return None
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (int, float, str, bool)):
        return value
    return str(value)


def _put(ws, row, col, value):
    cell = ws.cell(row=row, column=col)
    cell.value = _cell_value(value)
    if isinstance(cell.value, str):
        cell.data_type = "s"  # "=1+1" stays text
    return cell


def write_table(ws, table, start_row=1, index=True, header=True):
    """Writes a table (index first when `index`) at `start_row`; returns the next free row."""
    table = pd.DataFrame(table)
    row = start_row
    if header:
        col = 1
        if index:
            _put(ws, row, col, table.index.name)
            col += 1
        for label in table.columns:
            _put(ws, row, col, label)
            col += 1
        row += 1
    for label, values in zip(table.index, table.itertuples(index=False, name=None)):
        col = 1
        if index:
            _put(ws, row, col, label)
            col += 1
        for v in values:
            _put(ws, row, col, v)
            col += 1
        row += 1
    return row


def _save_atomic(workbook, filePath):
    folder = os.path.dirname(os.path.abspath(filePath))
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", suffix=".xlsx", dir=folder)
    os.close(fd)
    try:
        workbook.save(tmp)
        os.replace(tmp, filePath)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


def write_reg(clf, filePath):
    """The records workbook of a fitted stepwise model: round records, model information,
    coefficient table and deletion reasons, one sheet each."""
    from openpyxl import Workbook

    from . import wording

    wb = Workbook()
    try:
        first = wb.active
        first.title = sheet_title(wb, "Round records")
        write_table(first, clf.step_proc)
        ws = wb.create_sheet(sheet_title(wb, "Model information"))
        write_table(ws, clf.perf, index=False, header=False)
        ws = wb.create_sheet(sheet_title(wb, "Coefficients"))
        write_table(ws, clf.coef)
        ws = wb.create_sheet(sheet_title(wb, wording["0109"]))
        reasons = clf.del_reasons
        table = pd.DataFrame({reasons.name: list(reasons.to_numpy())}, index=reasons.index)
        table.index.name = "Variable"
        write_table(ws, table)
        _save_atomic(wb, filePath)
    except BaseException:
        try:
            wb.close()
        except Exception:
            pass
        raise


# ============================================================================ bin statistics sheets


_PERCENT_FORMAT = "0.00%"
_GRADIENT = dict(start_type="min", start_color="FFF8696B", mid_type="percentile", mid_value=50,
                 mid_color="FFFFEB84", end_type="max", end_color="FF63BE7B")


def _header_rows(table, index):
    """Header rows of a table: one row per column level, the index names beside the last one."""
    columns = table.columns
    levels = columns.nlevels
    rows = []
    for level in range(levels):
        labels = [c[level] if levels > 1 else c for c in columns]
        lead = list(table.index.names) if index and level == levels - 1 else [None] * (table.index.nlevels if index else 0)
        rows.append(lead + labels)
    return rows


def _block_to_sheet(ws, table, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep):
    from openpyxl.formatting.rule import ColorScaleRule
    from openpyxl.styles import Font
    from openpyxl.utils import get_column_letter

    table = pd.DataFrame(table)
    headers = _header_rows(table, index)
    row = row_num
    for values in headers:
        for offset, value in enumerate(values):
            cell = _put(ws, row, col_num + offset, value)
            cell.font = Font(bold=True)
        row += 1
    first_data = row
    lead = table.index.nlevels if index else 0
    index_values = list(table.index)
    for i, values in enumerate(table.itertuples(index=False, name=None)):
        keys = index_values[i] if table.index.nlevels > 1 else (index_values[i],)
        for offset, value in enumerate(list(keys)[:lead] + list(values)):
            _put(ws, row, col_num + offset, value)
        row += 1
    last_data = row - 1

    def positions(wanted):
        # A listed title matches a column by its full label or, under a multi-level header, its top.
        found = []
        for name in wanted:
            for j, label in enumerate(table.columns):
                top = label[0] if isinstance(label, tuple) else label
                if (label == name or top == name) and j not in found:
                    found.append(j)
        return found

    if last_data < first_data:
        return
    for j in positions(percent_cols or []):
        letter = get_column_letter(col_num + lead + j)
        for r in range(first_data, last_data + 1):
            ws["%s%d" % (letter, r)].number_format = _PERCENT_FORMAT
    if color_gradient_cols is None:
        gradient = [j for j, dtype in enumerate(table.dtypes) if pd.api.types.is_numeric_dtype(dtype)]
    else:
        gradient = positions(color_gradient_cols)
    ranges = ["%s%d:%s%d" % (get_column_letter(col_num + lead + j), first_data,
                             get_column_letter(col_num + lead + j), last_data) for j in gradient]
    if not ranges:
        return
    if color_gradient_sep:
        for cells in ranges:
            ws.conditional_formatting.add(cells, ColorScaleRule(**_GRADIENT))
    else:
        ws.conditional_formatting.add(" ".join(ranges), ColorScaleRule(**_GRADIENT))


def bfy_df_like_excel_one(df, excel_writer, sheet_name="Sheet1", row_num=1, col_num=1, index=True,
                          percent_cols=None, color_gradient_cols=None, color_gradient_sep=True):
    """Writes one table as a formatted block whose top left cell is (row_num, col_num).

    `excel_writer` is an open pandas ExcelWriter (openpyxl engine: the sheet is added to its
    workbook, which the writer saves when closed) or a file path (a new workbook holding this one
    sheet, saved atomically). The header rows are bold, one per column level, with the index names
    beside the last when `index`; `percent_cols` get a percent format; `color_gradient_cols` (None:
    every numeric column) get a colour scale, one per column when `color_gradient_sep`, else one
    over all of them. Titles that the table lacks are ignored. A sheet name that is taken gets
    "~2", "~3", ... so no sheet is overwritten."""
    from openpyxl import Workbook

    # A pandas ExcelWriter is path-like too: tell it apart by its workbook.
    if not isinstance(excel_writer, pd.ExcelWriter):
        wb = Workbook()
        try:
            ws = wb.active
            ws.title = sheet_title(wb, sheet_name)
            _block_to_sheet(ws, df, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep)
            _save_atomic(wb, excel_writer)
        except BaseException:
            try:
                wb.close()
            except Exception:
                pass
            raise
        return None
    book = excel_writer.book
    ws = book.create_sheet(sheet_title(book, sheet_name))
    _block_to_sheet(ws, df, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep)
    return None


# ============================================================================ report workbook


# ============================================================================ legacy regression records


def write_pool_reg(filePath, clf_perf, clf_coef, del_reason, step_proc):
    """The records workbook of the legacy stepwise regression: one sheet titled by the label
    "Model Info" holding, one below the other, the model information (from the third row, no
    header or index), the coefficient table, the deletion reasons and the round records, each
    table starting four rows below the first row of the one before plus its data rows."""
    from openpyxl import Workbook

    from . import wording

    reasons = pd.DataFrame({del_reason.name: list(del_reason.to_numpy())}, index=del_reason.index)
    reasons.index.name = del_reason.index.name
    wb = Workbook()
    try:
        ws = wb.active
        ws.title = sheet_title(wb, wording["Model Info"])
        row = 2  # counted from 0, as openpyxl's rows are from 1
        write_table(ws, clf_perf, start_row=row + 1, index=False, header=False)
        row += clf_perf.shape[0] + 4
        for table in (clf_coef, reasons, step_proc):
            write_table(ws, table, start_row=row + 1)
            row += table.shape[0] + 4
        _save_atomic(wb, filePath)
    except BaseException:
        try:
            wb.close()
        except Exception:
            pass
        raise
