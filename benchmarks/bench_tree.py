"""Benchmark of the boosting search: one auto_xgb run on 20,000 rows (15,000 training, 5,000
validation) and 20 variables.

Prints the number of trials the search evaluated, the time of the whole call, the time spent in the
metric callback, and the time after the last trial (the search's wrap-up and the results; the
classifiers returned are the trials' own, nothing is refitted).
Usage: .venv/bin/python benchmarks/bench_tree.py [rows] [cost_time] [cands_num] [openmp_threads]

The search hands xgboost every processor. On a machine busy with other work its OpenMP threads
spend most of their time waiting for each other; giving openmp_threads shows the run on fewer.
"""

import contextlib

import sys
import time

import numpy as np
import pandas as pd

from tavix import Tree


def make_data(rows, cols=20, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(rows, cols)), columns=["v%02d" % i for i in range(cols)])
    beta = np.zeros(cols)
    beta[:8] = np.linspace(0.9, 0.1, 8)
    p = 1 / (1 + np.exp(-(X.to_numpy() @ beta + 0.4 * X["v00"].to_numpy() * X["v01"].to_numpy() - 1.5)))
    return X, pd.Series((rng.random(rows) < p).astype(int))


class TimedContext(Tree._SearchContext):
    """The search context with the time of every callback call counted."""

    calls = 0
    seconds = 0.0
    last_end = None

    def _metric_auc(self, *args):
        start = time.perf_counter()
        try:
            return super()._metric_auc(*args)
        finally:
            end = time.perf_counter()
            type(self).calls += 1
            type(self).seconds += end - start
            type(self).last_end = end


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    cost_time = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    cands_num = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else None
    X, y = make_data(rows)
    cut = rows * 3 // 4
    import flaml  # noqa: F401  (import time is not the search's)
    import xgboost  # noqa: F401

    Tree._SearchContext = TimedContext
    limit = contextlib.nullcontext()
    if threads:
        from threadpoolctl import threadpool_limits

        limit = threadpool_limits(limits=threads, user_api="openmp")
    start = time.perf_counter()
    with limit:
        perf, _, clfs, _ = Tree.auto_xgb(X[:cut], y[:cut], X[cut:], y[cut:], cost_time=cost_time,
                                         cands_num=cands_num)
    end = time.perf_counter()
    total = end - start
    after = end - (TimedContext.last_end or start)
    print("rows %d, budget %.1f s, OpenMP threads %s, trials %d, candidates %d"
          % (rows, cost_time, threads or "all", TimedContext.calls, len(clfs)))
    print("auto_xgb total %.2f s (metric callback %.2f s, %.2f ms per trial)"
          % (total, TimedContext.seconds, 1000 * TimedContext.seconds / max(TimedContext.calls, 1)))
    print("after the last trial (search wrap-up and results) %.2f s" % after)
    if perf:
        best = perf[0]
        print("best: " + ", ".join("%s=%s" % (k, round(v, 4) if isinstance(v, float) else v) for k, v in best.items()))


if __name__ == "__main__":
    main()
