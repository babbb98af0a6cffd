"""Times of the equal-frequency cut and of cutting by a bin label list on large columns.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_cutter.py [--rows N]`, and read
the printed times. Columns: continuous with about half as many distinct values as rows, whole
numbers, and a column of which 30% are special values (-999, -998) or missing.
"""

import argparse
import resource
import time

import numpy as np
import pandas as pd

from tavix import Cutter


def columns(rows, seed):
    rng = np.random.default_rng(seed)
    continuous = pd.Series(np.round(rng.lognormal(3.0, 1.0, rows), 4), name="continuous")
    integer = pd.Series(rng.integers(0, 5000, rows), name="integer")
    special = rng.normal(50.0, 10.0, rows).round(2)
    picks = rng.random(rows)
    special[picks < 0.15] = -999.0
    special[(picks >= 0.15) & (picks < 0.25)] = -998.0
    special[(picks >= 0.25) & (picks < 0.30)] = np.nan
    return [continuous, integer, pd.Series(special, name="special")]


def timed(label, fn):
    start = time.perf_counter()
    result = fn()
    print("%-44s %8.3f s" % (label, time.perf_counter() - start))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    np.random.seed(args.seed)
    spec = ["{-999}", "{-998}"]
    for col in columns(args.rows, args.seed):
        print("%s: %d rows, %d distinct values" % (col.name, len(col), col.nunique()))
        bins = timed("  freq_cut(20, 0.02)", lambda: Cutter.freq_cut(col, 20, 0.02, spec_value=spec))
        again = timed("  freq_cut again", lambda: Cutter.freq_cut(col, 20, 0.02, spec_value=spec))
        print("  %d labels (intervals and groups), same labels on the second run: %s" % (len(bins), bins == again))
        timed("  cut_by_bins", lambda: Cutter.cut_by_bins(col, bins))
        timed("  cut_by_bins (list input)", lambda: Cutter.cut_by_bins(col.tolist(), bins))
        timed("  auto_round_one (trunc_int=True)", lambda: Cutter.auto_round_one(col, spec))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("peak resident memory: %.0f MB" % peak)


if __name__ == "__main__":
    main()
