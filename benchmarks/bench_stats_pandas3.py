"""Ratios of the bin statistics to the cost of coding and summing the rows, under pandas' text inference.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_stats_pandas3.py [--rows N] [--columns N]`.

Data: 600,000 rows of 10 numeric columns (two decimals, 5% missing, a tenth of one column at a
special value), a 0/1 target and sample weights of a few distinct values; the bins are the
equal-frequency bins of the same table. Times are best of `--repeat` runs.

Two ratios of `Bins.get_bins_stats` (with the target and the weights):
- to its limit, measured in the same run: per column `np.searchsorted` of the values on the bin
  edges plus a weighted `np.bincount` of the codes, summed over the columns (goal 2x);
- to the same call with pandas' text inference switched off (`future.infer_string = False`, where
  pandas has the option), so text made per row shows up as the gap between the two (goal 1.1x).
"""

import argparse
import contextlib
import io
import warnings

import numpy as np
import pandas as pd

from _data import best
from tavix import Bins, Cutter


def table(rows, columns, seed):
    rng = np.random.default_rng(seed)
    X = {}
    for j in range(columns):
        v = np.round(rng.lognormal(3.0 + 0.2 * j, 0.8, rows), 2)
        v[rng.random(rows) < 0.05] = np.nan
        if j == 0:
            v[rng.random(rows) < 0.1] = -999.0
        X["x%02d" % j] = v
    X = pd.DataFrame(X)
    y = pd.Series((rng.random(rows) < 0.2).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0, 5.0], rows, p=[0.7, 0.2, 0.1]))
    return X, y, w


def edges_of(bins):
    """The inner bounds of the interval labels of a bin list, ascending."""
    bounds = set()
    for b in bins:
        for label in (b if isinstance(b, list) else [b]):
            if label[0] in "[(":
                lo, hi = label[1:-1].split(",")
                bounds.update((float(lo), float(hi)))
    return np.array(sorted(bounds))[1:-1]


def limit(X, w, bins):
    weights = w.to_numpy()
    parts = [(X[c].to_numpy(), edges_of(bins[c])) for c in X.columns]

    def run():
        for values, edges in parts:
            codes = np.searchsorted(edges, values, side="right")
            np.bincount(codes, weights=weights, minlength=len(edges) + 2)
    return run


def line(label, seconds, base, base_label, goal):
    ratio = seconds / base
    print("%-44s %8.3f s  %-14s %8.3f s  ratio %6.2fx  goal %4.1fx  %s"
          % (label, seconds, base_label, base, ratio, goal, "ok" if ratio <= goal else "ABOVE"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=600_000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args()
    X, y, w = table(args.rows, args.columns, args.seed)
    with contextlib.redirect_stdout(io.StringIO()):
        bins = Bins.FreqBin(X, y, None, w, 20, spec_value={"x00": ["{-999}"]})
    # Widened once, so every timed call labels the same lists.
    bins = {c: Cutter.cut_by_bins(X[c], b)[2] for c, b in bins.items()}
    print("pandas %s; %d rows x %d columns, %d bins per column on average"
          % (pd.__version__, len(X), X.shape[1], np.mean([len(b) for b in bins.values()])))

    def stats():
        return Bins.get_bins_stats(X, y, dict(bins), w.copy())

    r = args.repeat
    seconds = best(stats, r)
    line("get_bins_stats, target and weights", seconds, best(limit(X, w, bins), r), "limit", 2.0)

    infer = getattr(pd.options.future, "infer_string", None)
    if not infer:
        print("text inference is off or absent in this pandas; the second ratio is not measured")
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pd.options.future.infer_string = False
        try:
            plain = best(stats, r)
        finally:
            pd.options.future.infer_string = infer
    line("get_bins_stats, text inference on", seconds, plain, "inference off", 1.1)


if __name__ == "__main__":
    main()
