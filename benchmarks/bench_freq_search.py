"""The equal-frequency cut search on columns with very many distinct values: its time, and a check
that the path found is the exact heaviest one, not that of a coarsened distribution.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_freq_search.py [--seed S]`.
Columns: whole numbers 0 .. n-1, each held by 1 to 3 rows (so shares tie often), cut with
freq_cut(x, 20, 0.02). Each case prints the time of freq_cut and its ratio to the time of a
pandas value count of the same column measured in the same run. Checks:

- about 20,000 legal points: the labels equal those of the plain quadratic programme over every pair of
  nodes (numpy, long double, the same sums and tie rule), run here as the reference;
- about 1,000,000 legal points: no reference is feasible, so a column of one row per value, whose
  exact path is known (20 bins of exactly n/20 values, every other cut deviates from the target),
  is checked, and a column with uneven counts is timed and checked to hold no coarsened bin.
"""

import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from _freq_search_reference import programme_path  # noqa: E402
from tavix import Cutter, Tool  # noqa: E402


def reference_bins(data, bins_count, min_share):
    distr = Tool.value_counts_weight(data)[1].sort_index()
    legal = Cutter.trancate_by_distr(distr, min_share)
    path = programme_path(distr.to_numpy(), distr.index.get_indexer(legal), 1 / bins_count, min_share)
    keys = distr.index.tolist()
    end = keys[-1] + 0.0001
    return Cutter.gen_bins([keys[p] if p < len(keys) else end for p in path], distr)


def column(values, seed, uneven=True):
    counts = np.random.default_rng(seed).integers(1, 4, values) if uneven else np.ones(values, int)
    return pd.Series(np.repeat(np.arange(values, dtype=np.int64), counts))


def run(label, data):
    start = time.perf_counter()
    data.value_counts(sort=False)
    base = time.perf_counter() - start
    start = time.perf_counter()
    bins = Cutter.freq_cut(data, 20, 0.02)
    took = time.perf_counter() - start
    legal = len(Cutter.trancate_by_distr(Tool.value_counts_weight(data)[1].sort_index(), 0.02))
    print("%-34s %9d legal points  freq_cut %8.3f s  (%.1f x value count)" % (label, legal, took, took / base))
    return bins


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()

    # the legal points leave out about min_distr of the values at each end
    data = column(20_840, args.seed)
    bins = run("uneven counts, 20,840 values", data)
    start = time.perf_counter()
    ok = bins == reference_bins(data, 20, 0.02)
    print("    same labels as the quadratic reference: %s (reference %.1f s)" % (ok, time.perf_counter() - start))

    n = 1_041_680
    bins = run("one row per value, 1,041,680", column(n, args.seed, uneven=False))
    step = n // 20
    exact = ["[%d,%d)" % (i * step, (i + 1) * step) for i in range(19)] + ["[%d,%d]" % (19 * step, n - 1)]
    print("    the known exact path (20 bins of %d values): %s" % (step, bins == exact))

    data = column(n, args.seed)
    bins = run("uneven counts, 1,041,680 values", data)
    first = int(bins[0][1:bins[0].index(",")])
    print("    %d bins, first bound %d (the smallest value, no coarsening): %s" % (len(bins), first, first == 0))


if __name__ == "__main__":
    main()
