"""Times of the category coding and the whole-column bin lookup on a million rows.

Run from the repository root: .venv/bin/python benchmarks/bench_category.py
"""

import numpy as np
import pandas as pd

from tavix import Category

from _data import timed


def main(n=1_000_000):
    rng = np.random.default_rng(0)
    cats = np.array(["c%02d" % i for i in range(40)] + [None], dtype=object)
    text = pd.Series(rng.choice(cats, n))
    nums = pd.Series(rng.integers(0, 40, n).astype(float))
    nums[rng.random(n) < 0.05] = -999.0
    y = pd.Series(rng.integers(0, 2, n))
    w = pd.Series(rng.random(n))
    bins = ["<c00,c01,c02>", ["<c03,c04>", "{-999}"], "<c05,**>", "{None}"]
    num_bins = ["<1.0,2.0>", ["<3,4>", "{-999}"], "<5,**>", "{None}"]

    timed("cate_to_num ordered, text", lambda: Category.cate_to_num(text, True))
    timed("cate_to_num ordered, float", lambda: Category.cate_to_num(nums, True, spec_value=["{-999}"]))
    timed("cate_to_num unordered, weighted, merge", lambda: Category.cate_to_num(
        text, y=y, weight=w, unorder_combine_thv=0.02))
    timed("_cate_to_cateBin_array, text", lambda: Category._cate_to_cateBin_array(text, bins))
    timed("_cate_to_cateBin_index, float", lambda: Category._cate_to_cateBin_index(nums, num_bins))
    small = text.iloc[:20_000]
    timed("cate_to_cateBin per value, 20k rows (reference)", lambda: [Category.cate_to_cateBin(v, bins) for v in small], 1)


if __name__ == "__main__":
    main()
