"""Benchmark of the legacy multi-process stepwise regression: ~40 candidate variables, ~50,000 rows,
searched with 1 and with 4 worker processes.

Prints the number of single fits of the search and the time of the whole fit in one process (with
the numeric libraries' default threads, and with one library thread), then on 4 processes, with the
ratio of each one-process time to the 4-process time and whether all runs gave the same results
(model variables, round records, deletion reasons, coefficients, model summary without its date).
Each run also prints the processor time it used, workers included where they are the caller's own
children (a forking pool factory assigned to PathfitPool.Pool): on a busy machine the times depend
on the cores that are free, the processor time shows what the pool itself costs. The workers of
the default pool are forked by the package's fork server, and their time is not counted.
Usage: .venv/bin/python benchmarks/bench_pathfit_pool.py [rows] [candidates] [iter_num]
"""

import contextlib
import io
import os
import resource
import sys
import time

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_info, threadpool_limits

from tavix import PathfitPool


def make_data(rows, candidates, seed=20):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(rows, candidates)), columns=["v%02d" % i for i in range(candidates)])
    beta = np.zeros(candidates)
    beta[: candidates // 4] = rng.uniform(0.1, 0.6, size=candidates // 4) * rng.choice([-1, 1], size=candidates // 4)
    lin = X.to_numpy() @ beta - 1.5
    y = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-lin))).astype(int), index=X.index)
    return X, y


def processor_seconds():
    """User and system time of this process and of its finished children (the pool's workers,
    which the pool ends and waits for when the fit ends)."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def run(X, y, n_core, iter_num, count=False):
    reg = PathfitPool.LogisticReg(X, y, n_core=n_core, iter_num=iter_num, measure="roc_auc")
    fits = [0]
    if count:  # only in this process: the pooled run makes the same fits in its workers
        real = reg._regression

        def counting(in_vars, standardized=False):
            fits[0] += 1
            return real(in_vars, standardized)

        reg._regression = counting
    start, cpu = time.perf_counter(), processor_seconds()
    with contextlib.redirect_stdout(io.StringIO()):
        out = reg.fit()
    return time.perf_counter() - start, fits[0], out, processor_seconds() - cpu


def comparable(out):
    """The results that must not depend on the number of processes (the summary without its date)."""
    in_vars, _, perf, coef, reasons, step_proc = out
    undated = perf[~perf.astype(str).apply(lambda col: col.str.contains("Date")).any(axis=1)]
    return in_vars, undated, coef, reasons, step_proc


def same(a, b):
    a, b = comparable(a), comparable(b)
    return a[0] == b[0] and all(x.equals(y) for x, y in zip(a[1:], b[1:]))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    candidates = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    iter_num = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    X, y = make_data(rows, candidates)
    threads = ",".join(str(lib["num_threads"]) for lib in threadpool_info())
    print("rows %d, candidates %d, iter_num %d, library threads %s, cpus %d, OPENBLAS_NUM_THREADS=%s"
          % (rows, candidates, iter_num, threads, os.cpu_count(), os.environ.get("OPENBLAS_NUM_THREADS", "(unset)")))
    one, fits, first, cpu = run(X, y, 1, iter_num, count=True)
    print("1 process, default threads : %7.2f s, processor %7.2f s; %d fits (%.1f ms per fit), %d rounds, model %s"
          % (one, cpu, fits, 1000 * one / fits, len(first[5]), ",".join(first[0])))
    with threadpool_limits(1):
        single, _, second, cpu = run(X, y, 1, iter_num)
    print("1 process, one thread      : %7.2f s, processor %7.2f s" % (single, cpu))
    four, _, third, cpu = run(X, y, 4, iter_num)
    print("4 processes                : %7.2f s, processor %7.2f s (caller and workers)" % (four, cpu))
    print("ratio 1 process / 4 processes: %.2fx (default threads), %.2fx (one thread); same results: %s"
          % (one / four, single / four, same(first, second) and same(first, third)))


if __name__ == "__main__":
    main()

# Closing note. Measured on a shared 8-core machine at a load average of 15-60, where the
# scheduler gives one session about one core's share however many processes it runs, so the
# 4-process run cannot reach its free-machine speed here; old and new ran back to back:
#                         1 process,        1 process,       4 processes       ratio (default /
#                         default threads   one thread                         one thread)
#   before: a pool per    295.1 s           27.2 s           196.4 s           1.50x / 0.14x
#   move, object in       (cpu 316.5 s)     (cpu 25.4 s)     (cpu 304.2 s)
#   every chunk
#   after: one pool per   271.4 s           25.9 s            20.0 s           13.54x / 1.29x
#   fit, object handed    (cpu 334.2 s)     (cpu 25.0 s)      (cpu 34.0 s)
#   once, one library     a later run at a lower load:        17.6 s           9.81x / 1.34x
#   thread per worker     172.4 s / 23.6 s
# What the pool itself costs, in processor time (20,000 rows, 40 candidates, iter_num 6): one
# process on one thread 9.07 s; 4 processes with the caller on one thread 9.36 s (3 % more), with
# the caller on its default threads 12.17 s (its own final refits). With the processor time of the
# pooled run that close to one process's, the wall-time ratio is bounded by the free cores only.
# Results were the same in every run.
