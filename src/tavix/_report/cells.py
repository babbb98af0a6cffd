"""Cells, sheet titles and saving, shared by every workbook writer of tavix.Report.

Sheet names longer than 31 characters keep their beginning and end, the characters that a sheet
title may not hold are replaced by "_", and titles are made unique ("~2", "~3", ...); a title that
is not its sheet's name is listed in one printed line when the workbook is saved; text cells
are always written as text, never as formulas; a workbook saved to a path is replaced only once it
is complete, and on any failure it is closed guardedly and the original exception travels on.
"""

import contextlib
import math
import os
import re
import weakref

import numpy as np
import pandas as pd

from .. import _files, _private_uses

_SHEET_LEN = 31
_SHEET_BAD = set('[]:*?/\\')

# Per workbook: (name as given, title) of every sheet whose title is not its name, for the line
# that the save prints.
_RETITLED = weakref.WeakKeyDictionary()


def _fit_title(text, room):
    """`text` within `room` characters: whole when it fits, else its beginning and its end around a
    "~", so that names that differ only at the end (monthly data sets) stay apart."""
    if len(text) <= room:
        return text
    head = (room - 1) // 2
    return text[:head] + "~" + text[len(text) - (room - 1 - head):]


def sheet_title(workbook, name):
    """A title for a new sheet of `workbook` from `name`: the characters a title may not hold (and an
    apostrophe at its start) replaced by "_", a name longer than 31 characters kept by its beginning
    and end around a "~", and "~2", "~3", ... added (within the 31 characters) where the title is
    taken. A title with replaced characters ends in "~1" at least, so that it is never the exact name
    of another sheet. Every title that is not its name is listed when the workbook is saved."""
    text = str(name)
    clean = "".join("_" if ch in _SHEET_BAD else ch for ch in text)
    if clean.startswith("'"):
        clean = "_" + clean[1:]
    taken = {t.lower() for t in workbook.sheetnames}
    k = 1 if clean != text and len(clean) <= _SHEET_LEN else 0
    while True:
        suffix = "~%d" % k if k else ""
        title = _fit_title(clean, _SHEET_LEN - len(suffix)) + suffix
        if title.lower() not in taken:
            break
        k = max(k + 1, 2)
    if title != text:
        _RETITLED.setdefault(workbook, []).append((text, title))
    return title


def say_retitled(workbook, path):
    """Prints one line naming the workbook `path` and every sheet title that is not its sheet's name."""
    from .. import wording

    changed = _RETITLED.pop(workbook, None)
    if changed:
        print(wording["3306"] % (os.path.basename(os.fspath(path)),
                                 ", ".join("%r as %r" % pair for pair in changed)))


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


# The most characters a workbook cell holds; openpyxl drops the rest of a longer text without a word.
_CELL_TEXT_MAX = 32767
_NAME_SHOWN_MAX = 80

# Per workbook: the names already reported as having a text cut, so each is named once.
_CUT_NAMES = weakref.WeakKeyDictionary()


def _cut_cell_text(text):
    """`text` as a cell can hold it: whole when it fits, else its beginning followed by the marker
    saying how many characters are left out, the two together within the cell's limit."""
    from .. import wording

    left = len(text) - _CELL_TEXT_MAX
    while True:
        marker = wording["Cell text cut"] % left
        keep = _CELL_TEXT_MAX - len(marker)
        if len(text) - keep == left:
            return text[:keep] + marker
        left = len(text) - keep


def _say_cut(book, name):
    """Prints, once per workbook and name, that a text of the row named `name` was cut."""
    from .. import wording

    name = "" if name is None else str(name)
    if len(name) > _NAME_SHOWN_MAX:
        name = name[:_NAME_SHOWN_MAX] + "…"
    named = _CUT_NAMES.setdefault(book, set())
    if name not in named:
        named.add(name)
        print(wording["1491"] % (name, _CELL_TEXT_MAX))


_NONE = type(None)
# The data type that openpyxl gives a value of each plain type (text is always text here, never a
# formula or an error code); text with a character that a sheet may not hold goes to openpyxl,
# which refuses it.
_PLAIN_TYPES = {float: "n", int: "n", _NONE: "n", bool: "b", str: "s"}
_new_cell = object.__new__


def _put(ws, row, col, value):
    return _put_row(ws, row, col, (value,))[0]


# Per sheet: the cells naming the data set that the sheet shows, left out when the columns are
# fitted to their content (a long name would otherwise widen the column of the table below it).
_NAME_CELLS = weakref.WeakKeyDictionary()


def _put_name(ws, row, col, text):
    """Puts `text`, the full name of the data set that the sheet `ws` shows (its title may show it
    cut or changed), as text into the cell (row, col)."""
    _put(ws, row, col, str(text))
    _NAME_CELLS.setdefault(ws, set()).add((row, col))


def _put_row(ws, row, col, values, name_at=0):
    """Writes `values` into one row from column `col` on (text stays text, lists as joined text),
    in one pass over the sheet's cell store instead of a lookup call per cell; returns the cells.
    A table of a thousand variables makes a million cells, where the calls cost more than the
    values. A text longer than a cell holds is cut with a marker, and the row is named by its
    value at `name_at` in the printed line."""
    from openpyxl.cell.cell import ILLEGAL_CHARACTERS_RE, Cell

    if not 0 < row < 1048577 or col < 1:
        ws.cell(row=row, column=col)  # openpyxl's own error for a position outside the sheet
    if not isinstance(values, (list, tuple)):
        values = list(values)
    if not _private_uses.openpyxl_cell_store():
        return _put_row_public(ws, row, col, values, name_at)
    store = ws._cells
    cells = []
    append = cells.append
    for column, value in enumerate(values, col):
        kind = type(value)
        if kind is float:  # the common cell first, as _cell_value treats it
            if value != value:
                value = None
                kind = _NONE
        elif kind is not int:
            if kind is not str:
                value = _cell_value(value)
                kind = type(value)
            if isinstance(value, str) and len(value) > _CELL_TEXT_MAX:
                value = _cut_cell_text(value)
                _say_cut(ws.parent, _cell_value(values[name_at]) if len(values) > name_at else None)
        key = (row, column)
        cell = store.get(key)
        data_type = _PLAIN_TYPES.get(kind)
        if cell is None and data_type is not None and (kind is not str or not ILLEGAL_CHARACTERS_RE.search(value)):
            # A new cell of a plain value: its fields set as Cell(ws, row, column, value) sets
            # them, without the constructor's and the value setter's calls (a million cells).
            cell = _new_cell(Cell)
            cell.parent = ws
            cell._style = None
            cell.row = row
            cell.column = column
            cell._value = value
            cell.data_type = data_type
            cell._hyperlink = None
            cell._comment = None
            store[key] = cell
        else:
            if cell is None:
                cell = store[key] = Cell(ws, row=row, column=column, value=value)
            else:
                cell.value = value
            if isinstance(value, str):
                cell.data_type = "s"
        append(cell)
    if cells and row > ws._current_row:
        ws._current_row = row
    return cells


def _put_row_public(ws, row, col, values, name_at):
    """_put_row through openpyxl's public cell calls, where its cell store is not as _put_row reads it."""
    cells = []
    for column, value in enumerate(values, col):
        value = _cell_value(value)
        if isinstance(value, str) and len(value) > _CELL_TEXT_MAX:
            value = _cut_cell_text(value)
            _say_cut(ws.parent, _cell_value(values[name_at]) if len(values) > name_at else None)
        cell = ws.cell(row=row, column=column)
        cell.value = value
        if isinstance(value, str):
            cell.data_type = "s"
        cells.append(cell)
    return cells


def set_number_format(cells, fmt):
    """Gives every cell of `cells` the number format `fmt`, as setting `cell.number_format` does,
    with the format's id looked up once instead of per cell."""
    from openpyxl.styles.cell_style import StyleArray

    if not _private_uses.openpyxl_cell_store():
        for cell in cells:
            cell.number_format = fmt
        return
    idx = None
    for cell in cells:
        if idx is None:
            cell.number_format = fmt
            idx = cell._style.numFmtId
            continue
        if cell._style is None:
            cell._style = StyleArray()
        cell._style.numFmtId = idx


def write_table(ws, table, start_row=1, index=True, header=True):
    """Writes a table into the openpyxl worksheet `ws` from the row `start_row` on: the column
    titles first when `header`, the row labels as leading columns when `index`. Returns the next
    free row."""
    table = pd.DataFrame(table)
    row = start_row
    if header:
        _put_row(ws, row, 1, ([table.index.name] if index else []) + list(table.columns))
        row += 1
        _note_data_row(ws, row)
    for label, values in zip(table.index, table.itertuples(index=False, name=None)):
        _put_row(ws, row, 1, ((label,) if index else ()) + values)
        row += 1
    return row


@contextlib.contextmanager
def _saved_workbook(filePath):
    """A new openpyxl workbook for the block to fill, saved atomically as `filePath` once the block
    completes; on any failure it is closed guardedly and the original exception travels on."""
    from openpyxl import Workbook

    from .save import save_workbook

    wb = Workbook()
    try:
        with _files.collector_paused():  # while the cells are made, as while they are saved
            yield wb
        _files.write_workbook_atomic(filePath, lambda path: save_workbook(wb, path))
        say_retitled(wb, filePath)
    except BaseException:
        try:
            wb.close()
        except Exception:
            pass
        raise


_NUMBER_TEXT = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")

# Per worksheet: the first data row of the first table written on it, below its header rows.
_DATA_ROWS = weakref.WeakKeyDictionary()


def _note_data_row(ws, row):
    _DATA_ROWS.setdefault(ws, row)


def _number_or_text(value):
    """A text that is a plain decimal number as that number (an int when it has no point or
    exponent); anything else unchanged, so labels and dates stay text."""
    if not isinstance(value, str) or not _NUMBER_TEXT.fullmatch(value.strip()):
        return value
    text = value.strip()
    return float(text) if any(ch in text for ch in ".eE") else int(text)


# Labels of a model summary whose value is a name (the target column's title), text whatever it holds.
_NAME_LABELS = ("Dependent Variable:", "Dep. Variable:")


def _numbers_from_text(table):
    """The table with the numbers that a summary holds as text turned into numbers; the value beside
    a label of a name stays text (a target column titled "007" is not the number 7)."""
    table = pd.DataFrame(table)
    out = table.apply(lambda column: column.map(_number_or_text))
    for j in range(table.shape[1] - 1):
        for i in np.flatnonzero(table.iloc[:, j].map(lambda v: isinstance(v, str) and v.strip() in _NAME_LABELS)):
            out.iloc[i, j + 1] = table.iloc[i, j + 1]
    return out
