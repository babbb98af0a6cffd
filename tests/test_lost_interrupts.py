"""A Ctrl-C whose handler runs in Python code that the interpreter runs on the side while a flow
computes (a weak reference's callback as an object is freed) stops the run as any other Ctrl-C."""

import contextlib
import io
import sys
import weakref

import pytest

from tavix.RefusalFlow import CardRej
from tavix.ScoreCard import CardFlow

from test_rej_flow_helpers import make_flow
from test_threads import STEP_METHODS, Stop, _card_flow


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
def test_an_interrupt_lost_in_a_callback_stops_the_run(tmp_path, which, step_fails):
    def step(self, *args, **kw):
        _interrupt_as_freed()
        if step_fails:
            raise Stop

    hook = sys.unraisablehook
    if which == "CardFlow":
        flow = _card_flow(type("Freeing", (CardFlow,), dict.fromkeys(STEP_METHODS, step)), tmp_path)
    else:
        flow = make_flow(tmp_path, cls=type("Freeing", (CardRej,), {"_syn_reject_train": step}))
    with pytest.raises(KeyboardInterrupt), contextlib.redirect_stdout(io.StringIO()):
        flow.start()
    assert sys.unraisablehook is hook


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
