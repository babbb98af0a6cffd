"""Times of scoring a table with a scorecard: a million rows, ten variables (five numeric with a
special-value group and a combine bin, five categorical with a wildcard bin).

Run from the repository root: .venv/bin/python benchmarks/bench_scoring.py
"""

import numpy as np
import pandas as pd

import tavix
from tavix import ScoreCard

from _data import timed


def points_table(bins, rng):
    return pd.DataFrame({tavix.wording["Bins"]: bins,
                         tavix.wording["Points"]: np.around(rng.normal(20, 10, len(bins)))},
                        index=range(1, len(bins) + 1))


def main(n=1_000_000):
    rng = np.random.default_rng(0)
    card, cols = {}, {}
    num_bins = ["{-999}", ["[0.0,10.0)", "{-998}"], "[10.0,25.0)", "[25.0,50.0)", "[50.0,75.0)", "[75.0,100.0]",
                "{None}"]
    cats = np.array(["c%02d" % i for i in range(30)] + [None], dtype=object)
    cate_bins = ["<c00,c01,c02,c03>", ["<c04,c05>", "<c06>"], "<c07,c08,c09,c10,c11>", "<c12,**>", "<None>"]
    for j in range(5):
        values = rng.uniform(0, 100, n)
        values[rng.random(n) < 0.03] = -999.0
        values[rng.random(n) < 0.02] = np.nan
        cols["num%d" % j] = values
        card["num%d" % j] = points_table(num_bins, rng)
    for j in range(5):
        cols["cat%d" % j] = rng.choice(cats, n)
        card["cat%d" % j] = points_table(cate_bins, rng)
    X = pd.DataFrame(cols)
    numeric = X[[c for c in X.columns if c.startswith("num")]]
    categorical = X[[c for c in X.columns if c.startswith("cat")]]

    timed("get_X_score, 5 numeric columns", lambda: ScoreCard.get_X_score(card, numeric))
    timed("get_X_score, 5 categorical columns", lambda: ScoreCard.get_X_score(card, categorical))
    timed("get_X_score, all 10 columns", lambda: ScoreCard.get_X_score(card, X))
    timed("_get_col_score, one numeric column", lambda: ScoreCard._get_col_score(card, X["num0"]))
    timed("_get_col_score, one categorical column", lambda: ScoreCard._get_col_score(card, X["cat0"]))


if __name__ == "__main__":
    main()
