"""The cost of the CSV pre-pass (the field counts of every record, looked at before a data file is
read) as a share of pandas' read of the same file.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_csv_layout.py [--rows N] [--columns N]
[--repeat N] [--folder DIR]`.

Data: by default 2,000,000 rows of 24 columns, made with a fixed seed and written by pandas'
`to_csv` as a data engineer's export lands: numbers with two decimals, integers, 5% of the cells
empty, a text column of codes, and a name column in which a tenth of the values hold a comma (so
pandas quotes them). The file is written once into `--folder` (a fresh temporary folder when not
given; 2 M rows take about 400 MB of disk and a minute to write) and reused when it is already
there. `--rows 200000` gives a quick run.

Printed: the best of `--repeat` timings of the pre-pass (`_kernels.csv_layout`) and of
`pandas.read_csv(path)`, the reader the data loader calls with the same options, measured in the
same run, and their ratio; the goal is at most 0.2.
"""

import argparse
import os
import shutil
import tempfile

import numpy as np
import pandas as pd

from _data import best, number_column
from tavix import _kernels


def write_table(path, rows, columns, seed):
    rng = np.random.default_rng(seed)
    data = {}
    names = np.array(["Smith, J", "Lee", "Müller", "O'Neil", "Garcia, M", "Kim", "Rossi", "Novak"], dtype=object)
    codes = np.array(["A01", "B07", "C13", "NA", "D2", "E"], dtype=object)
    for j in range(columns):
        kind = j % 6
        if kind == 3:
            data["code%02d" % j] = codes[rng.integers(0, len(codes), rows)]
        elif kind == 4:
            data["name%02d" % j] = names[rng.choice(len(names), rows, p=[0.05, 0.2, 0.2, 0.1, 0.05, 0.2, 0.1, 0.1])]
        else:
            data["x%02d" % j] = number_column(rng, ("price", "count", "score", None, None, "flag")[kind], rows)
    pd.DataFrame(data).to_csv(path, index=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--columns", type=int, default=24)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--folder", default=None, help="where the generated file is kept (default: a temporary one)")
    args = parser.parse_args()
    folder = args.folder or tempfile.mkdtemp(prefix="bench_csv_layout_")
    try:
        path = os.path.join(folder, "data_%d_%d.csv" % (args.rows, args.columns))
        if not os.path.exists(path):
            write_table(path, args.rows, args.columns, seed=81)
        print("file: %s rows x %s columns, %.0f MB" % (format(args.rows, ","), args.columns, os.path.getsize(path) / 1e6))
        raw = os.fsencode(path)
        layout = _kernels.csv_layout(raw)
        assert layout["records"] == args.rows and layout["uneven_rows"] == 0, layout
        scan = best(lambda: _kernels.csv_layout(raw), args.repeat)
        read = best(lambda: pd.read_csv(path), args.repeat)
        print("pre-pass (csv_layout)          %8.3f s" % scan)
        print("pandas.read_csv                %8.3f s" % read)
        print("ratio pre-pass / read          %8.3f   (goal <= 0.2)" % (scan / read))
    finally:
        if args.folder is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
