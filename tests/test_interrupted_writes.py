"""A Ctrl-C at any moment of an atomic write leaves no open descriptor and no temporary file behind:
a long session of interrupted runs would otherwise gather both until the process ends."""

import os
import tempfile

import pandas as pd
import pytest

import tavix._files as files
from tavix import Report
from tavix._report import save
from test_flow_binning_steps import call, make_flow, stat_table


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


TABLE = pd.DataFrame({"Vars": ["a", "=1+1"], "IV": [0.1, 0.2]})

WRITES = {
    "pickle": lambda path: files.write_pickle_atomic(path, {"a": 1}),
    "text": lambda path: files.write_text_atomic(path, "text"),
    "workbook to a path": lambda path: Report.bfy_df_like_excel_one(TABLE, str(path)),
}


def interrupt(*args, **kw):
    raise KeyboardInterrupt


@pytest.mark.parametrize("write", list(WRITES.values()), ids=list(WRITES))
def test_a_ctrl_c_while_the_temporary_file_is_locked_leaves_nothing(tmp_path, monkeypatch, write):
    target = tmp_path / "out" / "result.xlsx"
    target.parent.mkdir()
    before = open_descriptors()
    with monkeypatch.context() as m:
        m.setattr(files, "_locked", interrupt)
        with pytest.raises(KeyboardInterrupt):
            write(target)
    assert open_descriptors() == before
    assert os.listdir(target.parent) == []
    write(target)  # the next write is not hindered
    assert os.listdir(target.parent) == ["result.xlsx"]


@pytest.mark.parametrize("how", ["workbook to a path", "bin-statistics workbook through a writer"])
def test_a_ctrl_c_in_a_workbook_save_leaves_no_temporary_file(tmp_path, monkeypatch, how):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    target = tmp_path / "out" / "result.xlsx"
    target.parent.mkdir()
    flow = make_flow(tmp_path / "work") if how != "workbook to a path" else None
    before = open_descriptors()
    with monkeypatch.context() as m:
        m.setattr(save._SheetWriter, "write_row", interrupt)
        with pytest.raises(KeyboardInterrupt):
            if flow is None:
                Report.bfy_df_like_excel_one(TABLE, str(target))
            else:
                call(flow.write_bins_stat, str(target), {"modelData": {"train": {"a": stat_table(["[1.0,9.0]"])}}})
    assert open_descriptors() == before
    assert os.listdir(scratch) == [] and os.listdir(target.parent) == []
