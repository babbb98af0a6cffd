"""Formatted table blocks: a table placed at a given cell with bold header rows, percentages and
colour scales, as the bin-statistics and report sheets show them."""

import weakref

import pandas as pd

from .. import _private_uses
from . import _label, front
from .cells import _note_data_row, _put_name, _put_row, _saved_workbook, set_number_format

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


def _name_position(table, index):
    """Where a row of `table`, as written (row labels first when `index`), names its variable: the
    column or row label titled by the display label of "Vars", else the row's first cell."""
    vars_label = _label("Vars")
    lead = table.index.nlevels if index else 0
    if index and vars_label in list(table.index.names):
        return list(table.index.names).index(vars_label)
    for j, title in enumerate(table.columns):
        if (title[0] if isinstance(title, tuple) else title) == vars_label:
            return lead + j
    return 0


def _block_to_sheet(ws, table, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep):
    from openpyxl.formatting.rule import ColorScaleRule
    from openpyxl.styles import Font
    from openpyxl.utils import get_column_letter

    table = pd.DataFrame(table)
    headers = _header_rows(table, index)
    row = row_num
    bold = Font(bold=True)
    for values in headers:
        for cell in _put_row(ws, row, col_num, values):
            cell.font = bold
        row += 1
    first_data = row
    _note_data_row(ws, first_data)
    lead = table.index.nlevels if index else 0
    index_values = list(table.index)
    name_at = _name_position(table, index)
    for i, values in enumerate(table.itertuples(index=False, name=None)):
        keys = index_values[i] if table.index.nlevels > 1 else (index_values[i],)
        _put_row(ws, row, col_num, tuple(keys)[:lead] + values, name_at)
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
    store = ws._cells if _private_uses.openpyxl_cell_store() else {}
    for j in positions(percent_cols or []):
        column = col_num + lead + j
        set_number_format((store.get((r, column)) or ws.cell(row=r, column=column)
                           for r in range(first_data, last_data + 1)), _PERCENT_FORMAT)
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
    """Writes one table `df` as a formatted block whose top left cell is (row_num, col_num) of the
    sheet `sheet_name` (made a valid title by sheet_title). Returns None.

    `excel_writer` is an open pandas ExcelWriter (openpyxl engine: the sheet is added to its
    workbook, which the writer saves when closed) or a file path (a new workbook holding this one
    sheet, saved atomically). The header rows are bold, one per column level, with the index names
    beside the last when `index`; `percent_cols` get a percent format; `color_gradient_cols` (None:
    every numeric column) get a colour scale, one per column when `color_gradient_sep`, else one
    over all of them. Titles that the table lacks are ignored.

    In a writer, a later call with the same sheet name adds its block to the sheet that the
    earlier call made. A block that would cover cells of an earlier block, and a name that only
    collides with another after cleaning and cutting, go to a new sheet titled with "~2", "~3",
    ... instead, so no block is overwritten."""
    # A pandas ExcelWriter is path-like too: tell it apart by its workbook.
    if not isinstance(excel_writer, pd.ExcelWriter):
        with _saved_workbook(excel_writer) as wb:
            ws = wb.active
            ws.title = front().sheet_title(wb, sheet_name)
            _block_to_sheet(ws, df, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep)
        return None
    df = pd.DataFrame(df)
    ws = _block_sheet(excel_writer.book, sheet_name, _block_area(df, index, row_num, col_num))
    _block_to_sheet(ws, df, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep)
    return None


# Per open workbook: sheet name as given (as text) -> (a weak reference to its sheet, the cell
# areas of the blocks written there). Keyed weakly, so a closed and dropped writer takes its record
# with it; the sheet is held weakly too, since a sheet holds its workbook and a value that holds
# its own key would keep every workbook and all its cells for the life of the process.
_BLOCK_SHEETS = weakref.WeakKeyDictionary()


def _block_area(table, index, row_num, col_num):
    """(first row, first column, last row, last column) that a block of `table` covers."""
    width = (table.index.nlevels if index else 0) + len(table.columns)
    height = table.columns.nlevels + len(table)
    return row_num, col_num, row_num + height - 1, col_num + max(width, 1) - 1


def _overlap(a, b):
    return a[0] <= b[2] and b[0] <= a[2] and a[1] <= b[3] and b[1] <= a[3]


def _block_sheet(book, sheet_name, area):
    """The sheet that a block for `sheet_name` covering `area` goes to: the one that an earlier
    block of that name went to when the two blocks do not overlap, else a new sheet."""
    sheets = _BLOCK_SHEETS.setdefault(book, {})
    sheet_name = str(sheet_name)  # names are taken as text, like the titles made of them
    known = sheets.get(sheet_name)
    known_ws = known[0]() if known is not None else None
    if known_ws is not None and known_ws in book.worksheets and not any(_overlap(area, a) for a in known[1]):
        known[1].append(area)
        return known_ws
    ws = book.create_sheet(front().sheet_title(book, sheet_name))
    sheets[sheet_name] = (weakref.ref(ws), [area])
    return ws


def name_above_block(excel_writer, sheet_name, text):
    """Puts `text` (the full name of the data set that the sheet shows) into the cell above the first
    block written for `sheet_name` in the open writer. Does nothing where no such block was written
    there (a writer put in place of bfy_df_like_excel_one) or where the block starts in the first
    row. Returns None."""
    known = _BLOCK_SHEETS.get(excel_writer.book, {}).get(str(sheet_name))
    ws = known[0]() if known is not None else None
    if ws is None:
        return
    row, col = known[1][0][:2]
    if row > 1:
        _put_name(ws, row - 1, col, text)
