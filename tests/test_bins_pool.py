"""Process pools and the progress monitor: FreqBin_mp and trans_woe_value_mp."""

import contextlib
import io
import multiprocessing
import os
import pickle
import queue
import re
import signal
import threading
import time
import tracemalloc
import types

import numpy as np
import pandas as pd
import pytest

import tavix.Bins as B
from tavix import wording

from _pool_calls import CHOSEN_FORK
from _waits import PATIENCE
from _worker_deaths import exits_at_b, killed_at_b, marked_and_asleep, outcome_within, terminated_at_b, wait_for_file

pytestmark = CHOSEN_FORK  # most of these tests choose the fork start method themselves

OPEN = "        " + wording["Completion"] + ":"


@pytest.fixture(autouse=True)
def quick_polls(monkeypatch):
    """The monitor polls every few seconds; the tests let it poll every few milliseconds."""
    monkeypatch.setattr(B, "time", types.SimpleNamespace(sleep=lambda seconds: time.sleep(0.01)))


@pytest.fixture
def pools(monkeypatch):
    """Small tables work in the calling process; these tests open the pool whatever the size."""
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)
    monkeypatch.setattr(B, "_WOE_POOL_MIN_CELLS", 0)


@pytest.fixture(params=["fork", "spawn", "served"])
def start_method(request, monkeypatch, pools):
    """A pool factory by its start method; "served": multiprocessing's default, whose fork the
    package's own fork server replaces."""
    if request.param == "served":
        if multiprocessing.get_start_method(allow_none=True) not in (None, "fork"):
            pytest.skip("multiprocessing's default here is not fork")
        ctx = multiprocessing
    else:
        ctx = multiprocessing.get_context(request.param)
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    return request.param


@pytest.fixture
def fork(monkeypatch, pools):
    ctx = multiprocessing.get_context("fork")
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "Manager", ctx.Manager)


class _Done:
    def __init__(self, value=None, error=None):
        self.value, self.error = value, error

    def get(self):
        if self.error is not None:
            raise self.error
        return self.value


class InlinePool:
    """A pool double that runs each task when it is submitted, in the calling process."""
    sizes = []

    def __init__(self, processes, initializer=None, initargs=()):
        if processes < 1:
            raise ValueError("Number of processes must be at least 1")
        InlinePool.sizes.append(processes)
        initializer(*initargs)

    def apply_async(self, func, args=()):
        try:
            return _Done(func(*args))
        except Exception as e:  # noqa: BLE001 - handed back as a pool does
            return _Done(error=e)

    def terminate(self):
        pass


class InlineManager:
    def Queue(self, maxsize):
        return queue.Queue(maxsize)

    def shutdown(self):
        pass


@pytest.fixture
def inline(monkeypatch, pools):
    InlinePool.sizes = []
    monkeypatch.setattr(B, "Pool", InlinePool)
    monkeypatch.setattr(B, "Manager", InlineManager)
    return InlinePool


@pytest.fixture
def table():
    n = 30
    return pd.DataFrame({"num": np.arange(n, dtype=float), "cat": list("ABC" * 10),
                         "spec": np.where(np.arange(n) % 7 == 0, -1.0, np.arange(n) * 0.5)})


def _progress(total):
    """Opening piece, any update pieces, closing piece with its line end."""
    return re.compile(re.escape(OPEN + "0/%d..." % total) + r"(  \d+/%d\.\.\.)*" % total
                      + re.escape("  %d/%d...\n" % (total, total)) + "$")


def _text_column_notes(col):
    """The notes of a text column binned as numbers (its first text "x"): the fix, then the driver's."""
    return [wording["bins_text_not_categorical"] % (col, "'x'"), wording["1044"] % col]


def _ended_at(out, total):
    """The count of the closing piece of progress text (opening piece, any update pieces, closing
    piece with its line end): the tasks done by the end of a call that failed or was interrupted."""
    found = re.compile(re.escape(OPEN + "0/%d..." % total) + r"(?:  \d+/%d\.\.\.)*" % total
                       + r"  (\d+)/%d\.\.\.\n$" % total).match(out)
    assert found, out
    return int(found.group(1))


def test_FreqBin_mp_gives_the_FreqBin_map(start_method, table, capsys):
    w = pd.Series(1.0, index=table.index, name="w")
    args = (table, pd.Series([0, 1] * 15), None, w, 5, {"spec": ["{-1}"]}, [], {}, {"cat": None}, {}, None)
    mp_bins = B.FreqBin_mp(*args, 2)
    assert _progress(3).match(capsys.readouterr().out)
    assert w.name == "w"  # workers rename their own copy
    assert list(mp_bins) == ["num", "cat", "spec"]
    assert mp_bins == B.FreqBin(*args)
    assert w.name == "__weight"


def test_FreqBin_mp_failure_names_the_first_failing_column_after_the_closing_piece(fork, capsys):
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0], "s1": ["x", "y", "z"], "s2": ["x", "y", "z"]})
    with pytest.raises(Exception) as info:
        B.FreqBin_mp(X, cores=2)
    assert info.value.__notes__ == _text_column_notes("s1")
    assert _ended_at(capsys.readouterr().out, 3) == 1  # "a" is done, s1 failed


def test_FreqBin_mp_of_a_table_without_columns(inline, capsys):
    assert B.FreqBin_mp(pd.DataFrame(index=range(2))) == {}
    assert capsys.readouterr().out == OPEN + "0/0...  0/0...\n"


@pytest.mark.parametrize("cores, size", [
    (None, os.cpu_count()),
    (1, 1),
    (0, 1),
    (-1, max(os.cpu_count() - 1, 1)),
])
def test_pool_sizes(inline, table, cores, size, capsys):
    X = table[["num"]].assign(other=table["num"])
    B.FreqBin_mp(X, cores=cores)
    stat = _stat(["[0.0,29.0]"], [0.5], [0.3])
    B.trans_woe_value_mp(X, {"num": stat, "other": stat}, False, cores)
    expected_woe = max(os.cpu_count() - 1, 1) if cores is None else size
    # one process has nothing to share the work with: the tasks run in the calling process; a pool
    # has no more workers than tasks
    assert inline.sizes == [min(n, 2) for n in (size, expected_woe) if n > 1]


@pytest.mark.parametrize("cores", [5000, 10**6])
def test_a_pool_never_has_more_workers_than_processors_or_tasks(inline, table, cores, monkeypatch, capsys):
    monkeypatch.setattr(os, "cpu_count", lambda: 4)
    X = pd.concat([table["num"].rename("x%d" % i) for i in range(25)], axis=1)
    B.FreqBin_mp(X, cores=cores)
    B.FreqBin_mp(X[["x0", "x1"]], cores=cores)
    stat = _stat(["[0.0,29.0]"], [0.5], [0.3])
    B.trans_woe_value_mp(X, dict.fromkeys(X.columns, stat), False, cores)
    assert inline.sizes == [4, 2, 4]


def test_monitor_ends_on_done_when_a_task_reports_nothing(inline, table, monkeypatch, capsys):
    real = B._x1FreqBin

    def quiet_for_cat(*args):
        if args[0].name == "cat":
            return real(*args[:-1])  # returns without putting its name
        return real(*args)

    monkeypatch.setattr(B, "_x1FreqBin", quiet_for_cat)
    before = threading.active_count()
    out = B.FreqBin_mp(table[["num", "cat"]], None, None, None, 5, {}, [], {"cat": None})
    assert list(out) == ["num", "cat"]
    assert _progress(2).match(capsys.readouterr().out)
    assert threading.active_count() == before


def test_monitor_ends_when_a_late_task_reports_after_done(monkeypatch, table, capsys):
    """A task still running when the driver gives up may put its name after the sentinel."""

    class LateReportQueue(queue.Queue):
        def put(self, item, *args, **kwargs):
            super().put(item, *args, **kwargs)
            if item == "done":
                super().put("num")  # the straggler reports behind the sentinel

    class LateManager(InlineManager):
        def Queue(self, maxsize):
            return LateReportQueue(maxsize)

    real = B._x1FreqBin

    def quiet(*args):
        return real(*args[:-1])  # no task reports before the driver ends

    InlinePool.sizes = []
    monkeypatch.setattr(B, "Pool", InlinePool)
    monkeypatch.setattr(B, "Manager", LateManager)
    monkeypatch.setattr(B, "_x1FreqBin", quiet)
    X = table[["num", "spec"]].assign(more=table["num"] * 2)
    finished = []
    worker = threading.Thread(target=lambda: finished.append(B.FreqBin_mp(X, freqBin_cnt=2)), daemon=True)
    worker.start()
    worker.join(PATIENCE)
    assert finished and list(finished[0]) == ["num", "spec", "more"]
    assert capsys.readouterr().out.endswith("  3/3...\n")


def test_a_variable_named_done_may_end_the_monitor_early(inline, monkeypatch, capsys):
    real = B._x1FreqBin

    def quiet_for_last(*args):
        if args[0].name == "last":
            return real(*args[:-1])
        return real(*args)

    monkeypatch.setattr(B, "_x1FreqBin", quiet_for_last)
    X = pd.DataFrame({"first": np.arange(10.0), "done": np.arange(10.0), "last": np.arange(10.0)})
    out = B.FreqBin_mp(X, freqBin_cnt=2)
    assert list(out) == ["first", "done", "last"] and out["done"] == out["first"]
    assert _progress(3).match(capsys.readouterr().out)


def _put_name(x, *args):
    args[-1].put(x.name)
    return []


def test_a_monitor_ended_by_a_variable_named_done_still_reads_the_pipe_of_a_forked_pool(fork, monkeypatch, capsys):
    """The names put after it hold more than a pipe does: the workers must not wait on a reader."""
    monkeypatch.setattr(B, "_x1FreqBin", _put_name)
    names = ["done"] + ["a_rather_long_variable_name_%05d" % k for k in range(3000)]
    X = pd.DataFrame(np.zeros((2, len(names))), columns=names)
    finished = []
    worker = threading.Thread(target=lambda: finished.append(B.FreqBin_mp(X, cores=2)), daemon=True)
    worker.start()
    worker.join(PATIENCE)
    assert finished and list(finished[0]) == names
    assert capsys.readouterr().out.endswith("  3001/3001...\n")


def test_monitor_ends_when_task_arguments_cannot_be_made(inline, table, capsys):
    before = threading.active_count()
    with pytest.raises(TypeError) as info:
        B.FreqBin_mp(table, order_cate_vars=None)
    assert not getattr(info.value, "__notes__", None)
    assert _ended_at(capsys.readouterr().out, 3) == 0
    assert threading.active_count() == before


def test_monitor_ends_on_an_interrupt(inline, table, monkeypatch, capsys):
    class InterruptingPool(InlinePool):
        def apply_async(self, func, args=()):
            return _Done(error=KeyboardInterrupt())

    monkeypatch.setattr(B, "Pool", InterruptingPool)
    before = threading.active_count()
    with pytest.raises(KeyboardInterrupt) as info:
        B.FreqBin_mp(table)
    assert not getattr(info.value, "__notes__", None)
    assert threading.active_count() == before
    assert _ended_at(capsys.readouterr().out, 3) == 0


# ---------------------------------------------------------------- trans_woe_value_mp


def _stat(bins, rates, woes):
    return pd.DataFrame({wording["Bins"]: pd.Series(bins, dtype=object), wording["Event rate"]: rates, "woe": woes})


@pytest.fixture
def woe_data():
    X = pd.DataFrame({"a": [1.0, 5.0, 12.0, np.nan], "b": ["A", "B", "A", "B"]}, index=[4, 3, 2, 1])
    stats = {"b": _stat(["<A>", "<B>"], [0.1, 0.2], [-0.5, 0.5]),
             "a": _stat(["[1.0,4.0)", "[4.0,9.0]"], [0.2, 0.5], [-1.0, 1.0])}
    return X, stats


def test_trans_woe_value_mp_matches_the_calling_process(start_method, woe_data):
    X, stats = woe_data
    seq_stats, mp_stats = dict(stats), dict(stats)
    expected = B.trans_woe_value(X, seq_stats)
    got = B.trans_woe_value_mp(X, mp_stats, True, 1)
    pd.testing.assert_frame_equal(got, expected)
    assert list(mp_stats) == ["b", "a"]
    for key in stats:
        pd.testing.assert_frame_equal(mp_stats[key], seq_stats[key])
    assert mp_stats["a"][wording["Bins"]].tolist() == ["[1.0,4.0)", "['[4.0,12.0]', '{None}']"]


def test_trans_woe_value_mp_failures(fork, woe_data):
    X, stats = woe_data
    stats["c"] = _stat(["<Q>"], [0.1], [0.0])
    X = X.assign(c=["A", "B", "C", "D"], d=["A", "B", "C", "D"])
    stats["d"] = stats["c"]
    before = dict(stats)
    with pytest.raises(KeyError) as info:
        B.trans_woe_value_mp(X, stats, False, 2)
    assert info.value.__notes__ == [wording["1045"] % "c"]
    assert stats == before
    # a key without a column fails at submission, without the note
    with pytest.raises(KeyError) as info:
        B.trans_woe_value_mp(X[["a"]], {"a": stats["a"], "zz": stats["a"]}, False, 1)
    assert not getattr(info.value, "__notes__", None)


def test_pool_functions_pickle_by_name():
    for name in ("_x1FreqBin", "_x1trans_woe_value", "_x1pool_task", "_x1limit_threads"):
        assert pickle.loads(pickle.dumps(getattr(B, name))) is getattr(B, name)


# ---------------------------------------------------------------- forked workers inherit their tasks


class RecordingForkContext(type(multiprocessing.get_context("fork"))):
    """The fork start method, with every task the pool is handed kept for a look."""

    def __init__(self):
        super().__init__()
        self.submitted = []

    def Pool(self, *args, **kwargs):
        pool = super().Pool(*args, **kwargs)
        submit = pool.apply_async

        def apply_async(func, args=()):
            self.submitted.append((func, args))
            return submit(func, args=args)

        pool.apply_async = apply_async
        return pool


@pytest.fixture
def recording_fork(monkeypatch, pools):
    ctx = RecordingForkContext()
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    return ctx


def test_forked_workers_are_sent_positions_not_columns(recording_fork, table, woe_data, capsys):
    expected = B.FreqBin(table, freqBin_cnt=5, unorder_cate_vars={"cat": None})
    assert B.FreqBin_mp(table, freqBin_cnt=5, unorder_cate_vars={"cat": None}, cores=2) == expected
    X, stats = woe_data
    pd.testing.assert_frame_equal(B.trans_woe_value_mp(X, dict(stats), False, 2),
                                  B.trans_woe_value(X, dict(stats), False))
    assert [func for func, _ in recording_fork.submitted] == [B._x1pool_task] * 5
    assert [args[1] for _, args in recording_fork.submitted] == [0, 1, 2, 0, 1]
    assert max(len(pickle.dumps(args)) for _, args in recording_fork.submitted) < 64


class InterruptedForkContext(RecordingForkContext):
    def Pool(self, *args, **kwargs):
        pool = super().Pool(*args, **kwargs)
        pool.apply_async = lambda func, args=(): _Done(error=KeyboardInterrupt())
        return pool


def test_the_monitor_of_a_forked_pool_ends_on_an_interrupt(monkeypatch, pools, table, capsys):
    ctx = InterruptedForkContext()
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    before = threading.active_count()
    with pytest.raises(KeyboardInterrupt) as info:
        B.FreqBin_mp(table, cores=2)
    assert not getattr(info.value, "__notes__", None)
    assert threading.active_count() == before
    assert _ended_at(capsys.readouterr().out, 3) == 0


def test_a_task_of_another_call_is_not_found():
    with pytest.raises(IndexError):
        B._x1pool_task(-1, 0, 1)


def _seventy_variables_fail_as_one_would(capsys, before_the_good_call=lambda: None, after_it=lambda: None):
    """70 variables on 2 workers: a failure in the middle of a run of tasks is the failure of its own
    variable, after the variables before it have been written back; without it, the pool gives what
    one process gives."""
    keys = ["v%02d" % k for k in range(70)]
    X = pd.DataFrame({k: ["A", "B", "A"] for k in keys})
    X["v41"] = ["A", "Q", "A"]
    stats = {k: _stat(["<A>", "<B>"], [0.1, 0.2], [-0.5, float(k[1:])]) for k in keys}
    given = dict(stats)
    with pytest.raises(KeyError) as info:
        B.trans_woe_value_mp(X, given, True, 2)
    assert info.value.__notes__ == [wording["1045"] % "v41"]
    assert "RemoteTraceback" in repr(info.value.__cause__)
    assert all(given[k] is not stats[k] for k in keys[:41]) and all(given[k] is stats[k] for k in keys[41:])
    del stats["v41"]
    before_the_good_call()
    pd.testing.assert_frame_equal(B.trans_woe_value_mp(X, dict(stats), False, 2),
                                  B.trans_woe_value(X, dict(stats), False))
    after_it()
    numbers = pd.DataFrame({k: np.arange(6.0) for k in keys}).assign(v41=["x"] * 6, v43=["y"] * 6)
    with pytest.raises(Exception) as info:
        B.FreqBin_mp(numbers, cores=2)
    assert info.value.__notes__ == _text_column_notes("v41")
    assert 41 <= _ended_at(capsys.readouterr().out, 70) <= 68  # those before v41 at least, v41 and v43 not


def test_many_small_tasks_travel_in_runs_and_fail_as_one_would(recording_fork, capsys):
    """Forked workers are sent runs of two positions."""
    _seventy_variables_fail_as_one_would(capsys)
    assert [args[1:] for _, args in recording_fork.submitted[:3]] == [(0, 2), (2, 4), (4, 6)]


def test_tasks_sent_to_served_workers_travel_in_runs_and_fail_as_one_would(pools, monkeypatch, capsys):
    """The same with multiprocessing's default pool, whose workers the package's fork server forks:
    the tasks go in runs of two, each run's arguments packed together."""
    if multiprocessing.get_start_method(allow_none=True) not in (None, "fork"):
        pytest.skip("multiprocessing's default here is not fork")
    from tavix import _pools

    monkeypatch.setattr(B, "Pool", multiprocessing.Pool)
    monkeypatch.setattr(B, "Manager", multiprocessing.Manager)
    runs = []
    received = _pools.received
    monkeypatch.setattr(_pools, "received", lambda packed: runs.append(1) or received(packed))
    counted = []
    _seventy_variables_fail_as_one_would(capsys, runs.clear, lambda: counted.append(len(runs)))
    assert counted == [35]  # the good call's 69 variables in runs of two
    assert not [f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % os.getpid())]


@pytest.mark.parametrize("categories", [300, 70_000])  # codes of two and of four bytes per row
def test_trans_woe_value_mp_of_a_variable_with_many_bins(start_method, categories):
    names = ["c%d" % k for k in range(categories)]
    X = pd.DataFrame({"many": names[::-1] + names[:3], "a": np.linspace(1.0, 9.0, categories + 3)})
    stats = {"many": _stat(["<%s>" % c for c in names], np.linspace(0, 1, categories), np.linspace(-2, 2, categories)),
             "a": _stat(["[1.0,4.0)", "[4.0,9.0]"], [0.2, 0.5], [-1.0, 1.0])}
    got = B.trans_woe_value_mp(X, dict(stats), False, 2)
    pd.testing.assert_frame_equal(got, B.trans_woe_value(X, dict(stats), False))
    assert got["many"].iloc[0] == 2.0 and got["many"].iloc[-1] == got["many"].iloc[categories - 3]
    # the tables brought in line with the data come back with the values
    seq_stats, mp_stats = dict(stats), dict(stats)
    pd.testing.assert_frame_equal(B.trans_woe_value_mp(X, mp_stats, True, 2), B.trans_woe_value(X, seq_stats))
    for key in stats:
        pd.testing.assert_frame_equal(mp_stats[key], seq_stats[key])
    assert not [f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % os.getpid())]


def _library_threads(*args):
    import threadpoolctl
    return sorted({info["num_threads"] for info in threadpoolctl.threadpool_info()})


def test_forked_pool_workers_run_one_numeric_thread(fork, table, monkeypatch, capsys, several_library_threads):
    monkeypatch.setattr(B, "_x1FreqBin", _library_threads)
    assert B.FreqBin_mp(table, cores=2) == {c: [1] for c in table}


class _Held:
    pass


_LEFT_BEHIND = []  # per worker: the cycle its first task left


def _frozen(obj):
    """Whether a tracked object sits in the frozen generation, which gc.get_objects leaves out."""
    import gc

    assert gc.is_tracked(obj)
    return not any(o is obj for o in gc.get_objects())


def _leave_an_old_cycle_then_look(*args):
    """A task that reports its worker, whether the objects it inherited are frozen, and whether
    the cycle that the worker's first task left in the oldest generation is gone by now."""
    import gc
    import weakref

    frozen = gc.get_freeze_count() > 0
    if not _LEFT_BEHIND:
        # as heavy as a fit of a long variable, after which the worker collects all it has made
        start = time.process_time()
        while time.process_time() - start < 0.3:
            pass
        cycle = _Held()
        cycle.me = cycle
        _LEFT_BEHIND.append(weakref.ref(cycle))
        gc.collect()  # while alive: moved to the oldest generation, where young collections miss it
        del cycle
        return (os.getpid(), frozen, None)
    return (os.getpid(), frozen, _LEFT_BEHIND[0]() is None)


@pytest.mark.parametrize("caller_froze", [False, True])
def test_forked_workers_inherit_frozen_objects_and_free_old_cycles_between_tasks(fork, monkeypatch, caller_froze,
                                                                                capsys):
    """A worker's collections pass over what it inherited (its pages stay shared), and a fit's cycle
    that reached the oldest generation is freed after a heavy task, before the worker's next one,
    not at the worker's end. The calling process is left as it was: thawed, or frozen as the caller
    froze it."""
    import gc

    monkeypatch.setattr(B, "_x1FreqBin", _leave_an_old_cycle_then_look)
    X = pd.DataFrame({"v%02d" % k: np.arange(3.0) for k in range(24)})
    # Whether objects are frozen, not how many: the count also falls as frozen objects die (a
    # warning that the test run records replaces some).
    older = _Held()
    if caller_froze:
        gc.freeze()
    newer = _Held()
    try:
        got = B.FreqBin_mp(X, cores=2)
        assert (_frozen(older), _frozen(newer)) == (caller_froze, False)
    finally:
        if caller_froze:
            gc.unfreeze()
    assert all(frozen for _, frozen, _ in got.values())
    later = [gone for _, _, gone in got.values() if gone is not None]
    assert later and all(later)
    assert len({pid for pid, _, _ in got.values()} | {os.getpid()}) > 1


# ---------------------------------------------------------------- small data: the calling process


class _NoProcesses:
    def __init__(self, *args, **kwargs):
        raise AssertionError("no process may start for a small table")


@pytest.fixture
def no_processes(monkeypatch):
    monkeypatch.setattr(B, "Pool", _NoProcesses)
    monkeypatch.setattr(B, "Manager", _NoProcesses)


def test_small_FreqBin_mp_works_in_the_calling_process_as_the_pool_would(no_processes, table, capsys):
    w = pd.Series(1.0, index=table.index, name="w")
    args = (table, pd.Series([0, 1] * 15), None, w, 5, {"spec": ["{-1}"]}, [], {}, {"cat": None}, {}, None)
    before = threading.active_count()
    got = B.FreqBin_mp(*args, 4)
    assert _progress(3).match(capsys.readouterr().out)
    assert w.name == "w" and threading.active_count() == before
    assert got == B.FreqBin(*args)


def test_small_pool_twins_fail_as_the_pool_does(no_processes, woe_data, capsys):
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0], "s1": ["x", "y", "z"], "s2": ["x", "y", "z"]})
    with pytest.raises(Exception) as info:
        B.FreqBin_mp(X, cores=4)
    assert info.value.__notes__ == _text_column_notes("s1")
    assert _ended_at(capsys.readouterr().out, 3) == 1
    X, stats = woe_data
    expected = B.trans_woe_value(X, dict(stats), False)
    pd.testing.assert_frame_equal(B.trans_woe_value_mp(X, dict(stats), False, 4), expected)
    stats["c"] = stats["d"] = _stat(["<Q>"], [0.1], [0.0])
    with pytest.raises(KeyError) as info:
        B.trans_woe_value_mp(X.assign(c="A", d="A"), stats, False, 4)
    assert info.value.__notes__ == [wording["1045"] % "c"]
    with pytest.raises(KeyError) as info:  # the arguments of every task come first, without the note
        B.trans_woe_value_mp(X.assign(c="A"), stats, False, 4)
    assert not getattr(info.value, "__notes__", None)


def test_work_in_the_calling_process_copies_one_column_at_a_time(no_processes, monkeypatch, capsys):
    """Each task works on a copy of its arguments, made as it starts: copying them all first would
    hold a second copy of the whole table while the tasks run."""
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 10**12)
    X = pd.DataFrame(np.random.default_rng(2).random((50_000, 40)))  # 16 MB
    monkeypatch.setattr(B, "_x1FreqBin", lambda x, *rest: len(x))
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        got = B.FreqBin_mp(X, cores=4)
        extra = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert got == {c: len(X) for c in X}
    assert extra < X.memory_usage().sum() / 4


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_workers_run_one_numeric_thread(method, several_library_threads):
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(1, initializer=B._x1limit_threads) as pool:
        threads = pool.apply(_numeric_threads)
    assert threads and set(threads) == {1}


def _numeric_threads():
    import threadpoolctl
    return [info["num_threads"] for info in threadpoolctl.threadpool_info()]


def test_trans_woe_value_mp_hands_tasks_to_a_stand_in(inline, woe_data, monkeypatch):
    X, stats = woe_data
    seen = []
    real = B._x1trans_woe_value
    monkeypatch.setattr(B, "_x1trans_woe_value", lambda x, s: seen.append(x.name) or real(x, s))
    got = B.trans_woe_value_mp(X, dict(stats), False, 2)
    assert seen == ["b", "a"]
    pd.testing.assert_frame_equal(got, B.trans_woe_value(X, dict(stats), False))


# ---------------------------------------------------------------- the costliest tasks first


@pytest.fixture(scope="module")
def long_table():
    """Long enough for the pool to weigh its columns: a column of few values, two of many."""
    rng = np.random.default_rng(5)
    n = 120_000
    return pd.DataFrame({"few": rng.integers(0, 12, n).astype(float),
                         "text": rng.choice(["a", "b", "c"], n),
                         "rounded": np.round(rng.normal(50.0, 12.0, n), 3),
                         "many": rng.integers(0, 1_000_000, n).astype(float)})


def test_the_costliest_columns_go_first_and_results_keep_column_order(recording_fork, long_table, capsys):
    cate = {"text": None}
    got = B.FreqBin_mp(long_table, freqBin_cnt=5, unorder_cate_vars=cate, cores=2)
    assert _progress(4).match(capsys.readouterr().out)
    assert list(got) == list(long_table)
    assert got == B.FreqBin(long_table, freqBin_cnt=5, unorder_cate_vars=cate)
    # text first (as costly as the most distinct numbers), then by distinct values once rounded
    assert [args[1] for _, args in recording_fork.submitted] == [1, 3, 2, 0]


def test_a_spawned_pool_gives_the_map_in_column_order_too(monkeypatch, pools, long_table, capsys):
    ctx = multiprocessing.get_context("spawn")
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    X = long_table[["few", "many"]]
    got = B.FreqBin_mp(X, freqBin_cnt=5, cores=2)
    assert _progress(2).match(capsys.readouterr().out)
    assert list(got) == ["few", "many"] and got == B.FreqBin(X, freqBin_cnt=5)


def test_the_failure_of_the_first_failing_column_is_reported_whatever_ran_first(fork, long_table, monkeypatch,
                                                                                  capsys):
    real = B._x1FreqBin

    def fails_on_few_and_many(*args):
        if args[0].name in ("few", "many"):
            raise ValueError("no bins for " + args[0].name)
        return real(*args)

    monkeypatch.setattr(B, "_x1FreqBin", fails_on_few_and_many)
    with pytest.raises(ValueError, match="no bins for few") as info:
        B.FreqBin_mp(long_table[["few", "rounded", "many"]], cores=2)
    assert info.value.__notes__ == [wording["1044"] % "few"]
    assert "RemoteTraceback" in repr(info.value.__cause__)
    assert _ended_at(capsys.readouterr().out, 3) <= 1


def test_weighing_the_columns_never_fails_the_call(inline, long_table, monkeypatch, capsys):
    monkeypatch.setattr(B, "_x1FreqBin", lambda x, *args: (args[-1].put(x.name), [str(x.dtype)])[1])
    import tavix.Cutter as C
    monkeypatch.setattr(C, "auto_round_one", lambda *a, **k: 1 / 0)
    got = B.FreqBin_mp(long_table, cores=2)
    assert got == {c: [str(long_table[c].dtype)] for c in long_table}
    assert _progress(4).match(capsys.readouterr().out)


# ---------------------------------------------------------------- workers that end before their task is done


KILLED = wording["1088"] % ("SIGKILL", int(signal.SIGKILL))

DRIVERS = {
    "FreqBin_mp": ("_x1FreqBin", lambda X, y: B.FreqBin_mp(X, cores=2)),
    "OptBin_mp": ("_x1OptBin", lambda X, y: B.OptBin_mp(X, y, cores=2)),
    "MonoSuggest_mp": ("_x1MonoSuggest",
                       lambda X, y: B.MonoSuggest_mp({"train": X}, {"train": y}, None, "train", cores=2)),
}


@pytest.fixture
def abc():
    n = 40
    return pd.DataFrame({c: np.arange(n, dtype=float) for c in "abc"}), pd.Series([0, 1] * (n // 2))


@pytest.mark.parametrize("driver", DRIVERS)
def test_a_worker_killed_in_its_task_fails_the_call_naming_the_signal(start_method, driver, abc, monkeypatch,
                                                                      capsys):
    worker, call = DRIVERS[driver]
    monkeypatch.setattr(B, worker, killed_at_b)
    error = outcome_within(lambda: call(*abc)).get("error")
    assert type(error) is RuntimeError and str(error) == KILLED
    assert not getattr(error, "__notes__", None)  # no variable is to blame
    assert multiprocessing.active_children() == []
    assert _ended_at(capsys.readouterr().out, 3) <= 2  # b not
    assert not [f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % os.getpid())]


@pytest.mark.parametrize("worker, message", [
    (terminated_at_b, wording["1087"] % ("SIGTERM", int(signal.SIGTERM))),
    (exits_at_b, wording["1086"] % 3),
])
def test_the_failure_names_how_the_worker_ended(fork, abc, monkeypatch, worker, message, capsys):
    monkeypatch.setattr(B, "_x1FreqBin", worker)
    error = outcome_within(lambda: B.FreqBin_mp(abc[0], cores=2)).get("error")
    assert type(error) is RuntimeError and str(error) == message
    assert multiprocessing.active_children() == []


class _OpenedPools:
    """Pools of one start method, kept so that a test can reach their workers."""

    def __init__(self, method):
        self.ctx, self.opened = multiprocessing.get_context(method), []

    def Pool(self, *args, **kwargs):
        self.opened.append(self.ctx.Pool(*args, **kwargs))
        return self.opened[-1]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_killing_every_worker_busy_or_idle_fails_the_call(method, pools, monkeypatch, tmp_path, capsys):
    """One worker works on the only task; the idle one holds the lock of the pipe it waits on, which
    ending the pool must not wait for."""
    opened = _OpenedPools(method)
    monkeypatch.setattr(B, "Pool", opened.Pool)
    monkeypatch.setattr(B, "Manager", opened.ctx.Manager)
    monkeypatch.setattr(B, "_x1FreqBin", marked_and_asleep)
    monkeypatch.setenv("TAVIX_TEST_MARK", str(tmp_path / "working"))
    outcome = {}
    caller = threading.Thread(target=lambda: outcome.update(outcome_within(
        lambda: B.FreqBin_mp(pd.DataFrame({"a": np.arange(10.0)}), cores=2))), daemon=True)
    caller.start()
    wait_for_file(tmp_path / "working")
    for worker in list(opened.opened[0]._pool):
        os.kill(worker.pid, signal.SIGKILL)
    caller.join(PATIENCE)
    assert type(outcome.get("error")) is RuntimeError and str(outcome["error"]) == KILLED
    assert multiprocessing.active_children() == []
    assert _ended_at(capsys.readouterr().out, 1) == 0


# ---------------------------------------------------------------- one pool kept for many calls


class _CountingForkContext(RecordingForkContext):
    def __init__(self):
        super().__init__()
        self.sizes = []

    def Pool(self, processes, *args, **kwargs):
        self.sizes.append(processes)
        return super().Pool(processes, *args, **kwargs)


@pytest.fixture
def kept(monkeypatch, pools):
    """A kept pool of two workers, the fork start method counting the pools it opens."""
    ctx = _CountingForkContext()
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    pool = B._KeptPool(2)
    yield ctx
    pool.close()
    assert multiprocessing.active_children() == []


def test_a_kept_pool_serves_every_driver_call_with_one_set_of_workers(kept, table, woe_data, abc, capsys):
    X, stats = woe_data
    x, y = abc
    for _ in range(2):
        assert B.FreqBin_mp(table, freqBin_cnt=5, unorder_cate_vars={"cat": None}, cores=2) == \
            B.FreqBin(table, freqBin_cnt=5, unorder_cate_vars={"cat": None})
        pd.testing.assert_frame_equal(B.trans_woe_value_mp(X, dict(stats), False, 2),
                                      B.trans_woe_value(X, dict(stats), False))
        assert B.OptBin_mp(x, y, cores=2) == B.OptBin(x, y)
        assert B.MonoSuggest_mp({"train": x}, {"train": y}, None, "train", cores=2) == \
            B.MonoSuggest({"train": x}, {"train": y}, None, "train")
    assert kept.sizes == [2]
    assert {func for func, _ in kept.submitted} == {B._x1kept_task}
    # every call counts its three variables to the end, the pooled ones on the pipe the workers inherited
    assert capsys.readouterr().out.count("  3/3...\n") == 2 * 6
    # another pool size is not served
    assert B.FreqBin_mp(x, cores=3) == B.FreqBin(x)
    assert kept.sizes == [2, 3]


def test_a_failing_call_ends_the_kept_pool_and_the_next_call_opens_another(kept, abc, monkeypatch, capsys):
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0], "s1": ["x", "y", "z"], "s2": ["x", "y", "z"]})
    with pytest.raises(Exception) as info:
        B.FreqBin_mp(X, cores=2)
    assert info.value.__notes__ == _text_column_notes("s1")
    assert _ended_at(capsys.readouterr().out, 3) == 1
    assert multiprocessing.active_children() == []
    monkeypatch.setattr(B, "_x1FreqBin", killed_at_b)
    error = outcome_within(lambda: B.FreqBin_mp(abc[0], cores=2)).get("error")
    assert type(error) is RuntimeError and str(error) == KILLED
    assert multiprocessing.active_children() == []
    monkeypatch.undo()
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)
    monkeypatch.setattr(B, "Pool", kept.Pool)
    assert B.FreqBin_mp(abc[0], cores=2) == B.FreqBin(abc[0])
    assert kept.sizes == [2, 2, 2]


def test_a_kept_pool_has_no_workers_until_a_call_needs_them_nor_after_it_closes(pools, monkeypatch, table):
    ctx = _CountingForkContext()
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    pool = B._KeptPool(2)
    inner = B._KeptPool(2)  # inert while the first lives
    assert ctx.sizes == [] and multiprocessing.active_children() == []
    inner.close()
    with contextlib.redirect_stdout(io.StringIO()):
        B.FreqBin_mp(table[["num", "spec"]], cores=2)
    assert ctx.sizes == [2] and len(multiprocessing.active_children()) == 2
    pool.close()
    pool.close()
    assert multiprocessing.active_children() == []
    with contextlib.redirect_stdout(io.StringIO()):
        B.FreqBin_mp(table[["num", "spec"]], cores=2)  # its own pool again
    assert ctx.sizes == [2, 2] and multiprocessing.active_children() == []


@pytest.mark.parametrize("case, forked", [
    ("data for a pool", True),
    ("data for the calling process", False),  # the drivers would not use the workers
    ("a second kept pool", False),  # inert while the first lives
    ("a pool that does not fork", False),  # its calls are sent their arguments: nothing to inherit
])
def test_a_kept_pool_started_early_forks_its_workers_only_where_the_calls_would(case, forked, pools, monkeypatch,
                                                                                  table):
    ctx = _CountingForkContext()
    monkeypatch.setattr(B, "Pool", ctx.Pool if case != "a pool that does not fork"
                        else multiprocessing.get_context("spawn").Pool)
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 100)
    pool = B._KeptPool(2)
    started = B._KeptPool(2) if case == "a second kept pool" else pool
    started.start(99 if case == "data for the calling process" else 100)
    assert ctx.sizes == ([2] if forked else [])
    assert len(multiprocessing.active_children()) == (2 if forked else 0)
    if forked:
        with contextlib.redirect_stdout(io.StringIO()):
            assert B.FreqBin_mp(table[["num", "spec"]], cores=2) == B.FreqBin(table[["num", "spec"]])
        assert ctx.sizes == [2]  # the call is served by the workers already there
    pool.close()
    assert multiprocessing.active_children() == []


class _RefusingForkContext(type(multiprocessing.get_context("fork"))):
    def Pool(self, *args, **kwargs):
        raise OSError("no more processes")


def test_a_kept_pool_whose_workers_cannot_start_early_fails_at_the_first_call_as_before(pools, monkeypatch, table):
    monkeypatch.setattr(B, "Pool", _RefusingForkContext().Pool)
    pool = B._KeptPool(2)
    pool.start(10 ** 9)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(OSError, match="no more processes"):
        B.FreqBin_mp(table, cores=2)
    pool.close()


# woe_data: 4 rows of 2 variables, whose own cost counts as 8,600 cells each
_WOE_DATA_WORK = 4 * 2 + 2 * 8600


@pytest.mark.parametrize("least, pooled", [
    (_WOE_DATA_WORK, True),
    (_WOE_DATA_WORK + 1, False),
    (None, False),  # the default bar: a small table stays in the calling process
])
def test_trans_woe_value_mp_forks_its_pool_only_for_enough_work(least, pooled, monkeypatch, pools, woe_data):
    ctx = _CountingForkContext()
    monkeypatch.setattr(B, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "_WOE_POOL_MIN_CELLS", 26_000_000 if least is None else least)
    X, stats = woe_data
    mp_stats, seq_stats = dict(stats), dict(stats)
    got = B.trans_woe_value_mp(X, mp_stats, True, 2)
    pd.testing.assert_frame_equal(got, B.trans_woe_value(X, seq_stats, True))
    assert list(mp_stats) == ["b", "a"]
    for key in stats:
        pd.testing.assert_frame_equal(mp_stats[key], seq_stats[key])
    assert ctx.sizes == ([2] if pooled else [])
    assert multiprocessing.active_children() == []


@pytest.mark.parametrize("least", [0, 26_000_000])
def test_trans_woe_value_mp_fails_alike_with_or_without_its_pool(least, monkeypatch, pools, woe_data):
    """A missing column fails before any variable is worked, unnoted; a failing variable is named."""
    monkeypatch.setattr(B, "Pool", _CountingForkContext().Pool)
    monkeypatch.setattr(B, "_WOE_POOL_MIN_CELLS", least)
    X, stats = woe_data
    with pytest.raises(KeyError) as info:
        B.trans_woe_value_mp(X[["b"]], dict(stats), False, 2)
    assert not getattr(info.value, "__notes__", None)
    bad = dict(stats, b=_stat(["<A>"], [0.1], [-0.5]))  # no bin for the rows of "B"
    with pytest.raises(Exception) as info:
        B.trans_woe_value_mp(X, bad, False, 2)
    assert info.value.__notes__ == [wording["1045"] % "b"]
