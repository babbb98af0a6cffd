"""The cost of step 1's data loader (`Tool.load_all_files` on a folder of one CSV file) and of its
pre-pass alone (`_kernels.csv_layout`), each as a share of pandas' own read of the same file with the
options the loader gives pandas.

Not a test: run it by hand, `.venv/bin/python benchmarks/bench_csv_loader.py [--case numbers|quoted|wide]
[--repeat 5] [--folder DIR] [--cores N] [--busy N]`.

Data, made with a fixed seed and written by pandas' `to_csv` (as an export lands), once into
`--folder` (a fresh temporary folder when not given) and reused when already there:

- numbers: 1,000,000 rows of 13 numbers (two decimals, whole numbers, 0/1, 5% empty cells);
- quoted: 150,000 rows of an id, two numbers, a grade and a free-text note of 300-900 characters
  quoted by the writer (every note holds commas, one in ten a "" and one in fifty a line break);
- wide: 30,000 rows of 1,000 numbers.

The loader is called as step 1 calls it: the declared categorical columns as `text_columns`
("grade" in the quoted file, absent elsewhere) and `exclude_cols` (the id and the note). pandas'
read is timed with the very keywords the loader passes to `pandas.read_csv` for the table (caught
in a first call), so both sides read the same columns with the same missing-value rules and types.

Printed per case: the best of `--repeat` timings of the loader, of pandas' read and of the pre-pass,
taken in alternating turns so that the machine's load weighs on each alike, and the ratios loader /
read (goal at most 1.25) and pre-pass / read (goal at most 0.2 on quoted text). `--cores N` keeps
the process on N processors; `--busy N` runs N processes spinning beside it for the timings.
"""

import argparse
import multiprocessing
import os
import shutil
import tempfile
import time

import numpy as np
import pandas as pd

from _data import number_column
from tavix import Tool, _kernels

CASES = ("numbers", "quoted", "wide")
WORDS = np.array("the of payment late account customer called branch said would pay next week income verified "
                 "employer changed address moved card limit raised request declined reason unclear note "
                 "follow up müller café straße".split(), dtype=object)


def write_numbers(path, rows=1_000_000, columns=13, seed=86):
    rng = np.random.default_rng(seed)
    data = {}
    for j in range(columns):
        data["x%02d" % j] = number_column(rng, ("price", "count", "score", "flag")[j % 4], rows)
    pd.DataFrame(data).to_csv(path, index=False)


def write_quoted(path, rows=150_000, seed=86):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(50, 150, rows)  # words: 300-900 characters
    picks = rng.integers(0, len(WORDS), int(lengths.sum()))
    ends = np.cumsum(lengths)
    notes = []
    for i, (a, b) in enumerate(zip(ends - lengths, ends)):
        words = list(WORDS[picks[a:b]])
        for k in range(5, len(words), 9):
            words[k] += ","
        if i % 10 == 3:
            words[2] = '"%s"' % words[2]
        if i % 50 == 7:
            words[len(words) // 2] += "\n"
        notes.append(" ".join(words))
    pd.DataFrame({
        "id": np.arange(rows) + 1_000_000,
        "amount": np.round(rng.lognormal(7.0, 1.0, rows), 2),
        "grade": np.array(list("ABCDE"), dtype=object)[rng.integers(0, 5, rows)],
        "months": rng.integers(1, 120, rows),
        "note": notes,
    }).to_csv(path, index=False)


def write_wide(path, rows=30_000, columns=1_000, seed=86):
    rng = np.random.default_rng(seed)
    values = np.round(rng.normal(0.0, 1.0, (rows, columns)), 3)
    values[rng.random((rows, columns)) < 0.03] = np.nan
    pd.DataFrame(values, columns=["v%04d" % j for j in range(columns)]).to_csv(path, index=False)


WRITERS = {"numbers": write_numbers, "quoted": write_quoted, "wide": write_wide}
TEXT_COLUMNS = ["grade", "region"]  # the declared categorical variables
EXCLUDE_COLS = ["id", "note"]


def loader_read_options(folder):
    """The keywords the loader passes to pandas.read_csv for the table of the folder's file."""
    calls = []
    real = pd.read_csv

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    pd.read_csv = spy
    try:
        Tool.load_all_files(folder, text_columns=TEXT_COLUMNS, exclude_cols=EXCLUDE_COLS)
    finally:
        pd.read_csv = real
    tables = [(args, kwargs) for args, kwargs in calls if "nrows" not in kwargs]
    assert len(tables) == 1, calls
    return tables[0]


def spin():
    """Keeps a processor busy until the process is ended (no lock taken: spinners waiting on one
    would sleep)."""
    n = 0
    while True:
        n += 1


def prepare(case, folder):
    """The folder holding the case's file, and the file, written where it is not there yet."""
    sub = os.path.join(folder, case)
    os.makedirs(sub, exist_ok=True)
    path = os.path.join(sub, case + ".csv")
    if not os.path.exists(path):
        WRITERS[case](path)
    return sub, path


def run_case(case, sub, path, repeat):
    args, kwargs = loader_read_options(sub)
    raw = os.fsencode(path)
    sides = {
        "loader": lambda: Tool.load_all_files(sub, text_columns=TEXT_COLUMNS, exclude_cols=EXCLUDE_COLS),
        "read": lambda: pd.read_csv(*args, **kwargs),
        "pre-pass": lambda: _kernels.csv_layout(raw),
    }
    best = {name: float("inf") for name in sides}
    for _ in range(repeat):
        for name, f in sides.items():
            t = time.perf_counter()
            result = f()
            best[name] = min(best[name], time.perf_counter() - t)
            del result  # freed outside the timing, on every side alike
    shown = ", ".join("%s=%r" % kv for kv in kwargs.items()) if len(repr(kwargs)) < 70 else "%d keywords" % len(kwargs)
    print("%-8s %6.0f MB  loader %6.3f s  read %6.3f s  pre-pass %6.3f s  loader/read %5.2f  pre-pass/read %5.2f"
          "   (read_csv(%s))" % (case, os.path.getsize(path) / 1e6, best["loader"], best["read"], best["pre-pass"],
                                 best["loader"] / best["read"], best["pre-pass"] / best["read"], shown or "path"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=CASES, action="append", help="(repeatable; default: every case)")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--folder", default=None, help="where the generated files are kept (default: a temporary one)")
    parser.add_argument("--cores", type=int, default=None, help="processors the process may run on")
    parser.add_argument("--busy", type=int, default=0, help="processes spinning beside the timings")
    args = parser.parse_args()
    if args.cores:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:args.cores])
    folder = args.folder or tempfile.mkdtemp(prefix="bench_csv_loader_")
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(args.busy)]
    try:
        print("goals: loader/read <= 1.25, pre-pass/read <= 0.2 on quoted text; %s processors, %d spinning"
              % (len(os.sched_getaffinity(0)), args.busy))
        cases = [(case, *prepare(case, folder)) for case in args.case or CASES]
        for p in spinners:
            p.start()
        for case, sub, path in cases:
            run_case(case, sub, path, args.repeat)
    finally:
        for p in spinners:
            if p.pid is not None:
                p.terminate()
                p.join()
        if args.folder is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
