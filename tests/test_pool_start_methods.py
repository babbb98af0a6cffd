"""Every pool of the package under each start method of multiprocessing: fork, forkserver (the
default of Linux from Python 3.14) and spawn. The other pool tests run under fork (and some under
spawn); these few cover what the start method changes: how a worker starts and settles, and how its
tasks reach it."""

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

from _pathfit_pool_data import data  # noqa: F401  (the shared fixture)
from _pool_calls import CALLS
from _worker_deaths import outcome_within, wait_for_file

METHODS = ["fork", "forkserver", "spawn"]

def _fitted(fit):
    """What a stepwise fit found: its model variables, coefficients and the reasons of the others
    (its summary tables also tell the minute of the fit)."""
    return fit[0], fit[1].params, fit[4]


def _assert_same(got, expected):
    """Equal to the bit: frames, series, and containers of them."""
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected, check_exact=True)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_exact=True)
    elif isinstance(expected, (list, tuple)):
        assert type(got) is type(expected) and len(got) == len(expected)
        for g, e in zip(got, expected):
            _assert_same(g, e)
    elif isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            _assert_same(got[key], expected[key])
    else:
        assert got == expected


@pytest.mark.parametrize("method", METHODS)
def test_every_pool_gives_what_one_process_gives(method, data, monkeypatch):
    X, y = data
    with contextlib.redirect_stdout(io.StringIO()):
        stats = B.get_bins_stats(X, y, B.FreqBin(X, y))
        expected = {name: single(X, y, stats) for name, (_, single) in CALLS.items()}
        expected["PathfitPool"] = _fitted(expected["PathfitPool"])
    ctx = multiprocessing.get_context(method)
    for module in (B, P):
        monkeypatch.setattr(module, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)
    monkeypatch.setattr(B, "_WOE_POOL_MIN_CELLS", 0)
    for name, (pooled, _) in CALLS.items():
        with contextlib.redirect_stdout(io.StringIO()):
            outcome = outcome_within(lambda: pooled(X, y, stats))
        assert "error" not in outcome, (name, outcome.get("error"))
        _assert_same(_fitted(outcome["result"]) if name == "PathfitPool" else outcome["result"], expected[name])
    assert multiprocessing.active_children() == []


# A process that opens a pool of two workers, lets them run their start and a task, writes their
# process ids to the file named in TAVIX_TEST_MARK, and waits to be killed.
_OPENS_A_POOL = textwrap.dedent("""
    import multiprocessing, os, sys, time
    import tavix.Bins as B

    if __name__ == "__main__":
        pool = multiprocessing.get_context(sys.argv[1]).Pool(2, initializer=B._x1limit_threads)
        pool.map(time.sleep, [0.2, 0.2], chunksize=1)
        pids = [p.pid for p in pool._pool]
        mark = os.environ["TAVIX_TEST_MARK"]
        with open(mark + ".tmp", "w") as f:
            f.write(" ".join(map(str, pids)))
        os.replace(mark + ".tmp", mark)
        time.sleep(600)
""")


def _running(pid):
    """Whether the process runs: a zombie that nobody reaps has ended too."""
    try:
        fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] != "Z"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="workers end with their parent on Linux")
@pytest.mark.parametrize("method", METHODS)
def test_workers_end_with_the_process_that_opened_their_pool(method, tmp_path):
    mark = tmp_path / "workers"
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    script = tmp_path / "opens_a_pool.py"
    script.write_text(_OPENS_A_POOL)
    env = {**os.environ, "PYTHONPATH": str(root), "TAVIX_TEST_MARK": str(mark)}
    with subprocess.Popen([sys.executable, str(script), method], cwd=tmp_path, env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as proc:
        try:
            wait_for_file(mark)
            workers = [int(pid) for pid in mark.read_text().split()]
            assert len(workers) == 2 and all(_running(pid) for pid in workers)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
    deadline = time.monotonic() + 30
    while any(_running(pid) for pid in workers):
        assert time.monotonic() < deadline, "a worker outlived its pool's process"
        time.sleep(0.05)


_FORKS = None  # while a test listens: the names of the threads alive at each fork of this process


def _note_fork():
    if _FORKS is not None:
        _FORKS.append(_threads())


def _threads():
    return {(t.name, t.ident) for t in threading.enumerate()}


os.register_at_fork(after_in_parent=_note_fork)


@pytest.mark.parametrize("name, kept", [(name, False) for name in CALLS] +
                         [(name, True) for name in CALLS if name != "PathfitPool"])
def test_no_thread_of_the_package_is_alive_while_its_pool_forks(name, kept, data, monkeypatch):
    """A child forked while another thread holds a lock (of the output, of a queue) finds it held
    for good: every thread alive when a pool forks this process was there before the call, also
    when the thread keeps a pool of another size whose workers are running (`kept`)."""
    global _FORKS
    X, y = data
    with contextlib.redirect_stdout(io.StringIO()):
        stats = B.get_bins_stats(X, y, B.FreqBin(X, y))
    ctx = multiprocessing.get_context("fork")
    for module in (B, P):
        monkeypatch.setattr(module, "Pool", ctx.Pool)
    monkeypatch.setattr(B, "Manager", ctx.Manager)
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)
    monkeypatch.setattr(B, "_WOE_POOL_MIN_CELLS", 0)
    before = _threads()
    keeper = B._KeptPool(3) if kept else None
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            if kept:
                B.FreqBin_mp(X, cores=3)  # served: the kept workers start
            _FORKS = []
            CALLS[name][0](X, y, stats)
        forks = _FORKS
    finally:
        _FORKS = None
        if keeper is not None:
            keeper.close()
    assert forks and [alive - before for alive in forks] == [set()] * len(forks)
