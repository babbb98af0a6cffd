"""Loaded first by the package's fork server (see tavix._pools), and only there: the server's
settings, then the modules whose functions its workers run.

The server forks every worker of the package's pools, so it stays a single thread: the numeric
libraries start no threads of their own (each worker runs one thread per library in any case, as
the pools spread the work over processes), and Arrow's memory allocator keeps no background thread.
The settings are the environment's, read as each library loads, and hold for the workers, which
inherit them; the caller's process is left as it is.
"""

import os


def _settle():
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
                 "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
        os.environ[name] = "1"
    # Arrow's bundled allocator reads its options from this variable; the last value of an option wins.
    conf = os.environ.get("JE_ARROW_MALLOC_CONF", "")
    os.environ["JE_ARROW_MALLOC_CONF"] = (conf + "," if conf else "") + "background_thread:false"


_settle()


def _heap_as_a_forked_worker_finds_it():
    """glibc's allocator raises its thresholds as a process frees large blocks: a process holding
    a modeller's data serves blocks of up to 32 MiB from its heap and keeps up to 64 MiB free at the
    heap's top, and a worker forked from it inherits that. A worker forked from this server would
    start from 128 KiB for both, hand nearly every numeric temporary back to the system and fault it
    in again: a tenth more processor time on the binning's tasks. The workers start where a data
    holder's process stands (the same ceilings glibc's own raising stops at)."""
    try:
        if not os.confstr("CS_GNU_LIBC_VERSION"):
            return
        import ctypes

        mallopt = ctypes.CDLL(None).mallopt
    except (ValueError, OSError, AttributeError):
        return  # not glibc: its allocator keeps its own ways
    mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD
    mallopt(-1, 64 << 20)  # M_TRIM_THRESHOLD


_heap_as_a_forked_worker_finds_it()


def _quiet_once_the_caller_has_gone():
    """The library's server takes the requests for workers that a process sent as it exited (its
    pooled call stopped while the server still loaded its modules) once it has loaded them, and forks
    those workers all the same: each fails as it reads its pool's locks, which went with the process
    that asked for it. Such a failure is nobody's: it is not printed, once the process that started
    the server has ended (the server's parent is then another). Nor is a worker's failure to find
    its pool's lock, while that process still exits: only the end of its pool unlinks the lock (the
    process unlinked it as it ended, before the worker it had asked for read it), and a pool watches
    its workers itself."""
    import sys

    # Noted by the server's first line (see tavix._pools.server): the caller may have ended while the
    # server loaded its modules.
    caller = getattr(sys.modules.get("__main__"), "_tavix_caller", None) or os.getppid()
    printed = sys.excepthook

    def lock_gone(kind, trace):
        # Raised by the rebuilding of a lock as the worker reads what it was forked for.
        if not issubclass(kind, FileNotFoundError):
            return False
        code = None
        while trace is not None:
            code, trace = trace.tb_frame.f_code, trace.tb_next
        return code is not None and code.co_name == "__setstate__" and \
            os.path.basename(code.co_filename) == "synchronize.py"

    def excepthook(kind, value, trace):
        parent = os.getppid()  # the server, in a worker it forked; the caller, in the server itself
        if parent != caller and lock_gone(kind, trace):
            return
        if parent != caller:
            try:
                with open("/proc/%d/stat" % parent, "rb") as f:
                    if int(f.read().rsplit(b")", 1)[1].split()[1]) != caller:
                        return
            except (OSError, ValueError, IndexError):
                pass
        printed(kind, value, trace)

    sys.excepthook = excepthook


_quiet_once_the_caller_has_gone()

from tavix._pools import server as _server  # noqa: E402

_server.serving = True  # the server starts no server of its own as it loads the modules below

import tavix.Bins  # noqa: E402,F401
import tavix.PathfitPool  # noqa: E402,F401
# What the tasks load as they run (the binning's argument checks, the warnings lock), loaded once
# here instead of in every worker.
import tavix.Config  # noqa: E402,F401
import tavix._threads  # noqa: E402,F401

# One thread per numeric library, set here once for every worker the server forks (the libraries
# keep it as process state), instead of searched for and set again as each worker starts.
import threadpoolctl  # noqa: E402

threadpoolctl.threadpool_limits(1)


def _warm_up():
    """Runs the binning's tasks once, on a few hundred made-up rows, so that what the libraries do
    only the first time (a module imported inside a function, a cache filled, a type looked up) is
    done here once, before any worker is forked: a worker forked from a caller that has binned data
    inherits that, and a worker of this server would otherwise do it again in its first task of
    every call (a few milliseconds a worker). About forty milliseconds of the server's start; silent,
    and never fails the server: a task that cannot run here is left cold. The searches that run long
    in their own right (MonoSuggest's fits, PathfitPool's pool, which lives for a whole search) are
    left out."""
    import contextlib
    import io
    import warnings

    import numpy as np
    import pandas as pd

    from tavix import Bins

    rng = np.random.default_rng(0)
    rows = 400
    number = rng.normal(size=rows)
    X = pd.DataFrame({
        "number": number,
        "count": np.where(rng.random(rows) < 0.1, np.nan, rng.integers(0, 12, rows).astype(float)),
        "special": np.where(rng.random(rows) < 0.1, -999.0, rng.normal(size=rows)),
        "text": pd.Series(rng.choice(["a", "b", "c", "d"], rows)),
    })
    y = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-number))).astype(int))
    weight = pd.Series(rng.uniform(0.5, 2.0, rows))
    settings = dict(spec_value={"special": ["{-999}"]}, unorder_cate_vars={"text": None})
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()), \
            warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            bins = Bins.FreqBin(X, y, weight=weight, **settings)
            Bins.OptBin(X, y, weight_dats=weight, **settings)
            Bins.trans_woe_value(X, Bins.get_bins_stats(X, y, bins, weight))
        except Exception:
            pass


_warm_up()

# What the server loaded stays as it is for the life of every worker: frozen, a worker's collections
# neither look at it nor write to its pages (which the workers share with the server), and a worker
# makes a full collection of its own objects after a run of heavy tasks, as a forked worker does.
import gc  # noqa: E402

gc.freeze()
