"""A Ctrl-C that the interpreter or a library loses while a flow computes or a module loads.

The interpreter runs a signal's handler in whatever Python code the main thread runs next, also a
weak reference's callback or a __del__ method run as an object is freed (inside a native step, a
report's worksheet going). A KeyboardInterrupt raised there cannot travel: the interpreter reports
it as ignored. Native code of the libraries may drop it as well: numpy's comparison of a data type
with a text it does not read as one (pandas asks `dtype == "string"` at every turn) clears whatever
error came meanwhile, a Ctrl-C's KeyboardInterrupt too. Either way the run would go on and end as if
no Ctrl-C had come.

While a flow computes, and while a native module of the package loads its libraries (the block
`kept`), a KeyboardInterrupt that SIGINT's handler raised is noted; `check` raises it again where
it got lost: before a step starts, in long native loops, while a pool's results are awaited, before
a file replaces its earlier version, and at the block's end at the latest (a failure that followed
ends it as interrupted too). A run that a Ctrl-C reached thus never saves another result nor ends
as if it had completed, and a load it reached fails.
"""

import contextlib
import signal
import sys
import threading

_hooks = []  # the hooks installed by the blocks running now, innermost last
_came = []  # not empty once SIGINT's handler raised KeyboardInterrupt in the running block


def check():
    """Raises KeyboardInterrupt in the main thread when a Ctrl-C came in the running block (see
    above), unless an exception is being handled (the interruption on its way up, or a clean-up
    after another failure: that is left to finish). Does nothing outside the block."""
    if _came and sys.exc_info()[1] is None and threading.current_thread() is threading.main_thread():
        raise KeyboardInterrupt


def _noting_handler():
    """(the handler installed, the one it calls) for SIGINT: the handler there before, wrapped so that
    a KeyboardInterrupt it raises is noted; (None, None) where SIGINT has no handler of the
    interpreter's (ignored, or the system's default)."""
    from . import _kernels

    before = signal.getsignal(signal.SIGINT)
    if not callable(before):
        return None, None
    ours = _kernels.interrupt_noting_handler(before, _came)
    signal.signal(signal.SIGINT, ours)
    return ours, before


def _restore_handler(ours, before):
    if ours is None or signal.getsignal(signal.SIGINT) is not ours:
        return
    try:
        signal.signal(signal.SIGINT, before)
    except KeyboardInterrupt:
        # A Ctrl-C still pending runs the handler first: it travels once the handler is put back.
        signal.signal(signal.SIGINT, before)
        raise


@contextlib.contextmanager
def kept():
    """For the block: a KeyboardInterrupt of the main thread that the interpreter could not raise
    (see above) comes again at the main thread's next check; any other such exception is reported
    as before. A Ctrl-C that a library dropped comes again at the next `check`, and at the block's
    end at the latest. A nested block, or one in another thread, leaves everything as it is."""
    from . import _kernels

    previous = sys.unraisablehook
    if threading.current_thread() is not threading.main_thread() or (_hooks and previous is _hooks[-1]):
        yield
        return
    hook = _kernels.interrupt_keeping_hook(previous)
    sys.unraisablehook = hook
    _hooks.append(hook)
    del _came[:]
    ours = before = None
    try:
        ours, before = _noting_handler()
        try:
            yield
        except Exception:
            # A failure after a Ctrl-C that a library dropped may come of the drop itself (a value
            # read as missing): the run ends as interrupted, the failure its context.
            if _came:
                raise KeyboardInterrupt
            raise
        check()
    finally:
        try:
            _restore_handler(ours, before)
        finally:
            del _came[:]
            _hooks.remove(hook)
            if sys.unraisablehook is hook:
                sys.unraisablehook = previous
