"""Result files: written atomically, with the permissions a normally created file gets."""
import errno
import gc
import os
import pickle
import stat
import tracemalloc

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix._kernels as K
from tavix import Report, _files


@pytest.fixture(params=[0o022, 0o077, 0o002], ids=lambda m: "umask%03o" % m)
def umask(request):
    old = os.umask(request.param)
    yield request.param
    os.umask(old)


def _mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def _writers():
    table = pd.DataFrame({"a": [1.5, 2.5]})
    return {
        "pickle from native code": lambda p: K.write_pickle_atomic(str(p), {"x": 1}),
        "workbook": lambda p: Report.bfy_df_like_excel_one(table, str(p), "s"),
        "compare workbook": lambda p: Report.write_compare_workbook(str(p), [("s", [(table, None, 1)])]),
    }


@pytest.mark.parametrize("name", list(_writers()))
def test_atomic_files_follow_the_umask(tmp_path, umask, name):
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    target = tmp_path / ("result.xlsx" if "workbook" in name else "result.pkl")
    _writers()[name](target)
    assert _mode(target) == _mode(plain) == 0o666 & ~umask
    # Replacing an existing result gives the same permissions, not the old file's.
    os.chmod(target, 0o600)
    _writers()[name](target)
    assert _mode(target) == 0o666 & ~umask
    assert sorted(os.listdir(tmp_path)) == sorted(["plain", target.name])


def test_full_disk_halfway_leaves_the_earlier_report_readable(tmp_path, monkeypatch):
    target = tmp_path / "demo_Report.xlsx"
    Report.bfy_df_like_excel_one(pd.DataFrame({"a": [1]}), str(target), "earlier")
    before = target.read_bytes()

    def full_disk(self, filename):
        with open(filename, "wb") as fh:
            fh.write(b"PK\x03\x04 half a zip")
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(openpyxl.Workbook, "save", full_disk)
    with pytest.raises(OSError, match="No space left"):
        Report.bfy_df_like_excel_one(pd.DataFrame({"a": [2]}), str(target), "later")
    monkeypatch.undo()
    assert target.read_bytes() == before
    assert openpyxl.load_workbook(target).sheetnames == ["earlier"]
    assert os.listdir(tmp_path) == [target.name]


def test_interrupted_write_leaves_only_a_plainly_named_temporary_file(tmp_path):
    target = tmp_path / "1_datas.pkl"
    target.write_bytes(b"earlier")
    with pytest.raises(KeyboardInterrupt):
        with _files.atomic_path(target) as tmp:
            with open(tmp, "wb") as fh:
                fh.write(b"half")
            raise KeyboardInterrupt
    assert target.read_bytes() == b"earlier"
    assert os.listdir(tmp_path) == [target.name]
    # A temporary file left by a killed process is never taken for a result, and the next write
    # replaces the target as usual.
    (tmp_path / ".1_datas.pklabc123.tmp").write_bytes(b"half")
    K.write_pickle_atomic(str(target), [1])
    assert target.read_bytes() != b"earlier"


def test_a_saved_table_is_written_without_a_copy_of_its_columns(tmp_path):
    table = pd.DataFrame(np.random.default_rng(1).random((50_000, 40)))  # 16 MB of floats
    target = tmp_path / "1_datas.pkl"
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        digest = _files.write_pickle_atomic(target, {"model": {"train": table}})
        extra = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert extra < table.memory_usage().sum() / 4
    assert digest == _files.file_digest(target)
    with open(target, "rb") as fh:
        pd.testing.assert_frame_equal(pickle.load(fh)["model"]["train"], table, check_exact=True)


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("fails", [False, True])
def test_a_workbook_is_written_with_the_collector_paused_and_left_as_it_was(tmp_path, enabled, fails):
    seen = []

    def write(path):
        seen.append(gc.isenabled())
        with open(path, "wb") as fh:
            fh.write(b"book")
        if fails:
            raise ValueError("no room")

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        if fails:
            with pytest.raises(ValueError):
                _files.write_workbook_atomic(tmp_path / "book.xlsx", write)
        else:
            _files.write_workbook_atomic(tmp_path / "book.xlsx", write)
        assert seen == [False] and gc.isenabled() == enabled
        assert (tmp_path / "book.xlsx").exists() != fails
    finally:
        (gc.enable if was else gc.disable)()
