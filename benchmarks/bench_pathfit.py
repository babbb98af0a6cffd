"""Benchmark of the stepwise search: 100 candidate variables, 100,000 rows.

Prints the number of single fits, the time of the whole search and the time per fit.
Usage: PYTHONPATH=. python benchmarks/bench_pathfit.py [rows] [candidates] [fea_cnt]
"""

import contextlib
import io
import sys
import time

import numpy as np
import pandas as pd

from tavix import Pathfit


class CountingLogisticReg(Pathfit.LogisticReg):
    fits = 0
    fit_seconds = 0.0

    def _fit(self, X, y, sample_weight=None, fit_args={}, standardized=False):
        start = time.perf_counter()
        try:
            return super()._fit(X, y, sample_weight, fit_args, standardized)
        finally:
            type(self).fits += 1
            type(self).fit_seconds += time.perf_counter() - start


def make_data(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(rows, cols)), columns=["v%03d" % i for i in range(cols)])
    beta = np.zeros(cols)
    beta[:12] = np.linspace(0.8, 0.1, 12)
    p = 1 / (1 + np.exp(-(X.to_numpy() @ beta - 1.5)))
    return X, pd.Series((rng.random(rows) < p).astype(int))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    fea_cnt = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    X, y = make_data(rows, cols)
    clf = CountingLogisticReg(fea_cnt=fea_cnt)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        clf.fit(X, y)
    total = time.perf_counter() - start
    fits = CountingLogisticReg.fits
    print("rows %d, candidates %d, fea_cnt %d -> %d model variables, %d rounds"
          % (rows, cols, fea_cnt, len(clf.in_vars), len(clf.step_proc)))
    print("fits: %d" % fits)
    print("search time: %.2f s (%.1f ms per fit; fits %.1f%% of the time)"
          % (total, 1000 * total / fits, 100 * CountingLogisticReg.fit_seconds / total))


if __name__ == "__main__":
    main()
