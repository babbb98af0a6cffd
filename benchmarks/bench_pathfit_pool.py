"""Benchmark of the legacy multi-process stepwise regression: ~40 candidate variables, ~50,000 rows,
searched with 1 and with 4 worker processes.

Prints the number of single fits of the search and the time of the whole fit for each process
count (the pooled run pays, per move, the start of its workers and the transfer of the object).
Usage: PYTHONPATH=. python benchmarks/bench_pathfit_pool.py [rows] [candidates] [iter_num]
"""

import contextlib
import io
import sys
import time

import numpy as np
import pandas as pd

from tavix import PathfitPool


def make_data(rows, candidates, seed=20):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(rows, candidates)), columns=["v%02d" % i for i in range(candidates)])
    beta = np.zeros(candidates)
    beta[: candidates // 4] = rng.uniform(0.1, 0.6, size=candidates // 4) * rng.choice([-1, 1], size=candidates // 4)
    lin = X.to_numpy() @ beta - 1.5
    y = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-lin))).astype(int), index=X.index)
    return X, y


def run(X, y, n_core, iter_num, count=False):
    reg = PathfitPool.LogisticReg(X, y, n_core=n_core, iter_num=iter_num, measure="roc_auc")
    fits = [0]
    if count:  # only in this process: the pooled run makes the same fits in its workers
        real = reg._regression

        def counting(in_vars, standardized=False):
            fits[0] += 1
            return real(in_vars, standardized)

        reg._regression = counting
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        out = reg.fit()
    return time.perf_counter() - start, fits[0], out


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    candidates = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    iter_num = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    X, y = make_data(rows, candidates)
    import os
    print("rows %d, candidates %d, iter_num %d, OPENBLAS_NUM_THREADS=%s"
          % (rows, candidates, iter_num, os.environ.get("OPENBLAS_NUM_THREADS", "(unset)")))
    one, fits, first = run(X, y, 1, iter_num, count=True)
    print("1 process : %d fits, %.2f s (%.1f ms per fit), %d rounds, model %s"
          % (fits, one, 1000 * one / fits, len(first[5]), ",".join(first[0])))
    four, _, second = run(X, y, 4, iter_num)
    same = second[0] == first[0] and second[4].equals(first[4])
    print("4 processes: %.2f s (%.2fx), same results: %s" % (four, one / four, same))


if __name__ == "__main__":
    main()
