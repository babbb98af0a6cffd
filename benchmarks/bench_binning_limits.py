"""Ratios of the equal-frequency and optimal binning to the cost of reading a column's distribution.

Not a test: run it by hand,
`.venv/bin/python benchmarks/bench_binning_limits.py [--rows N] [--wide-vars N] [--repeat N]`.

Every ratio divides a binning time by a limit measured in the same run on the same data: the
distribution limit of a column is the faster of `np.sort` and pandas `value_counts` on it, and a
table's limit is the sum over its columns. Times are best of `--repeat` runs, BLAS on one thread.

Where a binning fits models of the libraries it is built on (scikit-learn's decision tree and
logistic regression, statsmodels' binomial model), their time sets a floor that no work of ours
removes. For those calls the script also prints that floor, the time spent inside the libraries'
model constructors, fits and predictions (and statsmodels' add_constant, which builds the binomial
model's table) during the same calls (timed by wrapping those entry points while the call runs;
what they are called with and what they return is unchanged), and our
own time, the call's time less that floor, against the limit (the goal applies to it). Of the
`--repeat` runs, the one with the least own time is shown.

Long data: 1M rows, 8 columns (floats with 3 decimals, money amounts, small and large integer
ranges, 5% missing values) and a 0/1 target. Wide data: bureau-like, 30,000 rows of 1,000 numeric
variables driven by 50 latent factors, sample weights and a 70/30 split; the binning runs on the
21,000 training rows.
"""

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import contextlib  # noqa: E402
import functools  # noqa: E402
import io  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from _data import best  # noqa: E402
from tavix import Bins, Cutter  # noqa: E402


def distribution_limit(column, repeat):
    values = column.to_numpy()
    return min(best(lambda: np.sort(values), repeat), best(lambda: column.value_counts(), repeat))


def long_table(rows, seed):
    rng = np.random.default_rng(seed)

    def missing(a):
        a = a.astype(float)
        a[rng.random(rows) < 0.05] = np.nan
        return a

    X = pd.DataFrame({
        "float3_a": missing(np.round(rng.normal(50.0, 12.0, rows), 3)),
        "float3_b": missing(np.round(rng.gamma(2.0, 3.0, rows), 3)),
        "money_a": missing(np.round(rng.lognormal(7.0, 1.2, rows), 2)),
        "money_b": missing(np.round(rng.lognormal(9.0, 0.8, rows), 2)),
        "small_a": missing(rng.integers(0, 12, rows)),
        "small_b": missing(rng.integers(-5, 40, rows)),
        "large_a": missing(rng.integers(0, 1_000_000, rows)),
        "large_b": missing(rng.integers(0, 50_000, rows)),
    })
    score = np.nan_to_num(X["float3_a"].to_numpy() / 12.0 - np.log1p(X["money_a"].to_numpy()) / 3.0)
    y = pd.Series((rng.random(rows) < 1.0 / (1.0 + np.exp(-(score - 2.0)))).astype(int))
    return X, y


def wide_table(rows, variables, factors, seed):
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, factors))
    loadings = rng.normal(size=(factors, variables)) * (rng.random((factors, variables)) < 0.2)
    raw = latent @ loadings + rng.normal(size=(rows, variables))
    kinds = np.arange(variables) % 4
    X = {}
    for j in range(variables):
        v = raw[:, j]
        if kinds[j] == 0:      # amounts
            v = np.round(np.exp(6.0 + 0.8 * v / (np.std(v) or 1.0)), 2)
        elif kinds[j] == 1:    # counts
            v = np.clip(np.round(3.0 + 2.0 * v), 0, None)
        elif kinds[j] == 2:    # ratios
            v = np.round(1.0 / (1.0 + np.exp(-v)), 4)
        else:                  # months since
            v = np.round(np.clip(24.0 + 12.0 * v, 0, None))
        v = v.astype(float)
        v[rng.random(rows) < 0.05] = np.nan
        X["v%04d" % j] = v
    X = pd.DataFrame(X)
    y = pd.Series((rng.random(rows) < 1.0 / (1.0 + np.exp(-(latent[:, 0] - 2.5)))).astype(int))
    w = pd.Series(rng.choice([1.0, 2.0, 5.0], rows, p=[0.7, 0.2, 0.1]))
    month = rng.integers(1, 13, rows)
    return X, y, w, month


class LibraryClock:
    """While entered, sums the time spent inside the libraries' model entry points.

    Each entry point is replaced on its class by a wrapper that calls it unchanged and adds its
    duration; calls nested inside a timed call are not counted twice. Leaving puts the originals back.
    """

    @staticmethod
    def entry_points():
        import sklearn.linear_model
        import sklearn.tree
        import statsmodels.base.model
        import statsmodels.genmod.generalized_linear_model as glm
        import statsmodels.tools.tools
        return [
            (sklearn.tree.DecisionTreeClassifier, "fit"),
            (sklearn.linear_model.LogisticRegression, "fit"),
            (sklearn.linear_model.LogisticRegression, "predict_proba"),
            (glm.GLM, "__init__"),
            (glm.GLM, "fit"),
            (statsmodels.base.model.Results, "predict"),
        ] + [(module, "add_constant") for module in (statsmodels.tools.tools, _statsmodels_api())]

    def __init__(self):
        self.seconds = 0.0
        self._depth = 0
        self._saved = []

    def _timed(self, f):
        @functools.wraps(f)
        def run(*args, **kwargs):
            if self._depth:
                return f(*args, **kwargs)
            self._depth += 1
            start = time.perf_counter()
            try:
                return f(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self._depth -= 1
        return run

    def __enter__(self):
        for owner, name in self.entry_points():
            own = vars(owner).get(name)
            self._saved.append((owner, name, own))
            setattr(owner, name, self._timed(getattr(owner, name)))
        return self

    def __exit__(self, *exc):
        for owner, name, own in reversed(self._saved):
            if own is None:
                delattr(owner, name)
            else:
                setattr(owner, name, own)
        self._saved.clear()
        return False


def _statsmodels_api():
    import statsmodels.api
    return statsmodels.api


def split_time(f, repeat):
    """(total, library floor, own) of `repeat` silenced calls of f: the best total, and the library
    floor and own time of the call with the least own time."""
    totals, splits = [], []
    for _ in range(repeat):
        with contextlib.redirect_stdout(io.StringIO()), LibraryClock() as clock:
            start = time.perf_counter()
            f()
            total = time.perf_counter() - start
        totals.append(total)
        splits.append((total - clock.seconds, clock.seconds))
    own, floor = min(splits)
    return min(totals), floor, own


def line(label, seconds, limit, goal):
    ratio = seconds / limit
    print("%-52s %9.3f s  limit %8.3f s  ratio %7.1fx  goal %5.1fx  %s"
          % (label, seconds, limit, ratio, goal, "ok" if ratio <= goal else "ABOVE"))


def floor_lines(floor, own, limit, goal):
    print("%-52s %9.3f s" % ("  library floor (model fits and predictions)", floor))
    line("  own time (less the library floor)", own, limit, goal)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--wide-rows", type=int, default=30_000)
    parser.add_argument("--wide-vars", type=int, default=1_000)
    parser.add_argument("--suggest-vars", type=int, default=200,
                        help="variables of the wide data on which the shape suggestion is timed")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--skip-long", action="store_true")
    parser.add_argument("--skip-wide", action="store_true")
    parser.add_argument("--suggest-only", action="store_true",
                        help="of the wide data, time only the shape suggestion (no distribution limits, no binning)")
    parser.add_argument("--memory-rows", type=int, default=0,
                        help="also report FreqBin's peak memory above its input on long data of this many rows")
    args = parser.parse_args()
    np.random.seed(args.seed)
    r = args.repeat

    if not args.skip_long:
        X, y = long_table(args.rows, args.seed)
        limits = {c: distribution_limit(X[c], r) for c in X.columns}
        total = sum(limits.values())
        print("long data: %d rows x %d columns; distribution limits sum %.3f s" % (len(X), X.shape[1], total))
        col = X["float3_a"]
        line("Cutter.freq_cut, one column, 20 bins",
             best(lambda: Cutter.freq_cut(col, 20, 0.7 / 20), r), limits["float3_a"], 3.0)
        line("Bins.FreqBin, 8 columns with a target", best(lambda: Bins.FreqBin(X, y), r), total, 3.0)
        seconds, floor, own = split_time(lambda: Bins.OptBin(X, y, default_mono="L"), r)
        line("Bins.OptBin, 8 columns, default_mono='L'", seconds, total, 10.0)
        floor_lines(floor, own, total, 10.0)

    if args.memory_rows:
        X, y = long_table(args.memory_rows, args.seed)
        size = X.memory_usage(index=True).sum() + y.memory_usage(index=True)
        tracemalloc.start()
        with contextlib.redirect_stdout(io.StringIO()):
            Bins.FreqBin(X, y)
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        print("%-52s %9.0f MB above the input of %.0f MB: %.2fx  goal 1.5x  %s"
              % ("Bins.FreqBin peak memory, %d rows" % len(X), peak / 2**20, size / 2**20, peak / size,
                 "ok" if peak <= 1.5 * size else "ABOVE"))

    if not args.skip_wide:
        X, y, w, _month = wide_table(args.wide_rows, args.wide_vars, 50, args.seed)
        train = np.random.default_rng(args.seed).random(len(X)) < 0.7
        Xt, yt, wt = X[train], y[train], w[train]
        Xv, yv, wv = X[~train], y[~train], w[~train]
        if not args.suggest_only:
            limits = {c: distribution_limit(Xt[c], r) for c in Xt.columns}
            total = sum(limits.values())
            print("wide data: %d training rows x %d variables; distribution limits sum %.3f s"
                  % (len(Xt), Xt.shape[1], total))
            line("Bins.FreqBin with a target (wide)", best(lambda: Bins.FreqBin(Xt, yt, None, wt), r), total, 5.0)
            seconds, floor, own = split_time(lambda: Bins.OptBin(Xt, yt, weight_dats=wt, default_mono="L"), r)
            line("Bins.OptBin, default_mono='L' (wide)", seconds, total, 15.0)
            floor_lines(floor, own, total, 15.0)
        cols = list(Xt.columns[: args.suggest_vars])
        xs = {"train": Xt[cols], "test": Xv[cols]}
        ys = {"train": yt, "test": yv}
        ws = {"train": wt, "test": wv}
        seconds, floor, own = split_time(lambda: Bins.MonoSuggest(xs, ys, ws, "train"), r)
        per = seconds / len(cols) * 1000.0
        print("%-52s %9.3f s  %6.1f ms per variable  goal 10 ms  %s"
              % ("Bins.MonoSuggest (wide, %d variables)" % len(cols), seconds, per, "ok" if per <= 10 else "ABOVE"))
        own_per = own / len(cols) * 1000.0
        print("%-52s %9.3f s  %6.1f ms per variable" % ("  library floor (model fits and predictions)", floor,
                                                        floor / len(cols) * 1000.0))
        print("%-52s %9.3f s  %6.1f ms per variable  goal 10 ms  %s"
              % ("  own time (less the library floor)", own, own_per, "ok" if own_per <= 10 else "ABOVE"))


if __name__ == "__main__":
    main()
