"""Times of the report workbook's performance and target-statistics sheets on a million rows.

Run from the repository root: .venv/bin/python benchmarks/bench_report.py
"""

import os
import tempfile

import numpy as np
import pandas as pd

from tavix import Report

from _data import timed


def _with_writer(folder, write):
    def run():
        with pd.ExcelWriter(os.path.join(folder, "bench.xlsx"), engine="openpyxl") as writer:
            write(writer)
    return run


def main(n=1_000_000):
    rng = np.random.default_rng(0)
    score = pd.Series(np.round(rng.normal(600, 40, n)))  # whole points, many ties
    y = pd.Series(np.where(rng.random(n) < 1 / (1 + np.exp((score - 560) / 20)), "bad", "good"))
    w = pd.Series(1.0 + rng.random(n))
    label = {"event": "bad", "unevent": "good"}
    data = pd.DataFrame({"status": y, "weight": w, "month": rng.choice(["m1", "m2", "m3", "m4"], n)})
    with tempfile.TemporaryDirectory() as folder:
        timed("write_performance, 1 data set, 10 + 50 intervals", _with_writer(folder, lambda wr: Report.write_performance(
            {"train(modelData)": (y, score, w)}, label, None, 0.1, 0.02, None, [1, 5, 10], writer=wr)))
        timed("write_y_stat, 1 data set by month", _with_writer(folder, lambda wr: Report.write_y_stat(
            {"modelData": {"train": data}}, y_stat_group_cols=["month"], weight_col="weight", y_col="status",
            y_label=label, writer=wr)))


if __name__ == "__main__":
    main()
