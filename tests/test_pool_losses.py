"""A process of a served pool lost in a call (a worker, the package's fork server, the manager of the
progress), as the out-of-memory killer ends one: the call fails with an error that names the loss,
within seconds, leaves no process and no shared memory behind, and the next call gives what one
process gives."""

import contextlib
import os
import signal
import textwrap

import pytest

from tavix import wording

# A fresh interpreter per case: the server it kills is its own. The killer is a thread that waits for
# the process it means (the event), then kills it: a worker and the manager as they appear, the
# server once the call's workers are up (a first call has started it). The call is then made again.
_LOST = textwrap.dedent("""
    import multiprocessing, os, signal, sys, threading, time, warnings
    import numpy as np, pandas as pd
    import tavix.Bins as B
    from tavix import PathfitPool as P, _pools

    name, lost = sys.argv[1], sys.argv[2]
    if lost.endswith(" through the pipe"):  # no shared memory for the tasks: each goes whole
        _pools.shared_memory._SHM_DIR = "/nonexistent-tavix-shm"
        lost = lost[:-len(" through the pipe")]
    rng = np.random.default_rng(5)
    X = pd.DataFrame(rng.normal(size=(200000, 6)).round(2), columns=["x%d" % i for i in range(6)])
    y = pd.Series(rng.integers(0, 2, size=200000))
    small = X.iloc[:3000]
    stats = B.get_bins_stats(small, y.iloc[:3000], B.FreqBin(small))
    calls = {
        "FreqBin_mp": (lambda: B.FreqBin_mp(X, cores=2), lambda: B.FreqBin(X)),
        "OptBin_mp": (lambda: B.OptBin_mp(X, y, cores=2), lambda: B.OptBin(X, y)),
        "trans_woe_value_mp": (lambda: B.trans_woe_value_mp(X, dict(stats), False, 2),
                               lambda: B.trans_woe_value(X, dict(stats), False)),
        "PathfitPool": (lambda: P.LogisticReg(X, y, n_core=2, iter_num=2).fit()[0],
                        lambda: P.LogisticReg(X, y, n_core=1, iter_num=2).fit()[0]),
    }
    pooled, alone = calls[name]
    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    if lost == "server":
        pooled()  # the server runs, its workers come at once

    def workers():
        return [p for p in multiprocessing.active_children() if "Worker" in p.name and p.pid]

    seen = set()

    def kill():
        while True:
            seen.update(p.pid for p in workers())
            if lost == "worker" and workers():
                os.kill(workers()[0].pid, signal.SIGKILL)
                return
            if lost == "manager":
                found = [p for p in multiprocessing.active_children() if "Manager" in p.name and p.pid]
                if found:
                    os.kill(found[0].pid, signal.SIGKILL)
                    return
            if lost == "server" and len(workers()) >= 2:
                os.kill(_pools.server._server._forkserver_pid, signal.SIGKILL)
                return
            time.sleep(0.001)

    threading.Thread(target=kill, daemon=True).start()
    try:
        pooled()
        print("@ returned")
    except Exception as e:
        print("@ failed:", type(e).__name__, str(e))

    def running(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    assert not [pid for pid in seen if running(pid)], "workers left"
    expected = alone()
    got = pooled()
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    else:
        assert got == expected, (got, expected)
    print("@ again equal")
""")

_NAMED = [wording["1088"] % ("SIGKILL", int(signal.SIGKILL)),
          wording["1090"] % ("SIGKILL", int(signal.SIGKILL)) + wording["1092"],
          wording["1093"] % ("SIGKILL", int(signal.SIGKILL)) + wording["1092"],
          wording["1095"]]


@pytest.mark.parametrize("name, lost", [(name, "worker") for name in ["FreqBin_mp", "OptBin_mp", "PathfitPool"]] +
                         [(name, lost) for name in ["FreqBin_mp", "OptBin_mp"]
                          for lost in ["worker through the pipe", "server through the pipe"]] +
                         [(name, "manager") for name in ["FreqBin_mp", "OptBin_mp"]] +
                         [(name, "server") for name in ["FreqBin_mp", "OptBin_mp", "trans_woe_value_mp",
                                                        "PathfitPool"]])
def test_a_process_of_a_served_pool_lost_in_a_call_is_named_and_leaves_nothing(name, lost, fresh_python):
    out = fresh_python(_LOST, name, lost, check=False, timeout=600)
    lines = [line[2:] for line in out.stdout.splitlines() if line.startswith("@ ")]
    assert out.returncode == 0 and lines[-1:] == ["again equal"], out.stderr
    # A kill that came after the last result leaves the call its result.
    assert lines[0] == "returned" or lines[0] in ["failed: RuntimeError " + named for named in _NAMED], out.stderr
    # The shared memory of the call went with it, not at the interpreter's exit.
    assert "leaked" not in out.stderr


# A call of a pool of 2 or 4 workers under a limit of the user's processes, as a container's limit of
# process ids sets one: a result equal to one process's, or the call refused naming the limit; never
# a wait for ever, nor a bare error of a pipe; the same call in this process works after it.
_LIMITED = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    import tavix.Bins as B
    B._POOL_MIN_CELLS = 0
    X = pd.DataFrame(np.random.default_rng(3).normal(size=(2000, 6)), columns=["x%d" % i for i in range(6)])
    expected = B.FreqBin(X)
    try:
        print("@ equal" if B.FreqBin_mp(X, cores=int(sys.argv[1])) == expected else "@ different")
    except Exception as e:
        print("@ failed:", type(e).__name__, str(e))
    print("@ then" if B.FreqBin_mp(X, cores=1) == expected else "@ then different")
""")


def _unprivileged():
    """The command that runs a child as an unprivileged user (the limit does not hold for the
    administrator) that can still read the interpreter's files; None where there is none."""
    import os
    import shutil

    if not hasattr(os, "getuid") or os.getuid() != 0 or shutil.which("setpriv") is None:
        return None
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
            "--ambient-caps=+dac_override"]


@contextlib.contextmanager
def _one_limited_case_at_a_time():
    import fcntl
    import tempfile

    with open(os.path.join(tempfile.gettempdir(), "tavix-tests-process-limit.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


@pytest.mark.skipif(_unprivileged() is None, reason="needs root to run a child as an unprivileged user")
@pytest.mark.parametrize("cores", [2, 4])
@pytest.mark.parametrize("limit", [20, 24, 26, 32, 40])
def test_a_pool_under_a_limit_of_processes_gives_its_result_or_is_refused_by_name(limit, cores, tmp_path):
    import os
    import pathlib
    import subprocess
    import sys

    import tavix

    root = str(pathlib.Path(tavix.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": root, "HOME": str(tmp_path)}
    os.chmod(tmp_path, 0o777)
    import resource

    # The limit counts every process of the user that the children run as: one case at a time,
    # or the processes of a case running beside it would take its room.
    with _one_limited_case_at_a_time():
        out = subprocess.run(_unprivileged() + [sys.executable, "-c", _LIMITED, str(cores)], capture_output=True,
                             text=True, cwd=tmp_path, env=env, timeout=600,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit)))
    lines = [line[2:] for line in out.stdout.splitlines() if line.startswith("@ ")]
    refused = wording["1096"].split("%s")[0]
    assert lines[-1:] == ["then"], out.stderr
    assert lines[0] == "equal" or lines[0].startswith("failed: RuntimeError " + refused), out.stderr


# A served pool where modellers run it: in a notebook's second %run (a __main__ without __spec__), in a
# working folder since removed, under a TMPDIR as long as a batch scheduler's, with a multiprocessing.py
# of the modeller's own in the working folder and the search path, and without a writable /dev/shm.
# The call gives what one process gives, or is refused naming the cause; nothing prints a traceback.
_PLACES = textwrap.dedent("""
    import os, sys
    import numpy as np, pandas as pd
    import tavix.Bins as B
    place, folder = sys.argv[1], sys.argv[2]
    B._POOL_MIN_CELLS = 0
    X = pd.DataFrame(np.random.default_rng(3).normal(size=(2000, 4)), columns=["x%d" % i for i in range(4)])
    y = pd.Series(np.arange(2000) % 2)
    expected = B.OptBin(X, y)
    if place == "main without __spec__":
        del sys.modules["__main__"].__spec__
    elif place == "removed working folder":
        os.chdir(folder)
        os.rmdir(folder)
    elif place == "multiprocessing.py here":
        os.chdir(folder)
        sys.path.insert(0, folder)
    try:
        print("@ equal" if B.OptBin_mp(X, y, cores=2) == expected else "@ different")
    except Exception as e:
        print("@ failed:", type(e).__name__, str(e))
    print("@ then" if B.OptBin_mp(X, y, cores=1) == expected else "@ then different")
""")

_SHM_READ_ONLY = 'mount -t tmpfs -o ro tmpfs /dev/shm && exec "$@"'


@pytest.mark.parametrize("place", ["main without __spec__", "removed working folder", "long TMPDIR",
                                   "multiprocessing.py here", "read-only /dev/shm"])
def test_a_served_pool_runs_where_modellers_run_it_or_is_refused_by_name(place, tmp_path, fresh_python):
    import os
    import pathlib
    import shutil
    import subprocess
    import sys

    import tavix

    root = str(pathlib.Path(tavix.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": root}
    folder = tmp_path / "work"
    folder.mkdir()
    command = [sys.executable, "-c", _PLACES, place, str(folder)]
    if place == "long TMPDIR":
        long = tmp_path / ("t" * max(1, 104 - len(str(tmp_path)) - 1))
        long.mkdir()
        assert len(str(long)) >= 104
        env["TMPDIR"] = str(long)
    elif place == "multiprocessing.py here":
        (folder / "multiprocessing.py").write_text("raise ImportError('a modeller of her own')\n")
    elif place == "read-only /dev/shm":
        if shutil.which("unshare") is None or os.geteuid() != 0:
            pytest.skip("needs a mount namespace of its own")
        command = ["unshare", "--mount", "sh", "-c", _SHM_READ_ONLY, "sh"] + command
    out = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600)
    lines = [line[2:] for line in out.stdout.splitlines() if line.startswith("@ ")]
    assert lines[-1:] == ["then"], out.stderr
    if place == "read-only /dev/shm":
        assert lines[0].startswith("failed: RuntimeError " + wording["1099"].split("%s")[0]) and \
            lines[0].endswith(wording["1099"].split("%s")[1]), out.stderr
    else:
        assert lines[0] == "equal", out.stderr
    assert "Traceback" not in out.stderr


# A daemon thread inside a package call, in the calling process (one core) or waiting on its pool
# (a binning driver, the stepwise search), as the interpreter exits: the interpreter ends such a
# thread as it next takes the GIL, and native code it unwinds through must neither catch that end nor
# let it pass a destructor; a pooled call stops before that end. The process exits with 0. The main
# thread exits at several moments of the thread's calls, which run back to back.
_DAEMON_AT_EXIT = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, pandas as pd
    import tavix.Bins as B
    from tavix import PathfitPool as P
    call, cores, after = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    B._POOL_MIN_CELLS = 0
    X = pd.DataFrame(np.random.default_rng(3).normal(size=(200000, 6)), columns=["x%d" % i for i in range(6)])
    y = pd.Series(np.arange(200000) % 2)
    # The search's target follows three of the variables, so that its rounds each add one.
    z = (X.x0 + X.x1 + X.x2 + np.random.default_rng(4).normal(size=200000) > 0).astype(int)
    calls = {"OptBin_mp": lambda: B.OptBin_mp(X, y, cores=cores), "FreqBin_mp": lambda: B.FreqBin_mp(X, cores=cores),
             "PathfitPool": lambda: P.LogisticReg(X.iloc[:20000], z.iloc[:20000], n_core=cores, iter_num=3).fit()}
    begun = threading.Event()

    def run():
        while True:
            begun.set()
            calls[call]()

    threading.Thread(target=run, daemon=True).start()
    begun.wait()
    time.sleep(after)
""")


@pytest.mark.parametrize("call, cores", [("OptBin_mp", 1), ("OptBin_mp", 2), ("FreqBin_mp", 1), ("FreqBin_mp", 2),
                                         ("PathfitPool", 2)])
def test_a_daemon_thread_in_a_call_as_the_interpreter_exits_leaves_exit_code_0(call, cores, fresh_python):
    for after in (0.2, 0.3, 0.5, 0.8, 1.2):
        out = fresh_python(_DAEMON_AT_EXIT, call, cores, after, check=False, timeout=600)
        assert out.returncode == 0, (after, out.stderr[-2000:])
        if cores > 1:
            # The pooled call stopped as a Ctrl-C stops it, silently: no worker left to fail, no
            # shared memory left to the interpreter's exit.
            assert "Traceback" not in out.stderr and "leaked" not in out.stderr, (after, out.stderr[-2000:])


# The flow of several processes without shared locks: refused as it starts, before any step reads
# or saves anything, naming the cause and no_cores = 1.
_FLOW_WITHOUT_LOCKS = textwrap.dedent("""
    import contextlib, io, os, sys
    from tavix.ScoreCard import CardFlow
    work = sys.argv[1]
    settings = dict(no_cores=2, work_space=work, y="bad", sample_weight_col=None, fit_weight_col=None,
                    measure_weight_col=None, y_stat_group_cols=None, exclude_cols=None,
                    model_data_file_path=os.path.join(work, "absent"), performance_data_file_path=None,
                    psi_data_file_path=None, oot_data_file_path=None, reject_data_file_path=None,
                    train_data_name="train", y_label=None, freqBin_cnt=5, spec_value={}, default_spec_value=[],
                    order_cate_vars={}, unorder_cate_vars={}, no_wild_treat={}, default_no_wild_treat="M",
                    mono_suggest=False, mono={}, default_mono="N", distr_min={}, default_distr_min=0.02,
                    rate_gain_min={}, default_rate_gain_min=0.001, bin_cnt_max={}, default_bin_cnt_max=None,
                    spec_distr_min={}, default_spec_distr_min=None, spec_comb_policy={},
                    default_spec_comb_policy="N", cust_bins={}, optBin_prcs=2, fore_filters=None, filters={})
    with contextlib.redirect_stdout(io.StringIO()):
        flow = CardFlow(**settings)
    try:
        flow.start(1, 10)
        print("@ ran")
    except Exception as e:
        print("@ failed:", type(e).__name__, str(e))
    print("@ files:", sorted(os.listdir(work)))
""")


# The system's error met while making a lock in /dev/shm (argv[2], an errno name), made where the
# library makes its locks; then a pooled call, the same call in one process, and the flow above.
_LOCKS_REFUSED = textwrap.dedent("""
    import _multiprocessing, errno, os, sys
    import numpy as np, pandas as pd
    import tavix.Bins as B

    code = getattr(errno, sys.argv[2])

    def refused(*args, **kwargs):
        raise OSError(code, os.strerror(code))

    _multiprocessing.SemLock = refused
    B._POOL_MIN_CELLS = 0
    rng = np.random.default_rng(1)
    X = pd.DataFrame(rng.normal(size=(400, 3)), columns=["a", "b", "c"])
    y = pd.Series((rng.random(400) < 0.3).astype(int))
    try:
        B.OptBin_mp(X, y, cores=2)
        print("@ ran")
    except Exception as e:
        print("@ failed:", type(e).__name__, str(e))
    print("@ then" if B.OptBin_mp(X, y, cores=1) == B.OptBin(X, y) else "@ then different")
""") + _FLOW_WITHOUT_LOCKS


@pytest.mark.parametrize("error, key", [("ENOSPC", "1101"), ("ENOENT", "1100"), ("EROFS", "1099"),
                                        ("EACCES", "1099"), ("EIO", "1098")],
                         ids=["full", "absent", "read-only", "not writable", "other"])
def test_a_pool_without_shared_locks_names_what_the_system_met(error, key, tmp_path, fresh_python):
    """A full /dev/shm is no read-only one: each error while making the locks is reported by its
    cause and its fix, for a pooled call and a flow of several processes (before any step saves),
    and the same work in one process runs."""
    import errno

    work = tmp_path / "work"
    work.mkdir()
    out = fresh_python(_LOCKS_REFUSED, work, error, check=False, timeout=600)
    lines = [line[2:] for line in out.stdout.splitlines() if line.startswith("@ ")]
    code = getattr(errno, error)
    expected = "failed: RuntimeError " + wording[key] % (OSError(code, os.strerror(code)),)
    assert lines == [expected, "then", expected, "files: []"], out.stdout + out.stderr


@pytest.mark.skipif(_unprivileged() is None, reason="needs a mount namespace of its own")
def test_a_flow_of_several_processes_without_shared_locks_is_refused_before_any_step(tmp_path):
    import os
    import pathlib
    import subprocess
    import sys

    import tavix

    root = str(pathlib.Path(tavix.__file__).resolve().parents[1])
    work = tmp_path / "work"
    work.mkdir()
    out = subprocess.run(["unshare", "--mount", "sh", "-c", _SHM_READ_ONLY, "sh", sys.executable, "-c",
                          _FLOW_WITHOUT_LOCKS, str(work)], capture_output=True, text=True, cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": root}, timeout=600)
    lines = [line[2:] for line in out.stdout.splitlines() if line.startswith("@ ")]
    assert lines[0].startswith("failed: RuntimeError " + wording["1099"].split("%s")[0]) and \
            lines[0].endswith(wording["1099"].split("%s")[1]), out.stderr
    assert lines[1] == "files: []", out.stderr
