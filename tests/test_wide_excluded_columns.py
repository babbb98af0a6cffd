"""Columns that exclude_cols leaves out of the model cost their reading and checking in step 1 and
next to nothing in the steps after it.

The work is counted, not timed, so the measure holds on a busy machine: the comparisons and hashes
of the excluded columns' names (each name an instance of a counting text type, given as the setting
itself), the bytes the steps hash, and the bytes they unpickle, each step apart. A flow on 8,000
rows with 500 and with 2,000 excluded columns is set against the same flow on the model's columns
alone."""

import contextlib
import io
import pickle

import numpy as np
import pandas as pd
import pytest

from tavix import _files
from tavix.ScoreCard import CardFlow

STEPS = ("do_load_datas", "do_freq_bins", "do_fore_filter", "do_mono_suggest", "do_optim_bins", "do_woe",
         "do_filter", "do_model", "do_card", "do_report")
ROWS = 8000
WIDTHS = (500, 2000)


class CountedName(str):
    """A column name that counts how often it is compared or hashed."""

    uses = 0

    def __eq__(self, other):
        CountedName.uses += 1
        return str.__eq__(self, other)

    def __ne__(self, other):
        CountedName.uses += 1
        return str.__ne__(self, other)

    def __hash__(self):
        CountedName.uses += 1
        return str.__hash__(self)


class Work:
    """Per step: names compared or hashed, bytes hashed, bytes unpickled."""

    def __init__(self):
        self.step = None
        self.names = dict.fromkeys(range(1, 11), 0)
        self.hashed = dict.fromkeys(range(1, 11), 0)
        self.unpickled = dict.fromkeys(range(1, 11), 0)


class _CountedDigest:
    def __init__(self, digest, work):
        self._digest, self._work = digest, work

    def update(self, data):
        if self._work.step is not None:
            self._work.hashed[self._work.step] += memoryview(data).nbytes
        self._digest.update(data)

    def __getattr__(self, name):
        return getattr(self._digest, name)


def _counting_flow(work):
    def wrapped(number, name):
        def step(self):
            before = CountedName.uses
            work.step = number
            try:
                getattr(CardFlow, name)(self)
            finally:
                work.step = None
                work.names[number] += CountedName.uses - before

        return step

    return type("CardFlow", (CardFlow,), {name: wrapped(n, name) for n, name in enumerate(STEPS, 1)})


def _frame(rng, extra, n, excluded):
    risk = rng.normal(0.0, 1.0, n)
    cols = {"id": np.arange(n), "status": np.where(rng.random(n) < 1 / (1 + np.exp(2.0 - 1.2 * risk)), "bad", "good")}
    for j in range(5):
        x = np.round((0.8 if j % 2 == 0 else 0.05) * risk + rng.normal(0.0, 1.0, n), 2)
        x[rng.random(n) < 0.03] = -999.0
        cols["v%d" % j] = x
    texts = np.array(["A", "B", "C"], dtype=object)
    for j in range(excluded):
        cols["e%05d" % j] = np.round(extra.normal(0.0, 1.0, n), 3) if j % 2 else texts[extra.integers(0, 3, n)]
    return pd.DataFrame(cols)


INSTRUCTIONS = """
[PROJECT INST]
work_space = %(work)s
model_name = wide
no_cores = 1

[DATA INST]
model_data_file_path = %(data)s
train_data_name = train
y = status
y_label = {"unevent": "good", "event": "bad"}

[BINS INST]
default_spec_value = ["{-999}"]
default_bin_cnt_max = 5
default_distr_min = 0.05

[FILTER INST]
fore_filters = {"small_iv": 0.005}
filters = {"small_iv": 0.01, "big_psi": 0.1}

[MODEL CONFIG]
measure_index = roc_auc
measure_data_name = test
"""


def _counted_run(inst, names, start, end):
    """(Work, printed lines, the flow) of `start(start, end)` of a flow made from `inst`."""
    work = Work()
    real = _files.new_digest
    real_loads, real_load = pickle.loads, pickle.load

    def counted_loads(data, *a, **k):
        if work.step is not None:
            work.unpickled[work.step] += memoryview(data).nbytes
        return real_loads(data, *a, **k)

    def counted_load(fh, *a, **k):
        start = fh.tell()
        value = real_load(fh, *a, **k)
        if work.step is not None:
            work.unpickled[work.step] += fh.tell() - start
        return value

    printed = io.StringIO()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(_files, "new_digest", lambda *a, **k: _CountedDigest(real(*a, **k), work))
        mp.setattr(pickle, "loads", counted_loads)
        mp.setattr(pickle, "load", counted_load)
        with contextlib.redirect_stdout(printed):
            flow = _counting_flow(work)(str(inst), exclude_cols=names)
            flow.start(start, end)
    return work, printed.getvalue().splitlines(), flow


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """width -> (Work of steps 1 to 10, printed lines, the scores, the flow's folder) of one flow
    run; width 0 is the flow on the model's columns alone."""
    root = tmp_path_factory.mktemp("wide")
    out = {}
    for width in (0,) + WIDTHS:
        rng, extra = np.random.default_rng(94), np.random.default_rng(95)
        base = root / str(width)
        data = base / "model"
        data.mkdir(parents=True)
        _frame(rng, extra, ROWS * 3 // 4, width).to_parquet(data / "train.parquet", index=False)
        _frame(rng, extra, ROWS // 4, width).to_parquet(data / "test.parquet", index=False)
        inst = base / "instructions.ini"
        inst.write_text(INSTRUCTIONS % {"work": base / "work", "data": data})
        names = [CountedName("id")] + [CountedName("e%05d" % j) for j in range(width)]
        work, lines, flow = _counted_run(inst, names, 1, 10)
        out[width] = (work, [line.replace(str(base), "") for line in lines], flow.preds, base)
    return out


def _later(values):
    return sum(values[n] for n in range(2, 11))


def test_excluded_columns_change_no_result(runs):
    _, narrow_lines, narrow_preds, _ = runs[0]
    for width in WIDTHS:
        _, lines, preds, _ = runs[width]
        assert lines == narrow_lines
        assert list(preds) == list(narrow_preds)
        for key in preds:
            pd.testing.assert_series_equal(preds[key][1], narrow_preds[key][1])


@pytest.mark.parametrize("measure", ["hashed", "unpickled"])
def test_steps_after_loading_read_and_hash_what_the_model_columns_need(runs, measure):
    narrow = _later(getattr(runs[0][0], measure))
    for width in WIDTHS:
        wide = getattr(runs[width][0], measure)
        assert _later(wide) <= 1.3 * narrow, (measure, width, wide)


def test_steps_after_loading_look_at_each_excluded_name_a_few_times(runs):
    # once or twice a data set to set the name aside, never once for every column of the table
    for width in WIDTHS:
        names = runs[width][0].names
        assert all(names[n] <= 16 * (width + 1) for n in range(2, 11)), (width, names)


@pytest.mark.parametrize("measure", ["names", "hashed"])
def test_step_one_grows_with_the_columns(runs, measure):
    small, large = (getattr(runs[w][0], measure)[1] for w in WIDTHS)
    # every excluded column is read and told apart from the variables ...
    assert small >= WIDTHS[0] and large >= WIDTHS[1]
    # ... at a cost that grows as the columns do (four times as many), not as their square
    assert large <= 5 * small, (measure, small, large)


def test_a_resume_reads_and_hashes_step_ones_data_once(runs):
    # the saved data sets hold every column (step 1 keeps the tables whole): a resume reads them back
    # once and hashes them and the data files once; the steps after it read nothing more
    base = runs[WIDTHS[-1]][3]
    work, _, _ = _counted_run(base / "instructions.ini", ["id"] + ["e%05d" % j for j in range(WIDTHS[-1])], 2, 10)
    saved = (base / "work" / "1_datas.pkl").stat().st_size
    files = sum(path.stat().st_size for path in (base / "model").iterdir())
    assert work.unpickled[1] == saved
    assert saved + files <= work.hashed[1] <= saved + files + 100_000  # and step 1's record
    assert _later(work.unpickled) == 0 and _later(work.hashed) <= 1.3 * _later(runs[0][0].hashed)
