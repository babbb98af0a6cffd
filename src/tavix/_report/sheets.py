"""The sheets that the report steps add to an open pd.ExcelWriter(engine="openpyxl"), which the
caller closes; the caller's guarded close keeps what was written when one of the writers fails.
Also the records of a fitted stepwise model, as sheets of such a writer or as a workbook of their
own, and the plain sheets of the reject-inference report."""

import numpy as np
import pandas as pd

from . import _label, front
from .blocks import _block_to_sheet, _name_position
from .cells import (_CELL_TEXT_MAX, _cell_value, _cut_cell_text, _note_data_row, _numbers_from_text, _put,
                    _put_name, _saved_workbook, _say_cut)
from .performance import performance_tables, target_tables


def _new_sheet(writer, name):
    """A new sheet of the writer's workbook, titled by the workbook rules."""
    book = writer.book
    return book.create_sheet(front().sheet_title(book, name))


def _write_block(ws, row, title, table, index=True, percent_cols=()):
    """A title line, then the table as a block with a bold header (`percent_cols` shown as
    percentages); returns the row after it, leaving one empty row."""
    if title is not None:
        _put(ws, row, 1, title)
        row += 1
    table = pd.DataFrame(table)
    _block_to_sheet(ws, table, row, 1, index, list(percent_cols), [], False)
    return row + table.columns.nlevels + len(table) + 1


def _read_description_table(var_describe_file_path):
    """The file of variable descriptions as read, every value as text: .csv/.txt as comma-separated
    text, anything else as a workbook."""
    path = str(var_describe_file_path)
    if path.lower().endswith((".csv", ".txt")):
        return pd.read_csv(path, dtype=str, keep_default_na=False)
    return pd.read_excel(path, dtype=str, keep_default_na=False)


def _read_descriptions(var_describe_file_path):
    """Variable -> description, from a two-column file (variable, description): .csv/.txt as
    comma-separated text, anything else as a workbook. Values are read as text, never evaluated."""
    path = str(var_describe_file_path)
    raw = _read_description_table(path)
    if raw.shape[1] < 2:
        raise ValueError("%s: a variable description file needs two columns (variable, description)" % path)
    return dict(zip(raw.iloc[:, 0].str.strip(), raw.iloc[:, 1]))


def merge_desc(table, var_describe_file_path, col=None):
    """(table with a description column, variable -> description).

    The variables are read from column `col`, or from the row labels when `col` is None; the
    description column follows `col` (or comes first). `var_describe_file_path` is the file of
    variable descriptions (two columns, variable and description); without one (None) the table is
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


def write_y_stat(datas, y_stat_group_cols=None, weight_col=None, y_col=None, y_label=None, writer=None):
    """Sheet of target statistics: per data set with the target column, event and non-event counts,
    plain and weighted, and the weighted event rate; then the same by `y_stat_group_cols`.

    `datas`: the data-set nest, data use -> data-set name -> table; `weight_col`, `y_col`: the
    sample-weight and target columns; `y_label`: {"unevent": value, "event": value}, None for 0
    and 1. `writer` is the report's open pandas ExcelWriter (openpyxl engine)."""
    ws = _new_sheet(writer, _label("Target statistics"))
    summary, grouped = target_tables(datas, y_stat_group_cols, weight_col, y_col, y_label)
    rate = [_label("Weighted event rate")]
    row = _write_block(ws, 1, None, summary, percent_cols=rate)
    for key, table in grouped:
        row = _write_block(ws, row, key, table, percent_cols=rate)


def _as_table(value):
    if isinstance(value, pd.DataFrame):
        return value
    if isinstance(value, pd.Series):
        return value.to_frame()
    return pd.DataFrame(value)


def write_feature_select(col_indices, filtered_cols, used_cols, filters_middle_data, var_describe_file_path=None,
                         writer=None):
    """Sheet of every variable's indicator values, whether it entered the model (it has a
    used-variable text) and its reasons; then one sheet per intermediate table of the filters.

    `col_indices`: indicator name -> (variable -> value); `filtered_cols`: variable -> the reason it
    was left out; `used_cols`: variable -> its used-variable text; `filters_middle_data`: the
    filters' intermediate tables (name -> table), or None; `var_describe_file_path`: the file of
    variable descriptions, or None. `writer` is the report's open pandas ExcelWriter (openpyxl engine)."""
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
    table, _ = front().merge_desc(table, var_describe_file_path, col=vars_label)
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


def write_card(card, base_points, base_event_rate, pdo, bins_stat, std_coef, var_describe_file_path, writer):
    """Scorecard sheet: the scaling settings, each model variable's weight (by standardized
    coefficient and by points range) and every variable's bins with their points and statistics.

    `card`: the scorecard, variable -> table of 'Bins' and 'Points'; `base_points`,
    `base_event_rate`, `pdo`: its scaling settings; `bins_stat`: the training data set's
    bin-statistics map; `std_coef`: the standardized coefficients, a Series by variable;
    `var_describe_file_path`: the file of variable descriptions, or None. `writer` is the report's open pandas ExcelWriter (openpyxl engine)."""
    from ..Bins import repList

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
    weights, _ = front().merge_desc(weights, var_describe_file_path, col=vars_label)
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
        table, _ = front().merge_desc(table, var_describe_file_path, col=vars_label)
        _write_block(ws, row, _label("Scorecard"), table, index=False, percent_cols=shown[1:3])


def write_performance(preds, y_label, score_interval_cut_by, score_interval_share, fine_score_interval_share,
                      fine_head, show_lift, score_reverse=False, writer=None):
    """Performance sheet: KS, AUC and LIFTn of every data set, then per data set its table of
    equal-frequency score intervals (and of the fine intervals when their share is given).

    `preds`: "name(use)" -> (target, score, weight) of every data set with a target; `y_label`:
    {"unevent": value, "event": value}, None for 0 and 1; `score_interval_cut_by`: the data set
    whose scores fix every data set's intervals (its key or its name), None for each its own;
    `score_interval_share`: the share of the rows in each interval; `fine_score_interval_share`:
    the same for the fine intervals, None for none; `fine_head`: how many fine intervals are shown,
    None for all; `show_lift`: the head shares, in percent, of the LIFT columns; `score_reverse`:
    True when higher scores mean higher risk. `writer` is the report's open pandas ExcelWriter (openpyxl engine)."""
    from ..Index import AUC, KS

    ws = _new_sheet(writer, _label("Performance"))
    summary, details = performance_tables(preds, y_label, score_interval_cut_by, score_interval_share,
                                          fine_score_interval_share, fine_head, show_lift, score_reverse, KS, AUC)
    row = 1 if summary is None else _write_block(ws, 1, None, summary)
    cumulative = _label("Cumulative")
    shares = [_label("Distribution"), _label("Event rate")]
    shares += ["%s %s" % (cumulative, c) for c in shares]
    for key, table, fine in details:
        row = _write_block(ws, row, key, table, percent_cols=shares)
        if fine is not None:
            row = _write_block(ws, row, "%s %s" % (key, _label("Fine score intervals")), fine, percent_cols=shares)


# ---------------------------------------------------------------------------- stepwise model records


# The title of the column of the model records' row labels: the model's variables (and its constant).
_VARIABLE = "Variable"


def _reg_sheets(wb, clf, var_describe_file_path=None):
    from .. import wording

    report = front()
    ws = wb.create_sheet(report.sheet_title(wb, "Round records"))
    report.write_table(ws, clf.step_proc)
    ws = wb.create_sheet(report.sheet_title(wb, "Model information"))
    report.write_table(ws, _numbers_from_text(clf.perf), index=False, header=False)
    ws = wb.create_sheet(report.sheet_title(wb, "Coefficients"))
    report.write_table(ws, pd.DataFrame(clf.coef).rename_axis(_VARIABLE))
    ws = wb.create_sheet(report.sheet_title(wb, wording["0109"]))
    reasons = clf.del_reasons
    table = pd.DataFrame({reasons.name: list(reasons.to_numpy())}, index=reasons.index)
    table.index.name = _VARIABLE
    if var_describe_file_path is not None:
        table = report.merge_desc(table, var_describe_file_path)[0]
    report.write_table(ws, table)


def write_reg(clf, var_describe_file_path=None, writer=None, filePath=None):
    """The records of a fitted stepwise model: round records, model information, coefficient table
    and deletion reasons, one sheet each; added to the open `writer` when given (the deletion
    reasons with the variable descriptions), else saved as the workbook `filePath`. `clf`: the
    fitted Pathfit estimator (its step_proc, perf, coef and del_reasons); `var_describe_file_path`:
    the file of variable descriptions, or None."""
    if writer is not None:
        _reg_sheets(writer.book, clf, var_describe_file_path)
        return
    with _saved_workbook(filePath) as wb:
        wb.remove(wb.active)
        _reg_sheets(wb, clf)


# ---------------------------------------------------------------------------- reject report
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


def write_plain_sheet(table, writer, sheet_name, index=True, above=None):
    """Adds `table` to the open writer as a new unstyled sheet (pandas' default layout) and returns
    the title used: `sheet_name` under the title rules, so an existing sheet is never written over
    and a text such as "=1+1" stays text. `index`: whether the row labels are written; `above`: a
    text (the full name of the data set the sheet shows) put in the first row, the table then
    starting in the second."""
    title = front().sheet_title(writer.book, sheet_name)
    table = _fit_texts(writer.book, table, index)
    table.to_excel(writer, sheet_name=title, index=index, startrow=0 if above is None else 1)
    ws = writer.sheets[title]
    if above is not None:
        _put_name(ws, 1, 1, above)
    for row in ws.iter_rows():
        for cell in row:
            if cell.data_type == "f":
                cell.data_type = "s"
    # pandas puts the table's rows last, under its header rows
    _note_data_row(ws, ws.max_row - len(table) + 1)
    return title
