"""The suite's own objects kept out of the interpreter's collections while a flow runs.

Each step of a flow ends with a full collection (the cycles of its library fits go before the next
step). In a test worker that has imported pytest, the test modules and every library, a full
collection passes over hundreds of thousands of objects that no step made, again at every step and
every result read back: most of the time of a flow on the small test data. Frozen (gc.freeze), they
are passed over; the objects the flow makes are collected as before.

Not for a test whose pool forks its workers: a pool of the package's own freezes the caller's objects
while it forks them only where the caller has not, and such a test should see what a caller that
froze nothing sees. A process forked inside a frozen span fails the span (mark such a test
`heap_thawed`, see conftest.py)."""

import contextlib
import gc
import os

_open = []  # the forks seen in the open span, if one is open


def _forking():
    if _open:
        _open[-1] += 1


os.register_at_fork(before=_forking)


@contextlib.contextmanager
def frozen_heap():
    """Freezes the objects that exist now, and thaws them at the end; where objects are frozen
    already (an outer span, or a caller), leaves that as it is."""
    if gc.get_freeze_count():
        yield
        return
    gc.freeze()
    _open.append(0)
    try:
        yield
    finally:
        gc.unfreeze()
        forks = _open.pop()
    assert not forks, "a process was forked while the suite's objects were frozen: mark the test heap_thawed"


def built_frozen(build):
    """A fixture's `build` (a module's shared flow, built once) run in a frozen span."""
    import functools

    @functools.wraps(build)
    def built(*args, **kwargs):
        with frozen_heap():
            return build(*args, **kwargs)

    return built
