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
