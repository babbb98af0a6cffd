"""Worker processes that end at any moment of a pool's life, and interrupts, in every pool of the
package: the Bins pool twins (with a pool of their own, and served by a kept pool) and the
candidate fits of PathfitPool. Each call gives a result or an error within a minute, and leaves no
worker behind; an interrupt always stops the call and reaches the caller."""

import contextlib
import io
import multiprocessing
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pandas as pd
import pytest

import tavix
import tavix.Bins as B
from tavix import PathfitPool as P
from tavix import wording

from _pathfit_pool_data import data  # noqa: F401  (the shared fixture)
from _pool_calls import CALLS, CHOSEN_FORK
from _waits import PATIENCE
from _worker_deaths import bins_start_ending_the_first, outcome_within, pathfit_start_ending_the_first, wait_for_file

pytestmark = CHOSEN_FORK  # most of these tests choose the fork start method themselves

KILLED = wording["1088"] % ("SIGKILL", int(signal.SIGKILL))


@pytest.fixture
def stats(data):
    X, y = data
    with contextlib.redirect_stdout(io.StringIO()):
        return B.get_bins_stats(X, y, B.FreqBin(X, y))


POOLS = list(CALLS) + ["kept pool"]


def _call(name, data, stats, in_process=False):
    """Runs the call of `name`; "kept pool" is OptBin_mp served by a kept pool, closed after it."""
    if name == "kept pool":
        kept = B._KeptPool(2)
        try:
            return _call("OptBin_mp", data, stats, in_process)
        finally:
            kept.close()
    return CALLS[name][in_process](*data, stats)


def _same(got, expected):
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    elif isinstance(expected, tuple):  # the fit: its model variables and the reasons of the others
        assert got[0] == expected[0]
        pd.testing.assert_series_equal(got[4], expected[4])
    else:
        assert got == expected


@pytest.fixture
def use_pool(monkeypatch):
    """Sets the pool factory (and the manager) of every module; small tables still go to the pool."""
    def use(pool, manager=None):
        monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)
        monkeypatch.setattr(B, "_WOE_POOL_MIN_CELLS", 0)
        monkeypatch.setattr(B, "Pool", pool)
        monkeypatch.setattr(P, "Pool", pool)
        if manager is not None:
            monkeypatch.setattr(B, "Manager", manager)
    return use


@pytest.mark.parametrize("method", ["fork", "spawn"])
@pytest.mark.parametrize("name", POOLS)
def test_a_worker_that_ends_while_its_pool_starts_fails_the_call(name, method, data, stats, use_pool, monkeypatch,
                                                                 tmp_path, capsys):
    """The pool replaces the worker at once, before anything waits on it: its end still fails the call."""
    ctx = multiprocessing.get_context(method)
    use_pool(ctx.Pool, ctx.Manager)
    monkeypatch.setattr(B, "_x1limit_threads", bins_start_ending_the_first)
    monkeypatch.setattr(P, "_start_worker", pathfit_start_ending_the_first)
    monkeypatch.setenv("TAVIX_TEST_MARK", str(tmp_path / "ended"))
    error = outcome_within(lambda: _call(name, data, stats)).get("error")
    assert (tmp_path / "ended").read_text() == "ended"
    assert type(error) is RuntimeError and str(error) == KILLED
    assert multiprocessing.active_children() == []


class _Pending:
    """A pending result whose get() runs `after` once the result is taken."""

    def __init__(self, pending, after):
        self.pending, self.after = pending, after

    def wait(self, timeout=None):
        self.pending.wait(timeout)

    def ready(self):
        return self.pending.ready()

    def get(self, timeout=None):
        value = self.pending.get(timeout)
        self.after()
        return value


class _KilledAtTheLastResult:
    """Fork pools whose workers are all killed as the caller takes the last result of a call: every
    worker is idle then, one of them holding the lock of the pipe the tasks come through, and the pool
    is about to close. The last result of a PathfitPool fit is that of its reasons pass."""

    def __init__(self):
        self.ctx = multiprocessing.get_context("fork")

    def Pool(self, *args, **kwargs):
        pool = self.ctx.Pool(*args, **kwargs)
        counts = {"sent": 0, "taken": 0}

        def kill_all():
            for worker in list(pool._pool):
                os.kill(worker.pid, signal.SIGKILL)

        def taken():
            counts["taken"] += 1
            if counts["taken"] == counts["sent"]:
                kill_all()

        apply_async, map_async = pool.apply_async, pool.map_async

        def apply(func, args=()):
            counts["sent"] += 1
            return _Pending(apply_async(func, args), taken)

        def map_(func, items, **kw):
            pending = map_async(func, items, **kw)
            return _Pending(pending, kill_all) if items and items[0][0] == "_del_reason" else pending

        pool.apply_async, pool.map_async = apply, map_
        return pool


@pytest.mark.parametrize("name", POOLS)
def test_idle_workers_killed_as_the_pool_closes_give_a_result_or_an_error(name, data, stats, use_pool, capsys):
    """A dead worker may hold the lock that the pool's own terminate() takes: closing must not wait on it."""
    use_pool(_KilledAtTheLastResult().Pool)
    outcome = outcome_within(lambda: _call(name, data, stats))
    if "error" in outcome:
        assert type(outcome["error"]) is RuntimeError and str(outcome["error"]) == KILLED
    else:
        with contextlib.redirect_stdout(io.StringIO()):
            _same(outcome["result"], _call(name, data, stats, in_process=True))
    assert multiprocessing.active_children() == []


class _InterruptedAsItCloses:
    """Fork pools whose terminate() (which leaving the pool's block calls too) is interrupted once it
    has ended the workers, as a Ctrl-C would."""

    def __init__(self):
        self.ctx = multiprocessing.get_context("fork")

    def Pool(self, *args, **kwargs):
        pool = self.ctx.Pool(*args, **kwargs)
        terminate = pool.terminate

        def interrupted():
            terminate()
            raise KeyboardInterrupt

        pool.terminate = interrupted
        return pool


@pytest.mark.parametrize("name", POOLS)
def test_an_interrupt_while_the_pool_closes_reaches_the_caller(name, data, stats, use_pool, capsys):
    use_pool(_InterruptedAsItCloses().Pool)
    error = outcome_within(lambda: _call(name, data, stats)).get("error")
    assert type(error) is KeyboardInterrupt
    assert multiprocessing.active_children() == []


# The call of each pool in a fresh interpreter, its workers working on for ever (see marked_and_asleep).
_INTERRUPTED = textwrap.dedent("""
    import multiprocessing, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, pandas as pd
    import tavix.Bins as B
    import _worker_deaths

    name, how, rows, cols = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    marked_and_asleep = getattr(_worker_deaths, how)
    AsleepInItsMoves = {"marked_and_asleep": _worker_deaths.AsleepInItsMoves,
                        "half_sent_and_asleep": _worker_deaths.HalfSentInItsMoves}.get(how)
    X = pd.DataFrame(np.random.default_rng(3).normal(size=(rows, cols)), columns=["x%d" % i for i in range(cols)])
    y = pd.Series([0, 1] * (rows // 2))
    stats = B.get_bins_stats(X, y, B.FreqBin(X, y))
    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    for worker in ("_x1FreqBin", "_x1OptBin", "_x1MonoSuggest", "_x1trans_woe_value"):
        setattr(B, worker, marked_and_asleep)
    calls = {
        "FreqBin_mp": lambda: B.FreqBin_mp(X, cores=2),
        "OptBin_mp": lambda: B.OptBin_mp(X, y, cores=2),
        "MonoSuggest_mp": lambda: B.MonoSuggest_mp({"train": X}, {"train": y}, None, "train", cores=2),
        "trans_woe_value_mp": lambda: B.trans_woe_value_mp(X, stats, False, 2),
        "PathfitPool": lambda: AsleepInItsMoves(X, y, n_core=2).fit(),
    }
    kept = B._KeptPool(2) if name == "kept pool" else None
    try:
        calls["OptBin_mp" if kept else name]()
        print("returned")
    except KeyboardInterrupt:
        print("interrupted; workers left:", len(multiprocessing.active_children()))
""")


# Workers that work on, workers that have sent half a result and work on (the pool's reader of
# results then waits for the rest of it, and with it the pool's own terminate()), and a worker that
# has read half a task of those a kept pool is sent, larger than its pipe holds (terminate() reads
# the rest of that task as a whole one, and waits for its end). Small tables, or 20,000 rows of 6
# variables for the tasks sent.
@pytest.mark.parametrize("name, how", [(name, how) for how in ["marked_and_asleep", "half_sent_and_asleep"]
                                       for name in POOLS] + [("kept pool", "half_read_and_asleep")])
def test_a_ctrl_c_while_the_workers_work_stops_the_call(name, how, tmp_path):
    mark = tmp_path / "working"
    tests = pathlib.Path(__file__).resolve().parent
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(root), str(tests)]), "TAVIX_TEST_MARK": str(mark)}
    size = ["20000", "6"] if how == "half_read_and_asleep" else ["60", "3"]
    with subprocess.Popen([sys.executable, "-c", _INTERRUPTED, name, how, *size], cwd=tmp_path, env=env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        try:
            wait_for_file(mark, process=proc)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=PATIENCE)
        finally:
            proc.kill()
    assert proc.returncode == 0, err
    assert out.splitlines()[-1:] == ["interrupted; workers left: 0"], err


# The call of each pool in a fresh interpreter, with a Ctrl-C that lands as its first worker (or the
# manager) starts: with the fork start method, while the interpreter runs its after-fork hooks in the
# parent; with the package's fork server, as the first worker is asked of the server.
_INTERRUPTED_AS_IT_FORKS = textwrap.dedent("""
    import multiprocessing, os, signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, pandas as pd
    import tavix.Bins as B
    from tavix import PathfitPool as P, _pools

    name, method = sys.argv[1], sys.argv[2]
    if method == "fork":
        ctx = multiprocessing.get_context("fork")
        B.Pool, B.Manager, P.Pool = ctx.Pool, ctx.Manager, ctx.Pool
    X = pd.DataFrame(np.random.default_rng(3).normal(size=(60, 3)), columns=["x0", "x1", "x2"])
    y = pd.Series([0, 1] * 30)
    stats = B.get_bins_stats(X, y, B.FreqBin(X, y))
    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    calls = {
        "FreqBin_mp": lambda: B.FreqBin_mp(X, cores=2),
        "OptBin_mp": lambda: B.OptBin_mp(X, y, cores=2),
        "MonoSuggest_mp": lambda: B.MonoSuggest_mp({"train": X}, {"train": y}, None, "train", cores=2),
        "trans_woe_value_mp": lambda: B.trans_woe_value_mp(X, stats, False, 2),
        "PathfitPool": lambda: P.LogisticReg(X, y, n_core=2, iter_num=2).fit(),
    }
    landed = []

    def ctrl_c_in_the_hook():
        if not landed:
            landed.append(True)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.05)

    if method == "fork":
        os.register_at_fork(after_in_parent=ctrl_c_in_the_hook)
    else:
        server = _pools.server._the_server

        def asked():
            ctrl_c_in_the_hook()
            return server()

        _pools.server._the_server = asked
    try:
        if name == "kept pool":
            kept = B._KeptPool(2)
            kept.start(10 ** 9)  # the moment the flow forks the kept pool's workers
            calls["OptBin_mp"]()
        else:
            calls[name]()
        print("returned")
    except KeyboardInterrupt:
        print("interrupted")
""")


@pytest.mark.parametrize("method", ["fork", "served"])
@pytest.mark.parametrize("name", POOLS)
def test_a_ctrl_c_as_the_workers_fork_stops_the_call(name, method, fresh_python):
    out = fresh_python(_INTERRUPTED_AS_IT_FORKS, name, method)
    assert out.stdout.splitlines()[-1:] == ["interrupted"], out.stderr


@pytest.mark.parametrize("name", POOLS)
def test_a_pool_that_cannot_start_its_threads_fails_the_call_and_leaves_nothing(name, data, stats, use_pool,
                                                                              monkeypatch, capsys):
    """As when the address space runs out: the pool's maintainer starts, its next thread cannot."""
    from multiprocessing.pool import Pool

    use_pool(multiprocessing.get_context("fork").Pool)
    start = threading.Thread.start

    def refused(thread):
        if getattr(thread, "_target", None) is Pool._handle_tasks:
            raise RuntimeError("can't start new thread")
        start(thread)

    monkeypatch.setattr(threading.Thread, "start", refused)
    error = outcome_within(lambda: _call(name, data, stats)).get("error")
    monkeypatch.setattr(threading.Thread, "start", start)
    assert type(error) is RuntimeError and str(error) == "can't start new thread"
    assert multiprocessing.active_children() == []
    assert not [t for t in threading.enumerate() if getattr(t, "_target", None) is Pool._handle_workers]


@pytest.mark.parametrize("name", POOLS)
def test_a_pool_whose_reader_of_results_ends_fails_the_call(name, data, stats, use_pool, monkeypatch, capsys):
    """As when the pool's thread that reads the results runs out of memory: no result would come."""
    from multiprocessing.pool import Pool

    def out_of_memory(*args):
        raise MemoryError

    use_pool(multiprocessing.get_context("fork").Pool)
    monkeypatch.setattr(Pool, "_handle_results", staticmethod(out_of_memory))
    monkeypatch.setattr(threading, "excepthook", lambda args: None)  # the thread's end, unprinted
    error = outcome_within(lambda: _call(name, data, stats)).get("error")
    assert type(error) is RuntimeError and str(error) == wording["1089"]
    assert multiprocessing.active_children() == []


@pytest.mark.parametrize("name", ["FreqBin_mp", "trans_woe_value_mp"])
def test_a_pool_thread_writing_as_the_pool_stops_keeps_its_lock(name, data, stats, use_pool, capsys):
    """The pool's task handler takes the results pipe's writing lock to tell the reader of results
    to end as the pool stops: the stop waits for it instead of releasing the lock under it."""
    failures = []

    def pool_with_a_busy_writer(*args, **kwargs):
        pool = multiprocessing.get_context("fork").Pool(*args, **kwargs)
        tasks = pool._inqueue

        class Stopping:
            """The task pipe, whose lock the stop frees just before the results pipe's: a thread of
            the pool's own writes a message at that moment."""

            @property
            def _rlock(self):
                held = threading.Event()

                def write():
                    lock = pool._outqueue._wlock
                    # (a worker ended as it let go of the lock may hold it yet: then nothing is written)
                    if not lock.acquire(timeout=5):
                        held.set()
                        return
                    held.set()
                    time.sleep(0.2)
                    try:
                        lock.release()
                    except ValueError as e:  # released under it
                        failures.append(e)

                threading.Thread(target=write).start()
                held.wait()
                return tasks._rlock

            def __getattr__(self, attribute):
                return getattr(tasks, attribute)

        pool._inqueue = Stopping()
        return pool

    use_pool(pool_with_a_busy_writer)
    _same(outcome_within(lambda: _call(name, data, stats))["result"], _call(name, data, stats, in_process=True))
    assert failures == []
    assert multiprocessing.active_children() == []
