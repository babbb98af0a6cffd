"""Result files: written atomically, with the permissions a normally created file gets."""
import errno
import gc
import os
import pathlib
import pickle
import signal
import stat
import subprocess
import sys
import tracemalloc

import numpy as np
import openpyxl
import pandas as pd
import pytest

import tavix
import tavix._kernels as K
from tavix import Report, _files

from _waits import PATIENCE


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


# A write of a workbook (through openpyxl's save) or of a pickle (as it pickles its object), in a
# fresh interpreter: killed halfway, as a kill or the out-of-memory killer ends it, or waiting halfway
# until its standard input closes.
_HALFWAY = """
import os, signal, sys
import openpyxl
import pandas as pd
from tavix import Report, _files

target, how = sys.argv[1], sys.argv[2]


def halfway():
    if how == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    print("halfway", flush=True)
    sys.stdin.read()


class Halfway:
    def __reduce__(self):
        halfway()
        return (int, (1,))


if target.endswith(".xlsx"):
    save = openpyxl.Workbook.save

    def saved_halfway(self, filename):
        with open(filename, "wb") as fh:
            fh.write(b"PK half a workbook")
        halfway()
        save(self, filename)

    openpyxl.Workbook.save = saved_halfway
    Report.bfy_df_like_excel_one(pd.DataFrame({"a": [2]}), target, "later")
else:
    _files.write_pickle_atomic(target, Halfway())
"""


def _halfway(path, how):
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    return subprocess.Popen([sys.executable, "-c", _HALFWAY, str(path), how], env={**os.environ, "PYTHONPATH": str(root)},
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _write(path):
    if path.suffix == ".xlsx":
        Report.bfy_df_like_excel_one(pd.DataFrame({"a": [1]}), str(path), "now")
    else:
        _files.write_pickle_atomic(path, [1])


# A killed write leaves its temporary file: the next write to the same target removes it. The
# temporary files of another target, and files of the user's that only look alike, stay.
@pytest.mark.parametrize("name", ["bins.xlsx", "1_datas.pkl"])
def test_the_next_write_removes_what_killed_writes_to_its_target_left(tmp_path, name):
    outside = tmp_path / "outside"
    outside.mkdir()
    target, other = outside / name, outside / ("other" + pathlib.Path(name).suffix)
    for path in (target, other):
        with _halfway(path, "killed") as proc:
            proc.communicate(timeout=PATIENCE)
        assert proc.returncode == -signal.SIGKILL
    lookalike = [".notes.tmp", "." + name + ".tmp", "." + name + "abc.tmp", ".tmp-abcdefgh.xlsx"]
    for looks in lookalike:
        (outside / looks).write_bytes(b"mine")
    others = set(os.listdir(outside)) - set(lookalike)
    assert len(others) == 2 and target.name not in others  # one of the target, one of the other
    others = {n for n in others if n.startswith("." + other.name)}
    _write(target)
    assert set(os.listdir(outside)) == {target.name} | others | set(lookalike)


# A write that still runs keeps its temporary file while another write goes to the same target;
# it then completes as usual.
@pytest.mark.parametrize("name", ["bins.xlsx", "1_datas.pkl"])
def test_a_write_still_running_keeps_its_temporary_file(tmp_path, name):
    target = tmp_path / name
    with _halfway(target, "waits") as proc:
        assert proc.stdout.readline() == "halfway\n"
        _write(target)
        assert len(os.listdir(tmp_path)) == 2
        _, err = proc.communicate("", timeout=PATIENCE)
    assert proc.returncode == 0, err
    assert os.listdir(tmp_path) == [name]
    if name.endswith(".xlsx"):
        assert openpyxl.load_workbook(target).sheetnames == ["later"]
    else:
        assert pickle.loads(target.read_bytes()) == 1


def test_a_saved_table_is_written_without_a_copy_of_its_columns(tmp_path):
    table = pd.DataFrame(np.random.default_rng(1).random((50_000, 40)))  # 16 MB of floats
    target = tmp_path / "1_datas.pkl"
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        digest = _files.write_pickle_atomic(target, {"model": {"train": table}})
        extra = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.reset_peak()
        _files.value_digest({"model": {"train": table}})  # the step record's digest of the value
        extra_for_value = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert extra < table.memory_usage().sum() / 4 and extra_for_value < table.memory_usage().sum() / 4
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


def _weighted_fit(rows=400):
    """A binomial GLM fitted with frequency weights, as a model step fits one, and its design."""
    import statsmodels.api as sm

    rng = np.random.default_rng(3)
    exog = sm.add_constant(rng.normal(size=(rows, 3)))
    events = rng.random(rows) < 1 / (1 + np.exp(-exog @ np.array([-0.5, 1.0, -0.7, 0.3])))
    model = sm.GLM(events.astype(float), exog, family=sm.families.Binomial(),
                   freq_weights=rng.integers(1, 4, rows).astype(float))
    return model.fit(), exog


def test_a_models_scratch_memory_is_written_as_its_shape_and_read_back_as_zeros(tmp_path):
    # The library's scratch array is made by numpy.empty_like and never written by the fit: what
    # it holds is whatever memory the process had there, other bytes on every run.
    result, exog = _weighted_fit()
    if not hasattr(result.model, "_tmp_like_exog"):
        pytest.skip("this statsmodels release keeps no scratch array in its models")
    scratch = result.model._tmp_like_exog
    digests = []
    for place, fill in enumerate([0.0, 4.64e-310, np.nan]):
        scratch.fill(fill)
        digests.append(_files.write_pickle_atomic(tmp_path / ("m%d.pkl" % place), {"clf": result, "model": result.model}))
    assert digests[1] == digests[2] == digests[0] == _files.file_digest(tmp_path / "m0.pkl")
    assert result.model._tmp_like_exog is scratch and np.isnan(scratch).all()  # the model written is left as it was
    plain = len(pickle.dumps({"clf": result, "model": result.model}, protocol=5))
    assert os.path.getsize(tmp_path / "m0.pkl") < plain - scratch.nbytes + 100  # the call making the zeros
    with open(tmp_path / "m2.pkl", "rb") as fh:
        back = pickle.load(fh)
    assert back["model"] is back["clf"].model
    kept = back["model"]._tmp_like_exog
    assert kept.shape == scratch.shape and kept.dtype == scratch.dtype and not kept.any()
    np.testing.assert_array_equal(back["clf"].predict(exog), result.predict(exog))
    np.testing.assert_array_equal(back["clf"].params, result.params)
    scratch.fill(np.nan)
    np.testing.assert_array_equal(back["model"].hessian(result.params), result.model.hessian(result.params))
    assert "Binomial" in back["clf"].summary().as_text()
