"""A run of steps 1 to 11 with worker pools, stopped at seeded random moments: by a Ctrl-C (SIGINT to
its process group, as a terminal sends it) or by SIGKILL of the run alone (as the out-of-memory
killer ends it). After each stop the run has ended within a bound (a Ctrl-C that came before the
last step finished ends it with KeyboardInterrupt), no process of the run is left, the work space's
lock does not keep the next run out, and that run, resuming after the last saved step, saves what an
uninterrupted run saves. A run that the stop cut short in the middle of saving a step is told as such
by the next one, naming the call that computes that step again, which is then followed as a user
would; a result is never told as damaged.

The same stops come at random moments of the reject inference (steps 1 to 10 read back) while
every core the run may use is busy with other work: the run, its pools and a busy process a core
held to two cores (where the machine has more), so that the rest of the machine runs on.

TAVIX_INTERRUPT_TRIALS and TAVIX_INTERRUPT_LOAD_TRIALS set how many moments are tried (a few by
default)."""

import os
import pathlib
import pickle
import random
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

import tavix

from _example_workspace import example_workspace
from _waits import PATIENCE

TRIALS = int(os.environ.get("TAVIX_INTERRUPT_TRIALS", "3"))
LOAD_TRIALS = int(os.environ.get("TAVIX_INTERRUPT_LOAD_TRIALS", "3"))
BOUND = PATIENCE  # seconds a run may take to end after it is stopped, or to resume

# The run: steps `start` to 11 with two workers; small tables still go to the pools. It writes
# the monotonic time at which its last step finished to the file `finished`, and exits with 3 on
# KeyboardInterrupt. The imports are part of it: a Ctrl-C may come while they load.
RUN = """
import os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
if os.environ.get("TAVIX_TEST_CORES"):
    os.sched_setaffinity(0, {int(core) for core in os.environ["TAVIX_TEST_CORES"].split(",")})
try:
    work, start = sys.argv[1], int(sys.argv[2])
    import tavix.Bins as B
    B._POOL_MIN_CELLS = 0
    B._WOE_POOL_MIN_CELLS = 0
    from tavix.ScoreCard import CardFlow
    kept = ("x01", "x11")
    excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if "x%02d" % i not in kept]
    # no p-value limit: on so few rows no variable reaches 0.05, and step 8 refuses an empty model
    flow = CardFlow("instructions.ini", work_space=work, no_cores=2, freqBin_cnt=8, exclude_cols=excluded,
                    rej_iter_num=1, pvalue_max=None)
    flow.start(start, 11)
    finished = time.monotonic()
    with open(os.path.join(work, "..", "finished"), "w") as fh:
        fh.write(repr(finished))
except KeyboardInterrupt:
    sys.exit(3)
"""

# A step's saved result begins with its number; step 11's with "rej_".
STEPS = 11


def _run(root, work, start, token, cores=None):
    """Starts the run; held to the processors `cores` (the workers it starts too) when given."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(pathlib.Path(tavix.__file__).resolve().parents[1]),
                                                        os.environ.get("PYTHONPATH", "")]),
           "TAVIX_TEST_RUN": token}
    if cores:
        env["TAVIX_TEST_CORES"] = ",".join(map(str, sorted(cores)))
    return subprocess.Popen([sys.executable, "-c", RUN, str(work), str(start)], cwd=root, env=env,
                            start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def _left(token):
    """The processes still carrying the run's token in their environment (the run and its workers)."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as fh:
                if ("TAVIX_TEST_RUN=" + token).encode() in fh.read().split(b"\0"):
                    left.append(int(pid))
        except OSError:
            pass
    return left


def _none_left(token):
    deadline = time.monotonic() + BOUND
    while _left(token):
        assert time.monotonic() < deadline, "processes of the stopped run are left: %s" % _left(token)
        time.sleep(0.1)


def _plain(obj, work):
    """`obj` as plain values: tables and series as their labels and values, objects as their
    attributes (a fitted model as its parameters, without its summary table, which holds the date of
    the fit), the work space's path as "<work>"."""
    import pandas as pd

    if isinstance(obj, pd.DataFrame):
        return ("frame", _plain(obj.to_dict("split"), work))
    if isinstance(obj, pd.Series):
        return ("series", obj.name, _plain(list(obj.index), work), _plain(list(obj.values), work))
    if isinstance(obj, dict):
        return {_plain(k, work): _plain(v, work) for k, v in obj.items() if k != "perf"}
    if isinstance(obj, (list, tuple)):
        return type(obj)(_plain(v, work) for v in obj)
    if isinstance(obj, str):
        return obj.replace(str(work), "<work>")
    if hasattr(obj, "params") and hasattr(obj, "model"):
        return ("fit", _plain(obj.params, work))
    if hasattr(obj, "__dict__") and type(obj).__module__.startswith("tavix"):
        return (type(obj).__name__, _plain(vars(obj), work))
    return obj


def _saved(work, copied_from=None):
    """Every saved result, as plain values (see _plain), by file name; the path of the work space
    `copied_from` (results copied from there hold it) reads as "<work>" too."""
    saved = {path.name: repr(_plain(pickle.loads(path.read_bytes()), work))
             for path in sorted(pathlib.Path(work).glob("*.pkl"))}
    if copied_from is not None:
        saved = {name: text.replace(str(copied_from), "<work>") for name, text in saved.items()}
    return saved


def _resume_step(work):
    """The first step without its saved result (step 11 once steps 1 to 10 have theirs)."""
    names = os.listdir(work) if os.path.isdir(work) else []
    for step in range(1, STEPS):
        if not any(n.startswith("%d_" % step) and n.endswith(".pkl") for n in names):
            return step
    return STEPS


def _finish(proc):
    try:
        _, err = proc.communicate(timeout=BOUND)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail("the run did not end within %s s" % BOUND)
    return err


def _resume(root, work, token, cores=None):
    """Runs on from the first step without its saved result. A refusal that tells a save the stop cut
    short names the call that computes that step again: it is followed once."""
    start = _resume_step(work)
    for _ in range(2):
        resumed = _run(root, work, start, token, cores)
        err = _finish(resumed)
        if resumed.returncode == 0:
            return
        assert "damaged" not in err, err
        told = re.search(r"(?:save of step \d+|save of the reject inference's results) was interrupted.*"
                         r"start\((\d+), (\d+)\)", err)
        assert told and int(told.group(2)) == STEPS, err
        start = int(told.group(1))
    pytest.fail("the advised call did not run: %s" % err)


def _stopped_and_resumed(root, work, start, seconds, kind, cores=None):
    """Runs steps `start` to 11 in `work` (on the processors `cores`, when given), stops the run after
    `seconds` with `kind` (SIGINT as Ctrl-C to the run and its workers, SIGKILL to the run alone,
    whose workers must not outlive it), checks that it ended cleanly, and resumes it (see _resume)."""
    marker = root / "finished"
    if marker.exists():
        marker.unlink()
    token = uuid.uuid4().hex
    proc = _run(root, work, start, token, cores)
    time.sleep(seconds)
    if kind == signal.SIGINT:
        os.killpg(proc.pid, signal.SIGINT)
    else:
        os.kill(proc.pid, signal.SIGKILL)
    sent = time.monotonic()
    err = _finish(proc)
    # A stop after the last step finished may end the run either way; before, it must stop it.
    if not (marker.exists() and float(marker.read_text()) <= sent):
        assert proc.returncode == (3 if kind == signal.SIGINT else -signal.SIGKILL), err
    _none_left(token)
    _resume(root, work, token, cores)


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    root = tmp_path_factory.mktemp("interrupted")
    example_workspace(root, 0.01)
    token = uuid.uuid4().hex
    began = time.monotonic()
    proc = _run(root, root / "reference", 1, token)
    err = _finish(proc)
    assert proc.returncode == 0, err
    duration = time.monotonic() - began
    (root / "finished").unlink()
    return root, duration, _saved(root / "reference")


def _moments():
    """(signal, moment as a share of an uninterrupted run's time): Ctrl-C and SIGKILL in turn."""
    rng = random.Random(20261214)
    return [([signal.SIGINT, signal.SIGKILL][i % 2], rng.uniform(0.02, 1.05)) for i in range(TRIALS)]


@pytest.mark.parametrize("trial", range(TRIALS))
def test_a_run_stopped_at_any_moment_ends_cleanly_and_resumes(reference, trial):
    root, duration, expected = reference
    kind, share = _moments()[trial]
    work = root / ("trial%d" % trial)
    _stopped_and_resumed(root, work, 1, share * duration, kind)
    assert _saved(work) == expected


# A process that counts for `seconds` (an upper bound: the test ends it sooner) on the one processor
# given, or wherever it may run.
_BUSY = ("import os, sys, time\nif sys.argv[2] != '-':\n    os.sched_setaffinity(0, {int(sys.argv[2])})\n"
         "end = time.monotonic() + float(sys.argv[1])\nwhile time.monotonic() < end:\n    pass\n")


@pytest.fixture
def busy_machine(request):
    """The processors of the busy run: two of those this process may run on (a CI run held to 2
    cores of 8 has 2), each kept busy by a process of its own; trials run side by side take other
    pairs where there are more. Held to two, the run meets what a machine busy on every core gives
    it without taking every core of a machine that runs other tests beside it. Where processors
    cannot be chosen, a busy process on every core and no holding."""
    if hasattr(os, "sched_getaffinity"):
        allowed = sorted(os.sched_getaffinity(0))
        first = 2 * request.node.callspec.params["trial"] % max(len(allowed) - 1, 1)
        cores = allowed[first:first + 2]
        spots = [str(core) for core in cores]
    else:
        cores, spots = None, ["-"] * (os.cpu_count() or 1)
    busy = [subprocess.Popen([sys.executable, "-c", _BUSY, str(4 * BOUND), spot]) for spot in spots]
    try:
        yield cores
    finally:
        for proc in busy:
            proc.kill()
        for proc in busy:
            proc.wait()


@pytest.fixture(scope="module")
def reject_reference(reference):
    """The time the reject inference alone takes (steps 1 to 10 read back) on a copy of the reference."""
    root, _, expected = reference
    work = root / "reject-reference"
    shutil.copytree(root / "reference", work)
    began = time.monotonic()
    proc = _run(root, work, STEPS, uuid.uuid4().hex)
    err = _finish(proc)
    assert proc.returncode == 0, err
    (root / "finished").unlink()
    assert _saved(work, root / "reference") == expected
    return time.monotonic() - began


@pytest.mark.parametrize("trial", range(LOAD_TRIALS))
def test_the_reject_inference_stopped_at_any_moment_on_a_busy_machine_ends_cleanly(reference, reject_reference,
                                                                                   busy_machine, trial):
    root, _, expected = reference
    rng = random.Random(20261215 + trial)
    kind = signal.SIGKILL if trial % 3 == 2 else signal.SIGINT
    work = root / ("busy%d" % trial)
    shutil.copytree(root / "reference", work)
    # A busy machine draws the run out: the moments spread over about twice its time alone.
    _stopped_and_resumed(root, work, STEPS, rng.uniform(0.02, 2.0) * reject_reference, kind, cores=busy_machine)
    assert _saved(work, root / "reference") == expected
