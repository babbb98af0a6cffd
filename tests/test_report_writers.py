"""The report workbook writers of tavix.Report: sheets added to an open openpyxl ExcelWriter."""

import contextlib
import io
import types

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
from tavix import Index, Pathfit, Report

W = tavix.wording


@pytest.fixture
def book(tmp_path):
    """Runs writers on one open ExcelWriter and returns the saved workbook."""
    path = tmp_path / "report.xlsx"

    def write(*calls):
        with pd.ExcelWriter(path, engine="openpyxl") as writer:
            for fn, args, kwargs in calls:
                fn(*args, writer=writer, **kwargs) if "writer" not in kwargs else fn(*args, **kwargs)
        return openpyxl.load_workbook(path)

    return write


def rows(ws):
    out = []
    for row in ws.iter_rows(values_only=True):
        values = list(row)
        while values and values[-1] is None:
            values.pop()
        out.append(tuple(values))
    return out


def block(ws, first_cell):
    """The rows of the block whose header starts with `first_cell`, up to the next empty row."""
    all_rows = rows(ws)
    start = next(i for i, r in enumerate(all_rows) if r and r[0] == first_cell)
    end = next((i for i in range(start, len(all_rows)) if not all_rows[i]), len(all_rows))
    return all_rows[start:end]


# ---------------------------------------------------------------------------- descriptions


@pytest.fixture(params=["csv", "xlsx"])
def desc_file(request, tmp_path):
    table = pd.DataFrame({"variable": ["x1", "x2"], "description": ["Monthly income", "=1+1"]})
    path = tmp_path / ("desc." + request.param)
    if request.param == "csv":
        table.to_csv(path, index=False)
    else:
        wb = openpyxl.Workbook()
        for values in [list(table.columns)] + table.values.tolist():
            wb.active.append(values)
        wb.active["B3"].data_type = "s"  # "=1+1" is the text itself, not a formula
        wb.save(path)
    return str(path)


def test_merge_desc_by_column_and_by_row_labels(desc_file):
    table = pd.DataFrame({"Vars": ["x2", "x9", "x1"], "value": [1, 2, 3]})
    merged, desc = Report.merge_desc(table, desc_file, col="Vars")
    assert list(merged.columns) == ["Vars", W["Description"], "value"]
    assert merged[W["Description"]].tolist() == ["=1+1", "", "Monthly income"]
    assert desc == {"x1": "Monthly income", "x2": "=1+1"}
    assert list(table.columns) == ["Vars", "value"]  # the given table is left alone
    vif = pd.DataFrame({"VIF Factor": [1.2, 1.5]}, index=["x1", "x2"])
    merged, _ = Report.merge_desc(vif, desc_file)
    assert list(merged.columns) == [W["Description"], "VIF Factor"]
    assert merged[W["Description"]].tolist() == ["Monthly income", "=1+1"]


def test_merge_desc_without_file():
    table = pd.DataFrame({"Vars": ["x1"]})
    merged, desc = Report.merge_desc(table, None, col="Vars")
    assert merged is table and desc is None


def test_description_file_needs_two_columns(tmp_path):
    path = tmp_path / "one.csv"
    path.write_text("variable\nx1\n")
    with pytest.raises(ValueError, match="two columns"):
        Report.merge_desc(pd.DataFrame({"Vars": ["x1"]}), str(path), col="Vars")


# ---------------------------------------------------------------------------- target statistics


def test_write_y_stat_counts_and_weighted_rate(book):
    train = pd.DataFrame({"bad": ["b", "g", "g", None, "b"], "w": [1.0, 3.0, 1.0, 2.0, 2.0],
                          "month": ["m1", "m1", "m2", "m2", "m2"]})
    datas = {"modelData": {"train": train}, "rejData": {"rej": pd.DataFrame({"w": [1.0]})}}
    wb = book((Report.write_y_stat, (datas,), dict(y_stat_group_cols=["month"], weight_col="w", y_col="bad",
                                                   y_label={"event": "b", "unevent": "g"})))
    ws = wb[W["Target statistics"]]
    summary = block(ws, W["Data set"])
    assert summary[0] == (W["Data set"], W["Quantity"], W["Event"], W["Unevent"], W["Weighted event"],
                          W["Weighted unevent"], W["Weighted event rate"])
    assert summary[1:] == [("train(modelData)", 5, 2, 2, 3, 4, pytest.approx(3 / 7))]  # no target, no row
    assert ws.cell(2, 7).number_format == "0.00%"
    by_month = block(ws, "month")
    assert by_month[1:] == [("m1", 2, 1, 1, 1, 3, 0.25), ("m2", 3, 1, 1, 2, 1, pytest.approx(2 / 3))]


def test_write_y_stat_without_labels_or_weights(book):
    datas = {"modelData": {"train": pd.DataFrame({"y": [1, 0, 0, 0]})}}
    wb = book((Report.write_y_stat, (datas,), dict(y_col="y")))
    assert block(wb[W["Target statistics"]], W["Data set"])[1] == ("train(modelData)", 4, 1, 3, 1, 3, 0.25)


# ---------------------------------------------------------------------------- variable selection


def test_write_feature_select(book, desc_file):
    col_indices = {"IV": pd.Series({"x1": 0.31, "=1+1": 0.01}), "PSI": {"x1": 0.02, "=1+1": 0.3}}
    filtered = {"=1+1": "IV<0.02[train]\n" + W["2022"], "x5": "[fore]missing"}
    used = {"x1": W["2023"]}
    middle = {"corr": pd.DataFrame({"x1": [1.0]}, index=["x1"])}
    wb = book((Report.write_feature_select, (col_indices, filtered, used, middle),
               dict(var_describe_file_path=desc_file)))
    assert wb.sheetnames == [W["Variable selection"], "corr"]
    table = rows(wb[W["Variable selection"]])
    assert table[0] == (W["Vars"], W["Description"], "IV", "PSI", W["In model or not"], W["Used reason"],
                        W["Deletion reason"])
    assert table[1] == ("x1", "Monthly income", 0.31, 0.02, "Y", W["2023"])
    # empty texts are empty cells
    assert table[2] == ("=1+1", None, 0.01, 0.3, None, None, filtered["=1+1"])
    assert table[3] == ("x5", None, None, None, None, None, "[fore]missing")
    cell = wb[W["Variable selection"]].cell(3, 1)
    assert cell.value == "=1+1" and cell.data_type == "s"


# ---------------------------------------------------------------------------- scorecard


def test_write_card_sheet(tmp_path):
    card = {"x1": pd.DataFrame({W["Bins"]: ["[-inf,1.0)", ["[1.0,2.0)", "{-999}"]], W["Points"]: [50.0, 20.0]},
                               index=[1, 2]),
            "x2": pd.DataFrame({W["Bins"]: ["<A>", "<B,**>"], W["Points"]: [5.0, 15.0]}, index=[1, 2])}
    stats = {v: pd.DataFrame({W["Bins"]: t[W["Bins"]], W["Quantity"]: [6, 4], W["Distribution"]: [0.6, 0.4],
                              W["Event rate"]: [0.1, 0.3], "woe": [-0.5, 0.4], "IV": [0.1, 0.1]}, index=[1, 2])
             for v, t in card.items()}
    std = pd.Series([np.nan, -1.5, 0.5], index=["const", "x1", "x2"], name="Standardized Coefficients")
    path = tmp_path / "card.xlsx"
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        Report.write_card(card, 600, 0.05, 20, stats, std, None, writer)
    ws = openpyxl.load_workbook(path)[W["Scorecard"]]
    assert block(ws, W["Scorecard settings"])[1:] == [("base_points", 600), ("base_event_rate", 0.05), ("pdo", 20)]
    weights = block(ws, W["Vars"])
    assert weights[1] == ("x1", 1.5, 0.75, 30, 0.75) and weights[2] == ("x2", 0.5, 0.25, 10, 0.25)
    bins = [r for r in rows(ws) if len(r) > 3 and r[1] in (1, 2)]
    assert bins == [("x1", 1, "[-inf,1.0)", 50, 6, 0.6, 0.1, -0.5), ("x1", 2, "[1.0,2.0), {-999}", 20, 4, 0.4, 0.3, 0.4),
                    ("x2", 1, "<A>", 5, 6, 0.6, 0.1, -0.5), ("x2", 2, "<B,**>", 15, 4, 0.4, 0.3, 0.4)]


# ---------------------------------------------------------------------------- performance


def _preds(seed=0, n=400):
    rng = np.random.default_rng(seed)
    score = pd.Series(rng.normal(600, 40, n), index=np.arange(n) + 7)
    p_bad = 1 / (1 + np.exp((score - 560) / 20))
    y = pd.Series(np.where(rng.random(n) < p_bad, "b", "g"), index=score.index)
    w = pd.Series(1.0 + rng.random(n), index=score.index)
    return y, score, w


LABEL = {"event": "b", "unevent": "g"}


def _performance(tmp_path, preds, *args, **kwargs):
    path = tmp_path / "perf.xlsx"
    settings = dict(score_interval_cut_by=None, share=0.1, fine=None, fine_head=None, show_lift=[10, 50])
    settings.update(kwargs)
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        Report.write_performance(preds, LABEL, settings["score_interval_cut_by"], settings["share"],
                                 settings["fine"], settings["fine_head"], settings["show_lift"],
                                 score_reverse=settings.get("score_reverse", False), writer=writer)
    return openpyxl.load_workbook(path)[W["Performance"]]


def test_performance_indicators(tmp_path):
    y, score, w = _preds()
    ws = _performance(tmp_path, {"train(modelData)": (y, score, w)})
    head, row = block(ws, W["Data set"])[:2]
    assert head == (W["Data set"], "KS", "AUC", "LIFT10", "LIFT50")
    target = (y == "b").astype(int)
    assert row[1] == pytest.approx(Index.KS(target, -score, sample_weight=w))
    assert row[2] == pytest.approx(Index.AUC(target, -score, sample_weight=w)) and row[2] > 0.7
    assert row[3] > row[4] > 1


@pytest.mark.parametrize("order", [[0, 1, 2, 3, 4, 5, 6, 7], [7, 6, 5, 4, 3, 2, 1, 0], [4, 0, 6, 2, 5, 1, 7, 3]])
def test_lift_does_not_depend_on_the_order_of_ties(tmp_path, order):
    # two scores: the riskier half has event rate 0.5, the other 0; overall 0.25
    score = pd.Series([500.0] * 4 + [700.0] * 4)
    y = pd.Series(["b", "b", "g", "g", "g", "g", "g", "g"])
    ws = _performance(tmp_path, {"k": (y.iloc[order].reset_index(drop=True), score.iloc[order].reset_index(drop=True),
                                       None)}, show_lift=[10, 50, 75])
    row = block(ws, W["Data set"])[1]
    # LIFT75 takes the riskier half whole and half of the other: (2 events / 6 rows) / 0.25
    assert row[3:] == pytest.approx((2.0, 2.0, (2 / 6) / 0.25))


def test_score_reverse_flips_the_risk_order(tmp_path):
    y, score, w = _preds()
    normal = block(_performance(tmp_path, {"k": (y, score, w)}), W["Data set"])[1]
    reverse = block(_performance(tmp_path, {"k": (y, -score, w)}, score_reverse=True), W["Data set"])[1]
    assert reverse[1:3] == pytest.approx(normal[1:3])


def test_score_intervals(tmp_path):
    y, score, w = _preds()
    ws = _performance(tmp_path, {"train(modelData)": (y, score, None)}, share=0.25, fine=0.05, fine_head=3)
    table = block(ws, W["Score interval"])
    assert len(table) == 5 and table[0][:3] == (W["Score interval"], W["Quantity"], W["Distribution"])
    body = table[1:]
    assert sum(r[1] for r in body) == 400 and [r[1] for r in body] == [100] * 4
    assert body[0][0].startswith("[-inf")  # the lowest scores, the riskiest, come first
    assert body[-1][6] == 400 and body[-1][7] == pytest.approx(1.0)
    assert body[-1][9] == pytest.approx((y == "b").mean())
    assert body[0][4] > 10 * body[-1][4]
    fine_title = "train(modelData) " + W["Fine score intervals"]
    all_rows = rows(ws)
    at = all_rows.index((fine_title,))
    assert all_rows[at + 1][0] == W["Score interval"] and len([r for r in all_rows[at + 2:] if r]) == 3


def test_intervals_cut_by_one_data_set(tmp_path):
    y, score, w = _preds()
    y2, score2, w2 = _preds(seed=1)
    preds = {"train(modelData)": (y, score, w), "oot(ootData)": (y2, score2 + 100, w2)}
    ws = _performance(tmp_path, preds, score_interval_cut_by="train", share=0.5)
    all_rows = rows(ws)
    at = all_rows.index(("oot(ootData)",))
    oot = all_rows[at + 2:at + 4]
    edge = np.quantile(score.to_numpy(), 0.5)
    assert oot[0][0] == "[-inf, %s)" % edge  # the training set's median cuts the out-of-time scores
    assert oot[0][1] + oot[1][1] == pytest.approx(w2.sum())
    with pytest.raises(KeyError):
        _performance(tmp_path, preds, score_interval_cut_by="nowhere")


def test_one_class_gives_no_indicators(tmp_path):
    y = pd.Series(["g"] * 5)
    ws = _performance(tmp_path, {"k(modelData)": (y, pd.Series(np.arange(5.0)), None)})
    assert block(ws, W["Data set"])[1] == ("k(modelData)",)  # KS, AUC and LIFT left empty


# ---------------------------------------------------------------------------- regression records


def test_write_reg_into_the_report(tmp_path, desc_file):
    rng = np.random.default_rng(2)
    X = pd.DataFrame(rng.normal(size=(300, 3)), columns=["x1", "x2", "x3"])
    y = pd.Series((rng.random(300) < 1 / (1 + np.exp(-2 * X["x1"]))).astype(int))
    with contextlib.redirect_stdout(io.StringIO()):
        clf = Pathfit.LogisticReg(fea_cnt=1).fit(X, y)
    path = tmp_path / "reg.xlsx"
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        Report.write_reg(clf, desc_file, writer=writer)
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Round records", "Model information", "Coefficients", W["0109"]]
    reasons = rows(wb[W["0109"]])
    assert reasons[0][:2] == ("Variable", W["Description"])
    assert [r[:2] for r in reasons[1:]] == [("x2", "=1+1"), ("x3", None)]


def test_write_feature_select_with_tables_per_data_set(book):
    """The correlation filter keeps one matrix per data set: they stand one under another."""
    corr = {"train": pd.DataFrame({"x1": [1.0, 0.5], "x2": [0.5, 1.0]}, index=["x1", "x2"]),
            "test": pd.DataFrame({"x1": [1.0, 0.4], "x2": [0.4, 1.0]}, index=["x1", "x2"])}
    wb = book((Report.write_feature_select, ({"IV": {"x1": 0.3, "x2": 0.2}}, {}, {"x1": "kept"},
                                             {"big_corr": corr}), {}))
    ws = wb["big_corr"]
    values = [c for row in ws.iter_rows(values_only=True) for c in row if c is not None]
    assert values.count("train") == 1 and values.count("test") == 1
    assert values.count(0.5) == 2 and values.count(0.4) == 2


def test_block_rows_match_cells_written_one_by_one():
    table = pd.DataFrame({"t": ["=1+1", "#N/A", None], "f": [0.25, np.nan, np.float64(2.5)],
                          "i": np.array([1, 2, 3], dtype=np.int64), "l": [["a", 1], "x", True]},
                         index=pd.Index(["r1", "r2", "r3"], name="rows"))
    by_rows = openpyxl.Workbook().active
    by_rows["C6"] = "old"  # a cell the block writes over takes the block's (empty) value
    Report._block_to_sheet(by_rows, table, 3, 2, True, ["f"], [], False)
    by_cells = openpyxl.Workbook().active
    rows = [["rows", "t", "f", "i", "l"]] + [[k, *v] for k, v in zip(table.index, table.itertuples(index=False))]
    for r, values in enumerate(rows, 3):
        for c, value in enumerate(values, 2):
            Report._put(by_cells, r, c, value)
    for (r, c), cell in by_cells._cells.items():
        got = by_rows.cell(row=r, column=c)
        assert (got.value, got.data_type) == (cell.value, cell.data_type), (r, c)
    assert by_rows["C6"].value is None and by_rows["C4"].data_type == "s" and by_rows["C5"].data_type == "s"
    assert by_rows["C4"].font.b is False and by_rows["C3"].font.b is True
    assert [by_rows.cell(row=r, column=4).number_format for r in (4, 5, 6)] == ["0.00%"] * 3
    assert by_rows.max_row == 6


@pytest.mark.parametrize("text, shown", [
    ("0.118", 0.118), ("10000", 10000), ("-3292.8", -3292.8), ("1e-05", 1e-05), (" 7 ", 7), (".5", 0.5),
    ("Logit", "Logit"), ("2026-12-12 20:45", "2026-12-12 20:45"), ("nan", "nan"), ("inf", "inf"), ("", ""),
    ("1,000", "1,000"), ("0x1F", "0x1F"), (None, None), (3, 3),
])
def test_model_information_numbers_are_stored_as_numbers(text, shown):
    """The model summary holds its numbers as text; only plain decimal numbers become numbers, so
    names, dates and non-finite values stay text."""
    got = Report._number_or_text(text)
    assert got == shown and type(got) is type(shown)


# ---------------------------------------------------------------------------- texts longer than a cell

CELL_MAX = 32767


def category_label(n):
    """A category bin label of exactly n characters: <L0001,L0002,...>."""
    levels = ",".join("L%05d" % k for k in range(n // 7 + 1))
    return ("<" + levels)[: n - 1] + ">"


def block_writer(path, table):
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        for sheet in ("train(modelData)", "test(modelData)"):
            Report.bfy_df_like_excel_one(table, writer, sheet_name=sheet, row_num=2, col_num=2, index=False)


def compare_writer(path, table):
    block = table.set_index([W["Vars"], pd.Index([1, 2, 1])])
    Report.write_compare_workbook(path, [("train(modelData)", [(block, 2, 2), (block, 2, 16)])])


def plain_writer(path, table):
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        Report.write_plain_sheet(table, writer, "bins", index=False)
        Report.write_plain_sheet(table.set_index([W["Vars"], W["Bins"]]), writer, "suggestions")


@pytest.mark.parametrize("write", [block_writer, compare_writer, plain_writer])
@pytest.mark.parametrize("length", [CELL_MAX, CELL_MAX + 1, 40_000, 160_000])
def test_label_longer_than_a_cell_is_cut_with_a_marker_and_named_once(tmp_path, write, length):
    """Every writer cuts a text that a cell cannot hold where it writes the cell: the beginning of the
    label and a marker counting what is left out, within the cell's limit; one printed line per
    workbook names the variable. The table handed over keeps the whole label."""
    label = category_label(length)
    table = pd.DataFrame({W["Vars"]: ["grade", "grade", "x1"], W["Bins"]: ["<A>", label, "[1.0,2.0]"],
                          W["Quantity"]: [5, 6, 7]})
    path = tmp_path / "book.xlsx"
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        write(path, table)
    assert table[W["Bins"]][1] == label
    shown = [c.value for ws in openpyxl.load_workbook(path).worksheets for row in ws.iter_rows() for c in row
             if isinstance(c.value, str) and c.value.startswith("<L")]
    assert len(shown) == 2
    lines = out.getvalue().splitlines()
    if length <= CELL_MAX:
        assert shown == [label, label] and lines == []
        return
    for value in shown:
        kept = value[: value.rindex("…")]
        assert len(value) == CELL_MAX and label.startswith(kept)
        assert value == kept + W["Cell text cut"] % (length - len(kept))
    assert lines == [W["1491"] % ("grade", CELL_MAX)]


# ---------------------------------------------------------------------------- replacements on tavix.Report


def _records():
    """A stand-in for a fitted stepwise model: the four tables that its records workbook shows."""
    steps = pd.DataFrame({"entered": ["x1"]}, index=pd.Index([1], name="round"))
    reasons = pd.Series([["p-value"]], index=["x2"], name="reason")
    return types.SimpleNamespace(step_proc=steps, perf=pd.DataFrame([["AIC", "10.5"]]),
                                 coef=pd.DataFrame({"coef": [0.5]}, index=["x1"]), del_reasons=reasons)


def _write_in_writer(path, write):
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        write(writer)


_TABLE = pd.DataFrame({W["Vars"]: ["x1"], "IV": [0.3]})
_CARD = {"x1": pd.DataFrame({W["Bins"]: ["[1.0,2.0)"], W["Points"]: [50.0]}, index=[1])}
_CALLS = {
    "bfy_df_like_excel_one, path": (
        lambda p, d: Report.bfy_df_like_excel_one(_TABLE, str(p), "s"), {"sheet_title"}),
    "bfy_df_like_excel_one, writer": (
        lambda p, d: _write_in_writer(p, lambda w: Report.bfy_df_like_excel_one(_TABLE, w, "s")), {"sheet_title"}),
    "write_compare_workbook": (
        lambda p, d: Report.write_compare_workbook(str(p), [("s", [(_TABLE, None, 1)])]), {"sheet_title"}),
    "write_pool_reg": (
        lambda p, d: Report.write_pool_reg(str(p), _records().perf, _records().coef, _records().del_reasons,
                                           _records().step_proc), {"sheet_title", "write_table"}),
    "write_reg, path": (
        lambda p, d: Report.write_reg(_records(), filePath=str(p)), {"sheet_title", "write_table"}),
    "write_reg, writer": (
        lambda p, d: _write_in_writer(p, lambda w: Report.write_reg(_records(), d, writer=w)),
        {"sheet_title", "write_table", "merge_desc"}),
    "write_feature_select": (
        lambda p, d: _write_in_writer(p, lambda w: Report.write_feature_select(
            {"IV": {"x1": 0.3}}, {}, {"x1": "kept"}, None, var_describe_file_path=d, writer=w)),
        {"sheet_title", "merge_desc"}),
    "write_card": (
        lambda p, d: _write_in_writer(p, lambda w: Report.write_card(
            _CARD, 600, 0.05, 20, {}, pd.Series({"x1": 1.0}), d, w)), {"sheet_title", "merge_desc"}),
    "write_y_stat": (
        lambda p, d: _write_in_writer(p, lambda w: Report.write_y_stat(
            {"modelData": {"train": pd.DataFrame({"y": [1, 0]})}}, y_col="y", writer=w)), {"sheet_title"}),
    "write_performance": (
        lambda p, d: _write_in_writer(p, lambda w: Report.write_performance(
            {"train(modelData)": _preds()}, LABEL, None, 0.1, None, None, [10], writer=w)), {"sheet_title"}),
    "write_plain_sheet": (
        lambda p, d: _write_in_writer(p, lambda w: Report.write_plain_sheet(_TABLE, w, "s")), {"sheet_title"}),
}


@pytest.mark.parametrize("name", list(_CALLS))
def test_writers_call_the_helpers_that_tavix_report_holds(tmp_path, monkeypatch, name):
    """The writers reach sheet_title, write_table and merge_desc through tavix.Report at call time,
    as the native modules reach the writers: a replacement set there is the one every writer uses."""
    desc = tmp_path / "desc.csv"
    pd.DataFrame({"variable": ["x1"], "description": ["income"]}).to_csv(desc, index=False)
    called = []
    for helper in ("sheet_title", "write_table", "merge_desc"):
        real = getattr(Report, helper)
        monkeypatch.setattr(Report, helper,
                            lambda *a, _real=real, _name=helper, **k: called.append(_name) or _real(*a, **k))
    write, expected = _CALLS[name]
    write(tmp_path / "book.xlsx", str(desc))
    assert set(called) == expected
    assert openpyxl.load_workbook(tmp_path / "book.xlsx").sheetnames


# ---------------------------------------------------------------- saving: the one-pass cell writer


def _assert_saved_as_openpyxl_saves(wb):
    import zipfile
    from io import BytesIO

    from tavix._report.save import save_workbook

    theirs, ours = BytesIO(), BytesIO()
    wb.save(theirs)
    save_workbook(wb, ours)
    a, b = zipfile.ZipFile(theirs), zipfile.ZipFile(ours)
    assert a.namelist() == b.namelist()
    for name in a.namelist():
        if name != "docProps/core.xml":  # holds the time of saving
            assert a.read(name) == b.read(name), name


@pytest.mark.parametrize("values", [
    [1, -3, 10**20, 2**70, 0.1, 1e-300, 1.5e17, -0.0, True, False, None],
    [float("nan"), float("inf"), -float("inf"), np.float64(0.25), np.int64(7)],
    ["a<b&c>", " lead", "trail ", "  ", "", "x\ny", "=1+1", "ümlaut", "\tt"],
    [pd.Timestamp("2020-01-02").to_pydatetime(), "plain"],
])
def test_saved_workbook_is_byte_for_byte_openpyxls(values):
    from openpyxl.comments import Comment
    from openpyxl.styles import Font

    wb = openpyxl.Workbook()
    ws = wb.active
    for i, v in enumerate(values, 1):
        ws.cell(row=i, column=1, value=v)
        ws.cell(row=i, column=3, value=v).font = Font(bold=True)
        if v == "=1+1":
            ws.cell(row=i, column=1).data_type = "s"
    ws.cell(row=30, column=2).number_format = "0.00%"  # styled but empty
    ws.cell(row=31, column=2, value=5).comment = Comment("note", "me")
    ws.cell(row=32, column=2, value="link").hyperlink = "http://example.org"
    ws.row_dimensions[40].height = 30
    ws.cell(row=41, column=1, value="merged header")
    ws.merge_cells("A41:C41")
    wb.create_sheet("second").cell(row=2, column=2, value="x")
    _assert_saved_as_openpyxl_saves(wb)


def test_saved_workbook_is_openpyxls_whatever_the_order_and_styles_of_its_cells():
    """Cells stored out of row order (a block written beside an earlier one, a format set on a
    cell above) and many cells sharing a few styles: the same bytes as openpyxl's own save."""
    from openpyxl.styles import Font

    wb = openpyxl.Workbook()
    ws = wb.active
    for col in (5, 1, 3):
        for row in range(30, 0, -1):
            cell = ws.cell(row=row, column=col, value=row * col if row % 4 else "t%d" % row)
            if row % 3 == 0:
                cell.number_format = "0.00%" if col != 3 else "0.0000"
            if row % 5 == 0:
                cell.font = Font(bold=True)
    ws.cell(row=2, column=2).number_format = "0.00%"
    _assert_saved_as_openpyxl_saves(wb)


@pytest.mark.parametrize("value, stored", [
    (1, 1), (-2**70, -2**70), (0.5, 0.5), (float("inf"), float("inf")), (float("nan"), None), (None, None),
    (True, True), (np.bool_(False), False), (np.int64(7), 7), (np.float32(0.25), 0.25), ("a<b", "a<b"),
    ("=1+1", "=1+1"), ("#N/A", "#N/A"), ("", ""), ([1, "b"], "1; b"), (pd.Timestamp("2020-01-02"), "2020-01-02 00:00:00"),
])
def test_put_row_makes_the_cells_openpyxl_makes(value, stored):
    """Each written cell has the fields of openpyxl's Cell for the stored value, text kept as text."""
    from openpyxl.cell.cell import Cell

    from tavix._report.cells import _put_row

    wb = openpyxl.Workbook()
    ws = wb.active
    cell, = _put_row(ws, 3, 2, [value])
    expected = Cell(ws, row=3, column=2, value=stored)
    if isinstance(stored, str):
        expected.data_type = "s"
    assert ws._cells[(3, 2)] is cell and type(cell) is Cell
    for field in ("parent", "row", "column", "data_type", "_hyperlink", "_comment", "_style"):
        assert getattr(cell, field) == getattr(expected, field), field
    assert type(cell._value) is type(expected._value) and cell._value == expected._value


def test_put_row_refuses_text_a_sheet_cannot_hold_as_openpyxl_does():
    from openpyxl.utils.exceptions import IllegalCharacterError

    from tavix._report.cells import _put_row

    ws = openpyxl.Workbook().active
    with pytest.raises(IllegalCharacterError):
        _put_row(ws, 1, 1, ["ok", "bad\x01"])
