"""Times of the bin statistics, the equal-frequency binning and the WOE transformation of Bins.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_bins.py [--rows N] [--cores N]`,
and read the printed times. Columns: continuous, whole numbers, a column of which 30% are special
values (-999, -998) or missing, and a categorical column; a 0/1 target with a few missing values;
unit weights, weights of a few distinct values and continuous weights.
"""

import argparse
import io
import time
from contextlib import redirect_stdout

import numpy as np
import pandas as pd

from tavix import Bins


def table(rows, seed):
    rng = np.random.default_rng(seed)
    special = rng.normal(50.0, 10.0, rows).round(2)
    picks = rng.random(rows)
    special[picks < 0.15] = -999.0
    special[(picks >= 0.15) & (picks < 0.25)] = -998.0
    special[(picks >= 0.25) & (picks < 0.30)] = np.nan
    X = pd.DataFrame({
        "continuous": np.round(rng.lognormal(3.0, 1.0, rows), 4),
        "integer": rng.integers(0, 5000, rows),
        "special": special,
        "category": rng.choice(list("ABCDEFGHIJKLMNOP"), rows),
    })
    y = pd.Series((rng.random(rows) < 0.2).astype(float))
    y[rng.random(rows) < 0.01] = np.nan
    w = pd.Series(rng.choice([0.5, 1.0, 1.5, 2.0], rows))
    return X, y, w


def timed(label, fn):
    start = time.perf_counter()
    with redirect_stdout(io.StringIO()):
        result = fn()
    print("%-52s %8.3f s" % (label, time.perf_counter() - start))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    X, y, w = table(args.rows, args.seed)
    print("rows: %d, columns: %d" % X.shape)
    settings = dict(spec_value={"special": ["{-999}", "{-998}"]}, unorder_cate_vars={"category": None})

    bins = timed("FreqBin", lambda: Bins.FreqBin(X, y, None, None, 20, **settings))
    timed("FreqBin_mp (%d cores)" % args.cores,
          lambda: Bins.FreqBin_mp(X, y, None, None, 20, **settings, cores=args.cores))
    stats = timed("get_bins_stats, unit weights", lambda: Bins.get_bins_stats(X, y, dict(bins)))
    timed("get_bins_stats, weights of four values", lambda: Bins.get_bins_stats(X, y, dict(bins), w.copy()))
    timed("get_bins_stats, continuous weights",
          lambda: Bins.get_bins_stats(X, y, dict(bins), pd.Series(np.random.default_rng(1).random(len(X)))))
    timed("get_bins_stats, no target", lambda: Bins.get_bins_stats(X, None, dict(bins)))
    timed("trans_woe_value", lambda: Bins.trans_woe_value(X, dict(stats), False))
    timed("trans_woe_value_mp (%d cores)" % args.cores,
          lambda: Bins.trans_woe_value_mp(X, dict(stats), False, args.cores))


if __name__ == "__main__":
    main()
