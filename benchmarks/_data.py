"""Shared set-up of the benchmark scripts: best-of-n timing with one printed line per case.

The scripts run as `python benchmarks/bench_x.py`, so this module is imported from the script's own
folder as `_data`.
"""

import contextlib
import io
import time

import numpy as np


def timed(label, f, repeat=3):
    best = min(_once(f) for _ in range(repeat))
    print("%-48s %8.3f s" % (label, best))


def _once(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def best(f, repeat):
    """The shortest of `repeat` timed calls of f, its printing silenced."""
    times = []
    for _ in range(repeat):
        with contextlib.redirect_stdout(io.StringIO()):
            times.append(_once(f))
    return min(times)


# ---------------------------------------------------------------- generated columns

def number_column(rng, kind, rows):
    """A column of numbers as an export holds them, drawn from `rng`: "price" (two decimals),
    "count" (whole numbers), "score" (four decimals) or "flag" (0 and 1), 5% of the cells missing."""
    if kind == "price":
        v = np.round(rng.lognormal(3.0, 0.8, rows), 2)
    elif kind == "count":
        v = rng.integers(0, 10_000, rows).astype(float)
    elif kind == "score":
        v = np.round(rng.normal(0.0, 1.0, rows), 4)
    else:
        v = rng.integers(0, 2, rows).astype(float)
    v[rng.random(rows) < 0.05] = np.nan
    return v


# ---------------------------------------------------------------- the size of the data

_READ_FILES = r"""
import sys
import pandas as pd
total = 0
for path in sys.argv[1:]:
    frame = pd.read_parquet(path) if path.endswith((".parquet", ".pq")) else pd.read_csv(path)
    total += int(frame.memory_usage(index=True, deep=True).sum())
print(total)
"""


def file_data_bytes(paths):
    """The bytes of the data files as pandas reads them with its defaults (read_csv, read_parquet;
    memory_usage with deep=True: pandas 3 reads text as Arrow strings, pandas 2 as one Python
    string a cell): the size of the data a modeller loads. They are read in a process of their own,
    so the reading weighs nothing on the process whose memory is measured."""
    import subprocess
    import sys

    if not paths:
        return 0
    out = subprocess.run([sys.executable, "-c", _READ_FILES, *paths], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def data_files(folder):
    """Every CSV and Parquet file under folder."""
    import os

    found = []
    for root, _, names in os.walk(folder):
        found.extend(os.path.join(root, n) for n in sorted(names) if n.endswith((".csv", ".parquet", ".pq")))
    return sorted(found)


def table_bytes(datas):
    """The bytes the tables of a data-set nest ({use: {name: table}}) really hold: the buffers of
    their numeric and Arrow columns once per buffer (columns may share one), and of a column of
    Python objects its array of references plus each distinct object once (a text column read by
    the flow keeps one object per distinct text, shared by its rows and by other columns)."""
    import sys

    import numpy as np

    seen_buffers, seen_objects = set(), set()
    total = 0
    for sets in datas.values():
        for table in sets.values():
            total += int(table.index.memory_usage(deep=True))
            for pos in range(table.shape[1]):
                col = table.iloc[:, pos]
                if col.dtype == object:
                    values = col.to_numpy()
                    key = (values.__array_interface__["data"][0], values.nbytes)
                    if key in seen_buffers:
                        continue
                    seen_buffers.add(key)
                    total += values.nbytes
                    ids = np.fromiter(map(id, values), dtype=np.int64, count=len(values))
                    _, first = np.unique(ids, return_index=True)
                    for i in first:
                        obj = values[i]
                        if id(obj) not in seen_objects:
                            seen_objects.add(id(obj))
                            total += sys.getsizeof(obj)
                elif isinstance(col.dtype, np.dtype):
                    values = col.to_numpy()
                    key = (values.__array_interface__["data"][0], values.nbytes)
                    if key not in seen_buffers:
                        seen_buffers.add(key)
                        total += values.nbytes
                else:  # Arrow-backed, categorical, nullable: pandas counts their buffers
                    total += int(col.memory_usage(index=False, deep=True))
    return total


DATA_COUNTED = ("data = the data files as pandas reads them (read_csv defaults, memory_usage deep); "
                "tables = the flow's tables as held (each buffer and each distinct text object once)")
