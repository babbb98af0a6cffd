"""Ratios of scoring one application to the same lookup done with numpy, and of scoring a million
rows to numpy's lookup of the whole columns, measured in one run on generated data with a fixed seed.

Run from the repository root: .venv/bin/python benchmarks/bench_row_scoring.py [--records 2000] [--rows 1000000]

A card of ten variables as the example flow makes it (nine numeric ones of six interval bins, some
with a special-value group or a group of missing values, and one categorical with a wildcard bin)
scores generated applications: 1% of them lie beyond a bound of the card, 3% hold a special value.
- get_row_score on a mapping, and get_X_score on a one-row table (numbers as float64, the category
  as a Python object, as the flows load data sets): the median time per application over the
  records, best of 3 rounds, against the median of numpy's lookup of the same record (per variable:
  its special values, then np.searchsorted into its edges, the points taken, summed); goals at most
  5x and 10x.
- get_X_score on a million rows of the same kind against np.searchsorted on every column's edges,
  the points taken and summed over the columns (best of 3): the batch path, which the per-application
  lookups leave as it was.
"""

import argparse
import contextlib
import copy
import io
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tavix  # noqa: E402
from tavix import ScoreCard  # noqa: E402

W = tavix.wording
GRADES = ["A", "B", "C", "D", "E"]


def object_cells(items):
    """Python objects, as the flow's cards hold their labels (pandas 3 would make texts its own)."""
    cells = np.empty(len(items), dtype=object)
    cells[:] = items
    return pd.Series(cells, dtype=object, index=range(1, len(items) + 1))


def make_card(rng, n_numeric=9):
    """Variable -> (points table, numeric description for the numpy lookup)."""
    card, plain = {}, {}
    for j in range(n_numeric):
        lo = float(np.round(rng.uniform(0, 500), 1))
        edges = np.round(np.sort(lo + rng.uniform(1, 2000, 5)), 1)
        bounds = [lo, *map(float, edges), float(np.round(edges[-1] + rng.uniform(100, 2000), 2))]
        labels = ["[%s,%s)" % (bounds[k], bounds[k + 1]) for k in range(6)]
        labels[-1] = labels[-1][:-1] + "]"
        specials = []
        if j % 3 == 1:
            specials = [-997.0]
        elif j % 3 == 2:
            specials = [None]
        groups = ["{-997}" if s == -997.0 else "{None}" for s in specials]
        points = np.around(rng.normal(58, 8, len(labels) + len(groups)))
        name = "x%02d" % (j + 1)
        card[name] = pd.DataFrame({W["Bins"]: object_cells(labels + groups), W["Points"]: points},
                                  index=range(1, len(labels) + len(groups) + 1))
        plain[name] = (np.array([s if s is not None else np.nan for s in specials]), points[len(labels):],
                       np.array(bounds[1:-1]), points[:len(labels)], bounds[0], bounds[-1])
    cate_labels = ["<A>", "<B>", "<C,**>", "<D>", "<E>"]
    cate_points = np.around(rng.normal(58, 15, 5))
    card["grade"] = pd.DataFrame({W["Bins"]: object_cells(cate_labels), W["Points"]: cate_points}, index=range(1, 6))
    plain["grade"] = {"A": cate_points[0], "B": cate_points[1], "C": cate_points[2], "D": cate_points[3],
                      "E": cate_points[4], None: cate_points[2]}
    return card, plain


def make_records(rng, plain, n):
    """A table of n applications: values inside the card's bounds, 1% beyond one, 3% special."""
    cols = {}
    for name, desc in plain.items():
        if name == "grade":
            cols[name] = pd.Series(list(map(str, rng.choice(GRADES + ["Z"], n, p=[0.2, 0.3, 0.2, 0.15, 0.14, 0.01]))),
                                   dtype=object)
            continue
        specials, _, _, _, lo, hi = desc
        v = np.round(rng.uniform(lo, hi, n), 2)
        beyond = rng.random(n) < 0.01 / len(plain)
        v[beyond] = hi + rng.uniform(1, 1000, beyond.sum())
        if specials.size:
            special = rng.random(n) < 0.03
            v[special] = specials[0]
        cols[name] = v
    return pd.DataFrame(cols)


def numpy_lookup(plain):
    """The least work the score of one record needs: per variable its special values, then
    np.searchsorted into its edges, the points taken, summed."""
    numeric = [(name, *desc[:4]) for name, desc in plain.items() if name != "grade"]
    grades = plain["grade"]

    def score(record):
        total = 0.0
        for name, specials, special_points, edges, points in numeric:
            x = record[name]
            hit = np.flatnonzero((specials == x) | (np.isnan(specials) & (x != x)))
            if hit.size:
                total += special_points[hit[0]]
            else:
                total += points[min(np.searchsorted(edges, x, side="right"), len(points) - 1)]
        return total + grades.get(record["grade"], grades[None])
    return score


def median_per_call(f, items, rounds=3):
    """The best over rounds of the median time of one call of f per item."""
    medians = []
    for _ in range(rounds):
        times = np.empty(len(items))
        with contextlib.redirect_stdout(io.StringIO()):
            for k, item in enumerate(items):
                t = time.perf_counter()
                f(item)
                times[k] = time.perf_counter() - t
        medians.append(np.median(times))
    return min(medians)


def best(f, repeat=3):
    times = []
    with contextlib.redirect_stdout(io.StringIO()):
        for _ in range(repeat):
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
    return min(times)


def report(label, took, limit, goal=None, unit="us"):
    scale = 1e6 if unit == "us" else 1.0
    print("%-46s %9.1f %s  limit %9.1f %s  ratio %6.2fx%s" % (
        label, took * scale, unit, limit * scale, unit, took / limit, "  (goal <= %sx)" % goal if goal else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    rng = np.random.default_rng(93)
    card, plain = make_card(rng)
    X = make_records(rng, plain, args.records)
    records = [{name: X[name].iat[i] for name in X.columns} for i in range(len(X))]
    frames = [X.iloc[[i]] for i in range(len(X))]
    lookup = numpy_lookup(plain)

    served = copy.deepcopy(card)  # the card a service scores: widened as its records come
    limit = median_per_call(lookup, records)
    report("get_row_score, one application (a mapping)", median_per_call(
        lambda r: ScoreCard.get_row_score(served, r), records), limit, 5)
    report("get_X_score, one application (a one-row table)", median_per_call(
        lambda f: ScoreCard.get_X_score(served, f), frames), limit, 10)

    big = make_records(np.random.default_rng(94), plain, args.rows)
    columns = [(big[name].to_numpy(), *plain[name][:4]) for name in big.columns if name != "grade"]
    grade_codes = big["grade"].map({g: k for k, g in enumerate(GRADES)}).fillna(2).to_numpy(dtype=np.int64)
    grade_points = np.array([plain["grade"][g] for g in GRADES])

    def whole_columns():
        total = grade_points.take(grade_codes)
        for x, specials, special_points, edges, points in columns:
            taken = points.take(np.searchsorted(edges, x, side="right"), mode="clip")
            for s, p in zip(specials, special_points):
                taken[(x == s) | (np.isnan(s) & np.isnan(x))] = p
            total = total + taken
        return total
    report("get_X_score, %d rows" % args.rows, best(lambda: ScoreCard.get_X_score(card, big)),
           best(whole_columns), unit="s")


if __name__ == "__main__":
    main()
