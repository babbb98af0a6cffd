"""A step run twice on the same inputs writes the same result files, byte for byte, save where a
result holds its run date: the model's summary table (statsmodels writes the minute of the fit into
it, held fixed here) and a workbook's document properties (its save time, docProps/core.xml). The
model steps fit with a weight: a weighted model is the one whose fit keeps scratch memory."""

import contextlib
import datetime
import hashlib
import io
import json
import os
import pickle
import re
import shutil
import zipfile

import numpy as np
import pytest

from tavix.ScoreCard import CardFlow

from _example_workspace import example_workspace
from _heap import built_frozen

pytestmark = pytest.mark.usefixtures("heap_frozen")

KEPT = ("x01", "x02", "x11", "x17")
MODELS = ("8_model.pkl", "rej_model.pkl")


def _settings(tmp):
    excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in KEPT]
    return dict(no_cores=1, freqBin_cnt=8, exclude_cols=excluded, rej_iter_num=2, fit_weight_col="weight",
                work_space=str(tmp / "work"))


class _Clock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2025, 3, 1, 9, 30)


@contextlib.contextmanager
def _run_date_fixed():
    """The run date a model's summary table holds (statsmodels reads the clock there) held at one
    minute, so that two runs a minute apart compare."""
    from statsmodels.iolib import summary2

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(summary2, "datetime", type("clock", (), {"datetime": _Clock}))
        yield


def _run(tmp, first, last):
    with _run_date_fixed(), contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(tmp / "instructions.ini"), **_settings(tmp))
        flow.start(first, last)
    return flow


def _contents(work):
    """Each result file's digest; a workbook's by member, its document properties left out."""
    files = {}
    for name in sorted(os.listdir(work)):
        path = work / name
        if name.startswith(".") or not path.is_file():
            continue
        if name.endswith(".xlsx"):
            with zipfile.ZipFile(path) as book:
                files[name] = {member: hashlib.sha256(book.read(member)).hexdigest() for member in book.namelist()
                               if member != "docProps/core.xml"}
        else:
            files[name] = hashlib.sha256(path.read_bytes()).hexdigest()
    return files


@pytest.fixture(scope="module")
@built_frozen
def worked(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("rerun")
    example_workspace(tmp, 0.03)
    _run(tmp, 1, 11)
    return tmp


@pytest.mark.parametrize("first, last, models", [(8, 8, ["8_model.pkl"]), (11, 11, ["rej_model.pkl"]),
                                                 (1, 11, ["8_model.pkl", "rej_model.pkl"])])
def test_a_step_run_again_on_the_same_inputs_writes_the_same_files(worked, first, last, models):
    work = worked / "work"
    flows, contents, kept = [], [], []
    for _ in range(2):
        before = {name: os.stat(work / name).st_mtime_ns for name in os.listdir(work)}
        flows.append(_run(worked, first, last))
        contents.append(_contents(work))
        kept.append({name: (work / name).read_bytes() for name in MODELS})
        rewritten = [name for name in models if os.stat(work / name).st_mtime_ns != before[name]]
        assert rewritten == models
    assert [name for name in contents[0] if contents[0][name] != contents[1].get(name)] == []
    # a model read back: its scratch array zeros of the design's shape, its predictions the fitted model's
    for name in models:
        back = pickle.loads(kept[0][name])
        glm = back.estimator_.model
        assert glm._tmp_like_exog.shape == glm.exog.shape and not glm._tmp_like_exog.any()
        clf = flows[-1].clf if name == "8_model.pkl" else flows[-1].backfill.clf
        np.testing.assert_array_equal(back.estimator_.predict(glm.exog), clf.estimator_.predict(glm.exog))
        np.testing.assert_array_equal(back.estimator_.params, clf.estimator_.params)


def _copy(worked, tmp_path):
    copy = tmp_path / "copy"
    shutil.copytree(worked, copy)
    return copy


# A step computed from the results read back holds objects shared otherwise than the same step in a
# full run (a column's dtype, a name): its file has other bytes, its value is the same, and the steps
# built on it stay loadable.
@pytest.mark.parametrize("step", [2, 5, 9, 10, 11])
def test_a_step_run_again_on_results_read_back_leaves_the_later_steps_loadable(worked, tmp_path, step):
    copy = _copy(worked, tmp_path)
    _run(copy, step, step)
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(str(copy / "instructions.ini"), **_settings(copy))
        flow.start(load_step=11)
    assert flow.backfill.clf


# A work space of the version before results were named by their value: a step computed again there
# may leave the steps after it out of date, and the call named brings them up to date.
def test_a_work_space_whose_records_name_results_by_their_bytes_goes_on(worked, tmp_path):
    from tavix import _records

    copy = _copy(worked, tmp_path)
    for path in (copy / "work").glob("*_record.json"):
        record = json.loads(path.read_text())
        record.pop("value", None)
        record["built_on"] = {step: json.loads((copy / "work" / ("%s_record.json" % step)).read_text())["result"]
                              for step in record.get("built_on", {})}
        path.write_text(_records._sealed(record))
    _run(copy, 9, 9)
    load = lambda: CardFlow(str(copy / "instructions.ini"), **_settings(copy)).start(load_step=11)  # noqa: E731
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            load()
        return  # the card was written in the same bytes
    except ValueError as error:
        refusal = str(error)
    assert re.search(r"step 10 is out of date \(the result of step 9 changed since\).* start\(10, 11\)", refusal)
    _run(copy, 10, 11)
    with contextlib.redirect_stdout(io.StringIO()):
        load()
