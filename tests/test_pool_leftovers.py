"""What a pooled call leaves in /dev/shm, whatever ends it: Ctrl-Cs pressed twice in a row, at the
first call of a process (its fork server starting) and at a later one; a process killed outright,
whose files the next pool removes; a daemon thread's first call that meets the interpreter's exit
while the fork server still starts (a busy processor); and a fork server killed as a call ends,
which the next call replaces. Each in an interpreter of its own, whose files are counted by its
process id."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tavix
from tavix import _pools

from _pool_calls import CALLS
from _waits import PATIENCE

pytestmark = pytest.mark.skipif(not os.path.isdir("/dev/shm"), reason="the pools' files live in /dev/shm")


def _python(script, *args, tmp_path, **env):
    """A fresh interpreter running `script` with the package and the tests' helpers importable."""
    tests = pathlib.Path(__file__).resolve().parent
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(root), str(tests)]), **env}
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], cwd=tmp_path, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# Each pool's call, three times in one process, on 20,000 rows (the target and weights go through a
# file of shared memory, and so do the columns): its first call, with a Ctrl-C as its workers are
# asked of the fork server that then starts, and a later one, with a Ctrl-C while its workers work;
# a second Ctrl-C comes in each as the call ends its pool (`where`: its workers' end, or the end of
# its files). Then a call that runs to its end. Each prints how it ended and the process's files.
_TWICE = textwrap.dedent("""
    import os, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, pandas as pd
    import tavix.Bins as B
    from tavix import PathfitPool as P, _pools
    import _worker_deaths

    name, first_where, later_where, mark = sys.argv[1:5]
    rows = 20000
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(rows, 3)), columns=["x0", "x1", "x2"])
    y = pd.Series((rng.random(rows) < 0.3).astype(int))
    w = pd.Series(rng.uniform(0.5, 2.0, rows))
    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    stats = B.get_bins_stats(X, y, B.FreqBin(X, y))
    fits = {"class": P.LogisticReg}
    calls = {
        "FreqBin_mp": lambda: B.FreqBin_mp(X, y, weight=w, cores=2),
        "OptBin_mp": lambda: B.OptBin_mp(X, y, weight_dats=w, cores=2),
        "MonoSuggest_mp": lambda: B.MonoSuggest_mp({"train": X}, {"train": y}, None, "train", cores=2),
        "trans_woe_value_mp": lambda: B.trans_woe_value_mp(X, stats, False, 2),
        "PathfitPool": lambda: fits["class"](X, y, n_core=2, iter_num=2).fit(),
    }
    workers = ("_x1FreqBin", "_x1OptBin", "_x1MonoSuggest", "_x1trans_woe_value")
    own = {worker: getattr(B, worker) for worker in workers}
    ends = {where: getattr(_pools, where) for where in ("workers_ended", "end")}

    def files():
        return sorted(f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % os.getpid()))

    def ctrl_c():
        os.kill(os.getpid(), signal.SIGINT)

    def again_in(where):
        # The package's modules look the function up as they call it.
        original = getattr(_pools, where)

        def hooked(*args):
            setattr(_pools, where, original)
            ctrl_c()
            return original(*args)

        setattr(_pools, where, hooked)

    def as_the_server_is_asked():
        server = _pools.server._the_server

        def asked():
            _pools.server._the_server = server
            ctrl_c()
            time.sleep(0.05)
            return server()

        _pools.server._the_server = asked

    def while_the_workers_work():
        for worker in workers:
            setattr(B, worker, _worker_deaths.marked_and_asleep)
        fits["class"] = _worker_deaths.AsleepInItsMoves

        def watch():
            while not os.path.exists(mark):
                time.sleep(0.02)
            ctrl_c()

        threading.Thread(target=watch, daemon=True).start()

    def run(label):
        try:
            calls[name]()
            print(label, "returned", files(), flush=True)
        except KeyboardInterrupt:
            print(label, "interrupted", files(), flush=True)

    as_the_server_is_asked()
    again_in(first_where)
    run("first")
    while_the_workers_work()
    again_in(later_where)
    run("later")
    for worker in workers:
        setattr(B, worker, own[worker])
    for where in ends:
        setattr(_pools, where, ends[where])
    fits["class"] = P.LogisticReg
    run("again")
""")


# (PathfitPool's search ends its files of shared memory with its pool.)
@pytest.mark.parametrize("name, first_where, later_where",
                         [(name, "workers_ended", "workers_ended" if name == "PathfitPool" else "end") for name in CALLS]
                         + [("OptBin_mp", "end", "workers_ended")])
def test_two_ctrl_cs_in_a_call_leave_no_file_and_the_process_usable(name, first_where, later_where, tmp_path):
    """The second Ctrl-C once cut the call's end short: its files stayed in /dev/shm for the life of
    the process, the resource tracker warned of them at exit, and the interrupt could be printed as
    ignored in a weak reference's callback."""
    with _python(_TWICE, name, first_where, later_where, tmp_path / "working", tmp_path=tmp_path,
                 TAVIX_TEST_MARK=str(tmp_path / "working")) as proc:
        try:
            out, err = proc.communicate(timeout=PATIENCE)
        finally:
            proc.kill()
    assert proc.returncode == 0, err
    ended = [line for line in out.splitlines() if line.startswith(("first", "later", "again"))]
    assert ended == ["first interrupted []", "later interrupted []", "again returned []"], out + err
    assert "leaked" not in err and "Exception ignored" not in err and "Traceback" not in err, err


# A process that made files of the package's and was killed outright, beside processes that run: the
# next pool of another process removes the dead one's files alone.
_POOLED = textwrap.dedent("""
    import numpy as np, pandas as pd
    import tavix.Bins as B
    B._POOL_MIN_CELLS = 0
    X = pd.DataFrame(np.random.default_rng(3).normal(size=(60, 3)), columns=["x0", "x1", "x2"])
    print(sorted(B.FreqBin_mp(X, cores=2)))
""")


def test_a_pool_removes_the_files_of_processes_that_no_longer_run(tmp_path):
    shm = _pools.shared_memory._SHM_DIR
    space = _pools.shared_memory._namespace_part()
    ended = subprocess.Popen([sys.executable, "-c", "pass"])
    ended.wait()
    running = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(%d)" % PATIENCE])
    try:
        # Files are written after the running process started (its own), and one long before it (its
        # process id given again since, to this process: its owner has gone).
        planted = {
            "dead": "tavix-%d-0-0123abcd%s" % (ended.pid, space),
            "dead, of an earlier version": "tavix-%d-1-0123abcd" % ended.pid,
            "dead, its note of a refusal": "tavix-%d-refused-%d%s" % (ended.pid, ended.pid, space),
            "id given again": "tavix-%d-2-0123abcd%s" % (running.pid, space),
            "running": "tavix-%d-3-0123abcd%s" % (running.pid, space),
            "dead, of another namespace": "tavix-%d-4-0123abcd-1" % ended.pid,
            "not the package's name": "tavix-%d-other" % ended.pid,
        }
        time.sleep(0.05)
        for what, name in planted.items():
            path = os.path.join(shm, name)
            with open(path, "wb") as f:
                f.write(b"x" * 100)
            if what == "id given again":
                os.utime(path, (time.time() - 3600, time.time() - 3600))
        with _python(_POOLED, tmp_path=tmp_path) as proc:
            out, err = proc.communicate(timeout=PATIENCE)
        assert proc.returncode == 0, err
        left = {what for what, name in planted.items() if os.path.exists(os.path.join(shm, name))}
        assert left == {"running", "dead, of another namespace", "not the package's name"}
    finally:
        running.kill()
        running.wait()
        for name in planted.values():
            try:
                os.unlink(os.path.join(shm, name))
            except OSError:
                pass


# A daemon thread's first pooled call as the interpreter exits, its fork server still loading its
# libraries (slowed here to stand in for a starved processor: it waits for the file `release`). The
# call made its files; the main thread then ends. At exit, after the wait for the daemon calls, the
# count of calls still in native code is printed.
_SLOW_START = textwrap.dedent("""
    import os, time
    until = time.monotonic() + %d
    while not os.path.exists(os.environ["TAVIX_TEST_RELEASE"]) and time.monotonic() < until:
        time.sleep(0.05)
""" % PATIENCE)

_DAEMON_FIRST_CALL = textwrap.dedent("""
    import atexit, os, threading, time
    import numpy as np, pandas as pd
    import tavix.Bins as B
    from tavix import _pools
    from tavix._pools import interpreter_exit

    _pools.server._PRELOAD.insert(0, "slow_start")
    rows = 20000
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(rows, 3)), columns=["x0", "x1", "x2"])
    y = pd.Series((rng.random(rows) < 0.3).astype(int))
    B._POOL_MIN_CELLS = 0

    def files():
        return [f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % os.getpid())]

    atexit.register(lambda: print("calls still in native code:", interpreter_exit._pooled_calls, flush=True))
    threading.Thread(target=lambda: B.OptBin_mp(X, y, cores=2), daemon=True).start()
    while not files():
        time.sleep(0.02)
    print("exiting with files", len(files()) > 0, flush=True)
""")


def test_a_daemon_threads_first_call_at_exit_waits_for_no_server_start_and_leaves_no_file(tmp_path):
    (tmp_path / "slow_start.py").write_text(_SLOW_START)
    release = tmp_path / "release"
    proc = _python(_DAEMON_FIRST_CALL, tmp_path=tmp_path, TAVIX_TEST_RELEASE=str(release))
    try:
        # The process ends while its server still waits: the exit waited for no server's start.
        proc.wait(timeout=PATIENCE)
        release.touch()
        out, err = proc.communicate(timeout=PATIENCE)  # the server and the resource tracker end too
    finally:
        release.touch()
        proc.kill()
    assert proc.returncode == 0, err
    # The call left native code within the exit's wait, its pool and files gone with it.
    assert "exiting with files True" in out and out.splitlines()[-1] == "calls still in native code: 0", out + err
    assert "leaked" not in err and "Traceback" not in err, err
    assert not [f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % proc.pid)]


# A fork server killed outright (the out-of-memory killer) at a moment of a call's end, on two
# processors, where the server's end lags its kill most: then the process's next pooled call. The
# process prints how the call ended, how the next one did, and its files.
_SERVER_KILLED = textwrap.dedent("""
    import os, signal, sys
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import numpy as np, pandas as pd
    import tavix.Bins as B
    from tavix import _pools
    import _worker_deaths

    moment = sys.argv[1]
    B._POOL_MIN_CELLS = 0
    X = pd.DataFrame(np.random.default_rng(7).normal(size=(20000, 2)), columns=["a", "b"])
    own = B._x1FreqBin
    bins = B.FreqBin_mp(X, cores=2)  # the fork server runs from here on
    server = _pools.server._server_pid()

    def kill():
        os.kill(server, signal.SIGKILL)

    def as_it_calls(where):
        # The package's modules look the function up as they call it.
        original = getattr(_pools, where)

        def hooked(*args):
            setattr(_pools, where, original)
            kill()
            return original(*args)

        setattr(_pools, where, hooked)

    if moment == "in its last task":
        B._x1FreqBin = _worker_deaths.ends_its_server_at_b
    elif moment != "between calls":
        as_it_calls(moment)
    try:
        print("call", "returned" if B.FreqBin_mp(X, cores=2) == bins else "returned other bins", flush=True)
    except RuntimeError as e:
        print("call failed:", e, flush=True)
    B._x1FreqBin = own
    if moment == "between calls":
        kill()
    print("next", "returned" if B.FreqBin_mp(X, cores=2) == bins else "returned other bins",
          "by another server" if _pools.server._server_pid() != server else "by the killed server", flush=True)
    print("files", sorted(f for f in os.listdir("/dev/shm") if f.startswith("tavix-%d-" % os.getpid())), flush=True)
""")


# The moments: in the call's last task (the call loses its server while a task remains); as it ends
# its workers, once every result is in; as it removes its files; after it has returned.
@pytest.mark.parametrize("moment, call", [
    ("in its last task", "call failed: The fork server of the worker processes was stopped by signal SIGKILL (9)"),
    ("workers_ended", "call returned"),
    ("end", "call returned"),
    ("between calls", "call returned"),
])
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="pins the process to two processors")
def test_a_fork_server_killed_as_a_call_ends_is_replaced_by_the_next_call(moment, call, tmp_path):
    """The next call once failed, told that the server had stopped before its tasks were done: the
    server it asked for workers had been killed, and took their requests as it went."""
    with _python(_SERVER_KILLED, moment, tmp_path=tmp_path) as proc:
        try:
            out, err = proc.communicate(timeout=PATIENCE)
        finally:
            proc.kill()
    assert proc.returncode == 0, err
    ended = [line for line in out.splitlines() if line.startswith(("call", "next", "files"))]
    assert len(ended) == 3 and ended[0].startswith(call), out + err
    assert ended[1:] == ["next returned by another server", "files []"], out + err
    assert "leaked" not in err and "Traceback" not in err, err


# A worker of the package's server that finds its pool's lock gone (its caller ended the pool as it
# exited, before the worker read what it was forked for) fails silently; any other failure of a
# worker is printed as before.
_WORKER_FAILURES = textwrap.dedent("""
    import io, os, sys
    import tavix._pool_server  # the server's settings and its hook for failures, here in a plain process
    from multiprocessing import synchronize

    def fails(make):
        try:
            make()
        except BaseException:
            sys.excepthook(*sys.exc_info())

    def lock_gone():
        lock = synchronize.Lock.__new__(synchronize.Lock)
        lock.__setstate__((0, 1, 1, "/tavix-gone-%d" % os.getpid()))

    def other():
        raise ValueError("a worker's own failure")

    pid = os.fork()
    if pid == 0:  # as a worker the server forked
        for make in (lock_gone, other):
            sys.stderr = io.StringIO()
            fails(make)
            print(make.__name__, "Traceback" in sys.stderr.getvalue(), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
""")


def test_a_worker_that_finds_its_pools_lock_gone_fails_silently(fresh_python):
    out = fresh_python(_WORKER_FAILURES).stdout.splitlines()
    assert [line for line in out if line] == ["lock_gone False", "other True"]


# A server killed just before the library collects it, inside its own request for a worker (where
# the package cannot look first): its end is still named with its signal.
_SERVER_COLLECTED = textwrap.dedent("""
    import os, signal, time
    import numpy as np, pandas as pd
    import tavix.Bins as B
    from tavix import _pools

    B._POOL_MIN_CELLS = 0
    X = pd.DataFrame(np.random.default_rng(7).normal(size=(2000, 2)), columns=["a", "b"])
    B.FreqBin_mp(X, cores=2)
    old = _pools.server._server_pid()
    os.kill(old, signal.SIGKILL)
    while os.waitid(os.P_PID, old, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        time.sleep(0.01)
    _pools.server._the_server()._server.ensure_running()  # the library's own look, which collects it
    print(_pools.server._server_pid() != old, _pools.server.server_end(servers=(old,)))
""")


def test_a_server_the_library_collects_is_named_with_its_signal(fresh_python):
    assert fresh_python(_SERVER_COLLECTED).stdout.splitlines()[-1] == "True (True, -9)"
