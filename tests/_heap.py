"""The suite's own objects kept out of the interpreter's collections while a flow runs.

Each step of a flow ends with a full collection (the cycles of its library fits go before the next
step). In a test worker that has imported pytest, the test modules and every library, a full
collection passes over hundreds of thousands of objects that no step made, again at every step and
every result read back: most of the time of a flow on the small test data. Frozen (gc.freeze), they
are passed over; the objects the flow makes are collected as before.

Not for tests of worker pools that look at the frozen objects themselves: a pool of the package's own
freezes the caller's objects while it forks its workers only where the caller has not (see
tests/test_bins_pool.py)."""

import contextlib
import gc


@contextlib.contextmanager
def frozen_heap():
    """Freezes the objects that exist now, and thaws them at the end; where objects are frozen
    already (an outer span, or a caller), leaves that as it is."""
    if gc.get_freeze_count():
        yield
        return
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()
