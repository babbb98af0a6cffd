"""Shared set-up of the benchmark scripts: best-of-n timing with one printed line per case.

The scripts run as `python benchmarks/bench_x.py`, so this module is imported from the script's own
folder as `_data`.
"""

import time


def timed(label, f, repeat=3):
    best = min(_once(f) for _ in range(repeat))
    print("%-48s %8.3f s" % (label, best))


def _once(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t
