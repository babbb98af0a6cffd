"""The interpreter's exit, as the pooled calls of daemon threads see it."""

import os
import threading

# A pooled call of a daemon thread stops as the interpreter exits, before the interpreter ends its
# thread (see PooledCall in src/tavix/_native/pool_watch.hpp): the exit is noted here as threading's
# shutdown begins, before any thread is ended and before the atexit handlers run, and then waits
# until such calls have left native code, for at most _EXIT_WAIT_SECONDS. The native code reads
# _exiting and counts those calls in _pooled_calls.
_exiting = False
_pooled_calls = 0
_EXIT_WAIT_SECONDS = 10.0


def _stop_daemon_calls():
    global _exiting
    import time

    _exiting = True
    deadline = time.monotonic() + _EXIT_WAIT_SECONDS
    while _pooled_calls > 0 and time.monotonic() < deadline:
        time.sleep(0.005)


def _fresh_exit_state():
    # A forked child counts no call of its parent's threads, which are not in it.
    global _exiting, _pooled_calls
    _exiting = False
    _pooled_calls = 0


os.register_at_fork(after_in_child=_fresh_exit_state)
try:
    threading._register_atexit(_stop_daemon_calls)
except (AttributeError, RuntimeError):
    pass  # an interpreter without the hook, or one whose shutdown has begun
