"""Every pool of the package under each start method of multiprocessing: fork, forkserver (the
default of Linux from Python 3.14) and spawn, and under the package's own fork server ("served"),
which forks the workers of multiprocessing's default Pool where that default is fork. Many other
pool tests choose fork (and some spawn); these few cover what the start method changes: how a
worker starts and settles, and how its tasks reach it."""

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
from _pool_calls import CALLS, CHOSEN_FORK
from _waits import PATIENCE
from _worker_deaths import outcome_within, wait_for_file

pytestmark = CHOSEN_FORK  # most of these tests choose the fork start method themselves

METHODS = ["fork", "forkserver", "spawn", "served"]

# The package's fork server stands in for multiprocessing's default fork.
DEFAULT_FORKS = multiprocessing.get_start_method(allow_none=True) in (None, "fork") and \
    multiprocessing.context._default_context._default_context.get_start_method() == "fork"
needs_default_fork = pytest.mark.skipif(not DEFAULT_FORKS, reason="multiprocessing's default here is not fork")


def _context(method):
    """The context whose Pool and Manager the package's modules are given: for "served",
    multiprocessing's default (whose fork the package's server replaces)."""
    if method == "served":
        if not DEFAULT_FORKS:
            pytest.skip("multiprocessing's default here is not fork")
        return multiprocessing
    return multiprocessing.get_context(method)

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
    ctx = _context(method)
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


# A script that imports one of the package's pooled modules, then sets multiprocessing's start method
# (argv[2]; "none": leaves it unset), as scripts, notebooks and other libraries do after their imports,
# and bins a table with pools of two workers. It prints whether the import left the start method
# unset, the pools' start, whether they gave what one process gives, and the start method after them.
_SET_AFTER_THE_IMPORT = textwrap.dedent("""
    import importlib, sys
    import multiprocessing as mp
    import numpy as np, pandas as pd

    importlib.import_module(sys.argv[1])
    from tavix import Bins as B, _pools

    untouched = mp.get_start_method(allow_none=True) is None
    if sys.argv[2] != "none":
        mp.set_start_method(sys.argv[2])
    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    rng = np.random.default_rng(3)
    X = pd.DataFrame(rng.normal(size=(600, 4)), columns=list("abcd"))
    X["d"] = rng.integers(0, 5, 600).astype(float)
    y = pd.Series((rng.random(600) < 0.3).astype(int))
    stats = B.get_bins_stats(X, y, B.FreqBin(X, y), None)
    same = (B.FreqBin_mp(X, y, cores=2) == B.FreqBin(X, y) and B.OptBin_mp(X, y, cores=2) == B.OptBin(X, y)
            and B.trans_woe_value_mp(X, dict(stats), False, 2).equals(B.trans_woe_value(X, dict(stats), False)))
    print("@", untouched, _pools.start_method(B.Pool), same, mp.get_start_method(allow_none=True))
""")


@pytest.mark.parametrize("module", ["tavix.Bins", "tavix.PathfitPool", "tavix.ScoreCard"])
@pytest.mark.parametrize("method, pools", [("none", "served"), ("fork", "served"), ("forkserver", "forkserver"),
                                           ("spawn", "spawn")])
def test_a_start_method_set_after_the_import_is_the_callers_and_gives_what_one_process_gives(
        module, method, pools, tmp_path):
    """Importing the package leaves multiprocessing's start method unset, for the caller to set (a
    second setting fails, a first one must not); the pools then start their workers the way it was
    set (the package's fork server in place of fork) and leave it as it is."""
    platform = multiprocessing.context._default_context._default_context.get_start_method()
    if method == "none" and platform != "fork":  # the fresh process's default (fork below Python 3.14)
        pools = platform
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, "-c", _SET_AFTER_THE_IMPORT, module, method], cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": str(root)}, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = [line[2:] for line in out.stdout.splitlines() if line.startswith("@ ")]
    assert lines == ["True %s True %s" % (pools, None if method == "none" else method)], out.stdout + out.stderr


# A process that opens a pool of two workers, lets them run their start and a task, writes their
# process ids to the file named in TAVIX_TEST_MARK, and waits to be killed.
_OPENS_A_POOL = textwrap.dedent("""
    import multiprocessing, os, sys, time
    import tavix.Bins as B

    if __name__ == "__main__":
        if sys.argv[1] == "served":
            from tavix import _pools
            pool = _pools.served_context().Pool(2, initializer=B._x1limit_threads)
        else:
            pool = multiprocessing.get_context(sys.argv[1]).Pool(2, initializer=B._x1limit_threads)
        pool.map(time.sleep, [0.2, 0.2], chunksize=1)
        pids = [p.pid for p in pool._pool]
        if sys.argv[1] == "served":
            # the server and a pool's manager end with the process too
            manager = _pools.manager_factory(multiprocessing.Manager, multiprocessing.Pool)()
            pids += [_pools.server._server._forkserver_pid, manager._process.pid]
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
            wait_for_file(mark, process=proc)
            workers = [int(pid) for pid in mark.read_text().split()]
            assert len(workers) == (4 if method == "served" else 2) and all(_running(pid) for pid in workers)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
    deadline = time.monotonic() + PATIENCE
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


def _thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="threads counted from /proc")
@needs_default_fork
def test_the_default_pool_never_forks_the_caller_and_its_server_is_one_thread(data, monkeypatch):
    """With multiprocessing's default Pool and Manager, as a modeller's process has them, and a thread
    of the caller's own alive, no call forks the caller: its workers come from the package's fork
    server, a single thread with the worker modules loaded, and give what one process gives."""
    global _FORKS
    from tavix import _pools

    X, y = data
    with contextlib.redirect_stdout(io.StringIO()):
        stats = B.get_bins_stats(X, y, B.FreqBin(X, y))
        expected = {name: single(X, y, stats) for name, (_, single) in CALLS.items()}
    expected["PathfitPool"] = _fitted(expected["PathfitPool"])
    for module in (B, P):
        monkeypatch.setattr(module, "Pool", multiprocessing.Pool)
    monkeypatch.setattr(B, "Manager", multiprocessing.Manager)
    monkeypatch.setattr(B, "_POOL_MIN_CELLS", 0)
    monkeypatch.setattr(B, "_WOE_POOL_MIN_CELLS", 0)
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    other.start()
    try:
        _FORKS = []
        for name, (pooled, _) in CALLS.items():
            with contextlib.redirect_stdout(io.StringIO()):
                got = pooled(X, y, stats)
            _assert_same(_fitted(got) if name == "PathfitPool" else got, expected[name])
        forks = _FORKS
    finally:
        _FORKS = None
        stop.set()
        other.join()
    assert forks == []
    server = _pools.server._server._forkserver_pid
    assert _thread_count(server) == 1
    assert multiprocessing.active_children() == []
    assert not [f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % os.getpid())]


def _mapped_blocks_of_a_4mib_array(_):
    import ctypes

    import numpy as np

    class Info(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = Info
    before = mallinfo2().hblks
    block = np.ones(1 << 19)
    return mallinfo2().hblks - before, float(block.sum())


@pytest.mark.skipif(not sys.platform.startswith("linux") or not os.confstr("CS_GNU_LIBC_VERSION"), reason="glibc's allocator")
@needs_default_fork
def test_a_served_worker_takes_its_arrays_from_its_heap_as_a_forked_worker_does():
    """A process holding data has raised glibc's thresholds, and its forked workers take arrays of a
    few MiB from the heap; a worker of the fork server starts the same way, not mapping (and faulting
    in) every temporary of its own."""
    from tavix import _pools

    with _pools.served_context().Pool(1) as pool:
        assert pool.apply(_mapped_blocks_of_a_4mib_array, (0,)) == (0, float(1 << 19))


@needs_default_fork
def test_a_served_worker_starts_while_the_caller_goes_on_and_answers_as_a_started_process():
    """A worker of the fork server is asked for, not waited for: its process id comes once the
    server has forked it. Meanwhile and after, it answers as a started process does: a join with a
    limit waits out its limit, and it can be asked to end."""
    from tavix import _pools

    worker = _pools.served_context().Process(target=time.sleep, args=(60,))
    worker.start()
    try:
        asked = time.monotonic()
        assert worker.join(0.3) is None and time.monotonic() - asked >= 0.3
        assert worker.exitcode is None and worker.is_alive()
        assert isinstance(worker.pid, int) and os.path.exists("/proc/%d" % worker.pid)
    finally:
        worker.terminate()
        worker.join(PATIENCE)
    assert worker.exitcode == -signal.SIGTERM


@needs_default_fork
@pytest.mark.parametrize("sent", [[], [4321], [4321, 3]], ids=["nothing", "its id", "its id and its end"])
def test_a_served_worker_reads_its_id_before_its_end_and_none_from_a_server_that_ended(sent):
    """The server sends a worker's process id, then its exit code, through one pipe: the id is read
    first whoever asks first; a server that ended before forking the worker sends neither, and the
    worker has then ended (255) with no process id."""
    from multiprocessing import forkserver

    from tavix import _pools

    popen_class = _pools.context._served_popen_class()
    popen = popen_class.__new__(popen_class)
    popen.returncode = None
    popen.sentinel, writer = os.pipe()
    popen._pid_lock, popen._pid_pending = threading.Lock(), True
    try:
        for number in sent:
            forkserver.write_signed(writer, number)
        if len(sent) == 1:
            assert popen.poll() is None and popen.pid == 4321 and popen.wait(0.05) is None
            return
        os.close(writer)
        writer = None
        assert popen.poll() == (3 if sent else 255)
        assert popen.pid == (4321 if sent else None)
    finally:
        os.close(popen.sentinel)
        if writer is not None:
            os.close(writer)


# A modeller's script, with no main guard: the call at its top level opens the pool. Workers of the
# library's own fork server or of spawn would run the script again; those of the package's do not.
_UNGUARDED = textwrap.dedent("""
    import numpy as np, pandas as pd
    import tavix.Bins as B

    B._POOL_MIN_CELLS = 0
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
    y = pd.Series((rng.random(400) < 0.3).astype(int))
    print("script ran")
    bins = B.OptBin_mp(X, y, cores=2)
    print(sorted(bins) == ["a", "b", "c"] and bins == B.OptBin(X, y))
""")


@needs_default_fork
def test_a_script_without_a_main_guard_opens_its_pools_and_runs_once(tmp_path):
    """Run from a folder that holds another `tavix` (a source checkout without its built modules):
    the workers run the package the script imported."""
    (tmp_path / "scripts").mkdir()
    script = tmp_path / "scripts" / "model.py"
    script.write_text(_UNGUARDED)
    (tmp_path / "tavix" / "Bins").mkdir(parents=True)
    (tmp_path / "tavix" / "__init__.py").write_text("")
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(root)},
                         capture_output=True, text=True, timeout=PATIENCE)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines.count("script ran") == 1 and lines[-1] == "True", out.stdout + out.stderr


# The same script with the pools of a start method that runs the script again in each new worker (a
# context's Pool assigned to tavix.Bins.Pool, or the start method set, as the README says): the call
# at the top level, reached again in a worker as it starts, is refused there naming the guard; a start
# method set again fails the worker before that (multiprocessing set it there already). Either way the
# caller's call fails with the worker's message.
_UNGUARDED_RERUN = textwrap.dedent("""
    import multiprocessing, sys
    import numpy as np, pandas as pd
    import tavix.Bins as B

    if sys.argv[2] == "pool":
        B.Pool = multiprocessing.get_context(sys.argv[1]).Pool
    else:
        multiprocessing.set_start_method(sys.argv[1])
    B._POOL_MIN_CELLS = 0
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
    y = pd.Series((rng.random(400) < 0.3).astype(int))
    print("script ran in", multiprocessing.current_process().name, flush=True)
    B.OptBin_mp(X, y, cores=2)
    print("returned")
""")


@pytest.mark.parametrize("method, how", [("spawn", "pool"), ("forkserver", "pool"), ("spawn", "start method")])
def test_a_script_without_a_main_guard_is_refused_in_the_workers_naming_the_guard(method, how, tmp_path):
    from tavix import wording

    script = tmp_path / "model.py"
    script.write_text(_UNGUARDED_RERUN)
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, str(script), method, how], cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": str(root)}, capture_output=True, text=True, timeout=PATIENCE)
    assert out.returncode == 1
    told = wording["1102"] if how == "pool" else wording["1104"] % ("RuntimeError: context has already been set",)
    assert out.stderr.splitlines()[-1] == "RuntimeError: " + wording["1103"] % (1, told), out.stderr
    # (a worker's line may follow the caller's progress line on the same line)
    ran = [line.split("script ran in ")[1] for line in out.stdout.splitlines() if "script ran in " in line]
    # the workers ran the script again; the start method set again stopped them before the print
    assert ran[0] == "MainProcess" and (len(ran) > 1) == (how == "pool"), out.stdout
    assert "returned" not in out.stdout, out.stdout


@pytest.mark.parametrize("which", ["CardFlow", "CardRej"])
def test_a_flow_reached_as_a_worker_runs_the_main_script_again_is_refused_at_once(which, tmp_path, monkeypatch):
    from tavix import wording
    from tavix.ScoreCard import CardFlow

    from test_rej_flow_helpers import make_flow
    from test_threads import _card_flow

    def files():
        return sorted(str(path.relative_to(tmp_path)) for path in tmp_path.rglob("*"))

    flow = _card_flow(CardFlow, tmp_path) if which == "CardFlow" else make_flow(tmp_path)
    before = files()
    # multiprocessing's mark of a new process's start, in which it runs the main script again
    monkeypatch.setattr(multiprocessing.current_process(), "_inheriting", True, raising=False)
    with pytest.raises(RuntimeError) as info:
        flow.start()
    assert str(info.value) == wording["1102"]
    assert files() == before  # no lock taken, nothing read or written


# A modeller's interrupt reaches the whole process group (a notebook's kernel is interrupted so,
# and so is a terminal's foreground job) while the fork server still loads its modules.
_INTERRUPTED_AS_THE_SERVER_LOADS = textwrap.dedent("""
    import os, signal, time
    import numpy as np, pandas as pd
    from tavix import _pools

    _pools.server._the_server().ensure_running()
    server = _pools.server._server._forkserver_pid
    time.sleep(0.3)  # its interpreter is up, its modules are loading
    try:
        os.killpg(0, signal.SIGINT)
        time.sleep(30)
    except KeyboardInterrupt:
        print("interrupted")
    time.sleep(2)
    with open("/proc/%d/stat" % server) as f:
        print("server", f.read().rsplit(")", 1)[1].split()[0])  # its state: Z once it has ended
    import tavix.Bins as B

    B._POOL_MIN_CELLS = 0
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
    y = pd.Series((rng.random(400) < 0.3).astype(int))
    print(B.FreqBin_mp(X, y, cores=2) == B.FreqBin(X, y), _pools.server._server._forkserver_pid == server)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process states read from /proc")
@needs_default_fork
def test_an_interrupt_as_the_server_loads_is_the_callers_alone(tmp_path, ctrl_c_raises):
    """The server lives on, quietly: no traceback of its own in the caller's output, no ended child.
    (The caller inherits this process's handling of SIGINT: under a suite started as a background
    job, which ignores it, the caller would never be interrupted.)"""
    script = tmp_path / "interrupted.py"
    script.write_text(_INTERRUPTED_AS_THE_SERVER_LOADS)
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, str(script)], env={**os.environ, "PYTHONPATH": str(root)},
                         capture_output=True, text=True, timeout=300, start_new_session=True)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "interrupted" and lines[1] in ("server S", "server R"), out.stdout + out.stderr
    assert lines[-1].endswith("True True") and "Traceback" not in out.stderr, out.stdout + out.stderr


# A process that imports the package's pooled modules and then uses its pools one way (argv[2]): a
# flow of small example data, a pooled call, a served worker asked to start a server of its own. It
# prints whether the package's fork server runs after the imports, as the flow's first step starts
# (or as the pooled call is made), and at the end.
_SERVER_WHERE_USED = textwrap.dedent("""
    import contextlib, io, multiprocessing, os, pathlib, sys
    way = sys.argv[2]
    if way == "flow, one processor":
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        os.cpu_count = lambda: 1
    import numpy as np, pandas as pd
    import tavix.Bins as B, tavix.PathfitPool
    from tavix import _pools
    from tavix.ScoreCard import CardFlow

    def held():
        return _pools.server._server is not None and _pools.server._server._forkserver_pid is not None

    sys.path.insert(0, sys.argv[1])
    from _example_workspace import example_workspace

    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    seen = [held()]
    if way == "forked workers":
        B.Pool = multiprocessing.get_context("fork").Pool
    elif way == "spawn set":
        multiprocessing.set_start_method("spawn")
    if way == "pooled call":
        rng = np.random.default_rng(1)
        X = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
        y = pd.Series((rng.random(400) < 0.3).astype(int))
        seen.append(held())
        assert B.OptBin_mp(X, y, cores=2) == B.OptBin(X, y)
    elif way == "a served worker":
        seen.append(held())
        with _pools.served_context().Pool(1) as pool:
            seen.append(pool.apply(eval, ("(lambda p: (p.start_ahead(__import__('multiprocessing').Pool), "
                                          "p.server._server is not None)[1])"
                                          "(__import__('tavix._pools', fromlist=['_pools']))",)))
    else:
        class Watched(CardFlow):
            def do_load_datas(self):
                seen.append(held())
                return CardFlow.do_load_datas(self)

        root = pathlib.Path.cwd()
        example_workspace(root, 0.03)
        kept = ("x01", "x02", "x11", "x17")
        excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in kept]
        with contextlib.redirect_stdout(io.StringIO()):
            flow = Watched(str(root / "instructions.ini"), work_space=str(root / "work"),
                           no_cores=1 if way == "flow, no_cores = 1" else 2, freqBin_cnt=8, exclude_cols=excluded)
            flow.start(1, 3)
    seen.append(held())
    print("@", *seen)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="processes read from /proc")
@needs_default_fork
@pytest.mark.parametrize("way, expected", [
    ("flow", "False True True"),
    ("pooled call", "False False True"),
    ("flow, no_cores = 1", "False False False"),
    ("forked workers", "False False False"),
    ("spawn set", "False False False"),
    ("flow, one processor", "False False False"),
    ("a served worker", "False False False True"),
])
def test_the_server_runs_only_where_its_pools_are_used(way, expected, tmp_path):
    """The package's fork server (about 150 MB of its own) is not started by the imports: a flow of
    several processes whose pools are the server's starts it as it starts, so that it loads while
    step 1 reads the data, and a pooled call at its first pool; a process whose flows run in one
    process, whose workers are forked, which sets another start method or has one processor never
    holds it, and a worker of the server starts none of its own."""
    if way != "flow, one processor" and (os.cpu_count() or 1) < 2:
        pytest.skip("one processor: no pools")
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    out = subprocess.run([sys.executable, "-c", _SERVER_WHERE_USED, str(pathlib.Path(__file__).parent), way],
                         env={**os.environ, "PYTHONPATH": str(root)}, capture_output=True, text=True, timeout=600,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = [line[2:] for line in out.stdout.splitlines() if line.startswith("@ ")]
    assert lines == [expected], out.stdout + out.stderr
