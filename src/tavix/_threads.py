"""One numeric-library thread per process while tavix works.

tavix spreads its work over `no_cores` processes itself; a BLAS or OpenMP pool of one thread per
processor inside each of them (and inside the caller's process) only makes them compete for the
same cores, and small fits pay for waking the pool at every call.

Flows may run in several threads of one process at once. Most libraries keep one thread setting for
the whole process (OpenBLAS on its own threads, MKL, BLIS): the first span to open limits it and the
last one to close gives the caller's setting back, in whatever order the threads leave. A span that
gave back what it found on entering would leave the process at one thread for good once it had
found another thread's limit, and would give the threads back to spans still running. OpenMP keeps
its setting per thread (and so does OpenBLAS built on it): each span limits and restores the
setting of its own thread.
"""

import os
import threading

from threadpoolctl import ThreadpoolController

_lock = threading.Lock()
# Held by a native warnings window (src/tavix/_native/pyhelpers.hpp, WarningsWindow): the warnings
# filters are the process's, so one lock for every extension module of the package (each has its own
# copy of the native helpers, and a static lock of theirs would be one per module).
_warnings_lock = threading.RLock()
_open = 0  # spans open in all threads of the process
_found = {}  # library path -> its process-wide setting before the open spans limited it


def _forked():
    # A pool's worker forked while another thread held a lock would wait for it for ever.
    global _lock, _warnings_lock
    _lock = threading.Lock()
    _warnings_lock = threading.RLock()


os.register_at_fork(after_in_child=_forked)


def _per_thread(library):
    return library.get("internal_api") == "openmp" or (library.get("internal_api") == "openblas"
                                                         and library.get("threading_layer") == "openmp")


def _settings(libraries):
    return {lib["filepath"]: lib["num_threads"] for lib in libraries if lib.get("num_threads") is not None}


def _limit(controller, settings):
    """Gives each library (by path) its thread setting."""
    for threads in set(settings.values()):
        chosen = controller.select(filepath=[path for path, n in settings.items() if n == threads])
        chosen.limit(limits=threads)
        # Recent threadpoolctl releases let only the thread that last set a process-wide pool set
        # it again, until that thread leaves a `with` block of the library's: an empty block, whose
        # limit is the one just set, frees the pool for the span that closes last, in any thread.
        with chosen.limit(limits=threads):
            pass


class _OneThread:
    def __enter__(self):
        global _open
        self._controller = controller = ThreadpoolController()
        libraries = controller.info()
        self._own = {}
        with _lock:
            _open += 1
            try:
                fresh = _settings(lib for lib in libraries if not _per_thread(lib) and lib["filepath"] not in _found)
                _found.update(fresh)
                _limit(controller, dict.fromkeys(fresh, 1))
            except BaseException:
                _close()
                raise
        try:
            self._own = _settings(lib for lib in libraries if _per_thread(lib))
            _limit(controller, dict.fromkeys(self._own, 1))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            _limit(self._controller, self._own)
        finally:
            with _lock:
                _close()


def _close():
    """One span fewer (under the lock); the last gives the process-wide settings back."""
    global _open
    _open -= 1
    if _open == 0 and _found:
        found = dict(_found)
        _found.clear()
        _limit(ThreadpoolController(), found)


def one_thread():
    """Context manager: the BLAS and OpenMP libraries loaded in this process run one thread inside
    it; the caller's own settings are restored when it ends, also on an exception, and when flows
    of several threads overlap, once the last of them ends (see above)."""
    return _OneThread()
