"""Ratios of the WOE transformation, the scoring, the variable filters and the pool twins to limits
measured in the same run, on generated data with a fixed seed.

Run from the repository root: .venv/bin/python benchmarks/bench_woe_scoring.py [--part ...]

Parts (all by default):
  long    1M rows x 8 columns: trans_woe_value against np.searchsorted on the bin edges + take of
          the WOE values per column; get_X_score against the same with the card's points, summed.
  wide    21,000 rows x 1,000 correlated variables (50 latent factors, weights): trans_woe_value as
          above; the variable filters (small_iv, big_corr) against one np.corrcoef of the WOE frame.
  mp      1M rows x 20 columns: FreqBin_mp and trans_woe_value_mp on 4 processes against their
          single-process twins, run in turns (speed-up of the best times and the median speed-up
          of 5 turns; the goal is at least 3); the same for OptBin_mp
          (default_mono "L") and MonoSuggest_mp (training and test halves) on 200,000 rows x 20.
  memory  4M rows x 8 columns: peak memory of trans_woe_value above the input, as a multiple of the
          input's size (measured in a child process from the kernel's peak resident size).
--fork runs the pool part with workers forked from this process (multiprocessing's fork context as
the pool factory) instead of the package's fork server, for comparison.
Times are the best of 3 (the pool part: best of 2; FreqBin_mp and trans_woe_value_mp: best of 5
turns); BLAS runs on one thread.
"""

import argparse
import contextlib
import io
import os
import subprocess
import sys
import types

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tavix  # noqa: E402
from tavix import Bins, Filter, ScoreCard  # noqa: E402

from bench_binning_limits import best, long_table, wide_table  # noqa: E402  (the same timing and data)

W = tavix.wording


def report(label, took, limit, goal):
    print("%-52s %8.3f s  limit %8.3f s  ratio %6.2fx  (goal <= %sx)" % (label, took, limit, took / limit, goal))


def long_columns(rows, cols, seed):
    """Float columns with 3 decimals, money amounts, small and large integer ranges, 5% missing:
    the long data of the binning benchmark, as many columns as asked."""
    parts, ys = [], []
    for k in range(-(-cols // 8)):
        X, y = long_table(rows, seed + k)
        parts.append(X.add_suffix("_%d" % k))
        ys.append(y)
    return pd.concat(parts, axis=1).iloc[:, :cols], ys[0]


def binned(X, y, weight=None, sample=100_000):
    """Bin statistics of every column: equal-frequency bins found on a sample, statistics on all rows."""
    part = X.iloc[:sample]
    with contextlib.redirect_stdout(io.StringIO()):
        bins = Bins.FreqBin(part, y.iloc[:sample], None, None if weight is None else weight.iloc[:sample], 20)
        stats = Bins.get_bins_stats(X, y, dict(bins), weight)
    return stats


def edges_and_values(stats, column):
    """The cut of the limit: interior edges of the interval bins and a value per slot."""
    labels = [b for b in stats[W["Bins"]] if isinstance(b, str) and b[:1] in "[("]
    edges = np.unique([float(b[1:-1].split(",")[0]) for b in labels])[1:]
    return edges, np.asarray(stats[column], dtype=float)[: len(edges) + 2]


def searchsorted_take(X, stats, column):
    prepared = [(X[c].to_numpy(), *edges_and_values(stats[c], column)) for c in stats]

    def run():
        return [values.take(np.searchsorted(edges, x), mode="clip") for x, edges, values in prepared]
    return run


def card_of(stats, seed=0):
    rng = np.random.default_rng(seed)
    return {c: pd.DataFrame({W["Bins"]: list(t[W["Bins"]]), W["Points"]: np.around(rng.normal(20, 10, len(t)))},
                            index=t.index) for c, t in stats.items()}


def part_long(rows=1_000_000):
    X, y = long_columns(rows, 8, 7)
    stats = binned(X, y)
    limit = best(searchsorted_take(X, stats, "woe"), 3)
    report("trans_woe_value, %d x 8" % rows, best(lambda: Bins.trans_woe_value(X, dict(stats), False), 3), limit, 1.3)
    card = card_of(stats)
    for c in card:  # the points stand where the limit reads them
        stats[c]["__points"] = card[c][W["Points"]].to_numpy()
    take = searchsorted_take(X, stats, "__points")
    limit = best(lambda: np.sum(take(), axis=0), 3)
    report("get_X_score, %d x 8" % rows, best(lambda: ScoreCard.get_X_score(card, X), 3), limit, 1.5)


def part_wide(rows=21_000, cols=1_000):
    X, y, w, _ = wide_table(30_000, cols, 50, 11)
    X, y, w = X.iloc[:rows], y.iloc[:rows], w.iloc[:rows]
    stats = binned(X, y, w)
    limit = best(searchsorted_take(X, stats, "woe"), 3)
    report("trans_woe_value, %d x %d" % (rows, cols), best(lambda: Bins.trans_woe_value(X, dict(stats), False), 3),
           limit, 1.3)
    woe = Bins.trans_woe_value(X, dict(stats), False)
    flow = types.SimpleNamespace(filters={"small_iv": 0.02, "big_corr": 0.7}, fore_filters=None,
                                 filter_data_names=None, train_data_name="train",
                                 optbins_stat={"modelData": {"train": stats}}, woes={"modelData": {"train": woe}})
    limit = best(lambda: np.corrcoef(woe.to_numpy(), rowvar=False), 3)
    report("variable filters (small_iv, big_corr), %d x %d" % (rows, cols), best(lambda: Filter.Filters(flow), 3),
           limit, 2)


def speed_up(single, pooled, repeat):
    """Best times of the single-process and the pool twin, run in turns, and the median of the
    speed-ups of the turns: a burst of load from elsewhere on the machine hits both sides of a turn,
    where best-of times taken one side after the other can each catch another moment."""
    turns = [(best(single, 1), best(pooled, 1)) for _ in range(repeat)]
    ratios = sorted(s / p for s, p in turns)
    return min(s for s, _ in turns), min(p for _, p in turns), ratios[len(ratios) // 2]


def report_speed_up(label, single, pooled, repeat=5):
    single, pooled, median = speed_up(single, pooled, repeat)
    print("%-52s %8.3f s  single %8.3f s  speed-up %5.2fx, median of %d turns %5.2fx  (goal >= 3x)" % (
        label, pooled, single, single / pooled, repeat, median))


def part_mp(rows=1_000_000, cols=20, cores=4):
    X, y = long_columns(rows, cols, 3)
    report_speed_up("FreqBin_mp, %d processes, %d x %d" % (cores, rows, cols),
                    lambda: Bins.FreqBin(X, y), lambda: Bins.FreqBin_mp(X, y, cores=cores))
    stats = binned(X, y)
    report_speed_up("trans_woe_value_mp, %d processes, %d x %d" % (cores, rows, cols),
                    lambda: Bins.trans_woe_value(X, dict(stats), False),
                    lambda: Bins.trans_woe_value_mp(X, dict(stats), False, cores))
    rows = rows // 5
    X, y = X.iloc[:rows], y.iloc[:rows]
    single = best(lambda: Bins.OptBin(X, y, default_mono="L"), 2)
    pooled = best(lambda: Bins.OptBin_mp(X, y, default_mono="L", cores=cores), 2)
    print("%-52s %8.3f s  single %8.3f s  speed-up %5.2fx" % (
        "OptBin_mp L, %d processes, %d x %d" % (cores, rows, cols), pooled, single, single / pooled))
    half = rows // 2
    Xs = {"train": X.iloc[:half], "test": X.iloc[half:]}
    ys = {"train": y.iloc[:half], "test": y.iloc[half:]}
    single = best(lambda: Bins.MonoSuggest(Xs, ys), 2)
    pooled = best(lambda: Bins.MonoSuggest_mp(Xs, ys, cores=cores), 2)
    print("%-52s %8.3f s  single %8.3f s  speed-up %5.2fx" % (
        "MonoSuggest_mp, %d processes, %d x %d" % (cores, rows, cols), pooled, single, single / pooled))


def _peak_child(rows):
    X, y = long_columns(rows, 8, 5)
    stats = binned(X, y)
    size = X.memory_usage(index=True, deep=True).sum()
    with open("/proc/self/clear_refs", "w") as f:  # resets the peak resident size to the current one
        f.write("5")
    base = _status("VmRSS")
    Bins.trans_woe_value(X, stats, False)
    peak = _status("VmHWM")
    print("%-52s %8.2fx the input (%.0f MB above %.0f MB)" % (
        "trans_woe_value peak memory, %d x 8" % rows, (peak - base) / size, (peak - base) / 2**20, size / 2**20))


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def part_memory(rows=4_000_000):
    subprocess.run([sys.executable, __file__, "--peak-child", str(rows)], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", action="append", choices=["long", "wide", "mp", "memory"])
    parser.add_argument("--peak-child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--fork", action="store_true", help="pools forked from this process")
    args = parser.parse_args()
    if args.fork:
        import multiprocessing

        context = multiprocessing.get_context("fork")
        Bins.Pool, Bins.Manager = context.Pool, context.Manager
    if args.peak_child:
        _peak_child(args.peak_child)
        return
    for part in args.part or ["long", "wide", "mp", "memory"]:
        {"long": part_long, "wide": part_wide, "mp": part_mp, "memory": part_memory}[part]()


if __name__ == "__main__":
    main()
