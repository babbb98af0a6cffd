"""Workbook writers of tavix (openpyxl).

Every writer keeps to the same rules: sheet names are cut to 31 characters with the characters
that a sheet title may not hold replaced by "_", and made unique ("~2", "~3", ...) only where a
collision would overwrite a sheet; text cells are always written as text, never as formulas; on
any failure the workbook is closed guardedly and the original exception travels on.
"""

import contextlib
import math
import re
import weakref

import numpy as np
import pandas as pd

from . import _files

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


# The most characters a workbook cell holds; openpyxl drops the rest of a longer text without a word.
_CELL_TEXT_MAX = 32767
_NAME_SHOWN_MAX = 80

# Per workbook: the names already reported as having a text cut, so each is named once.
_CUT_NAMES = weakref.WeakKeyDictionary()


def _cut_cell_text(text):
    """`text` as a cell can hold it: whole when it fits, else its beginning followed by the marker
    saying how many characters are left out, the two together within the cell's limit."""
    from . import wording

    left = len(text) - _CELL_TEXT_MAX
    while True:
        marker = wording["Cell text cut"] % left
        keep = _CELL_TEXT_MAX - len(marker)
        if len(text) - keep == left:
            return text[:keep] + marker
        left = len(text) - keep


def _say_cut(book, name):
    """Prints, once per workbook and name, that a text of the row named `name` was cut."""
    from . import wording

    name = "" if name is None else str(name)
    if len(name) > _NAME_SHOWN_MAX:
        name = name[:_NAME_SHOWN_MAX] + "…"
    named = _CUT_NAMES.setdefault(book, set())
    if name not in named:
        named.add(name)
        print(wording["1491"] % (name, _CELL_TEXT_MAX))


def _put(ws, row, col, value):
    return _put_row(ws, row, col, (value,))[0]


def _put_row(ws, row, col, values, name_at=0):
    """Writes `values` into one row from column `col` on (text stays text, lists as joined text),
    in one pass over the sheet's cell store instead of a lookup call per cell; returns the cells.
    A table of a thousand variables makes a million cells, where the calls cost more than the
    values. A text longer than a cell holds is cut with a marker, and the row is named by its
    value at `name_at` in the printed line."""
    from openpyxl.cell.cell import Cell

    if not 0 < row < 1048577 or col < 1:
        ws.cell(row=row, column=col)  # openpyxl's own error for a position outside the sheet
    if not isinstance(values, (list, tuple)):
        values = list(values)
    store = ws._cells
    cells = []
    for column, value in enumerate(values, col):
        kind = type(value)
        if kind is float:  # the common cell first, as _cell_value treats it
            if value != value:
                value = None
        elif kind is not int:
            if kind is not str:
                value = _cell_value(value)
            if isinstance(value, str) and len(value) > _CELL_TEXT_MAX:
                value = _cut_cell_text(value)
                _say_cut(ws.parent, _cell_value(values[name_at]) if len(values) > name_at else None)
        cell = store.get((row, column))
        if cell is None:
            cell = store[(row, column)] = Cell(ws, row=row, column=column, value=value)
        else:
            cell.value = value
        if isinstance(value, str):
            cell.data_type = "s"
        cells.append(cell)
    if cells and row > ws._current_row:
        ws._current_row = row
    return cells


def write_table(ws, table, start_row=1, index=True, header=True):
    """Writes a table (index first when `index`) at `start_row`; returns the next free row."""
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

    wb = Workbook()
    try:
        yield wb
        _files.write_workbook_atomic(filePath, wb.save)
    except BaseException:
        try:
            wb.close()
        except Exception:
            pass
        raise


def _reg_sheets(wb, clf, var_describe_file_path=None):
    from . import wording

    ws = wb.create_sheet(sheet_title(wb, "Round records"))
    write_table(ws, clf.step_proc)
    ws = wb.create_sheet(sheet_title(wb, "Model information"))
    write_table(ws, _numbers_from_text(clf.perf), index=False, header=False)
    ws = wb.create_sheet(sheet_title(wb, "Coefficients"))
    write_table(ws, clf.coef)
    ws = wb.create_sheet(sheet_title(wb, wording["0109"]))
    reasons = clf.del_reasons
    table = pd.DataFrame({reasons.name: list(reasons.to_numpy())}, index=reasons.index)
    table.index.name = "Variable"
    if var_describe_file_path is not None:
        table = merge_desc(table, var_describe_file_path)[0]
    write_table(ws, table)


def write_reg(clf, var_describe_file_path=None, writer=None, filePath=None):
    """The records of a fitted stepwise model: round records, model information, coefficient table
    and deletion reasons, one sheet each; added to the open `writer` when given (the deletion
    reasons with the variable descriptions), else saved as the workbook `filePath`."""
    if writer is not None:
        _reg_sheets(writer.book, clf, var_describe_file_path)
        return
    with _saved_workbook(filePath) as wb:
        wb.remove(wb.active)
        _reg_sheets(wb, clf)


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
    for j in positions(percent_cols or []):
        for r in range(first_data, last_data + 1):
            ws.cell(row=r, column=col_num + lead + j).number_format = _PERCENT_FORMAT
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
    over all of them. Titles that the table lacks are ignored.

    In a writer, a later call with the same sheet name adds its block to the sheet that the
    earlier call made. A block that would cover cells of an earlier block, and a name that only
    collides with another after cleaning and cutting, go to a new sheet titled with "~2", "~3",
    ... instead, so no block is overwritten."""
    # A pandas ExcelWriter is path-like too: tell it apart by its workbook.
    if not isinstance(excel_writer, pd.ExcelWriter):
        with _saved_workbook(excel_writer) as wb:
            ws = wb.active
            ws.title = sheet_title(wb, sheet_name)
            _block_to_sheet(ws, df, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep)
        return None
    df = pd.DataFrame(df)
    ws = _block_sheet(excel_writer.book, sheet_name, _block_area(df, index, row_num, col_num))
    _block_to_sheet(ws, df, row_num, col_num, index, percent_cols, color_gradient_cols, color_gradient_sep)
    return None


# Per open workbook: sheet name as given (as text) -> (its sheet, the cell areas of the blocks
# written there). Keyed weakly, so a closed and dropped writer takes its record with it.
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
    if known is not None and known[0] in book.worksheets and not any(_overlap(area, a) for a in known[1]):
        known[1].append(area)
        return known[0]
    ws = book.create_sheet(sheet_title(book, sheet_name))
    sheets[sheet_name] = (ws, [area])
    return ws


# ============================================================================ report workbook
# The report step's writers add sheets to an open pd.ExcelWriter(engine="openpyxl") that the
# caller closes; the caller's guarded close keeps what was written when one of them fails.


def _label(key):
    from . import wording

    return wording[key]


def _new_sheet(writer, name):
    """A new sheet of the writer's workbook, titled by the workbook rules."""
    book = writer.book
    return book.create_sheet(sheet_title(book, name))


def _write_block(ws, row, title, table, index=True, percent_cols=()):
    """A title line, then the table as a block with a bold header (`percent_cols` shown as
    percentages); returns the row after it, leaving one empty row."""
    if title is not None:
        _put(ws, row, 1, title)
        row += 1
    table = pd.DataFrame(table)
    _block_to_sheet(ws, table, row, 1, index, list(percent_cols), [], False)
    return row + table.columns.nlevels + len(table) + 1


def _read_descriptions(var_describe_file_path):
    """Variable -> description, from a two-column file (variable, description): .csv/.txt as
    comma-separated text, anything else as a workbook. Values are read as text, never evaluated."""
    path = str(var_describe_file_path)
    if path.lower().endswith((".csv", ".txt")):
        raw = pd.read_csv(path, dtype=str, keep_default_na=False)
    else:
        raw = pd.read_excel(path, dtype=str, keep_default_na=False)
    if raw.shape[1] < 2:
        raise ValueError("%s: a variable description file needs two columns (variable, description)" % path)
    return dict(zip(raw.iloc[:, 0].str.strip(), raw.iloc[:, 1]))


def merge_desc(table, var_describe_file_path, col=None):
    """(table with a description column, variable -> description).

    The variables are read from column `col`, or from the row labels when `col` is None; the
    description column follows `col` (or comes first). Without a description file the table is
    returned unchanged with None."""
    if var_describe_file_path is None:
        return table, None
    desc = _read_descriptions(var_describe_file_path)
    out = table.copy()
    names = out[col] if col is not None else pd.Series(out.index, index=out.index)
    values = names.map(lambda v: desc.get(str(v), ""))
    position = list(out.columns).index(col) + 1 if col is not None else 0
    out.insert(position, _label("Description"), values.to_numpy())
    return out, desc


# ---------------------------------------------------------------------------- target statistics


def _event_masks(y, y_label):
    """(event, unevent) boolean masks of a target column: the values `y_label` names, or 1 / 0
    when no labels are given. Other values (missing ones included) are neither."""
    if y_label is None:
        return y == 1, y == 0
    return y == y_label["event"], y == y_label["unevent"]


def _target_counts(y, weight, y_label):
    event, unevent = _event_masks(y, y_label)
    w = pd.Series(1.0, index=y.index) if weight is None else pd.Series(np.asarray(weight, dtype=float), index=y.index)
    frame = pd.DataFrame({"n": 1, "e": event.astype(int), "u": unevent.astype(int), "we": w.where(event, 0.0),
                          "wu": w.where(unevent, 0.0)}, index=y.index)
    return frame


def _target_stat_table(frame, by=None):
    grouped = frame.groupby(by, dropna=False, sort=True).sum() if by is not None else frame.sum().to_frame().T
    known = grouped["we"] + grouped["wu"]
    rate = (grouped["we"] / known.where(known != 0)).astype(float)
    return pd.DataFrame({_label("Quantity"): grouped["n"], _label("Event"): grouped["e"],
                         _label("Unevent"): grouped["u"], _label("Weighted event"): grouped["we"],
                         _label("Weighted unevent"): grouped["wu"], _label("Weighted event rate"): rate})


def write_y_stat(datas, y_stat_group_cols=None, weight_col=None, y_col=None, y_label=None, writer=None):
    """Sheet of target statistics: per data set with the target column, event and non-event counts,
    plain and weighted, and the weighted event rate; then the same by `y_stat_group_cols`."""
    ws = _new_sheet(writer, _label("Target statistics"))
    rows, grouped = [], []
    for use, data_sets in datas.items():
        for name, data in data_sets.items():
            if y_col not in data.columns:
                continue
            weight = data[weight_col] if weight_col is not None and weight_col in data.columns else None
            frame = _target_counts(data[y_col], weight, y_label)
            key = "%s(%s)" % (name, use)
            rows.append(_target_stat_table(frame).set_axis([key]))
            groups = [c for c in (y_stat_group_cols or []) if c in data.columns]
            if groups:
                by = [data[c] for c in groups]
                grouped.append((key, _target_stat_table(frame, by)))
    summary = pd.concat(rows) if rows else _target_stat_table(_target_counts(pd.Series([], dtype=float), None, y_label)).iloc[:0]
    summary.index.name = _label("Data set")
    rate = [_label("Weighted event rate")]
    row = _write_block(ws, 1, None, summary, percent_cols=rate)
    for key, table in grouped:
        row = _write_block(ws, row, key, table, percent_cols=rate)


# ---------------------------------------------------------------------------- variable selection


def _as_table(value):
    if isinstance(value, pd.DataFrame):
        return value
    if isinstance(value, pd.Series):
        return value.to_frame()
    return pd.DataFrame(value)


def write_feature_select(col_indices, filtered_cols, used_cols, filters_middle_data, var_describe_file_path=None,
                         writer=None):
    """Sheet of every variable's indicator values, whether it entered the model (it has a
    used-variable text) and its reasons; then one sheet per intermediate table of the filters."""
    indicators = pd.DataFrame({name: pd.Series(values, dtype=object) for name, values in (col_indices or {}).items()})
    names = list(indicators.index)
    seen = set(names)
    for mapping in (filtered_cols or {}, used_cols or {}):
        for v in mapping:
            if v not in seen:
                names.append(v)
                seen.add(v)
    vars_label = _label("Vars")
    table = indicators.reindex(names)
    table.insert(0, vars_label, names)
    table[_label("In model or not")] = ["Y" if v in (used_cols or {}) else "" for v in names]
    table[_label("Used reason")] = [(used_cols or {}).get(v, "") for v in names]
    table[_label("Deletion reason")] = [(filtered_cols or {}).get(v, "") for v in names]
    table, _ = merge_desc(table, var_describe_file_path, col=vars_label)
    _write_block(_new_sheet(writer, _label("Variable selection")), 1, None, table, index=False)
    if filters_middle_data is None:
        return
    if isinstance(filters_middle_data, (pd.DataFrame, pd.Series)):
        filters_middle_data = {_label("Variable selection"): filters_middle_data}
    for name, middle in filters_middle_data.items():
        ws = _new_sheet(writer, name)
        if isinstance(middle, dict):
            # one table per data set (e.g. the correlation matrix of each), one block under another
            row = 1
            for part_name, part in middle.items():
                row = _write_block(ws, row, part_name, _as_table(part))
        else:
            _write_block(ws, 1, None, _as_table(middle))


# ---------------------------------------------------------------------------- scorecard


def write_card(card, base_points, base_event_rate, pdo, bins_stat, std_coef, var_describe_file_path, writer):
    """Scorecard sheet: the scaling settings, each model variable's weight (by standardized
    coefficient and by points range) and every variable's bins with their points and statistics."""
    from .Bins import repList

    ws = _new_sheet(writer, _label("Scorecard"))
    settings = pd.DataFrame({_label("Scorecard settings"): ["base_points", "base_event_rate", "pdo"],
                             "": [base_points, base_event_rate, pdo]})
    row = _write_block(ws, 1, None, settings, index=False)

    vars_label, bins_label, points_label = _label("Vars"), _label("Bins"), _label("Points")
    names = list(card)
    coef = pd.Series([abs(float(std_coef[v])) if v in std_coef.index else np.nan for v in names], index=names)
    ranges = pd.Series([float(card[v][points_label].max() - card[v][points_label].min()) for v in names], index=names,
                       dtype=float)
    weights = pd.DataFrame({vars_label: names, "Standardized Coefficients": coef.to_numpy(),
                            _label("Weight by coefficient"): (coef / coef.sum()).to_numpy(),
                            _label("Points range"): ranges.to_numpy(),
                            _label("Weight by points range"): (ranges / ranges.sum()).to_numpy()})
    weights, _ = merge_desc(weights, var_describe_file_path, col=vars_label)
    row = _write_block(ws, row, _label("Variable weights"), weights, index=False,
                       percent_cols=[_label("Weight by coefficient"), _label("Weight by points range")])

    blocks = []
    shown = [_label(k) for k in ("Quantity", "Distribution", "Event rate")] + ["woe"]
    for v in names:
        points = card[v]
        block = pd.DataFrame({vars_label: v, "SN": list(points.index),
                              bins_label: [repList(b) for b in points[bins_label]],
                              points_label: points[points_label].to_numpy()})
        stats = bins_stat.get(v) if hasattr(bins_stat, "get") else None
        if stats is not None:
            for c in shown:
                if c in stats.columns:
                    block[c] = stats[c].reindex(points.index).to_numpy()
        blocks.append(block)
    if blocks:
        table = pd.concat(blocks, ignore_index=True).rename(columns={"SN": _label("SN")})
        table, _ = merge_desc(table, var_describe_file_path, col=vars_label)
        _write_block(ws, row, _label("Scorecard"), table, index=False, percent_cols=shown[1:3])


# ---------------------------------------------------------------------------- performance


def _risk_order(score, score_reverse):
    """Scores turned into risk (larger is riskier): a scorecard's score falls as risk rises unless
    `score_reverse` says higher scores mean higher risk."""
    s = pd.Series(score, dtype=float)
    return s if score_reverse else -s


def _binary_target(y, y_label):
    event, unevent = _event_masks(y, y_label)
    out = pd.Series(np.nan, index=y.index)
    out[event.to_numpy()] = 1.0
    out[unevent.to_numpy()] = 0.0
    return out


def _lift(target, risk, weight, share):
    """Event rate of the riskiest `share` of the (weighted) rows over the overall event rate. Rows
    of equal risk are one group: the group that straddles the share enters with its fraction, so
    the row order of ties never changes the result."""
    frame = pd.DataFrame({"r": risk.to_numpy(), "e": (target * weight).to_numpy(), "w": weight.to_numpy()})
    groups = frame.groupby("r", sort=True)[["e", "w"]].sum().iloc[::-1]
    total_w, total_e = groups["w"].sum(), groups["e"].sum()
    if total_e == 0 or total_w == 0:
        return np.nan
    before = groups["w"].cumsum() - groups["w"]
    taken = ((share * total_w - before) / groups["w"]).clip(0.0, 1.0)
    head_w = (groups["w"] * taken).sum()
    return ((groups["e"] * taken).sum() / head_w) / (total_e / total_w)


def _score_edges(scores, share):
    count = max(int(round(1.0 / float(share))), 1)
    edges = np.unique(np.quantile(np.asarray(scores, dtype=float), np.linspace(0.0, 1.0, count + 1)))
    edges[0], edges[-1] = -np.inf, np.inf
    if len(edges) < 2:
        edges = np.array([-np.inf, np.inf])
    return edges


def _segment_table(score, target, weight, edges, score_reverse):
    """One row per score interval, riskiest first: weighted count, distribution, events, event
    rate and odds (non-events per event), each also cumulative."""
    codes = pd.cut(pd.Series(score, dtype=float), edges, right=False, labels=False).to_numpy()
    frame = pd.DataFrame({"w": weight.to_numpy(), "e": (target * weight).to_numpy(),
                          "u": ((1 - target) * weight).to_numpy()}, index=target.index)
    grouped = frame.groupby(codes, sort=True).sum().reindex(range(len(edges) - 1), fill_value=0.0)
    grouped.index = ["[%s, %s)" % (edges[i], edges[i + 1]) for i in range(len(edges) - 1)]
    if score_reverse:
        grouped = grouped.iloc[::-1]
    total = grouped["w"].sum()
    cum = grouped.cumsum()
    q, dist, ev, rate, odds = (_label(k) for k in ("Quantity", "Distribution", "Event", "Event rate", "Odds"))
    cumulative = _label("Cumulative")
    with np.errstate(divide="ignore", invalid="ignore"):
        table = pd.DataFrame({
            q: grouped["w"], dist: grouped["w"] / total, ev: grouped["e"], rate: grouped["e"] / grouped["w"],
            odds: grouped["u"] / grouped["e"], "%s %s" % (cumulative, q): cum["w"],
            "%s %s" % (cumulative, dist): cum["w"] / total, "%s %s" % (cumulative, ev): cum["e"],
            "%s %s" % (cumulative, rate): cum["e"] / cum["w"], "%s %s" % (cumulative, odds): cum["u"] / cum["e"]})
    table.index.name = _label("Score interval")
    return table.replace([np.inf, -np.inf], np.nan)


def _reference_scores(preds, score_interval_cut_by):
    """Scores that fix the intervals: those of the prediction entry named by the setting (its key,
    or a data-set name), or None when every data set cuts its own."""
    if score_interval_cut_by is None:
        return None
    if score_interval_cut_by in preds:
        return preds[score_interval_cut_by][1]
    for key, triple in preds.items():
        if str(key).rsplit("(", 1)[0] == str(score_interval_cut_by):
            return triple[1]
    raise KeyError(score_interval_cut_by)


def write_performance(preds, y_label, score_interval_cut_by, score_interval_share, fine_score_interval_share,
                      fine_head, show_lift, score_reverse=False, writer=None):
    """Performance sheet: KS, AUC and LIFTn of every data set, then per data set its table of
    equal-frequency score intervals (and of the fine intervals when their share is given)."""
    from .Index import AUC, KS

    ws = _new_sheet(writer, _label("Performance"))
    lifts = list(show_lift or [])
    reference = _reference_scores(preds, score_interval_cut_by)
    summary, details = [], []
    for key, (y, score, weight) in preds.items():
        target = _binary_target(pd.Series(y), y_label)
        known = target.notna().to_numpy()
        w_all = pd.Series(1.0, index=target.index) if weight is None else pd.Series(
            np.asarray(weight, dtype=float), index=target.index)
        t, s, w = target[known], pd.Series(np.asarray(score, dtype=float), index=target.index)[known], w_all[known]
        risk = _risk_order(s, score_reverse)
        row = {"KS": np.nan, "AUC": np.nan}
        if len(t) and t.nunique() == 2:
            row["KS"] = KS(t, risk, sample_weight=w)
            row["AUC"] = AUC(t, risk, sample_weight=w)
            for n in lifts:
                row["LIFT%s" % n] = _lift(t, risk, w, float(n) / 100.0)
        else:
            for n in lifts:
                row["LIFT%s" % n] = np.nan
        summary.append(pd.DataFrame(row, index=[key]))
        if len(t):
            base = s if reference is None else reference
            table = _segment_table(s, t, w, _score_edges(base, score_interval_share), score_reverse)
            fine = None
            if fine_score_interval_share is not None:
                fine = _segment_table(s, t, w, _score_edges(base, fine_score_interval_share), score_reverse)
                if fine_head is not None:
                    fine = fine.head(int(fine_head))
            details.append((key, table, fine))
    if summary:
        table = pd.concat(summary)
        table.index.name = _label("Data set")
        row = _write_block(ws, 1, None, table)
    else:
        row = 1
    cumulative = _label("Cumulative")
    shares = [_label("Distribution"), _label("Event rate")]
    shares += ["%s %s" % (cumulative, c) for c in shares]
    for key, table, fine in details:
        row = _write_block(ws, row, key, table, percent_cols=shares)
        if fine is not None:
            row = _write_block(ws, row, "%s %s" % (key, _label("Fine score intervals")), fine, percent_cols=shares)

# ============================================================================ legacy regression records


def write_pool_reg(filePath, clf_perf, clf_coef, del_reason, step_proc):
    """The records workbook of the legacy stepwise regression: one sheet titled by the label
    "Model Info" holding, one below the other, the model information (from the third row, no
    header or index), the coefficient table, the deletion reasons and the round records, each
    table starting four rows below the first row of the one before plus its data rows."""
    from . import wording

    reasons = pd.DataFrame({del_reason.name: list(del_reason.to_numpy())}, index=del_reason.index)
    reasons.index.name = del_reason.index.name
    with _saved_workbook(filePath) as wb:
        ws = wb.active
        ws.title = sheet_title(wb, wording["Model Info"])
        row = 2  # counted from 0, as openpyxl's rows are from 1
        write_table(ws, clf_perf, start_row=row + 1, index=False, header=False)
        row += clf_perf.shape[0] + 4
        for table in (clf_coef, reasons, step_proc):
            write_table(ws, table, start_row=row + 1)
            row += table.shape[0] + 4


# ============================================================================ re-binning compare
# The compare workbooks of re-binning: one sheet per data set with the new statistics of the
# re-binned variables and, beside them, the statistics they replaced.


def write_compare_workbook(filePath, sheets, percent_cols=None, color_gradient_cols=None):
    """Writes the workbook `filePath`, replacing an earlier one only once it is complete.

    `sheets` lists (sheet name, blocks) in sheet order; each block is (table, row_num, col_num) or
    (table, row_num, col_num, title), written with its row labels as leading columns, with row_num
    None meaning row 1; a title goes in bold into the row above the block. Sheet names are made
    valid as everywhere in this module (cut to 31 characters, made unique)."""
    from openpyxl.styles import Font

    with _saved_workbook(filePath) as wb:
        sheets = list(sheets)
        if sheets:
            wb.remove(wb.active)  # a workbook needs at least one sheet: keep the blank one otherwise
        for name, blocks in sheets:
            ws = wb.create_sheet(sheet_title(wb, name))
            for block in blocks:
                table, row_num, col_num = block[:3]
                row_num = 1 if row_num is None else row_num
                if len(block) > 3 and row_num > 1:
                    _put(ws, row_num - 1, col_num, block[3]).font = Font(bold=True)
                _block_to_sheet(ws, table, row_num, col_num, True, percent_cols, color_gradient_cols, True)


# ============================================================================ reject report
# Plain sheets of the reject-inference report: pandas' own layout (multi-level labels included),
# no styling, under the workbook's title rules, with text cells kept as text.


def _fit_texts(book, table, index):
    """`table` with every text that is longer than a cell holds, among its values and (when
    `index`) its row labels, cut as `_put_row` cuts it; the table itself when none is. For the
    writers that leave the cells to pandas."""

    def texts(dtype):
        return pd.api.types.is_object_dtype(dtype) or pd.api.types.is_string_dtype(dtype)

    def too_long(values):
        return np.flatnonzero([type(v) is str and len(v) > _CELL_TEXT_MAX for v in values])

    lead = table.index.nlevels if index else 0

    def name_of(i):
        k = _name_position(table, index)
        if k < lead:
            return _cell_value(table.index.get_level_values(k)[i])
        return _cell_value(table.iloc[i, k - lead]) if k - lead < table.shape[1] else None

    out = table
    for j, dtype in enumerate(table.dtypes):
        if not texts(dtype):
            continue
        values = table.iloc[:, j].to_numpy(dtype=object)
        hits = too_long(values)
        if not len(hits):
            continue
        values = values.copy()
        for i in hits:
            values[i] = _cut_cell_text(values[i])
            _say_cut(book, name_of(i))
        if out is table:
            out = table.copy()
        out.isetitem(j, values)
    levels = [table.index.get_level_values(k) for k in range(lead)]
    cut_levels = False
    for k, level in enumerate(levels):
        if not texts(level.dtype):
            continue
        hits = too_long(level)
        if not len(hits):
            continue
        values = level.to_numpy(dtype=object).copy()
        for i in hits:
            values[i] = _cut_cell_text(values[i])
            _say_cut(book, name_of(i))
        levels[k] = pd.Index(values, dtype=object)
        cut_levels = True
    if cut_levels:
        out = out.copy() if out is table else out
        out.index = pd.MultiIndex.from_arrays(levels, names=table.index.names) if lead > 1 \
            else pd.Index(levels[0], name=table.index.name, dtype=object)
    return out


def write_plain_sheet(table, writer, sheet_name, index=True):
    """Adds `table` to the open writer as a new unstyled sheet (pandas' default layout) and returns
    the title used: `sheet_name` under the title rules, so an existing sheet is never written over
    and a text such as "=1+1" stays text."""
    title = sheet_title(writer.book, sheet_name)
    table = _fit_texts(writer.book, table, index)
    table.to_excel(writer, sheet_name=title, index=index)
    ws = writer.sheets[title]
    for row in ws.iter_rows():
        for cell in row:
            if cell.data_type == "f":
                cell.data_type = "s"
    # pandas puts the table's rows last, under its header rows
    _note_data_row(ws, ws.max_row - len(table) + 1)
    return title


# ============================================================================ finishing a report
# What makes a report workbook readable once every sheet is in: the header rows stay in view, the
# columns are as wide as what they hold, and the measures a modeller compares (rates, WOE, IV, KS,
# AUC, PSI, VIF) show four decimals. Only the display changes: values, sheets and blocks stay.

_RATE_FORMAT = _PERCENT_FORMAT  # a rate as a percentage with two decimals: the rate to four places
_MEASURE_FORMAT = "0.0000"
_MEASURES = {"woe", "iv", "ks", "auc", "psi", "vif", "vif factor"}
_WIDTH_MAX = 100
_WIDTH_MIN = 8.43  # the sheet's default width: a column never gets narrower than it was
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


def _numbers_from_text(table):
    """The table with the numbers that a summary holds as text turned into numbers."""
    return pd.DataFrame(table).apply(lambda column: column.map(_number_or_text))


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
    columns = {}
    for (row, col), cell in ws._cells.items():
        columns.setdefault(col, []).append((row, cell))
    for col in sorted(columns):
        cells = columns[col]
        cells.sort(key=lambda item: item[0])
        yield [cell for _, cell in cells]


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
            cell.number_format = current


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


def _fit_widths(ws):
    from openpyxl.utils import get_column_letter

    # A header merged across columns is not the width of its first column.
    spread = {(r.min_row, r.min_col) for r in ws.merged_cells.ranges if r.max_col > r.min_col}
    for column in _columns(ws):
        if spread:
            column = [c for c in column if (c.row, c.column) not in spread]
        longest = _shown_length(column)
        if longest is None:
            continue
        width = min(longest * 1.1 + 2, _WIDTH_MAX)
        ws.column_dimensions[get_column_letter(column[0].column)].width = max(width, _WIDTH_MIN)


def finish_report(writer):
    """Last pass over a report workbook (an open ExcelWriter or its workbook): every sheet gets its
    first table's header rows frozen, the measure formats and columns wide enough for their
    content."""
    book = getattr(writer, "book", writer)
    for ws in book.worksheets:
        merged = _merged_texts(ws)
        for column in _columns(ws):
            _measure_formats(column, merged)
        row = _DATA_ROWS.get(ws)
        if row is not None and row > 1:
            ws.freeze_panes = "A%d" % row
        _fit_widths(ws)
