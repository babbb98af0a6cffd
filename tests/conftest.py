import os

# Every process of the suite runs its numeric libraries (BLAS, OpenMP) on one thread, as tavix's
# own steps and pool workers do. The suite runs one process per core (pytest-xdist), and a pool of
# one thread per core inside each of them only makes them compete for the cores: measured here,
# whole files took twice as long with the libraries' own default. The variables are read as a
# library loads, so they are set before numpy is imported; the processes a test starts inherit
# them. A test that checks a limit of one thread takes `several_library_threads`.
_THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
for _name in _THREAD_VARIABLES:
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

threadpool_limits(limits=1)  # in case a plugin loaded a library before this file


@pytest.fixture
def several_library_threads(monkeypatch):
    """The calling process runs two numeric-library threads, and the processes it spawns start with
    the libraries' own default, as outside the suite: a test of a one-thread limit (of pool workers,
    or of a step that gives the caller's settings back) then sees the limit at work, not the
    suite's own setting."""
    for name in _THREAD_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    with threadpool_limits(limits=2):
        yield


def pytest_collection_modifyitems(config, items):
    """The costliest test files first (seconds recorded in costs.json by _record_costs.py), each file's
    tests together and in their own order.

    On every core (pytest-xdist) the run lasts until its last worker finishes: a file of long tests
    handed out last would leave the other workers idle at the end, while short tests at the end fill
    the gaps (and are what an idle worker takes from another's queue, see pyproject.toml). Files stay whole so that a module's shared fixtures are built once per worker, not
    again at every switch of file."""
    import json
    import pathlib

    try:
        costs = json.loads(pathlib.Path(__file__).with_name("costs.json").read_text())
    except (OSError, ValueError):
        return
    # A file missing from the record (a new one) starts first: a short file costs nothing there, while a
    # long one handed out last would hold the end of the run. A stable sort keeps files whole.
    items.sort(key=lambda item: -costs.get(item.path.name, float("inf")))


@pytest.fixture(autouse=True)
def _search_path_kept():
    """Every test leaves the module search path as it found it: with a source checkout left on it,
    the pool workers that later tests start under spawn load the sources in place of the built
    package, fail at their start and are replaced for ever."""
    import sys

    before = list(sys.path)
    yield
    changed = sys.path != before
    sys.path[:] = before
    assert not changed, "the test left the module search path changed"


@pytest.fixture(autouse=True)
def _process_state_kept():
    """Every test leaves SIGINT's handler, the hook that reports errors the interpreter cannot raise,
    and the count of open one-thread spans of tavix as it found them: a later test in the same
    worker would otherwise find a Ctrl-C ignored or its lost interruption unreported, or the numeric
    libraries' settings never given back, and pass or fail by the order the tests ran in."""
    import signal
    import sys

    def hook():
        # pytest before 8.4 puts a hook of its own in place for each phase of a test (setup, call,
        # teardown), a new object each time: any of them stands for "pytest's"
        current = sys.unraisablehook
        return "pytest" if getattr(current, "__module__", "").startswith("_pytest.") else current

    def state():
        spans = sys.modules.get("tavix._threads")
        return signal.getsignal(signal.SIGINT), hook(), spans._open if spans else 0

    before = state()
    yield
    after = state()
    signal.signal(signal.SIGINT, before[0])
    if after[1] != before[1] and before[1] != "pytest":
        sys.unraisablehook = before[1]
    assert after == before, "the test left SIGINT's handler, the unraisable hook or a one-thread span changed"


@pytest.fixture(autouse=True)
def _seeded():
    """Random shuffles and samples use numpy's global generator: seed it for every test."""
    np.random.seed(12345)
    yield


def pytest_configure(config):
    config.addinivalue_line("markers", "heap_thawed: a test that forks pool workers, in a module whose tests run with "
                                       "the suite's objects frozen (heap_frozen): it runs with nothing frozen")


@pytest.fixture
def heap_frozen(request):
    """The objects that exist as the test starts are passed over by the full collections of the
    flow's steps while it runs (tests/_heap.py); a module of flow tests takes it for every test with
    `pytestmark = pytest.mark.usefixtures("heap_frozen")`. A test that forks a pool's workers is
    marked `heap_thawed`: the pool then freezes the caller's objects itself while it forks, as for
    a caller that froze nothing."""
    from _heap import frozen_heap

    if request.node.get_closest_marker("heap_thawed"):
        yield
        return
    with frozen_heap():
        yield


@pytest.fixture
def ctrl_c_raises():
    """SIGINT raises KeyboardInterrupt in this process, as in a terminal. A suite started where
    SIGINT is ignored (a background job of a script, nohup) inherits that: no Ctrl-C could come
    there, and a test of what one does would find the interpreter dropping it."""
    import signal

    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


@pytest.fixture
def fresh_python(tmp_path):
    """Runs a script in a fresh interpreter that imports the same tavix as the tests do.

    The interpreter starts in a scratch folder, so a source checkout in the current folder can
    never shadow the built package.
    """
    import pathlib
    import subprocess
    import sys

    import tavix

    root = str(pathlib.Path(tavix.__file__).resolve().parents[1])
    scratch = tmp_path / "fresh-python"
    scratch.mkdir(exist_ok=True)

    def run(script, *args, check=True, timeout=None):
        env = {**os.environ, "PYTHONPATH": root}
        done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                              cwd=scratch, env=env, timeout=timeout)
        # A failing script's own words, where the bare exit status would hide them.
        assert not check or done.returncode == 0, "exit status %d\nstdout:\n%s\nstderr:\n%s" % (
            done.returncode, done.stdout, done.stderr)
        return done

    return run


try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests import hypothesis themselves and say what is missing
    pass
else:
    # Property tests stay quick by default; HYPOTHESIS_PROFILE=thorough runs many more examples by
    # hand. No example database: parallel workers share no files. Under CI (the variable CI set)
    # the quick profile draws the same examples on every run, so a failure there replays as it is.
    _unchecked = [HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much]
    settings.register_profile("quick", max_examples=40, deadline=None, database=None,
                              suppress_health_check=_unchecked)
    settings.register_profile("ci", settings.get_profile("quick"), derandomize=True)
    settings.register_profile("thorough", max_examples=1500, deadline=None, database=None,
                              suppress_health_check=_unchecked)

    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") else "quick"))
