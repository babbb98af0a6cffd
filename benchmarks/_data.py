"""Shared set-up of the benchmark scripts: best-of-n timing with one printed line per case.

The scripts run as `python benchmarks/bench_x.py`, so this module is imported from the script's own
folder as `_data`.
"""

import contextlib
import io
import time


def timed(label, f, repeat=3):
    best = min(_once(f) for _ in range(repeat))
    print("%-48s %8.3f s" % (label, best))


def _once(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def best(f, repeat):
    """The shortest of `repeat` timed calls of f, its printing silenced."""
    times = []
    for _ in range(repeat):
        with contextlib.redirect_stdout(io.StringIO()):
            times.append(_once(f))
    return min(times)
