"""One writing flow at a time on a work space: a second `start`, `redo_bins` or `dat_update` on the
same folder refuses at once, naming the holder; a lock left by a process that no longer runs is
taken over; a folder that cannot lock stops the flow instead of running unlocked.

Uses the small project of test_flow_rebin (steps 1 to 6 run once, one private copy per test)."""

import errno
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

import tavix
from tavix import _worklock
from test_flow_rebin import new_flow, pristine, project, quiet, settings, work_files  # noqa: F401

W = tavix.wording
TESTS = os.path.dirname(os.path.abspath(__file__))
# The folder holding the tavix the tests import (the installed package, or a source tree built in place).
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tavix.__file__)))


def lock_path(root):
    return os.path.join(root, "work", _worklock.LOCK_NAME)


# How long the other flow may take (a busy machine included) before it counts as hung.
CHILD_SECONDS = 300


@pytest.fixture
def running_flow(project):
    """Another process runs start(2, 6) on the project and stops inside its equal-frequency binning
    until the test lets it go; yields (process, project root)."""
    script = textwrap.dedent("""
        import sys
        sys.path[:0] = [%r, %r]
        import tavix.ScoreCard as SC
        from test_flow_rebin import new_flow

        real = SC.FreqBin

        def held_binning(*args, **kw):
            print("binning", flush=True)
            sys.stdin.readline()
            return real(*args, **kw)

        flow = new_flow(%r)
        SC.FreqBin = held_binning
        flow.start(2, 6)
        print("done", flush=True)
    """) % (ROOT, TESTS, project)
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
        yield child, project
    finally:
        watchdog.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()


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
