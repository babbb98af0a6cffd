"""How the benchmarks count the size of the data: the data files as pandas reads them, and the
flow's tables as they really hold them (a text object shared by many cells counted once)."""

import importlib.util
import os
import sys

import numpy as np
import pandas as pd
import pytest

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks", "_data.py")


@pytest.fixture(scope="module")
def sizes():
    spec = importlib.util.spec_from_file_location("bench_data_sizes", _PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _texts(n, distinct):
    words = np.array(["region-%02d" % i for i in range(distinct)], dtype=object)
    return words[np.arange(n) % distinct]  # every cell refers to one of `distinct` objects


def test_a_shared_text_object_counts_once(sizes):
    n = 10_000
    texts = _texts(n, 3)
    one = pd.DataFrame({"x": np.arange(n, dtype=float), "t": pd.Series(texts, dtype=object)})
    other = pd.DataFrame({"t": pd.Series(texts.copy(), dtype=object)})  # new references to the same objects
    words = sum(sys.getsizeof(w) for w in texts[:3])
    assert sizes.table_bytes({"use": {"a": one}}) == one.index.memory_usage() + 8 * n + 8 * n + words
    both = sizes.table_bytes({"use": {"a": one}, "other": {"b": other}})
    assert both == one.index.memory_usage() + other.index.memory_usage() + 8 * n + 16 * n + words
    # pandas' deep count takes one object a cell: far more than the table holds
    assert int(one.memory_usage(deep=True).sum()) > sizes.table_bytes({"use": {"a": one}}) + n * 40


def test_the_files_as_pandas_reads_them(sizes, tmp_path):
    frame = pd.DataFrame({"x": np.arange(500, dtype=float), "t": _texts(500, 7), "k": np.arange(500)})
    path = tmp_path / "set.csv"
    frame.to_csv(path, index=False)
    expected = int(pd.read_csv(path).memory_usage(index=True, deep=True).sum())
    assert sizes.data_files(str(tmp_path)) == [str(path)]
    assert sizes.file_data_bytes([str(path)]) == expected
    assert sizes.file_data_bytes([]) == 0
