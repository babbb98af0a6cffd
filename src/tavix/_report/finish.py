"""The last pass over a report workbook once every sheet is in: the header rows stay in view, the
columns are as wide as what they hold, and the measures a modeller compares (rates, WOE, IV, KS,
AUC, PSI, VIF) show four decimals. Only the display changes: values, sheets and blocks stay."""

import functools
import re
from itertools import groupby
from operator import itemgetter

from .blocks import _PERCENT_FORMAT
from .cells import _DATA_ROWS, _NAME_CELLS

_RATE_FORMAT = _PERCENT_FORMAT  # a rate as a percentage with two decimals: the rate to four places
_MEASURE_FORMAT = "0.0000"
_MEASURES = {"woe", "iv", "ks", "auc", "psi", "vif", "vif factor"}
_WIDTH_MAX = 100
_WIDTH_MIN = 8.43  # the sheet's default width: no column is made narrower than that


@functools.lru_cache(maxsize=1 << 16)
def _header_format(text):
    """The number format of the values under a header, or None when the header names no measure.
    A data-set suffix such as "IV[train]" or "PSI[oot]" is looked through."""
    name = re.sub(r"\[[^\]]*\]$", "", text.strip()).strip().lower()
    if name.endswith("rate") or name.endswith("distribution"):
        return _RATE_FORMAT
    if name in _MEASURES:
        return _MEASURE_FORMAT
    return None


def _columns(ws):
    """The sheet's cells column by column, each column in row order. Only the cells that exist:
    walking the whole rectangle would create empty ones."""
    cells = ws._cells
    keys = sorted(cells, key=itemgetter(1, 0))
    return [[cells[k] for k in group] for _, group in groupby(keys, key=itemgetter(1))]


def _merged_texts(ws):
    """(row, column) -> the text of a header merged across columns, for every cell it covers."""
    texts = {}
    for r in ws.merged_cells.ranges:
        value = ws.cell(r.min_row, r.min_col).value
        if isinstance(value, str) and r.max_col > r.min_col:
            for row in range(r.min_row, r.max_row + 1):
                for col in range(r.min_col, r.max_col + 1):
                    texts[(row, col)] = value
    return texts


_NUMBER_TYPES = (int, float)  # bool is neither: type() is tested, not isinstance


def _format_id(cell):
    # Reading number_format costs a style lookup per cell; the id is enough to tell formats apart.
    style = cell._style
    return 0 if style is None else style.numFmtId


def _measure_formats(column, merged):
    """Gives the numbers under a measure's header its format; a number that already has one (a
    percentage) keeps it. A header directly under a measure's header (the data-set names under
    "Event rate") keeps the measure."""
    current, last_text_row, measure_row = None, None, None
    ids = {}  # format -> its id, looked up by openpyxl for the first cell given it
    for cell in column:
        value = merged.get((cell.row, cell.column), cell.value) if merged else cell.value
        kind = type(value)
        if kind is str:
            fmt = _header_format(value)
            if fmt is not None:
                current, measure_row = fmt, cell.row
            elif not (current is not None and last_text_row == cell.row - 1 == measure_row):
                current = None
            last_text_row = cell.row
        elif current is not None and kind in _NUMBER_TYPES and _format_id(cell) == 0:  # 0: General
            idx = ids.get(current)
            if idx is None:
                cell.number_format = current
                ids[current] = cell._style.numFmtId
            elif cell._style is None:
                cell.number_format = current
            else:
                cell._style.numFmtId = idx


def _numbers_length(fmt, values):
    """About how many characters the widest of `values` shows in the number format `fmt`."""
    if fmt == "General":
        return max(min(len(str(v)), 11) for v in values)  # General shows at most 11 characters
    decimals = len(fmt.split(".", 1)[1].rstrip("%")) if "." in fmt else 0
    largest = max(abs(v) for v in values)
    sign = 1 if min(values) < 0 else 0
    if fmt.endswith("%"):
        return sign + len("%.*f%%" % (decimals, largest * 100))
    return sign + len("%.*f" % (decimals, largest))


def _shown_length(column):
    """About how many characters the widest cell of a column shows; None when all are empty."""
    longest = 0
    numbers = {}  # number format id -> (a cell of that format, its values)
    for cell in column:
        value = cell.value
        kind = type(value)
        if kind is str:
            n = max(len(line) for line in value.split("\n")) if "\n" in value else len(value)
        elif kind in _NUMBER_TYPES:
            group = numbers.setdefault(_format_id(cell), (cell, []))
            group[1].append(value)
            continue
        elif value is None:
            continue
        else:
            n = len(str(value))
        longest = max(longest, n)
    for cell, values in numbers.values():
        longest = max(longest, _numbers_length(cell.number_format, values))
    return longest or None


def _fit_widths(ws, columns):
    from openpyxl.utils import get_column_letter

    # A header merged across columns is not the width of its first column, nor is the name of the
    # data set above a table.
    spread = {(r.min_row, r.min_col) for r in ws.merged_cells.ranges if r.max_col > r.min_col}
    spread |= _NAME_CELLS.get(ws, set())
    for column in columns:
        if spread:
            column = [c for c in column if (c.row, c.column) not in spread]
        longest = _shown_length(column)
        if longest is None:
            continue
        width = min(longest * 1.1 + 2, _WIDTH_MAX)
        ws.column_dimensions[get_column_letter(column[0].column)].width = max(width, _WIDTH_MIN)


def finish_report(writer):
    """Last pass over a report workbook, `writer` (an open ExcelWriter or its workbook): every sheet
    gets its first table's header rows frozen, the measure formats and columns wide enough for
    their content. Returns None."""
    book = getattr(writer, "book", writer)
    for ws in book.worksheets:
        merged = _merged_texts(ws)
        columns = _columns(ws)  # formats and widths change no cell set: gathered once
        for column in columns:
            _measure_formats(column, merged)
        row = _DATA_ROWS.get(ws)
        if row is not None and row > 1:
            ws.freeze_panes = "A%d" % row
        _fit_widths(ws, columns)
