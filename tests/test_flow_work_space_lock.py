"""One writing flow at a time on a work space: a second `start`, `redo_bins` or `dat_update` on the
same folder refuses at once, naming the holder; a lock left by a process that no longer runs is
taken over; a folder that cannot lock stops the flow instead of running unlocked.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test)."""

import builtins
import contextlib
import errno
import json
import os
import pickle
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

import tavix
from tavix import _worklock
from test_flow_rebin import new_flow, pristine, project, quiet, settings, work_files  # noqa: F401

pytestmark = pytest.mark.usefixtures("heap_frozen")

W = tavix.wording
TESTS = os.path.dirname(os.path.abspath(__file__))
# The folder holding the tavix the tests import (the installed package, or a source tree built in place).
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tavix.__file__)))


def lock_path(root):
    return os.path.join(root, "work", _worklock.LOCK_NAME)


# How long the other flow may take (a busy machine included) before it counts as hung.
CHILD_SECONDS = 300


@contextlib.contextmanager
def other_flow(project, held="FreqBin", **settings):
    """Another process runs start(2, 6) on the project (with `settings`) and stops inside the
    binning function `held` until the test lets it go; yields the process."""
    script = textwrap.dedent("""
        import gc, sys
        sys.path[:0] = [%r, %r]
        import tavix.ScoreCard as SC
        from test_flow_rebin import new_flow
        gc.freeze()  # the imported modules, passed over by each step's collection (tests/_heap.py)

        real = getattr(SC, %r)

        def held_binning(*args, **kw):
            print("binning", flush=True)
            sys.stdin.readline()
            return real(*args, **kw)

        flow = new_flow(%r, **%r)
        setattr(SC, %r, held_binning)
        flow.start(2, 6)
        print("done", flush=True)
    """) % (ROOT, TESTS, held, project, settings, held)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, TESTS, os.environ.get("PYTHONPATH", "")]))
    # started in the project folder, so a source checkout in the current folder cannot shadow tavix
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=env, cwd=project)
    # A child that hangs is killed after a while, which ends every read of its output (here and in
    # the tests): the test then fails instead of waiting for ever.
    watchdog = threading.Timer(CHILD_SECONDS, child.kill)
    watchdog.daemon = True
    watchdog.start()
    try:
        for line in child.stdout:
            if line.strip() == "binning":
                break
        else:
            pytest.fail("the other flow ended before binning (exit %s; killed if it ran past %d s)"
                        % (child.wait(), CHILD_SECONDS))
        yield child
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.fixture
def running_flow(project):
    """Another process runs start(2, 6) on the project and stops inside its equal-frequency binning
    until the test lets it go; yields (process, project root)."""
    with other_flow(project) as child:
        yield child, project


def test_a_second_flow_refuses_while_another_computes(running_flow):
    child, root = running_flow
    holder = json.load(open(lock_path(root)))
    assert (holder["pid"], holder["host"], holder["call"]) == (child.pid, socket.gethostname(), "start(2, 6)")
    flow = new_flow(root)
    before = work_files(root)
    named = r"in use: start\(2, 6\) runs there \(process %d on host %s, started %s\)" % (
        child.pid, socket.gethostname(), holder["started"].replace("+", r"\+"))
    for call in (lambda: flow.start(3, 6), flow.redo_bins, lambda: flow.dat_update(["perfData"])):
        with pytest.raises(RuntimeError, match=named):
            quiet(call)
    assert work_files(root) == before
    # Reading results back writes nothing and needs no lock.
    quiet(flow.start, load_step=6)
    assert flow.woes

    # Once the other flow ends, its lock is gone and the work space holds its results alone.
    child.stdin.write("\n")
    child.stdin.close()
    assert child.stdout.read().splitlines()[-1] == "done" and child.wait() == 0
    assert not os.path.exists(lock_path(root))
    quiet(new_flow(root).start, 6, 6)


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def write_lock(root, **holder):
    base = dict(pid=dead_pid(), host=socket.gethostname(), started="2026-01-02 03:04:05 +0000",
                call="start(1, 10)", token="earlier")
    base.update(holder)
    with open(lock_path(root), "w") as fh:
        json.dump(base, fh)
    return base


def test_a_lock_left_by_a_killed_process_is_taken_over(project):
    holder = write_lock(project)
    flow = new_flow(project)
    _, lines = quiet(flow.start, 6, 6)
    assert lines[0] == W["1406"] % (os.path.join(project, "work"), holder["pid"], holder["host"], holder["started"])
    assert not os.path.exists(lock_path(project))


@pytest.mark.parametrize("holder", [
    dict(host="elsewhere.example"),  # another machine: cannot be checked from here
    dict(pid=os.getpid()),  # this very process, from another thread or an earlier run that never released
])
def test_a_lock_that_cannot_be_shown_stale_refuses_and_stays(project, holder):
    holder = write_lock(project, **holder)
    flow = new_flow(project)
    before = work_files(project)
    with pytest.raises(RuntimeError) as caught:
        quiet(flow.start, 6, 6)
    assert str(caught.value) == W["1405"] % (os.path.join(project, "work"), "start(1, 10)", holder["pid"],
                                             holder["host"], holder["started"], lock_path(project))
    assert work_files(project) == before


def test_an_unreadable_lock_file_refuses(project, monkeypatch):
    monkeypatch.setattr(_worklock, "_READ_TRIES", 2)
    with open(lock_path(project), "w") as fh:
        fh.write("{half")
    with pytest.raises(RuntimeError, match=r"lock file .* cannot be read .*remove the lock file"):
        quiet(new_flow(project).start, 6, 6)
    assert os.path.exists(lock_path(project))


@pytest.mark.parametrize("fault", ["no exclusive creation", "another content"])
def test_a_folder_that_cannot_lock_stops_the_flow(project, monkeypatch, fault):
    flow = new_flow(project)
    before = work_files(project)
    real_open, real_read = os.open, _worklock._read
    if fault == "no exclusive creation":
        def refusing_open(path, flags, *args):
            if str(path).endswith(_worklock.LOCK_NAME):
                raise OSError(errno.ENOTSUP, "Operation not supported")
            return real_open(path, flags, *args)

        monkeypatch.setattr(os, "open", refusing_open)
    else:
        # The read-back right after creating shows another flow's content.
        reads = []

        def foreign_read(path):
            reads.append(path)
            return dict(real_read(path), token="someone else") if len(reads) == 1 else real_read(path)

        monkeypatch.setattr(_worklock, "_read", foreign_read)
    with pytest.raises(OSError, match=r"cannot be made .*does not run unlocked"):
        quiet(flow.start, 6, 6)
    assert work_files(project) == before


def test_the_lock_is_released_when_the_run_fails_and_is_reentrant(project):
    flow = new_flow(project, freqBin_cnt=5)
    with pytest.raises(ValueError, match="out of date"):
        quiet(flow.start, 6, 6)
    assert not os.path.exists(lock_path(project))
    # The reject flow run as step 11 takes the lock its modelling flow already holds.
    with _worklock.held(os.path.join(project, "work"), "start(1, 11)"):
        with _worklock.held(os.path.join(project, "work", "."), "CardRej.start()"):
            assert os.path.exists(lock_path(project))
        assert os.path.exists(lock_path(project))
    assert not os.path.exists(lock_path(project))


def _fails_for(start, real):
    """os.fsync that fails as a full disk for a file whose name starts with `start`."""
    def fsync(fd):
        if os.path.basename(os.readlink("/proc/self/fd/%d" % fd)).startswith(start):
            raise OSError(errno.ENOSPC, "No space left on device")
        return real(fd)

    return fsync


def test_a_lock_file_that_cannot_be_written_is_removed(project, monkeypatch):
    monkeypatch.setattr(os, "fsync", _fails_for(_worklock.LOCK_NAME, os.fsync))
    flow = new_flow(project)
    before = work_files(project)
    work = os.path.join(project, "work")
    with pytest.raises(OSError) as caught:
        quiet(flow.start, 6, 6)
    assert caught.value.errno == errno.ENOSPC
    assert caught.value.strerror == W["1412"] % (lock_path(project), work, "No space left on device")
    assert work_files(project) == before and not os.path.exists(lock_path(project))
    # Once there is space again, the next call runs: no empty lock file is left to refuse it.
    monkeypatch.undo()
    quiet(new_flow(project).start, 6, 6)


def test_a_full_disk_while_writing_a_result_names_the_work_space_and_the_file(project, monkeypatch):
    monkeypatch.setattr(os, "fsync", _fails_for(".6_woe.pkl", os.fsync))
    flow = new_flow(project)
    woe = os.path.join(project, "work", "6_woe.pkl")
    earlier = open(woe, "rb").read()
    with pytest.raises(OSError) as caught:
        quiet(flow.start, 6, 6)
    assert caught.value.errno == errno.ENOSPC and caught.value.filename == woe
    assert caught.value.__notes__ == [W["1413"] % (woe, os.path.join(project, "work"))]
    assert open(woe, "rb").read() == earlier
    assert not os.path.exists(lock_path(project))
    assert not [name for name in os.listdir(os.path.join(project, "work")) if name.endswith(".tmp")]


def test_taking_over_a_stale_lock_removes_the_temporary_files_of_killed_writes(project):
    work = os.path.join(project, "work")
    left = [".8_model.pklx1y2z3a4.tmp", ".10_preds.pkl_abc1234.tmp", ".5_record.json9q8w7e6r.tmp",
            ".0_insts.pklabcdefgh.tmp", ".tmp-k3j4h5g6.xlsx", ".demo_Report.xlsx.tmp-k3j4h5g6.xlsx"]
    # Files of the user's that only look alike stay.
    kept = [".notes.tmp", "draft.pkl.tmp", ".tmp-short.xlsx", ".6_woe.pklabc.tmp"]
    for name in left + kept:
        with open(os.path.join(work, name), "wb") as fh:
            fh.write(b"half")
    write_lock(project)
    quiet(new_flow(project).start, 6, 6)
    names = set(os.listdir(work))
    assert not names & set(left) and set(kept) <= names


# ---------------------------------------------------------------- the settings snapshot


def snapshot(root):
    with open(os.path.join(root, "work", "0_insts.pkl"), "rb") as fh:
        return pickle.load(fh)


def test_the_snapshot_is_the_running_flows_while_it_holds_the_lock(project):
    # The other flow stops in its optimal binning, after its first results (and its snapshot) are written.
    with other_flow(project, held="OptBin", model_name="first") as child:
        theirs = snapshot(project)
        assert theirs["model_name"] == "first" and theirs["work_space"] == os.path.join(project, "work")
        second = new_flow(project, model_name="second")
        assert snapshot(project) == theirs
        with pytest.raises(RuntimeError, match="in use"):
            quiet(second.start, 2, 6)
        quiet(second.start, load_step=3)
        assert snapshot(project) == theirs
        child.stdin.write("\n")
        child.stdin.close()
        assert child.wait() == 0 and snapshot(project) == theirs
    # The second flow's own call that computes writes its settings.
    quiet(second.start, 6, 6)
    assert snapshot(project) == {**second.insts} and snapshot(project)["model_name"] == "second"


@pytest.fixture
def read_only(monkeypatch):
    """Makes a folder read-only: by its permissions, or, where they do not bind (the superuser), by
    refusing every change inside it as a read-only file system would."""
    restore = []

    def make(folder):
        folder = os.path.realpath(folder)
        if os.geteuid() != 0:
            restore.append((folder, os.stat(folder).st_mode))
            os.chmod(folder, 0o555)
            return

        def inside(path):
            return isinstance(path, (str, bytes, os.PathLike)) and os.path.realpath(os.fsdecode(path)).startswith(
                folder + os.sep)

        def refuse(path):
            raise OSError(errno.EROFS, "Read-only file system", os.fsdecode(path))

        def guarded(real, check):
            def call(*args, **kw):
                if check(*args, **kw):
                    refuse(args[0])
                return real(*args, **kw)
            return call

        writing = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND
        monkeypatch.setattr(os, "open", guarded(os.open, lambda p, flags, *a, **k: inside(p) and flags & writing))
        monkeypatch.setattr(builtins, "open", guarded(builtins.open, lambda p, mode="r", *a, **k: inside(p) and any(
            c in mode for c in "wax+")))
        for name in ("replace", "rename", "remove", "unlink", "mkdir", "chmod", "utime"):
            monkeypatch.setattr(os, name, guarded(getattr(os, name), lambda p, *a, **k: inside(p)))

    yield make
    for folder, mode in restore:
        os.chmod(folder, mode)


def test_results_load_from_a_read_only_work_space(project, read_only):
    work = os.path.join(project, "work")
    before = work_files(project)
    read_only(work)
    with pytest.raises(OSError):
        open(os.path.join(work, "probe"), "w")
    flow = new_flow(project)
    quiet(flow.start, load_step=6)
    assert flow.woes and flow.train_optbins
    assert work_files(project) == before
