"""A Ctrl-C whose handler runs in Python code that the interpreter runs on the side while a flow
computes (a weak reference's callback as an object is freed), or in Python code that a library's
native code calls and then drops what it raised (numpy's comparison of a data type with a text it
does not read as one), stops the run as any other Ctrl-C: no file is replaced after it, and the run
never ends as if it had completed."""

import contextlib
import io
import os
import signal
import sys
import weakref

import numpy as np
import pytest

from tavix import _files, _interrupts, _kernels

from tavix.RefusalFlow import CardRej
from tavix.ScoreCard import CardFlow

from test_rej_flow_helpers import make_flow
from test_threads import STEP_METHODS, Stop, _card_flow, _threads


class _Freed:
    pass


def _interrupt_as_freed():
    """Frees an object whose weak reference's callback is interrupted, as a Ctrl-C's handler that
    runs there raises; the interpreter cannot raise it to the caller."""
    obj = _Freed()

    def callback(ref):
        raise KeyboardInterrupt

    ref = weakref.ref(obj, callback)
    del obj
    return ref


@pytest.mark.parametrize("which, step_fails", [("CardFlow", False), ("CardFlow", True), ("CardRej", True)])
def test_an_interrupt_lost_in_a_callback_stops_the_run(tmp_path, ctrl_c_raises, several_library_threads, which,
                                                       step_fails):
    def step(self, *args, **kw):
        _interrupt_as_freed()
        if step_fails:
            raise Stop

    hook = sys.unraisablehook
    if which == "CardFlow":
        flow = _card_flow(type("Freeing", (CardFlow,), dict.fromkeys(STEP_METHODS, step)), tmp_path)
    else:
        flow = make_flow(tmp_path, cls=type("Freeing", (CardRej,), {"_syn_reject_train": step}))
    before = _threads()
    with pytest.raises(KeyboardInterrupt), contextlib.redirect_stdout(io.StringIO()):
        flow.start()
    assert sys.unraisablehook is hook
    # The handler, pending as the failing step left the one-thread span, ran before the span closed,
    # not inside it: the span closed whole and the caller's settings are back.
    assert _threads() == before


class _Sly:
    """An object that numpy reads a data type from when a data type is compared with it: a Ctrl-C
    comes as it is read, and numpy drops the KeyboardInterrupt (the comparison is just False)."""

    @property
    def dtype(self):
        signal.raise_signal(signal.SIGINT)
        return np.dtype("float64")


def _dropped_interrupt():
    np.dtype("float64") == _Sly()  # noqa: B015 (numpy drops the interruption: the comparison is False)


@pytest.mark.parametrize("which, step_fails", [("CardFlow", False), ("CardFlow", True), ("CardRej", False)])
def test_an_interrupt_a_library_drops_stops_the_run(tmp_path, ctrl_c_raises, which, step_fails):
    ran_on = []

    def step(self, *args, **kw):
        _dropped_interrupt()
        ran_on.append(True)
        if step_fails:
            raise Stop

    if which == "CardFlow":
        flow = _card_flow(type("Dropping", (CardFlow,), dict.fromkeys(STEP_METHODS, step)), tmp_path)
    else:
        flow = make_flow(tmp_path, cls=type("Dropping", (CardRej,), {"_syn_reject_train": step}))
    with pytest.raises(KeyboardInterrupt), contextlib.redirect_stdout(io.StringIO()):
        flow.start()
    assert ran_on == [True]  # stopped at the first step that came after the drop
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_after_a_dropped_interrupt_no_file_replaces_its_earlier_version(tmp_path, ctrl_c_raises):
    path = tmp_path / "result.pkl"
    _files.write_bytes_atomic(path, b"earlier")
    with pytest.raises(KeyboardInterrupt):
        with _interrupts.kept():
            _dropped_interrupt()
            _files.write_bytes_atomic(path, b"later")
    assert path.read_bytes() == b"earlier"
    assert os.listdir(tmp_path) == ["result.pkl"]


def test_a_dropped_interrupt_comes_again_in_native_loops_and_only_within_the_run(ctrl_c_raises):
    with pytest.raises(KeyboardInterrupt):
        with _interrupts.kept():
            _dropped_interrupt()
            _kernels.check_signals()
            pytest.fail("the native check let the run go on")
    _dropped_interrupt()  # outside a run nothing is noted
    _kernels.check_signals()
    _interrupts.check()


def test_a_handler_of_the_callers_own_that_raises_nothing_is_left_alone():
    came = []
    before = signal.signal(signal.SIGINT, lambda signum, frame: came.append(signum))
    try:
        with _interrupts.kept():
            _dropped_interrupt()
            _kernels.check_signals()
        assert came == [signal.SIGINT]
        assert signal.getsignal(signal.SIGINT) is not _interrupts  # noqa: the caller's handler is back
        assert signal.getsignal(signal.SIGINT).__name__ == "<lambda>"
    finally:
        signal.signal(signal.SIGINT, before)


def test_other_lost_errors_are_reported_as_before(tmp_path):
    seen = []

    def step(self):
        obj = _Freed()
        ref = weakref.ref(obj, lambda r: 1 / 0)  # noqa: F841
        del obj

    steps = {**dict.fromkeys(STEP_METHODS, lambda self: None), "do_load_datas": step}
    flow = _card_flow(type("Freeing", (CardFlow,), steps), tmp_path)
    hook = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(type(u.exc_value))
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            flow.start()
    finally:
        sys.unraisablehook = hook
    assert seen == [ZeroDivisionError]


# Steps 1 to 10 of the example flow, a Ctrl-C dropped by numpy while the report's performance sheet
# is made; then the report alone. Prints what each run ended with.
_DROPPED_IN_REPORT = """
import os, signal, sys
import numpy as np
signal.signal(signal.SIGINT, signal.default_int_handler)
from tavix._report import sheets
from tavix.ScoreCard import CardFlow

class Sly:
    @property
    def dtype(self):
        signal.raise_signal(signal.SIGINT)
        return np.dtype("float64")

tables = sheets.performance_tables
def dropping(*args, **kw):
    np.dtype("float64") == Sly()
    return tables(*args, **kw)

work = sys.argv[1]
excluded = ["id", "month"] + ["x%02d" % i for i in range(1, 31) if i not in (1, 11)]
# no p-value limit: on so few rows no variable reaches 0.05, and step 8 refuses an empty model
flow = CardFlow("instructions.ini", work_space=work, no_cores=1, freqBin_cnt=8, exclude_cols=excluded,
                pvalue_max=None)
sheets.performance_tables = dropping
try:
    flow.start(1, 10)
    print("completed")
except KeyboardInterrupt:
    print("interrupted", sorted(n for n in os.listdir(work) if not n.endswith(".json")))
sheets.performance_tables = tables
flow.start(10, 10)
print("resumed", sorted(n for n in os.listdir(work) if n.endswith(".xlsx") and "Report" in n))
"""


def test_a_flow_whose_report_drops_a_ctrl_c_ends_interrupted_and_resumes(tmp_path, fresh_python):
    from _example_workspace import example_workspace

    example_workspace(tmp_path, 0.01)
    out = fresh_python("import os, sys; os.chdir(sys.argv[2]); exec(sys.argv[3])", tmp_path / "work", tmp_path,
                       _DROPPED_IN_REPORT, timeout=600).stdout.splitlines()
    interrupted = [line for line in out if line.startswith(("interrupted", "completed"))]
    assert interrupted and interrupted[0].startswith("interrupted"), out
    assert "Report" not in interrupted[0] and "9_card.pkl" in interrupted[0]  # steps 1-9 kept, no report
    assert out[-1] == "resumed ['demo_Report.xlsx']"
