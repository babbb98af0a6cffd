"""The private parts of other libraries that tavix still uses: each one is still there in the shape
the code reads it (so a release that changes one fails here first), and where one is missing the
code takes its public path with the same outcome."""

import builtins
import zipfile

import numpy as np
import openpyxl
import pandas as pd
import pytest

from tavix import Index, _private_uses
from tavix._report import cells, save


@pytest.mark.parametrize("use", _private_uses.USES, ids=lambda use: use.library + ":" + use.part.split(",")[0])
def test_each_private_part_kept_still_has_the_shape_the_code_reads(use):
    assert use.holds(), "%s changed %s: %s must take %s" % (use.library, use.part, use.where, use.fallback)


def test_without_the_table_blocks_the_measures_are_the_two_calls(monkeypatch):
    rng = np.random.default_rng(1)
    # made from columns, so that every pandas holds them in one block along its rows
    table = pd.DataFrame({name: rng.normal(size=500) for name in ["a", "b", "c", "d"]})
    assert Index._one_float_block(table)

    def without_manager(obj, name, *default):
        return default[0] if name == "_mgr" and default else builtins.getattr(obj, name, *default)

    monkeypatch.setattr(Index, "getattr", without_manager, raising=False)
    assert not Index._one_float_block(table)
    corr, vif = Index._corr_and_vif(table, ["c", "a", "d"])
    pd.testing.assert_frame_equal(corr, table[["c", "a", "d"]].corr(), check_exact=True)
    pd.testing.assert_frame_equal(vif, Index.VIF(table[["c", "a", "d"]]), check_exact=True)


ROW = [1.5, float("nan"), np.float64(2.25), 7, np.int64(-3), True, None, "text", "=1+1", ["a", 2], "x" * 40_000,
       pd.NA, "  edge  "]


def _sheet_cells(ws):
    return {key: (cell.value, cell.data_type, cell.number_format) for key, cell in sorted(ws._cells.items())}


def _filled():
    wb = openpyxl.Workbook()
    ws = wb.active
    cells._put_row(ws, 1, 2, ROW)
    cells._put_row(ws, 1, 3, [0.5, "over"])  # cells already there take the new values
    cells.write_table(ws, pd.DataFrame({"v": [0.1, 0.2], "n": ["p", "=q"]}), start_row=4)
    cells.set_number_format([ws.cell(row=5, column=2), ws.cell(row=6, column=2), ws.cell(row=7, column=9)], "0.00%")
    return wb, ws


def test_without_the_cell_store_cells_are_written_through_the_public_calls(monkeypatch, capsys):
    fast_book, fast = _filled()
    fast_lines = capsys.readouterr().out
    calls = []
    real_cell = openpyxl.worksheet.worksheet.Worksheet.cell
    monkeypatch.setattr(openpyxl.worksheet.worksheet.Worksheet, "cell",
                        lambda self, *a, **k: calls.append(k) or real_cell(self, *a, **k))
    _, fast_calls = _filled(), len(calls)
    capsys.readouterr()
    monkeypatch.setattr(_private_uses, "openpyxl_cell_store", lambda: False)
    del calls[:]
    public_book, public = _filled()
    assert _sheet_cells(public) == _sheet_cells(fast)
    assert fast.max_row == public.max_row and fast.max_column == public.max_column
    assert capsys.readouterr().out == fast_lines  # the cut text is named alike
    assert len(calls) >= len(ROW) + 2 + 6 > fast_calls  # every value through Worksheet.cell


def _sheet_xml(path):
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist() if name.startswith("xl/worksheets/")}


def test_without_the_writer_parts_a_workbook_is_saved_by_openpyxl(monkeypatch, tmp_path):
    book, _ = _filled()
    used = []

    class Recorded(save._BookWriter):
        def save(self):
            used.append(self)
            return super().save()

    monkeypatch.setattr(save, "_BookWriter", Recorded)
    fast = tmp_path / "fast.xlsx"
    save.save_workbook(book, fast)
    assert len(used) == 1
    monkeypatch.setattr(_private_uses, "openpyxl_writer", lambda: False)
    public = tmp_path / "public.xlsx"
    save.save_workbook(book, public)
    assert len(used) == 1  # openpyxl's own writer saved it
    assert _sheet_xml(public) == _sheet_xml(fast)
