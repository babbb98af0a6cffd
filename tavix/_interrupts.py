"""A Ctrl-C that lands in Python code the interpreter runs on the side while a flow computes.

The interpreter runs a signal's handler in whatever Python code the main thread runs next, also a
weak reference's callback or a __del__ method run as an object is freed (inside a native step, a
report's worksheet going). A KeyboardInterrupt raised there cannot travel: the interpreter reports
it as ignored and the run goes on, and ends as if no Ctrl-C had come. While a flow computes, such an
interrupt is delivered to the main thread again, where it stops the run.
"""

import contextlib
import sys
import threading

_hooks = []  # the hooks installed by the blocks running now, innermost last


@contextlib.contextmanager
def kept():
    """For the block: a KeyboardInterrupt of the main thread that the interpreter could not raise
    (see above) comes again at the main thread's next check; any other such exception is reported
    as before. A nested block, or one in another thread, leaves the hook as it is."""
    from . import _kernels

    previous = sys.unraisablehook
    if threading.current_thread() is not threading.main_thread() or (_hooks and previous is _hooks[-1]):
        yield
        return
    hook = _kernels.interrupt_keeping_hook(previous)
    sys.unraisablehook = hook
    _hooks.append(hook)
    try:
        yield
    finally:
        _hooks.remove(hook)
        if sys.unraisablehook is hook:
            sys.unraisablehook = previous
