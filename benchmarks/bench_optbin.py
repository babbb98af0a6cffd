"""Times of the optimal binning: the search of one variable under each shape setting, the driver
over a table, and its pool twin.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_optbin.py [--rows N]`, and read
the printed times. Columns of the table: a rounded continuous variable (several hundred distinct
values, so the candidate nodes are many), whole numbers, a variable with special values and
missing values merged by policy, and a U-shaped one; besides, a variable with so many distinct
values that the search starts on the nodes that the decision tree keeps.
"""

import argparse
import time

import numpy as np
import pandas as pd

from tavix import Bins


def table(rows, seed):
    rng = np.random.default_rng(seed)
    continuous = np.round(rng.normal(0.0, 1.0, rows), 2)
    integer = rng.integers(0, 60, rows).astype(float)
    special = np.round(rng.lognormal(3.0, 0.6, rows), 1)
    picks = rng.random(rows)
    special[picks < 0.01] = -999.0
    special[(picks >= 0.01) & (picks < 0.03)] = np.nan
    bowl = np.round(rng.uniform(-3, 3, rows), 2)
    logit = 0.8 * continuous - 0.02 * integer + 0.3 * bowl**2 - 1.5
    y = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-logit))).astype(int))
    X = pd.DataFrame({"continuous": continuous, "integer": integer, "special": special, "bowl": bowl})
    return X, y


def timed(label, fn):
    start = time.perf_counter()
    result = fn()
    print("%-46s %8.3f s" % (label, time.perf_counter() - start))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--cores", type=int, default=2)
    args = parser.parse_args()
    np.random.seed(0)
    X, y = table(args.rows, 1)
    print("rows %d, columns %d" % X.shape)
    x = X["continuous"]
    for mono, sgst in [("N", None), ("L+", None), ("U", ("Uu", 1, 0.0)), ("L", None)]:
        bins = timed("_x1Bin continuous, mono %s" % mono, lambda: Bins._x1Bin(x, y, mono=mono, sgst_mono=sgst).bins)
        print("    %d bins" % len(bins))
    timed("_x1Bin continuous, bin_cnt_max 6", lambda: Bins._x1Bin(x, y, bin_cnt_max=6))
    # whole numbers keep every distinct value through the precision reduction
    fine = pd.Series(np.random.default_rng(2).integers(0, 20000, len(y)) + (x * 3000).round().astype(int))
    bins = timed("_x1Bin %d distinct values (reduced nodes)" % fine.nunique(), lambda: Bins._x1Bin(fine, y).bins)
    print("    %d bins" % len(bins))
    timed("_x1Bin special, merged by 'A'", lambda: Bins._x1Bin(
        X["special"], y, spec_value=["{-999}"], spec_distr_min=0.05, spec_comb_policy="A"))
    timed("_x1MonoSuggest bowl (two data sets)", lambda: Bins._x1MonoSuggest(
        {"train": X["bowl"], "test": X["bowl"]}, {"train": y, "test": y}))
    settings = dict(spec_value={"special": ["{-999}"]}, spec_distr_min={"special": 0.05},
                    spec_comb_policy={"special": "A"}, mono={"integer": "L-", "bowl": "U"})
    timed("OptBin, whole table", lambda: Bins.OptBin(X, y, **settings))
    timed("OptBin_mp, whole table, %d cores" % args.cores, lambda: Bins.OptBin_mp(X, y, cores=args.cores, **settings))


if __name__ == "__main__":
    main()
