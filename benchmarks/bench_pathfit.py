"""Benchmark of the stepwise search (LogisticReg.fit) on WOE-like data: binned variables, 16,000
rows, 30 candidates, generated with a fixed seed.

Prints, each measured in this run:
- the search time over its cold-fit limit: the time of the same sequence of statsmodels fits made
  cold on a prebuilt numpy design (the candidate column lists are recorded from the search made
  method by method, which is timed too);
- the search time with the default thread settings over its time under one library thread.
Unweighted and weighted (binomial GLM with frequency weights).

Usage: .venv/bin/python benchmarks/bench_pathfit.py [rows] [candidates] [fea_cnt]

Closing note, 16,000 x 30, on a machine shared with other work (load about 55 on 8 cores):
before the prebuilt search, a search took 1.6x its cold-fit limit and the default thread settings
made it 1.6-1.9x slower than one thread. After: search / limit 0.74x unweighted, 0.59x weighted
(limit measured under one thread, its faster setting); default threads / one thread 0.96-0.97x;
the method-by-method search (what every search was before) 2.9x and 3.4x the prebuilt one.
"""

import contextlib
import io
import sys
import time

import numpy as np
import pandas as pd
import statsmodels.api as sm
from threadpoolctl import threadpool_limits

from tavix import Pathfit


class MethodByMethod(Pathfit.LogisticReg):
    """Replaces `_fit` (and so runs each candidate through the methods), recording every fit."""

    def _fit(self, X, y, sample_weight=None, fit_args={}, standardized=False):
        self.fitted.append((list(X.columns), bool(standardized)))
        return super()._fit(X, y, sample_weight, fit_args, standardized)


def make_data(rows, cols, seed=0):
    """Each variable takes 4 to 8 values (the WOE of its bins); a dozen carry signal."""
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=rows)
    table = {}
    for j in range(cols):
        strength = 0.8 / (1 + j) ** 0.5 if j < 12 else 0.0
        raw = strength * latent + rng.normal(size=rows)
        edges = np.quantile(raw, np.linspace(0, 1, 4 + j % 5)[1:-1])
        codes = np.searchsorted(edges, raw)
        table["v%03d" % j] = np.round(np.linspace(-0.8, 0.8, codes.max() + 1)[codes] * np.sign(strength or 1), 4)
    X = pd.DataFrame(table)
    y = pd.Series((rng.random(rows) < 1 / (1 + np.exp(-(1.1 * latent - 1.8)))).astype(int))
    w = pd.Series(rng.uniform(0.5, 2.0, rows))
    return X, y, w


def quiet(f):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        f()
    return time.perf_counter() - start


def cold_limit(fitted, X, y, w):
    """The same fits, cold, on one prebuilt numpy design with its constant, under one library
    thread (their faster setting on data of this size)."""
    design = np.column_stack([np.ones(len(X)), X.to_numpy(dtype=float)])
    where = {c: i + 1 for i, c in enumerate(X.columns)}
    endog = y.to_numpy(dtype=float)
    limits = threadpool_limits(limits=1)
    start = time.perf_counter()
    for cols, standardized in fitted:
        exog = design[:, [0] + [where[c] for c in cols]]
        if standardized:
            exog = np.column_stack([exog[:, 0], (exog[:, 1:] - exog[:, 1:].mean(0)) / exog[:, 1:].std(0)])
        if w is None:
            sm.Logit(endog, exog).fit(disp=0)
        else:
            sm.GLM(endog, exog, family=sm.families.Binomial(), freq_weights=w.to_numpy()).fit()
    elapsed = time.perf_counter() - start
    limits.restore_original_limits()
    return elapsed


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 16_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    fea_cnt = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    X, y, weights = make_data(rows, cols)
    half = X.index[: rows // 3]
    print("rows %d, candidates %d, fea_cnt %d" % (rows, cols, fea_cnt))
    for label, w in (("unweighted", None), ("weighted", weights)):
        kw = dict(sample_weight=w, X_val=X.loc[half], y_val=y.loc[half])
        recorder = MethodByMethod(fea_cnt=fea_cnt)
        recorder.fitted = []
        slow = quiet(lambda: recorder.fit(X, y, **kw))
        clf = Pathfit.LogisticReg(fea_cnt=fea_cnt)
        limit = min(cold_limit(recorder.fitted, X, y, w) for _ in range(2))
        # alternated and best of three, so that a busy machine weighs on both alike
        search, one_thread = [], []
        for _ in range(3):
            search.append(quiet(lambda: clf.fit(X, y, **kw)))
            with threadpool_limits(limits=1):
                one_thread.append(quiet(lambda: Pathfit.LogisticReg(fea_cnt=fea_cnt).fit(X, y, **kw)))
        search, one_thread = min(search), min(one_thread)
        assert clf.in_vars == recorder.in_vars
        print("%-10s %d fits, %d model variables" % (label, len(recorder.fitted), len(clf.in_vars)))
        print("  search %.2f s, method by method %.2f s, cold-fit limit %.2f s" % (search, slow, limit))
        print("  search / cold-fit limit:         %.2fx (goal <= 1.0)" % (search / limit))
        print("  default threads / one thread:    %.2fx (goal <= 1.15)" % (search / one_thread))


if __name__ == "__main__":
    main()
